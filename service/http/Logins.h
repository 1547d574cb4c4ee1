#pragma once

// Who is logged in: the users file, the logins that passed lately, the sessions of the page's
// form, and the throttle on failed logins per client address. No HTTP library here: the routes
// hand over the header values and the client's address.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "service/http/Api.h"
#include "service/http/Server.h"
#include "service/http/Users.h"

namespace http {

// Logins that failed, per client address: each one after the first few waits longer, too many
// within the window are refused until it has passed. Bounded however many addresses guess.
class Throttle {
 public:
  explicit Throttle(const Limits& limits) : limits_(limits) {}

  // How long to wait before checking a login from `address`; nothing when it is refused.
  std::optional<std::chrono::milliseconds> Before(const std::string& address);
  void Failed(const std::string& address);
  void Succeeded(const std::string& address);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    unsigned count = 0;
    Clock::time_point last;
  };
  void Forget();

  const Limits& limits_;
  std::mutex mutex_;
  std::map<std::string, Entry> failures_;
};

class Logins {
 public:
  // Without `usersFile` there are no logins: everyone who reaches the service may ask (it then
  // listens on loopback only). Throws ConfigError for a users file that cannot be used.
  Logins(const Limits& limits, const std::string& usersFile, bool tls);

  bool Required() const { return users_.has_value(); }

  enum class Outcome { Passed, Failed, Refused };

  // A login from `address`: slowed after a few failures, refused after many, for that address
  // only. The password is never logged.
  Outcome Check(const std::string& address, const std::string& name, const std::string& password);

  // Whether the Cookie header carries a session that is still open.
  bool HasSession(const std::string& cookieHeader);
  // The user of the open session the Cookie header carries; nothing without one.
  std::optional<std::string> SessionUser(const std::string& cookieHeader);
  // A new session's token for `user`; the oldest goes when there are too many.
  std::string Open(const std::string& user);
  // Ends the session the Cookie header carries, if any.
  void Close(const std::string& cookieHeader);
  // The Set-Cookie value that hands out `token`, or with `remove` takes the cookie back.
  std::string CookieHeader(const std::string& token, bool remove) const;

  // 429 with the time until the address may try again.
  Reply TooMany() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Session {
    std::string user;
    Clock::time_point expires;
  };

  const Limits& limits_;
  const std::string usersFile_;
  const bool tls_;
  std::optional<Users> users_;
  Throttle throttle_;
  LoginCache cache_;
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
};

}  // namespace http
