#include "service/http/Logins.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "service/http/Config.h"

namespace http {
namespace {

constexpr const char* kCookie = "vostem_session";

std::string RandomToken() {
  unsigned char bytes[32];
  FillRandom(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

std::pair<std::string, std::string> FolderAndName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// ---- the throttle ----

bool Throttle::Pressed(Clock::time_point now) const {
  return limits_.loginFailuresInAll > 0 && recent_.size() >= limits_.loginFailuresInAll &&
         now - recent_.front() <= limits_.loginWindow;
}

std::optional<std::chrono::milliseconds> Throttle::Before(const std::string& address) {
  const std::string prefix = AddressPrefix(address);
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  auto found = failures_.find(prefix);
  if (found != failures_.end() && now - found->second.last > limits_.loginWindow) {
    failures_.erase(found);
    found = failures_.end();
  }
  const unsigned count = found == failures_.end() ? 0 : found->second.count;
  if (count >= limits_.loginFailuresRefused) return std::nullopt;
  const bool pressed = Pressed(now);
  // Under pressure a prefix that guessed gets no more turns; one that never did is slowed, not
  // refused: it may be the user with the right password.
  if (pressed && count > 0) return std::nullopt;
  std::chrono::milliseconds delay(0);
  if (count >= limits_.loginFailuresFree) {
    delay = std::min(limits_.loginDelay * (count - limits_.loginFailuresFree + 1),
                     limits_.loginDelayCap);
  }
  if (!pressed) return delay;
  const auto turn = std::max(now + delay, nextTurn_);
  nextTurn_ = turn + limits_.loginTurn;
  return std::chrono::ceil<std::chrono::milliseconds>(turn - now);
}

void Throttle::Failed(const std::string& address) {
  const std::string prefix = AddressPrefix(address);
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  recent_.push_back(now);
  while (recent_.size() > std::max(limits_.loginFailuresInAll, 1u)) recent_.pop_front();
  auto found = failures_.find(prefix);
  if (found == failures_.end()) {
    if (failures_.size() >= limits_.loginPrefixes) Forget(now);
    // Every remembered prefix is refused: this one is not remembered, but the failures in all
    // keep the checks spaced, so its guesses are bounded all the same.
    if (failures_.size() >= limits_.loginPrefixes) return;
    found = failures_.emplace(prefix, Entry{}).first;
  }
  ++found->second.count;
  found->second.last = now;
}

// Keeps the table bounded: the entries past their window go first, then the oldest of those
// not refused. A refused prefix stays refused however many others guess meanwhile.
void Throttle::Forget(Clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    it = now - it->second.last > limits_.loginWindow ? failures_.erase(it) : std::next(it);
  }
  if (failures_.size() < limits_.loginPrefixes) return;
  auto oldest = failures_.end();
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->second.count >= limits_.loginFailuresRefused) continue;
    if (oldest == failures_.end() || it->second.last < oldest->second.last) oldest = it;
  }
  if (oldest != failures_.end()) failures_.erase(oldest);
}

// ---- the users file's folder, watched ----

FileWatch::FileWatch(const std::string& path, std::function<void()> changed)
    : name_(FolderAndName(path).second), changed_(std::move(changed)) {
  const std::string folder = FolderAndName(path).first;
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_ < 0) throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
  // Not IN_CREATE or IN_MODIFY: a file being written is read once it is closed.
  if (inotify_add_watch(inotify_, folder.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB) < 0) {
    const int error = errno;
    close(inotify_);
    throw std::runtime_error("cannot follow changes of " + path + " (watching " + folder +
                             "): " + std::strerror(error));
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int error = errno;
    close(inotify_);
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(error));
  }
  thread_ = std::thread([this] { Run(); });
}

FileWatch::~FileWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  thread_.join();
  close(inotify_);
  close(wake_);
}

void FileWatch::Run() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    // Everything queued at once, then one call: a rename or a copy makes several events.
    bool ours = false;
    for (;;) {
      const ssize_t n = read(inotify_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // A full queue may have lost the file's own event: read it again to be sure.
        if ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && name_ == event->name)) ours = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (ours) changed_();
  }
}

// ---- logins ----

Logins::Logins(const Limits& limits, const std::string& usersFile, bool tls)
    : limits_(limits),
      usersFile_(usersFile),
      tls_(tls),
      throttle_(limits),
      cache_(limits.loginCache, limits.loginCacheTime) {
  if (!usersFile.empty()) users_ = std::make_shared<const Users>(Users::Load(usersFile));
}

std::shared_ptr<const Users> Logins::Current() {
  std::lock_guard lock(mutex_);
  return users_;
}

Logins::Outcome Logins::Check(const std::string& address, const std::string& name,
                              const std::string& password, Who* who) {
  const auto wait = throttle_.Before(address);
  if (!wait) return Outcome::Refused;
  if (wait->count() > 0) std::this_thread::sleep_for(*wait);
  // The users as they are now, kept for this check even if they are read again meanwhile.
  const std::shared_ptr<const Users> users = Current();
  const Who passed{name, "", std::nullopt, users};
  if (users && cache_.Passed(name, password, usersFile_) && Holds(passed)) {
    if (who) *who = passed;
    return Outcome::Passed;
  }
  if (users && users->Check(name, password)) {
    // Read again during the check, and this login no longer holds: not let through after all.
    if (!Holds(passed)) return Outcome::Failed;
    cache_.Remember(name, password, usersFile_);
    if (who) *who = passed;
    return Outcome::Passed;
  }
  throttle_.Failed(address);
  return Outcome::Failed;
}

bool Logins::Holds(const Who& who) {
  std::lock_guard lock(mutex_);
  if (!who.session.empty()) return sessions_.count(who.session) > 0;
  if (!who.checkedIn || who.checkedIn == users_) return true;
  const std::vector<std::string> lost = who.checkedIn->LostIn(*users_);
  return std::find(lost.begin(), lost.end(), who.user) == lost.end();
}

std::optional<Who> Logins::Session(const std::string& cookieHeader, int port) {
  const std::string token = parse::Cookie(cookieHeader, CookieName(port));
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(token);
  if (found == sessions_.end() || found->second.port != (tls_ ? 0 : port)) return std::nullopt;
  if (Clock::now() > found->second.expires) {
    sessions_.erase(found);
    return std::nullopt;
  }
  return Who{found->second.user, token, found->second.expires, nullptr};
}

std::string Logins::Open(const std::string& user, int port) {
  const std::string token = RandomToken();
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= limits_.sessions) {
    sessions_.erase(std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
  }
  sessions_[token] = {user, Clock::now() + limits_.sessionLifetime, tls_ ? 0 : port};
  return token;
}

std::string Logins::Close(const std::string& cookieHeader, int port) {
  const std::string token = parse::Cookie(cookieHeader, CookieName(port));
  std::lock_guard lock(mutex_);
  return sessions_.erase(token) > 0 ? token : std::string();
}

std::string Logins::CookieName(int port) const {
  return tls_ ? std::string("__Host-") + kCookie
              : std::string(kCookie) + "_" + std::to_string(port);
}

std::string Logins::CookieHeader(const std::string& token, bool remove, int port) const {
  std::string cookie =
      CookieName(port) + "=" + (remove ? "" : token) + "; Path=/; HttpOnly; SameSite=Strict";
  cookie += remove ? "; Max-Age=0" : "; Max-Age=" + std::to_string(limits_.sessionLifetime.count());
  if (tls_) cookie += "; Secure";
  return cookie;
}

std::vector<std::string> Logins::Reload() {
  if (usersFile_.empty()) return {};
  auto now = std::make_shared<const Users>(Users::Load(usersFile_));
  std::lock_guard lock(mutex_);
  std::vector<std::string> lost = users_->LostIn(*now);
  users_ = std::move(now);
  const std::set<std::string> gone(lost.begin(), lost.end());
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = gone.count(it->second.user) ? sessions_.erase(it) : std::next(it);
  }
  cache_.Forget();
  return lost;
}

std::size_t Logins::UserCount() {
  const auto users = Current();
  return users ? users->Size() : 0;
}

Reply Logins::TooMany() const {
  Reply reply =
      Problem(429, "too many failed logins from addresses near this one; try again later");
  reply.headers.emplace_back("Retry-After", std::to_string(limits_.loginWindow.count()));
  return reply;
}

}  // namespace http
