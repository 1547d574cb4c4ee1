#pragma once

// The bridge's configuration file: TOML, every key known (a typo is an error with its line, not a
// setting silently ignored), every value checked before anything connects or opens a port.

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace bridge {

struct BrokerConfig {
  std::string url;   // as written
  std::string host;  // from the URL
  int port = 1883;
  bool tls = false;  // mqtts://
  std::string clientId;
  std::string username;      // empty: none
  std::string passwordFile;  // empty: none
  std::string caFile;        // empty: the system's
  std::string baseTopic = "vostem";
  std::string discoveryPrefix = "homeassistant";  // empty: discovery off
};

struct BoardConfig {
  std::string name;
  int port = 0;
  int address = 0;
  std::array<std::string, 4> outputs;  // names for discovery; "Output N" where not given
  bool restore = false;
};

struct Config {
  std::string file;
  BrokerConfig broker;
  std::vector<BoardConfig> boards;
};

// What is wrong with a configuration, worded "FILE:LINE: what is wrong" (or "FILE: ..." when
// the problem has no line).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the file; throws ConfigError.
Config LoadConfig(const std::string& path);

// The password from the password file: its first line. Refused (ConfigError) when the file is
// not a regular file or its group or others may read or write it: a password others can read is
// no longer a secret. Empty when no password file is configured.
std::string ReadPassword(const Config& config);

// Whether a text may stand in a topic level as a board name: letters, digits, '_' and '-'.
bool IsBoardName(const std::string& name);

// "vostem-" and this machine's host name, made fit for a client identifier.
std::string DefaultClientId();

}  // namespace bridge
