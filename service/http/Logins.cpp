/*
 * Checks names and passwords behind a throttle per client address, and keeps the sessions that a
 * login cookie names. Check() asks the throttle first, then the cache of passed logins, then the
 * loaded users, and tells the throttle how it went. Open() makes a session's token and
 * CookieHeader() wraps it for the browser; SessionUser(), HasSession() and Close() find the
 * session again from the request's cookie.
 */
#include "service/http/Logins.h"

#include <algorithm>
#include <thread>

namespace http {
namespace {

constexpr const char* kCookie = "vostem_session";
// Addresses whose failures are remembered at once; enough for any honest network.
constexpr std::size_t kThrottled = 4096;

// Each byte gives two hex digits, high half first (0xA7 becomes "a7"), so a token has 64
// characters, none of which needs quoting in a cookie.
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

}  // namespace

// No value means refuse, zero means go on at once, and anything else is the time to wait before
// the password is looked at.
std::optional<std::chrono::milliseconds> Throttle::Before(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto found = failures_.find(address);
  if (found == failures_.end()) return std::chrono::milliseconds(0);
  Entry& entry = found->second;
  if (Clock::now() - entry.last > limits_.loginWindow) {
    failures_.erase(found);
    return std::chrono::milliseconds(0);
  }
  if (entry.count >= limits_.loginFailuresRefused) return std::nullopt;
  if (entry.count < limits_.loginFailuresFree) return std::chrono::milliseconds(0);
  // The count is at least the free number here, so the subtraction cannot go below zero. With 3
  // free and a delay of 1 s, 3 failures wait 1 s and 5 wait 3 s, up to the cap.
  const auto delay = limits_.loginDelay * (entry.count - limits_.loginFailuresFree + 1);
  return std::min(delay, limits_.loginDelayCap);
}

void Throttle::Failed(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (failures_.size() >= kThrottled) Forget();
  Entry& entry = failures_[address];
  ++entry.count;
  entry.last = Clock::now();
}

void Throttle::Succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  failures_.erase(address);
}

// Keeps the table bounded: the entries past their window go first, then the oldest.
void Throttle::Forget() {
  const auto now = Clock::now();
  for (auto it = failures_.begin(); it != failures_.end();) {
    it = now - it->second.last > limits_.loginWindow ? failures_.erase(it) : std::next(it);
  }
  // Stops one below the bound, which leaves room for the entry Failed() adds next; the caller
  // holds mutex_ throughout.
  while (failures_.size() >= kThrottled) {
    failures_.erase(std::min_element(
        failures_.begin(), failures_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
  }
}

Logins::Logins(const Limits& limits, const std::string& usersFile, bool tls)
    : limits_(limits),
      usersFile_(usersFile),
      tls_(tls),
      throttle_(limits),
      cache_(limits.loginCache, limits.loginCacheTime) {
  if (!usersFile.empty()) users_ = Users::Load(usersFile);
}

Logins::Outcome Logins::Check(const std::string& address, const std::string& name,
                              const std::string& password) {
  const auto wait = throttle_.Before(address);
  // A refused attempt is not counted as a failure, so the refusal ends once the window since the
  // last counted one has passed.
  if (!wait) return Outcome::Refused;
  // Before() has let go of its lock by now, so the delay holds up this thread alone.
  if (wait->count() > 0) std::this_thread::sleep_for(*wait);
  if (users_ && cache_.Passed(name, password, usersFile_)) {
    throttle_.Succeeded(address);
    return Outcome::Passed;
  }
  if (users_ && users_->Check(name, password)) {
    cache_.Remember(name, password, usersFile_);
    throttle_.Succeeded(address);
    return Outcome::Passed;
  }
  throttle_.Failed(address);
  return Outcome::Failed;
}

std::optional<std::string> Logins::SessionUser(const std::string& cookieHeader) {
  const std::string token = parse::Cookie(cookieHeader, kCookie);
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(token);
  // An expired session is only passed over here; HasSession() or the eviction in Open() removes
  // it.
  if (found == sessions_.end() || Clock::now() > found->second.expires) return std::nullopt;
  return found->second.user;
}

bool Logins::HasSession(const std::string& cookieHeader) {
  const std::string token = parse::Cookie(cookieHeader, kCookie);
  if (token.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(token);
  if (found == sessions_.end()) return false;
  if (Clock::now() > found->second.expires) {
    sessions_.erase(found);
    return false;
  }
  return true;
}

std::string Logins::Open(const std::string& user) {
  const std::string token = RandomToken();
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= limits_.sessions) {
    // All sessions get the same lifetime, so the earliest expiry is the one opened first, and
    // expired ones go before live ones.
    sessions_.erase(std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
  }
  sessions_[token] = {user, Clock::now() + limits_.sessionLifetime};
  return token;
}

void Logins::Close(const std::string& cookieHeader) {
  const std::string token = parse::Cookie(cookieHeader, kCookie);
  std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

std::string Logins::CookieHeader(const std::string& token, bool remove) const {
  std::string cookie =
      std::string(kCookie) + "=" + (remove ? "" : token) + "; Path=/; HttpOnly; SameSite=Strict";
  // An empty value with Max-Age=0 makes the browser drop the cookie; name and path must stay the
  // same as when it was set, or the old one would remain.
  cookie += remove ? "; Max-Age=0" : "; Max-Age=" + std::to_string(limits_.sessionLifetime.count());
  if (tls_) cookie += "; Secure";
  return cookie;
}

Reply Logins::TooMany() const {
  Reply reply = Problem(429, "too many failed logins from this address; try again later");
  reply.headers.emplace_back("Retry-After", std::to_string(limits_.loginWindow.count()));
  return reply;
}

}  // namespace http
