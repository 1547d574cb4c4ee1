#include "service/http/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "service/http/Api.h"
#include "service/http/Assets.h"
#include "service/http/Library.h"
#include "service/http/Users.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCookie = "vostem_session";

std::string ReadFile(const std::string& path, const std::string& what) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw ConfigError(what + " " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (content.empty()) throw ConfigError(what + " " + path + " is empty");
  return content;
}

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

// The events of the stream, as text/event-stream frames them.
std::string Event(std::string_view name, const std::string& data) {
  return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
}

// One open /api/events: what is still to be sent to it. The connection's thread waits on both
// its client's socket and a wake-up descriptor, so that a client that leaves frees its slot at
// once rather than at the next keep-alive.
struct Stream {
  Stream() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  ~Stream() { close(wake); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Called with `mutex` held.
  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
  }

  std::mutex mutex;
  const int wake;
  int socket = -1;  // the client's connection
  std::deque<std::string> queue;
  std::string sending;
  std::size_t sent = 0;
  bool closed = false;
  std::chrono::milliseconds keepAlive{10000};
};

// What the server keeps of one request while its body arrives.
struct RequestState {
  std::string body;
  bool tooLarge = false;
  bool answered = false;  // refused before the body: the rest is ignored
};

// Logins that failed, per client address.
class Throttle {
 public:
  explicit Throttle(const Limits& limits) : limits_(limits) {}

  // How long to wait before checking a login from `address`; nothing when it is refused.
  std::optional<std::chrono::milliseconds> Before(const std::string& address) {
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
    const auto delay = limits_.loginDelay * (entry.count - limits_.loginFailuresFree + 1);
    return std::min(delay, limits_.loginDelayCap);
  }

  void Failed(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (failures_.size() >= 4096) Forget();
    Entry& entry = failures_[address];
    ++entry.count;
    entry.last = Clock::now();
  }

  void Succeeded(const std::string& address) {
    std::lock_guard lock(mutex_);
    failures_.erase(address);
  }

 private:
  struct Entry {
    unsigned count = 0;
    Clock::time_point last;
  };

  // Keeps the table bounded: the entries past their window go first, then the oldest.
  void Forget() {
    const auto now = Clock::now();
    for (auto it = failures_.begin(); it != failures_.end();) {
      it = now - it->second.last > limits_.loginWindow ? failures_.erase(it) : std::next(it);
    }
    while (failures_.size() >= 4096) {
      failures_.erase(std::min_element(
          failures_.begin(), failures_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
  }

  const Limits& limits_;
  std::mutex mutex_;
  std::map<std::string, Entry> failures_;
};

}  // namespace

struct Server::Impl {
  Impl(Boards& b, const Config& c, const Limits& l, Log lg)
      : boards(b),
        config(c),
        limits(l),
        log(std::move(lg)),
        throttle(limits),
        logins(limits.loginCache, limits.loginCacheTime) {}

  Boards& boards;
  Config config;
  Limits limits;
  Log log;
  std::optional<Users> users;
  std::vector<std::string> allowedHosts;
  std::string cert, key;
  bool tls = false;
  std::vector<MHD_Daemon*> daemons;

  std::mutex streamsMutex;
  std::set<std::shared_ptr<Stream>> streams;
  bool stopping = false;

  Throttle throttle;
  LoginCache logins;
  std::mutex sessionsMutex;
  struct Session {
    std::string user;
    Clock::time_point expires;
  };
  std::map<std::string, Session> sessions;

  // The connections whose request is still arriving, and when it must have arrived. The library
  // cuts off only silence; a watchdog closes a connection that keeps trickling past its deadline.
  struct Arrival {
    int fd = -1;
    std::optional<Clock::time_point> deadline;
  };
  std::mutex arrivalsMutex;
  std::condition_variable arrivalsWake;
  std::map<MHD_Connection*, Arrival> arrivals;
  bool watchdogStopping = false;
  // When the watchdog wakes next by itself: only an earlier deadline needs to wake it (each
  // request would otherwise cost a switch to its thread).
  std::optional<Clock::time_point> watchdogWakes;
  std::thread watchdog;

  // ---- answers ----

  MHD_Result Send(MHD_Connection* connection, const Reply& reply) {
    MHD_Response* response = Web().create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    Web().add_response_header(response, "Content-Type", reply.contentType.c_str());
    AddCommonHeaders(response, reply.contentType.rfind("text/html", 0) == 0);
    for (const auto& [name, value] : reply.headers) {
      Web().add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result result =
        Web().queue_response(connection, static_cast<unsigned>(reply.status), response);
    Web().destroy_response(response);
    return result;
  }

  static void AddCommonHeaders(MHD_Response* response, bool html) {
    Web().add_response_header(response, "X-Content-Type-Options", "nosniff");
    // Not no-referrer: under it a browser sends "Origin: null" with the page's own forms.
    Web().add_response_header(response, "Referrer-Policy", "same-origin");
    Web().add_response_header(response, "Cache-Control", "no-store");
    if (html) {
      // Everything the page needs comes from here; nothing may frame it.
      Web().add_response_header(response, "Content-Security-Policy",
                                "default-src 'none'; script-src 'self'; style-src 'self'; "
                                "connect-src 'self'; img-src 'self' data:; form-action 'self'; "
                                "frame-ancestors 'none'; base-uri 'none'");
      Web().add_response_header(response, "X-Frame-Options", "DENY");
    }
  }

  Reply Asset(std::string_view body, const char* type, int status = 200) {
    Reply reply;
    reply.status = status;
    reply.contentType = type;
    reply.body = std::string(body);
    return reply;
  }

  Reply LoginPage(int status, std::string_view message) {
    Reply reply = Asset(assets::kLoginHtml, "text/html; charset=utf-8", status);
    const auto at = reply.body.find("<!--message-->");
    if (at != std::string::npos && !message.empty()) {
      // The message is ours, never outside text.
      reply.body.replace(at, 14,
                         "<p class=\"error\" role=\"alert\">" + std::string(message) + "</p>");
    }
    return reply;
  }

  static Reply Redirect(const std::string& to) {
    Reply reply;
    reply.status = 303;
    reply.contentType = "text/plain";
    reply.headers.emplace_back("Location", to);
    return reply;
  }

  // ---- who asks ----

  static std::string Header(MHD_Connection* connection, const char* name) {
    const char* value = Web().lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
  }

  static std::string ClientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        Web().get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
    } else if (address->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
    }
    return text;
  }

  // Why the request is refused before anything else is looked at; nothing when it may go on.
  std::optional<Reply> Misdirected(MHD_Connection* connection) {
    const std::string hostHeader = Header(connection, "Host");
    const std::string host = parse::HostName(hostHeader);
    if (host.empty() ||
        std::find(allowedHosts.begin(), allowedHosts.end(), host) == allowedHosts.end()) {
      // A name this service was not told it has: what a page on another site would send after
      // pointing its own name at this address (DNS rebinding).
      return Problem(403, "this service does not answer to the host name " +
                              service::QuotePayload(hostHeader) + " (see allowed_hosts)");
    }
    const char* origin = Web().lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    if (origin) {
      std::string expected = std::string(tls ? "https://" : "http://") + hostHeader;
      std::string given = origin;
      std::transform(expected.begin(), expected.end(), expected.begin(), ::tolower);
      std::transform(given.begin(), given.end(), given.begin(), ::tolower);
      if (given != expected) {
        return Problem(403, "requests from another site's page are refused (Origin " +
                                service::QuotePayload(origin) + ")");
      }
    }
    return std::nullopt;
  }

  bool HasSession(MHD_Connection* connection) {
    const std::string token = parse::Cookie(Header(connection, "Cookie"), kCookie);
    if (token.empty()) return false;
    std::lock_guard lock(sessionsMutex);
    const auto found = sessions.find(token);
    if (found == sessions.end()) return false;
    if (Clock::now() > found->second.expires) {
      sessions.erase(found);
      return false;
    }
    return true;
  }

  std::string NewSession(const std::string& user) {
    const std::string token = RandomToken();
    std::lock_guard lock(sessionsMutex);
    if (sessions.size() >= limits.sessions) {
      sessions.erase(std::min_element(
          sessions.begin(), sessions.end(),
          [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
    }
    sessions[token] = {user, Clock::now() + limits.sessionLifetime};
    return token;
  }

  std::string CookieHeader(const std::string& token, bool remove) const {
    std::string cookie =
        std::string(kCookie) + "=" + (remove ? "" : token) + "; Path=/; HttpOnly; SameSite=Strict";
    cookie +=
        remove ? "; Max-Age=0" : "; Max-Age=" + std::to_string(limits.sessionLifetime.count());
    if (tls) cookie += "; Secure";
    return cookie;
  }

  enum class Login { Passed, Failed, Refused };

  // A login from `address`: slowed after a few failures, refused after many, for that address
  // only. The password is never logged.
  Login CheckLogin(const std::string& address, const std::string& name,
                   const std::string& password) {
    const auto wait = throttle.Before(address);
    if (!wait) return Login::Refused;
    if (wait->count() > 0) std::this_thread::sleep_for(*wait);
    if (users && logins.Passed(name, password, config.usersFile)) {
      throttle.Succeeded(address);
      return Login::Passed;
    }
    if (users && users->Check(name, password)) {
      logins.Remember(name, password, config.usersFile);
      throttle.Succeeded(address);
      return Login::Passed;
    }
    throttle.Failed(address);
    return Login::Failed;
  }

  Reply TooManyLogins() {
    Reply reply = Problem(429, "too many failed logins from this address; try again later");
    reply.headers.emplace_back("Retry-After", std::to_string(limits.loginWindow.count()));
    return reply;
  }

  // ---- the event stream ----

  MHD_Result OpenStream(MHD_Connection* connection) {
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard lock(streamsMutex);
      if (stopping) return Send(connection, Problem(503, "the service is stopping"));
      if (streams.size() >= limits.eventStreams) {
        Reply reply = Problem(503, "too many event streams are open; close one or try later");
        reply.headers.emplace_back("Retry-After", "10");
        return Send(connection, reply);
      }
      // Registered before the first snapshot is read: a change after it is sent, never lost.
      streams.insert(stream);
    }
    stream->keepAlive = limits.keepAlive;
    const MHD_ConnectionInfo* info =
        Web().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) stream->socket = info->connect_fd;
    stream->queue.push_back(Event("boards", BoardsJson(boards, boards.List())));
    // The library frees the response (and this) before MHD_stop_daemon returns, so the server
    // outlives it.
    auto* holder = new StreamHolder{stream, this};
    MHD_Response* response = Web().create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096, &Impl::ReadStream, holder, &Impl::FreeStream);
    if (!response) {
      FreeStream(holder);
      return MHD_NO;
    }
    Web().add_response_header(response, "Content-Type", "text/event-stream");
    AddCommonHeaders(response, false);
    MHD_Result result = Web().queue_response(connection, 200, response);
    Web().destroy_response(response);
    return result;
  }

  static ssize_t ReadStream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    Stream& stream = *static_cast<StreamHolder*>(cls)->stream;
    std::unique_lock lock(stream.mutex);
    while (stream.sending.size() == stream.sent) {
      if (stream.closed) return MHD_CONTENT_READER_END_OF_STREAM;
      if (!stream.queue.empty()) {
        stream.sending = std::move(stream.queue.front());
        stream.queue.pop_front();
        stream.sent = 0;
        break;
      }
      // A change queued after this point writes to `wake`, so none is missed while unlocked.
      pollfd fds[2] = {{stream.wake, POLLIN, 0}, {stream.socket, POLLRDHUP, 0}};
      lock.unlock();
      const int ready =
          poll(fds, stream.socket >= 0 ? 2 : 1, static_cast<int>(stream.keepAlive.count()));
      lock.lock();
      if (ready < 0 && errno != EINTR) return MHD_CONTENT_READER_END_WITH_ERROR;
      if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        // The client left (a reader of events sends nothing more once it asked): its slot is
        // freed now.
        return MHD_CONTENT_READER_END_OF_STREAM;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = read(stream.wake, &count, sizeof count);
      } else if (ready == 0 && stream.queue.empty() && !stream.closed) {
        // A comment now and then keeps proxies from closing an idle stream.
        stream.sending = ": keep-alive\n\n";
        stream.sent = 0;
        break;
      }
    }
    const std::size_t n = std::min(max, stream.sending.size() - stream.sent);
    std::memcpy(buffer, stream.sending.data() + stream.sent, n);
    stream.sent += n;
    return static_cast<ssize_t>(n);
  }

  struct StreamHolder {
    std::shared_ptr<Stream> stream;
    Impl* owner;
  };

  static void FreeStream(void* cls) {
    auto* holder = static_cast<StreamHolder*>(cls);
    {
      std::lock_guard lock(holder->owner->streamsMutex);
      holder->owner->streams.erase(holder->stream);
    }
    delete holder;
  }

  void Broadcast(const std::string& id, const View& view) {
    const std::vector<Board> list = boards.List();
    const auto board =
        std::find_if(list.begin(), list.end(), [&](const Board& b) { return b.id == id; });
    if (board == list.end()) return;
    {
      std::lock_guard lock(streamsMutex);
      if (streams.empty()) return;  // no page to tell: no need to write the board out
    }
    Push(Event("board", BoardJson(*board, view)));
  }

  // Every open stream starts again from all boards: the list itself changed.
  void BroadcastAll() {
    {
      std::lock_guard lock(streamsMutex);
      if (streams.empty()) return;
    }
    Push(Event("boards", BoardsJson(boards, boards.List())));
  }

  void Push(const std::string& event) {
    std::lock_guard lock(streamsMutex);
    for (const auto& stream : streams) {
      std::lock_guard streamLock(stream->mutex);
      if (stream->queue.size() >= limits.pendingEvents) {
        // A client that does not read holds no memory of ours: it is closed, and its page
        // reconnects and starts again from a full snapshot.
        stream->closed = true;
      } else {
        stream->queue.push_back(event);
      }
      stream->Wake();
    }
  }

  // ---- one request ----

  MHD_Result Answer(MHD_Connection* connection, const std::string& url, const std::string& method,
                    const char* upload, std::size_t* uploadSize, void** cls) {
    auto* state = static_cast<RequestState*>(*cls);
    if (!state) {
      state = new RequestState;
      *cls = state;
      if (auto refusal = Misdirected(connection)) {
        state->answered = true;
        return Send(connection, *refusal);
      }
      const char* length =
          Web().lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
      if (length && std::strtoull(length, nullptr, 10) > kMaxBody) {
        state->answered = true;
        return Send(connection,
                    Problem(413, "the body is larger than " + std::to_string(kMaxBody) + " bytes"));
      }
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      if (!state->answered) {
        if (state->body.size() + *uploadSize > kMaxBody) {
          state->tooLarge = true;
        } else {
          state->body.append(upload, *uploadSize);
        }
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    if (state->answered) return MHD_YES;
    state->answered = true;
    Arrived(connection, std::nullopt);
    if (state->tooLarge) {
      return Send(connection,
                  Problem(413, "the body is larger than " + std::to_string(kMaxBody) + " bytes"));
    }
    return Route(connection, url, method, state->body);
  }

  MHD_Result Route(MHD_Connection* connection, const std::string& url, const std::string& method,
                   const std::string& body) {
    const bool get = method == "GET" || method == "HEAD";
    // What anyone may fetch: the login page and the page's style and script (they hold no
    // secret and switch nothing).
    if (url == "/app.css" && get) return Send(connection, Asset(assets::kAppCss, "text/css"));
    if (url == "/app.js" && get) {
      return Send(connection, Asset(assets::kAppJs, "text/javascript; charset=utf-8"));
    }
    if (url == "/login") {
      if (!users) return Send(connection, Redirect("/"));
      if (get) return Send(connection, LoginPage(200, ""));
      if (method != "POST") return Send(connection, Problem(405, "log in with POST"));
      const std::string name = parse::FormField(body, "user").value_or("");
      const std::string password = parse::FormField(body, "password").value_or("");
      switch (CheckLogin(ClientAddress(connection), name, password)) {
        case Login::Passed: {
          Reply reply = Redirect("/");
          reply.headers.emplace_back("Set-Cookie", CookieHeader(NewSession(name), false));
          return Send(connection, reply);
        }
        case Login::Failed:
          return Send(connection, LoginPage(401, "Wrong name or password."));
        case Login::Refused:
          return Send(connection, LoginPage(429,
                                            "Too many failed logins from this address; try again "
                                            "later."));
      }
    }
    if (url == "/logout") {
      if (method != "POST") return Send(connection, Problem(405, "log out with POST"));
      const std::string token = parse::Cookie(Header(connection, "Cookie"), kCookie);
      {
        std::lock_guard lock(sessionsMutex);
        sessions.erase(token);
      }
      Reply reply = Redirect(users ? "/login" : "/");
      reply.headers.emplace_back("Set-Cookie", CookieHeader("", true));
      return Send(connection, reply);
    }

    if (users && !HasSession(connection)) {
      const std::string authorization = Header(connection, "Authorization");
      std::string name, password;
      if (parse::BasicCredentials(authorization, name, password)) {
        const Login login = CheckLogin(ClientAddress(connection), name, password);
        if (login == Login::Refused) return Send(connection, TooManyLogins());
        if (login == Login::Failed) return Send(connection, NeedLogin(connection, true));
      } else if (url == "/" && get) {
        return Send(connection, Redirect("/login"));
      } else {
        return Send(connection, NeedLogin(connection, !authorization.empty()));
      }
    }

    if (url == "/" || url == "/index.html") {
      if (!get) return Send(connection, Problem(405, "the page is only fetched, with GET"));
      Reply page = Asset(assets::kIndexHtml, "text/html; charset=utf-8");
      // The log-out button only where there are logins.
      const auto hidden = page.body.find(" id=\"logout\" hidden");
      if (users && hidden != std::string::npos) page.body.erase(hidden + 12, 7);
      return Send(connection, page);
    }
    if (url == "/api/events") {
      if (!get) return Send(connection, Problem(405, "the event stream is only read, with GET"));
      return OpenStream(connection);
    }
    if (url == "/api/openapi.json") {
      if (!get) return Send(connection, Problem(405, "the description is only read, with GET"));
      return Send(connection, Asset(assets::kOpenApiJson, "application/json"));
    }
    if (url.rfind("/api/", 0) == 0) {
      return Send(connection, HandleApi(boards, boards.List(), Request{method, url, body}));
    }
    return Send(connection, Problem(404, "no such address"));
  }

  Reply NeedLogin(MHD_Connection* connection, bool wrong) {
    Reply reply = Problem(401, wrong ? "wrong name or password"
                                     : "log in first: the page's form, or HTTP Basic (curl -u)");
    // A browser's own scripts handle a 401 themselves; a browser's login box would only get in
    // the way of the page's form.
    if (Header(connection, "Sec-Fetch-Mode").empty()) {
      reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"vostem\", charset=\"UTF-8\"");
    }
    return reply;
  }

  // ---- requests that arrive too slowly ----

  // The request on `connection` has arrived (no deadline), or the next one must by `deadline`.
  void Arrived(MHD_Connection* connection, std::optional<Clock::time_point> deadline) {
    std::lock_guard lock(arrivalsMutex);
    const auto found = arrivals.find(connection);
    if (found == arrivals.end()) return;
    found->second.deadline = deadline;
    if (deadline) WakeWatchdogFor(*deadline);
  }

  // Called with arrivalsMutex held.
  void WakeWatchdogFor(Clock::time_point deadline) {
    if (!watchdogWakes || deadline < *watchdogWakes) {
      watchdogWakes = deadline;
      arrivalsWake.notify_all();
    }
  }

  void Watchdog() {
    std::unique_lock lock(arrivalsMutex);
    while (!watchdogStopping) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto& [connection, arrival] : arrivals) {
        if (!arrival.deadline) continue;
        if (*arrival.deadline <= now) {
          // The descriptor stays the connection's until the library reports it closed (which
          // takes this lock), so this never reaches another connection. The connection's thread
          // sees the end of its input and closes it.
          shutdown(arrival.fd, SHUT_RDWR);
          arrival.deadline.reset();
        } else if (!next || *arrival.deadline < *next) {
          next = arrival.deadline;
        }
      }
      watchdogWakes = next;
      if (next) {
        arrivalsWake.wait_until(lock, *next);
      } else {
        arrivalsWake.wait(lock);
      }
    }
  }

  static void ConnectionEntry(void* cls, MHD_Connection* connection, void**,
                              MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          Web().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (!info) return;
      std::lock_guard lock(self->arrivalsMutex);
      const auto deadline = Clock::now() + self->limits.requestTime;
      self->arrivals[connection] = {info->connect_fd, deadline};
      self->WakeWatchdogFor(deadline);
    } else {
      std::lock_guard lock(self->arrivalsMutex);
      self->arrivals.erase(connection);
    }
  }

  // ---- the library's entries ----

  static MHD_Result AccessEntry(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char* upload,
                                std::size_t* uploadSize, void** state) {
    try {
      return static_cast<Impl*>(cls)->Answer(connection, url ? url : "", method ? method : "",
                                             upload, uploadSize, state);
    } catch (const std::exception& e) {
      static_cast<Impl*>(cls)->log(std::string("http: ") + e.what());
      return MHD_NO;  // the library closes the connection
    }
  }

  static void CompletedEntry(void* cls, MHD_Connection* connection, void** state,
                             MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*state);
    *state = nullptr;
    // A connection kept open for another request gets the same time for it.
    auto* self = static_cast<Impl*>(cls);
    self->Arrived(connection, Clock::now() + self->limits.requestTime);
  }

  static void LogEntry(void* cls, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static_cast<Impl*>(cls)->log("http: " + line);
  }

  void Start() {
    Web();  // a library that cannot be loaded is told before anything has started
    watchdog = std::thread([this] { Watchdog(); });
    for (const Listen& listen : config.listen) {
      sockaddr_storage address{};
      if (listen.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(listen.port));
        inet_pton(AF_INET6, listen.address.c_str(), &a->sin6_addr);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(listen.port));
        inet_pton(AF_INET, listen.address.c_str(), &a->sin_addr);
      }
      unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                       MHD_USE_POLL | MHD_USE_ERROR_LOG;
      if (listen.ipv6) flags |= MHD_USE_IPv6;
      if (tls) flags |= MHD_USE_TLS;
      std::vector<MHD_OptionItem> options{
          {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Impl::LogEntry), this},
          {MHD_OPTION_SOCK_ADDR, 0, &address},
          {MHD_OPTION_CONNECTION_LIMIT, limits.connections, nullptr},
          {MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress, nullptr},
          {MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, nullptr},
          {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.requestMemory),
           nullptr},
          {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::CompletedEntry), this},
          {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::ConnectionEntry), this},
      };
      if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, cert.data()});
      }
      options.push_back({MHD_OPTION_END, 0, nullptr});
      MHD_Daemon* daemon = Web().start_daemon(flags, 0, nullptr, nullptr, &Impl::AccessEntry, this,
                                              MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
      if (!daemon) {
        const int error = errno;
        Stop();
        throw std::runtime_error("cannot listen on " + listen.Text() + " for HTTP" +
                                 (error ? std::string(": ") + std::strerror(error) : ""));
      }
      daemons.push_back(daemon);
    }
  }

  void Stop() {
    {
      std::lock_guard lock(streamsMutex);
      stopping = true;
      for (const auto& stream : streams) {
        std::lock_guard streamLock(stream->mutex);
        stream->closed = true;
        stream->Wake();
      }
    }
    for (MHD_Daemon* daemon : daemons) Web().stop_daemon(daemon);
    daemons.clear();
    if (watchdog.joinable()) {
      {
        std::lock_guard lock(arrivalsMutex);
        watchdogStopping = true;
        arrivalsWake.notify_all();
      }
      watchdog.join();
    }
  }
};

Server::Server(Boards& boards, const Config& config, const Limits& limits, Log log)
    : impl_(std::make_unique<Impl>(boards, config, limits, std::move(log))) {
  Impl& impl = *impl_;
  if (!config.usersFile.empty()) impl.users = Users::Load(config.usersFile);
  if (!config.certFile.empty()) {
    impl.cert = ReadFile(config.certFile, "cert_file");
    impl.key = ReadFile(config.keyFile, "key_file");
    impl.tls = true;
  }
  impl.allowedHosts =
      config.allowedHosts.empty() ? DefaultAllowedHosts(config) : config.allowedHosts;
  for (std::string& host : impl.allowedHosts) {
    std::transform(host.begin(), host.end(), host.begin(), ::tolower);
  }
  // Watched before the first client can connect, so that no stream misses a change.
  boards.Watch(
      [&impl](const std::string& board, const View& view) { impl.Broadcast(board, view); });
  try {
    impl.Start();
  } catch (...) {
    boards.Watch({});
    throw;
  }
  if (ClearTextBeyondLoopback(config)) {
    impl.log(
        "http: listening beyond this machine without HTTPS: passwords and session cookies "
        "cross the network in clear; set cert_file and key_file");
  }
}

Server::~Server() {
  impl_->boards.Watch({});
  impl_->Stop();
}

void Server::BoardsChanged() { impl_->BroadcastAll(); }

std::vector<int> Server::Ports() const {
  std::vector<int> ports;
  for (MHD_Daemon* daemon : impl_->daemons) {
    const MHD_DaemonInfo* info = Web().get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    ports.push_back(info ? info->port : 0);
  }
  return ports;
}

}  // namespace http
