/*
 * Turns the service's TOML file into a Config, refusing what it cannot use. LoadConfig parses the
 * file and hands the [mqtt] table to ReadBroker, which has ReadUrl split the broker's address, and
 * the [http] table to http::ParseConfig. The boards and the broker's password live in files of
 * their own, so LoadConfig leaves them out: LoadBoards and ReadPassword fetch them for a Config
 * already loaded. Problems are raised as ConfigError, and the errors of the http, registry and
 * state helpers are rethrown as that type with their text kept.
 */
#include "service/Config.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "registry/TomlReader.h"
#include "relay/Inputs.h"
#include "state/Files.h"

namespace service {
namespace {

// Handed to TomlReader as its Raise. It must throw: the code after a Fail relies on not being
// reached.
[[noreturn]] void RaiseConfigError(const std::string& what) { throw ConfigError(what); }

class Reader : public registry::TomlReader {
 public:
  explicit Reader(std::string file) : TomlReader(std::move(file), RaiseConfigError) {}
};

// A topic, or a prefix of topics: levels separated by '/', none empty, no wildcards.
bool IsTopicPrefix(const std::string& topic) {
  // With the "//" test below, this rules out empty levels: "a/b" passes, "/a", "a/" and "a//b" do
  // not.
  if (topic.empty() || topic.front() == '/' || topic.back() == '/') return false;
  if (topic.find("//") != std::string::npos) return false;
  for (unsigned char c : topic) {
    // Read as unsigned, bytes from 0x80 up pass, so UTF-8 text is allowed; as a signed char they
    // would be negative and count as control characters.
    if (c == '+' || c == '#' || c < 0x20 || c == 0x7F) return false;
  }
  return topic.size() <= 512;
}

// Both the check of a configured client_id and DefaultClientId go by this set, so a generated name
// keeps to the same characters.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void ReadUrl(const Reader& reader, const toml::node& node, BrokerConfig& broker) {
  const std::string& url = broker.url;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    broker.tls = true;
    broker.port = 8883;
  } else {
    reader.Fail(node.source(), "url \"" + url + "\" must start with mqtt:// or mqtts://");
  }
  if (rest.find('@') != std::string::npos) {
    // Unlike the path check below, this message leaves the URL out, so it does not repeat a
    // password written there.
    reader.Fail(node.source(),
                "url must not hold a user or password: use username and password_file");
  }
  if (rest.find('/') != std::string::npos) {
    reader.Fail(node.source(), "url \"" + url + "\" must be mqtt://HOST[:PORT], with no path");
  }
  std::string portText;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:1884" gives host "::1" and port text "1884".
  if (!rest.empty() && rest.front() == '[') {  // [IPv6]:PORT
    const auto close = rest.find(']');
    if (close == std::string::npos) reader.Fail(node.source(), "url has an unclosed '['");
    broker.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') reader.Fail(node.source(), "url has text after ']'");
      portText = after.substr(1);
      if (portText.empty()) reader.Fail(node.source(), "url has ':' and no port");
    }
  } else {
    const auto colon = rest.find(':');
    broker.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) reader.Fail(node.source(), "url has ':' and no port");
    }
  }
  if (broker.host.empty()) reader.Fail(node.source(), "url \"" + url + "\" names no host");
  if (!portText.empty()) {
    int port = 0;
    for (char c : portText) {
      // Testing port before it grows keeps the int from overflowing: it is at most 65535 here, so
      // at most 655359 after the step. A last digit can still pass the limit, as in 99999, which
      // the range check after the loop catches along with 0.
      if (c < '0' || c > '9' || port > 65535) {
        reader.Fail(node.source(), "url port \"" + portText + "\" is not a number 1 to 65535");
      }
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
      reader.Fail(node.source(), "url port \"" + portText + "\" is not a number 1 to 65535");
    }
    broker.port = port;
  }
}

// The order matters: the URL is read first because ca_file depends on broker.tls, and the username
// before the check that password_file needs one. Optional keys that are absent leave their field
// untouched, except client_id, which gets a generated name.
void ReadBroker(const Reader& reader, const toml::table& table, BrokerConfig& broker) {
  reader.OnlyKeys(table,
                  {"url", "client_id", "username", "password_file", "ca_file", "base_topic",
                   "discovery_prefix"},
                  "[mqtt]");
  if (const auto url = reader.Text(table, "url")) {
    broker.url = *url;
    ReadUrl(reader, *table.get("url"), broker);
  } else {
    reader.Fail(table.source(), "[mqtt] has no url (for instance url = \"mqtt://127.0.0.1:1883\")");
  }
  if (const auto id = reader.Text(table, "client_id")) {
    bool fits = !id->empty() && id->size() <= 64;
    for (char c : *id) fits = fits && IsNameCharacter(c);
    if (!fits) {
      reader.Fail(table.get("client_id")->source(),
                  "client_id \"" + *id + "\" must be 1 to 64 letters, digits, '_' or '-'");
    }
    broker.clientId = *id;
  } else {
    broker.clientId = DefaultClientId();
  }
  if (const auto user = reader.Text(table, "username")) broker.username = *user;
  if (const auto file = reader.Text(table, "password_file")) {
    if (file->empty()) reader.Fail(table.get("password_file")->source(), "password_file is empty");
    broker.passwordFile = *file;
  }
  // A username given as "" counts as none here.
  if (!broker.passwordFile.empty() && broker.username.empty()) {
    reader.Fail(table.get("password_file")->source(), "password_file needs a username too");
  }
  if (const auto ca = reader.Text(table, "ca_file")) {
    if (!broker.tls) {
      reader.Fail(table.get("ca_file")->source(), "ca_file is for mqtts:// URLs only");
    }
    broker.caFile = *ca;
  }
  if (const auto base = reader.Text(table, "base_topic")) {
    if (!IsTopicPrefix(*base)) {
      reader.Fail(table.get("base_topic")->source(),
                  "base_topic \"" + *base +
                      "\" must be topic levels without '+', '#', empty levels or a leading or "
                      "trailing '/'");
    }
    broker.baseTopic = *base;
  }
  if (const auto prefix = reader.Text(table, "discovery_prefix")) {
    // An empty text is let through before the topic check, which would refuse it: it turns
    // discovery off.
    if (!prefix->empty() && !IsTopicPrefix(*prefix)) {
      reader.Fail(table.get("discovery_prefix")->source(),
                  "discovery_prefix \"" + *prefix +
                      "\" must be topic levels without '+', '#', empty levels or a leading or "
                      "trailing '/', or \"\" to turn discovery off");
    }
    broker.discoveryPrefix = *prefix;
  }
}

void ReadBoardsTable(const Reader& reader, const toml::table& table) {
  // Looked for before OnlyKeys, which would report it as just an unknown key instead of saying
  // where the setting went.
  if (const toml::node* restore = table.get("restore")) {
    // What a board gets at start is the board's own rule now, beside its interlocks and keeps.
    reader.Fail(restore->source(),
                "restore is no longer set here: write start = \"restore\" in each of these "
                "boards' [[board]] tables in boards.toml (see boards.toml(5)), and remove "
                "restore here");
  }
  // No key is known, so only an empty [boards] table passes.
  reader.OnlyKeys(table, {}, "[boards]");
}

}  // namespace

// Builds "vostem-" and the host's short name, at most 64 characters like a configured client_id:
// "relay.lan" gives "vostem-relay". Without a usable host name it is "vostem".
std::string DefaultClientId() {
  // Zeroed and offered one byte short, so the name stays terminated even where gethostname cuts it
  // without a NUL.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string id = "vostem-";
  // The short name: a client identifier is also a topic level of discovery.
  for (const char* c = host; *c && *c != '.' && id.size() < 64; ++c) {
    id += IsNameCharacter(*c) ? *c : '_';
  }
  if (id == "vostem-") id = "vostem";
  return id;
}

Config LoadConfig(const std::string& path) {
  const Reader reader(path);
  const toml::table root = reader.Parse();
  // Comes before OnlyKeys for the same reason as restore: the message tells how to move the
  // boards.
  if (const toml::node* boards = root.get("board")) {
    reader.Fail(boards->source(),
                "boards are no longer listed here: move each [[board]] to the registry of "
                "boards, boards.toml (see boards.toml(5); name becomes id, the output names "
                "become outputs), and restore = true to start = \"restore\" on the board");
  }
  reader.OnlyKeys(root, {"mqtt", "http", "boards"}, "the file");
  Config config;
  config.file = path;
  // Both pointers lead into `root`, which must outlive their use.
  const toml::node* mqtt = root.get("mqtt");
  const toml::node* web = root.get("http");
  // Presence is what counts: an [http] table without keys is enough. There is no line to point at,
  // so the error is thrown with the path alone.
  if (!mqtt && !web) {
    throw ConfigError(path +
                      ": no [mqtt] table and no [http] table: the service needs at least one of "
                      "its faces ([mqtt] with url = \"mqtt://HOST:PORT\", or [http], which "
                      "listens on 127.0.0.1:8080 by default)");
  }
  config.broker.on = mqtt != nullptr;
  if (mqtt) {
    if (!mqtt->is_table()) reader.Fail(mqtt->source(), "mqtt must be an [mqtt] table");
    ReadBroker(reader, *mqtt->as_table(), config.broker);
  }
  if (web) {
    if (!web->is_table()) reader.Fail(web->source(), "http must be an [http] table");
    try {
      config.http = http::ParseConfig(*web->as_table(), path);
    } catch (const http::ConfigError& e) {
      throw ConfigError(e.what());
    }
  }
  if (const toml::node* boards = root.get("boards")) {
    if (!boards->is_table()) reader.Fail(boards->source(), "boards must be a [boards] table");
    ReadBoardsTable(reader, *boards->as_table());
  }
  return config;
}

std::vector<registry::Board> BoardsOf(const registry::Registry& registry) {
  if (registry.boards.empty()) {
    throw ConfigError((registry.file.empty() ? std::string("boards.toml") : registry.file) +
                      ": names no board: the service would have nothing to switch");
  }
  return registry.boards;
}

// The fields of `config` are written only after the registry has loaded and proved to name a
// board, so a refusal leaves them as they were.
void LoadBoards(Config& config) {
  const std::string file = registry::FindRegistry();
  if (file.empty()) {
    std::string looked;
    for (const std::string& f : registry::RegistryCandidates()) {
      looked += (looked.empty() ? "" : ", ") + f;
    }
    throw ConfigError("no registry of boards (looked for " + looked +
                      "): write one, see boards.toml(5)");
  }
  try {
    const registry::Registry registry = registry::LoadRegistry(file);
    config.boards = BoardsOf(registry);
    config.registryFile = file;
  } catch (const registry::RegistryError& e) {
    throw ConfigError(e.what());
  }
}

// An empty result means that no password_file is configured; a configured file without a password
// is an error, so the two cannot be confused.
std::string ReadPassword(const Config& config) {
  const std::string& path = config.broker.passwordFile;
  if (path.empty()) return {};
  const std::string where = config.file + ": password_file " + path;
  std::string content;
  try {
    content = state::ReadPrivateFile(path, where, 4096);
  } catch (const state::PrivateFileError& e) {
    throw ConfigError(e.what());
  }
  // Only the first line counts, with or without a line end: "abc\r\nnote" gives "abc". Spaces are
  // kept as part of the password.
  std::string password = content.substr(0, content.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) throw ConfigError(where + " holds no password on its first line");
  return password;
}

}  // namespace service
