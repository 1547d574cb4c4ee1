#pragma once

// The HTTP face's part of the service's configuration: the [http] table. Every key known, every
// value checked before anything listens; the errors read "FILE:LINE: what is wrong".

#include <stdexcept>
#include <string>
#include <vector>

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace http {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Listen {
  std::string address;  // numeric: 127.0.0.1, ::1, 0.0.0.0, ::
  int port = 8080;
  bool ipv6 = false;
  std::string Text() const;  // 127.0.0.1:8080, [::1]:8080
};

struct Config {
  std::vector<Listen> listen{Listen{"127.0.0.1", 8080, false}};
  std::string usersFile;  // empty: no logins (loopback only)
  std::string certFile;   // both, or neither: HTTPS
  std::string keyFile;
  std::vector<std::string> allowedHosts;  // empty: DefaultAllowedHosts()
};

// Reads `[http]` of `file` (for the messages). Throws ConfigError.
Config ParseConfig(const toml::table& table, const std::string& file);

// ADDRESS:PORT with a numeric address, an IPv6 one in brackets; nothing when it is not one.
// Port 0 (any free port) is accepted here, for tests; ParseConfig refuses it.
bool ParseListen(const std::string& text, Listen& listen);

bool IsLoopback(const Listen& listen);

// The prefix a client address is counted under by the limits and the login throttle: an IPv4
// address's /24 ("192.0.2.0/24"), an IPv6 address's /64 ("2001:db8:1:2::/64"), an IPv4-mapped
// IPv6 address as the IPv4 one. One host can take any number of addresses within its prefix;
// counted by address it would never reach a limit. Anything else is its own prefix.
std::string AddressPrefix(const std::string& address);

// What must hold before the face starts: no listening beyond loopback without logins. Throws
// ConfigError saying what to do. `file` names the configuration in the message.
void Check(const Config& config, const std::string& file);

// Whether passwords would cross the network in clear: beyond loopback, without HTTPS.
bool ClearTextBeyondLoopback(const Config& config);

// The names a request's Host may carry when allowed_hosts is not given: the listen addresses,
// localhost, and this machine's host names.
std::vector<std::string> DefaultAllowedHosts(const Config& config);

}  // namespace http
