#include "service/Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/portmap/PortMap.h"
#include "relay/Inputs.h"

namespace bridge {
namespace {

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void Fail(const toml::source_region& where, const std::string& what) const {
    if (where.begin.line == 0) throw ConfigError(file_ + ": " + what);
    throw ConfigError(file_ + ":" + std::to_string(where.begin.line) + ": " + what);
  }

  // Every key of `table` must be one of `known`.
  void OnlyKeys(const toml::table& table, std::initializer_list<std::string_view> known,
                const std::string& where) const {
    for (auto&& [key, value] : table) {
      bool found = false;
      for (std::string_view k : known) found = found || key.str() == k;
      if (!found) {
        std::string list;
        for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
        Fail(key.source(), "unknown key \"" + std::string(key.str()) + "\" in " + where +
                               " (known keys: " + list + ")");
      }
    }
  }

  std::optional<std::string> Text(const toml::table& table, std::string_view key) const {
    const toml::node* node = table.get(key);
    if (!node) return std::nullopt;
    if (!node->is_string()) Fail(node->source(), std::string(key) + " must be a text in quotes");
    std::string value = node->as_string()->get();
    if (value.find('\0') != std::string::npos)
      Fail(node->source(), std::string(key) + " holds a NUL");
    return value;
  }

  // A number the way the window's boxes read it: a TOML integer, or a text such as "$0C".
  std::optional<std::int64_t> Number(const toml::table& table, std::string_view key,
                                     std::optional<std::int32_t> (*read)(std::string_view),
                                     const toml::node*& node) const {
    node = table.get(key);
    if (!node) return std::nullopt;
    if (const auto* integer = node->as_integer()) return integer->get();
    if (const auto* text = node->as_string()) {
      if (const auto value = read(text->get())) return *value;
      Fail(node->source(), std::string(key) + " \"" + text->get() + "\" is not a number");
    }
    Fail(node->source(), std::string(key) + " must be a number");
  }

  const std::string& File() const { return file_; }

 private:
  std::string file_;
};

// A topic, or a prefix of topics: levels separated by '/', none empty, no wildcards.
bool IsTopicPrefix(const std::string& topic) {
  if (topic.empty() || topic.front() == '/' || topic.back() == '/') return false;
  if (topic.find("//") != std::string::npos) return false;
  for (unsigned char c : topic) {
    if (c == '+' || c == '#' || c < 0x20 || c == 0x7F) return false;
  }
  return topic.size() <= 512;
}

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
    reader.Fail(node.source(),
                "url must not hold a user or password: use username and password_file");
  }
  if (rest.find('/') != std::string::npos) {
    reader.Fail(node.source(), "url \"" + url + "\" must be mqtt://HOST[:PORT], with no path");
  }
  std::string portText;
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
    if (!prefix->empty() && !IsTopicPrefix(*prefix)) {
      reader.Fail(table.get("discovery_prefix")->source(),
                  "discovery_prefix \"" + *prefix +
                      "\" must be topic levels without '+', '#', empty levels or a leading or "
                      "trailing '/', or \"\" to turn discovery off");
    }
    broker.discoveryPrefix = *prefix;
  }
}

BoardConfig ReadBoard(const Reader& reader, const toml::table& table) {
  reader.OnlyKeys(table, {"name", "port", "address", "outputs", "restore"}, "[[board]]");
  BoardConfig board;
  const auto name = reader.Text(table, "name");
  if (!name) reader.Fail(table.source(), "[[board]] has no name");
  if (!IsBoardName(*name)) {
    reader.Fail(table.get("name")->source(),
                "board name \"" + *name + "\" must be 1 to 64 letters, digits, '_' or '-'");
  }
  if (*name == "bridge") {
    reader.Fail(table.get("name")->source(),
                "board name \"bridge\" is taken: BASE/bridge/state is the bridge's own topic");
  }
  board.name = *name;
  const toml::node* node = nullptr;
  const auto port = reader.Number(table, "port", relay::ReadPortNumber, node);
  if (!port) reader.Fail(table.source(), "board \"" + board.name + "\" has no port");
  if (!portmap::IsPortNumber(*port)) {
    reader.Fail(node->source(), "port " + std::to_string(*port) + " is not a port number " +
                                    std::to_string(portmap::kFirstPort) + " to " +
                                    std::to_string(portmap::kLastPort));
  }
  board.port = static_cast<int>(*port);
  const auto address = reader.Number(table, "address", relay::ReadBoardAddress, node);
  if (!address) reader.Fail(table.source(), "board \"" + board.name + "\" has no address");
  if (*address < 0 || *address > 255) {
    reader.Fail(node->source(), "address " + std::to_string(*address) + " is not 0 to 255");
  }
  board.address = static_cast<int>(*address);
  for (int i = 0; i < 4; ++i) board.outputs[i] = "Output " + std::to_string(i + 1);
  if (const toml::node* outputs = table.get("outputs")) {
    const toml::array* list = outputs->as_array();
    if (!list || list->size() != 4) {
      reader.Fail(outputs->source(), "outputs must be a list of four names, output 1 first");
    }
    for (std::size_t i = 0; i < 4; ++i) {
      const auto* text = (*list)[i].as_string();
      if (!text || text->get().empty() || text->get().size() > 64 ||
          text->get().find('\0') != std::string::npos) {
        reader.Fail((*list)[i].source(), "each output name must be a text of 1 to 64 characters");
      }
      board.outputs[i] = text->get();
    }
  }
  if (const toml::node* restore = table.get("restore")) {
    if (!restore->is_boolean()) reader.Fail(restore->source(), "restore must be true or false");
    board.restore = restore->as_boolean()->get();
  }
  return board;
}

}  // namespace

bool IsBoardName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!IsNameCharacter(c)) return false;
  }
  return true;
}

std::string DefaultClientId() {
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
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    const int error = errno;
    if (e.source().begin.line == 0) {
      throw ConfigError(path + ": cannot read: " +
                        (error ? std::string(std::strerror(error)) : std::string(e.description())));
    }
    reader.Fail(e.source(), std::string(e.description()));
  }
  reader.OnlyKeys(root, {"mqtt", "board"}, "the file");
  Config config;
  config.file = path;
  const toml::node* mqtt = root.get("mqtt");
  if (!mqtt || !mqtt->is_table()) {
    throw ConfigError(path + ": no [mqtt] table (it needs at least url = \"mqtt://HOST:PORT\")");
  }
  ReadBroker(reader, *mqtt->as_table(), config.broker);
  const toml::node* boards = root.get("board");
  if (!boards || !boards->is_array_of_tables()) {
    if (boards) reader.Fail(boards->source(), "board must be written as [[board]] tables");
    throw ConfigError(path + ": no [[board]] table: the bridge would have nothing to switch");
  }
  for (const toml::node& node : *boards->as_array()) {
    BoardConfig board = ReadBoard(reader, *node.as_table());
    for (const BoardConfig& other : config.boards) {
      if (other.name == board.name) {
        reader.Fail(node.source(), "a second board named \"" + board.name + "\"");
      }
      if (other.port == board.port && other.address == board.address) {
        reader.Fail(node.source(), "board \"" + board.name + "\" is board \"" + other.name +
                                       "\" again (same port and address)");
      }
    }
    config.boards.push_back(std::move(board));
  }
  return config;
}

std::string ReadPassword(const Config& config) {
  const std::string& path = config.broker.passwordFile;
  if (path.empty()) return {};
  const std::string where = config.file + ": password_file " + path;
  // Checked on the open descriptor: the file that is read is the file that was checked.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw ConfigError(where + ": " + std::strerror(errno));
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = std::string(": ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = " is not a regular file";
  } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    problem = " may be read by its group or others; make it private with chmod 600 " + path;
  }
  std::string content;
  char buf[512];
  while (problem.empty() && content.size() < 4096) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::string(": ") + std::strerror(errno);
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!problem.empty()) throw ConfigError(where + problem);
  std::string password = content.substr(0, content.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) throw ConfigError(where + " holds no password on its first line");
  return password;
}

}  // namespace bridge
