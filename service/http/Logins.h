#pragma once

// Who is logged in: the users file as it is now, the logins that passed lately, the sessions of
// the page's form, and the throttle on failed logins. No HTTP library here: the routes hand over
// the header values, the client's address and the port it came to.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/http/Api.h"
#include "service/http/Server.h"
#include "service/http/Users.h"

namespace http {

// Who a request came from, once its login passed: the user, and the session when it came with
// the form's cookie rather than a password (then also when that session ends). Empty without
// logins.
struct Who {
  std::string user;
  std::string session;
  std::optional<std::chrono::steady_clock::time_point> until;
  std::shared_ptr<const Users> checkedIn;  // the users a password was checked against
};

// Logins that failed, counted per address prefix (AddressPrefix: a /24 or a /64, which one host
// can fill with addresses of its own): each one after the first few waits longer, too many
// within the window are refused until it has passed. And in all: once many have failed from
// anywhere within the window, a prefix that has failed at all is refused, and the others'
// checks take turns, spaced apart, so that guesses from ever new prefixes are bounded too,
// while a right password from a prefix that never guessed still passes. Bounded however many
// prefixes guess; a refused prefix is never forgotten for a newcomer's sake.
class Throttle {
 public:
  explicit Throttle(const Limits& limits) : limits_(limits) {}

  // How long to wait before checking a login from `address`; nothing when it is refused.
  std::optional<std::chrono::milliseconds> Before(const std::string& address);
  void Failed(const std::string& address);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    unsigned count = 0;
    Clock::time_point last;
  };
  // Called with mutex_ held.
  bool Pressed(Clock::time_point now) const;
  void Forget(Clock::time_point now);

  const Limits& limits_;
  std::mutex mutex_;
  std::map<std::string, Entry> failures_;
  std::deque<Clock::time_point> recent_;  // the latest failures from anywhere, oldest first
  Clock::time_point nextTurn_{};          // under pressure: the next check's turn
};

// Calls `changed` from a thread of its own whenever the file at `path` may have changed: written
// and closed, replaced (as editors and install(1) do, by a rename), moved away, removed, or its
// mode changed. It watches the folder, so that a replaced file is still followed.
class FileWatch {
 public:
  // Throws std::runtime_error naming the folder and the system's reason.
  FileWatch(const std::string& path, std::function<void()> changed);
  ~FileWatch();  // stops the thread
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

 private:
  void Run();

  const std::string name_;  // the file's name in its folder
  const std::function<void()> changed_;
  int inotify_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

class Logins {
 public:
  // Without `usersFile` there are no logins: everyone who reaches the service may ask (it then
  // listens on loopback only). Throws ConfigError for a users file that cannot be used.
  Logins(const Limits& limits, const std::string& usersFile, bool tls);

  bool Required() const { return !usersFile_.empty(); }
  const std::string& UsersFile() const { return usersFile_; }

  enum class Outcome { Passed, Failed, Refused };

  // A login from `address`: slowed after a few failures, refused after many (Throttle). The
  // password is never logged.
  // With Passed, `who` (when given) is the user.
  Outcome Check(const std::string& address, const std::string& name, const std::string& password,
                Who* who = nullptr);
  // Whether the login `who` came with still holds: its session open, or its user's password
  // the same in the users as they are now.
  bool Holds(const Who& who);

  // The session the Cookie header carries for the listener on `port`, while it is open.
  std::optional<Who> Session(const std::string& cookieHeader, int port);
  // A new session's token for `user`, on the listener on `port`; the oldest goes when there are
  // too many.
  std::string Open(const std::string& user, int port);
  // Ends the session the Cookie header carries, if any: its token, or empty.
  std::string Close(const std::string& cookieHeader, int port);
  // The Set-Cookie value that hands out `token` on the listener on `port`, or with `remove`
  // takes the cookie back.
  std::string CookieHeader(const std::string& token, bool remove, int port) const;
  // The session cookie's name: over HTTP one per listening port, as a browser sends a host's
  // cookies to every port of it; over HTTPS `__Host-`, which the browser keeps to secure
  // connections to this very host.
  std::string CookieName(int port) const;

  // Reads the users file again. Those whose login it no longer takes (removed, or with a new
  // password) are refused from now on and their sessions end: their names are returned, for
  // their event streams. Throws ConfigError when the file cannot be used; the users stay as
  // they were then.
  std::vector<std::string> Reload();
  std::size_t UserCount();

  // 429 with the time until the address may try again.
  Reply TooMany() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct SessionEntry {
    std::string user;
    Clock::time_point expires;
    int port;  // 0 over HTTPS, where the cookie is the host's
  };
  std::shared_ptr<const Users> Current();

  const Limits& limits_;
  const std::string usersFile_;
  const bool tls_;
  Throttle throttle_;
  LoginCache cache_;
  std::mutex mutex_;
  std::shared_ptr<const Users> users_;
  std::map<std::string, SessionEntry> sessions_;
};

}  // namespace http
