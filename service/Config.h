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
#include "service/mqtt/BrokerConfig.h"

namespace service {

using mqtt::BrokerConfig;

struct Config {
  std::string file;
  BrokerConfig broker;               // url empty: no [mqtt], the MQTT face is off
  std::optional<http::Config> http;  // nothing: no [http], the HTTP face is off
  std::string registryFile;          // where `boards` came from
  std::vector<registry::Board> boards;
};

// What is wrong with a configuration, worded "FILE:LINE: what is wrong" (or "FILE: ..." when
// the problem has no line).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the file; throws ConfigError. Its boards are not read yet: LoadBoards.
Config LoadConfig(const std::string& path);

// The registry's boards. Throws ConfigError when the registry names no board.
std::vector<registry::Board> BoardsOf(const registry::Registry& registry);

// Reads the registry (registry::FindRegistry) into `config.boards` and `config.registryFile`;
// throws ConfigError.
void LoadBoards(Config& config);

// The password from the password file: its first line. Refused (ConfigError) when the file is
// not a regular file or its group or others may read or write it: a password others can read is
// no longer a secret. Empty when no password file is configured.
std::string ReadPassword(const Config& config);

// "vostem-" and this machine's host name, made fit for a client identifier.
std::string DefaultClientId();

}  // namespace service
