#pragma once

// The service's configuration file (vostemd.toml): TOML, every key known (a typo is an error
// with its line, not a setting silently ignored), every value checked before anything connects
// or opens a port. Its boards are the registry's (boards.toml), read with it and again on SIGHUP.

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "registry/Registry.h"
#include "service/http/Config.h"

namespace bridge {

struct BrokerConfig {
  bool on = true;    // false: no [mqtt], the MQTT face is off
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

// A board of the registry as the service uses it.
struct BoardConfig {
  std::string name;    // the registry's id: what topics use
  std::string label;   // for people: Home Assistant's device name
  int port = 0;        // a port number, or portmap::kNamedLine when `device` names the line
  std::string device;  // a device path or network address instead of a port number
  int address = 0;
  std::array<std::string, 4> outputs;    // the outputs' labels: Home Assistant's switch names
  std::array<std::string, 4> outputIds;  // the outputs' ids, empty where the registry has none
  std::array<std::optional<std::chrono::milliseconds>, 4> outputPulses;  // the registry's pulses
  bool restore = false;

  // The output number an id names (command topics take ids beside numbers), or 0.
  int OutputNumber(std::string_view id) const;
};

struct Config {
  std::string file;
  BrokerConfig broker;               // url empty: no [mqtt], the MQTT face is off
  std::optional<http::Config> http;  // nothing: no [http], the HTTP face is off
  std::vector<std::string> restore;  // [boards] restore: ids whose state is sent at start-up
  std::string registryFile;          // where `boards` came from
  std::vector<BoardConfig> boards;
};

// What is wrong with a configuration, worded "FILE:LINE: what is wrong" (or "FILE: ..." when
// the problem has no line).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the file; throws ConfigError. Its boards are not read yet: LoadBoards.
Config LoadConfig(const std::string& path);

// The registry's boards as the service uses them, `config.restore` applied. Throws
// ConfigError when the registry cannot be read, names no board, or restore names an id it
// does not have.
std::vector<BoardConfig> BoardsOf(const registry::Registry& registry, const Config& config);

// Reads the registry (registry::FindRegistry) into `config.boards` and `config.registryFile`;
// throws ConfigError.
void LoadBoards(Config& config);

// The password from the password file: its first line. Refused (ConfigError) when the file is
// not a regular file or its group or others may read or write it: a password others can read is
// no longer a secret. Empty when no password file is configured.
std::string ReadPassword(const Config& config);

// Whether a text may stand in a topic level as a board name: letters, digits, '_' and '-'.
bool IsBoardName(const std::string& name);

// "vostem-" and this machine's host name, made fit for a client identifier.
std::string DefaultClientId();

}  // namespace bridge
