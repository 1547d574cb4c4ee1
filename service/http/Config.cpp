/*
 * Turns the [http] table into a Config and answers questions about the addresses in it.
 * ParseConfig checks the keys first, then reads the values through Text and Texts, and reports a
 * bad one through Fail with its place in the file. Whether the settings are acceptable together
 * with the listen addresses is left to Check, which ParseConfig does not call, so a caller needs
 * both before listening. The functions share no state: each works from its arguments, and
 * DefaultAllowedHosts also asks the system for its interfaces and names.
 */
#include "service/http/Config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace http {
namespace {

[[noreturn]] void Fail(const std::string& file, const toml::source_region& where,
                       const std::string& what) {
  if (where.begin.line == 0) throw ConfigError(file + ": " + what);
  throw ConfigError(file + ":" + std::to_string(where.begin.line) + ": " + what);
}

std::string Text(const toml::node& node, const std::string& file, const std::string& key) {
  if (!node.is_string()) Fail(file, node.source(), key + " must be a text in quotes");
  std::string value = node.as_string()->get();
  if (value.empty()) Fail(file, node.source(), key + " is empty");
  // A TOML string may hold an escaped NUL. Passed on through c_str(), as ParseListen does for
  // inet_pton, the value would end there, and what was checked would differ from what was kept.
  if (value.find('\0') != std::string::npos) Fail(file, node.source(), key + " holds a NUL");
  return value;
}

// A text or a list of texts.
std::vector<std::pair<std::string, const toml::node*>> Texts(const toml::node& node,
                                                             const std::string& file,
                                                             const std::string& key) {
  // Each text keeps its own node, so that an error in a list points at the item's line rather than
  // the list's. The pointers lead into the caller's table and are good only while it lives.
  std::vector<std::pair<std::string, const toml::node*>> texts;
  if (const auto* array = node.as_array()) {
    if (array->empty()) Fail(file, node.source(), key + " is an empty list");
    for (const toml::node& item : *array) texts.emplace_back(Text(item, file, key), &item);
  } else {
    texts.emplace_back(Text(node, file, key), &node);
  }
  return texts;
}

}  // namespace

std::string Listen::Text() const {
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// On false, address and port are untouched but ipv6 may already have changed, so the caller must
// not use `listen` then.
bool ParseListen(const std::string& text, Listen& listen) {
  std::string address;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // For "[::1]:8080" the bracket closes at 4 and the colon must stand at 5, giving "::1" and
    // "8080". The size test comes first, so that "[::1]" is refused without looking past its end.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
    listen.ipv6 = true;
  } else {
    const auto colon = text.find(':');
    // A second colon means an IPv6 address without brackets, where "::1:8080" would not tell the
    // address from the port.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    listen.ipv6 = false;
  }
  unsigned char bytes[16];
  if (inet_pton(listen.ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) return false;
  // At most five digits keeps std::stoi from throwing: the largest it can see is 99999, which the
  // range test below refuses. Signs and spaces fail the digit test.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int number = std::stoi(port);
  if (number > 65535) return false;
  listen.address = address;
  listen.port = number;
  return true;
}

// Expects an address ParseListen has accepted: the IPv4 test compares text only, so a name such as
// "127.example" would pass it.
bool IsLoopback(const Listen& listen) {
  if (!listen.ipv6) return listen.address.rfind("127.", 0) == 0;
  in6_addr a{};
  if (inet_pton(AF_INET6, listen.address.c_str(), &a) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

std::string AddressPrefix(const std::string& address) {
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  // Mapped addresses must be caught before the general IPv6 case: cut to 64 bits, each of them
  // would become "::/64" and all IPv4 clients would share one count.
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    std::memset(&v6.s6_addr[8], 0, 8);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
  } else if (inet_pton(AF_INET, address.c_str(), &v4) != 1) {
    return address;
  }
  v4.s_addr &= htonl(0xFFFFFF00u);
  inet_ntop(AF_INET, &v4, text, sizeof text);
  return std::string(text) + "/24";
}

Config ParseConfig(const toml::table& table, const std::string& file) {
  Config config;
  static constexpr std::string_view kKnown[] = {"listen", "users_file", "cert_file", "key_file",
                                                "allowed_hosts"};
  for (auto&& [key, value] : table) {
    if (std::find(std::begin(kKnown), std::end(kKnown), key.str()) == std::end(kKnown)) {
      Fail(file, key.source(),
           "unknown key \"" + std::string(key.str()) +
               "\" in [http] (known keys: listen, users_file, cert_file, key_file, "
               "allowed_hosts)");
    }
  }
  if (const toml::node* node = table.get("listen")) {
    config.listen.clear();
    for (const auto& [text, where] : Texts(*node, file, "listen")) {
      Listen listen;
      if (!ParseListen(text, listen) || listen.port == 0) {
        Fail(file, where->source(),
             "listen \"" + text +
                 "\" is not ADDRESS:PORT with a numeric address and a port from 1 to 65535 "
                 "(127.0.0.1:8080, [::1]:8080, 0.0.0.0:8080, [::]:8080)");
      }
      config.listen.push_back(listen);
    }
  }
  if (const toml::node* node = table.get("users_file")) {
    config.usersFile = Text(*node, file, "users_file");
  }
  if (const toml::node* node = table.get("cert_file")) {
    config.certFile = Text(*node, file, "cert_file");
  }
  if (const toml::node* node = table.get("key_file")) {
    config.keyFile = Text(*node, file, "key_file");
  }
  // Text refuses empty values, so an empty member here means that the key was absent.
  if (config.certFile.empty() != config.keyFile.empty()) {
    Fail(file, table.source(), "[http] needs both cert_file and key_file for HTTPS, or neither");
  }
  if (const toml::node* node = table.get("allowed_hosts")) {
    for (const auto& [text, where] : Texts(*node, file, "allowed_hosts")) {
      if (text.find_first_of(" /@\t\r\n") != std::string::npos) {
        Fail(file, where->source(), "allowed_hosts \"" + text + "\" is not a host name");
      }
      config.allowedHosts.push_back(text);
    }
  }
  return config;
}

void Check(const Config& config, const std::string& file) {
  if (!config.usersFile.empty()) return;
  for (const Listen& listen : config.listen) {
    if (!IsLoopback(listen)) {
      throw ConfigError(file + ": [http] listens on " + listen.Text() +
                        ", beyond this machine, without users_file: anyone on the network "
                        "could switch the relays. Add users_file (lines NAME:HASH, made with "
                        "mkpasswd or openssl passwd -6), or listen on 127.0.0.1 or [::1] only");
    }
  }
}

// Looking at certFile alone is enough for a Config from ParseConfig, which refuses one file
// without the other.
bool ClearTextBeyondLoopback(const Config& config) {
  if (!config.certFile.empty()) return false;
  return std::any_of(config.listen.begin(), config.listen.end(),
                     [](const Listen& l) { return !IsLoopback(l); });
}

// IPv6 addresses go in without brackets, the form parse::HostName gives. The list may hold
// duplicates, and the lookup of the canonical name may wait on a name server.
std::vector<std::string> DefaultAllowedHosts(const Config& config) {
  std::vector<std::string> hosts{"localhost"};
  bool any = false;
  for (const Listen& listen : config.listen) {
    if (listen.address == "0.0.0.0" || listen.address == "::") {
      any = true;
    } else {
      hosts.push_back(listen.address);
    }
  }
  // Listening on every address: a browser may reach any of them by number.
  ifaddrs* interfaces = nullptr;
  if (any && getifaddrs(&interfaces) == 0) {
    for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
      // getifaddrs also lists interfaces without an address, whose ifa_addr is null; other
      // families than the two below yield a null address and are skipped.
      if (!i->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = i->ifa_addr->sa_family;
      const void* address =
          family == AF_INET ? static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
          : family == AF_INET6 ? static_cast<const void*>(
                                     &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr)
                               : nullptr;
      if (address && inet_ntop(family, address, text, sizeof text)) hosts.emplace_back(text);
    }
    freeifaddrs(interfaces);
  }
  char name[256] = {};
  // The last byte stays zero, so the name is terminated even if gethostname cuts a long one short
  // without doing so.
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) {
    hosts.emplace_back(name);
    // The fully qualified name too, as a browser on another machine may use it.
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    // A failed lookup is no error: the list then has the short name alone.
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
      if (found && found->ai_canonname && std::string(found->ai_canonname) != name) {
        hosts.emplace_back(found->ai_canonname);
      }
      freeaddrinfo(found);
    }
  }
  return hosts;
}

}  // namespace http
