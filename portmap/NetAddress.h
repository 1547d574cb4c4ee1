#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace portmap {

// How a network serial server carries the line: telnet with the com-port option, which lets
// the client set the line, or bare bytes on a line the server's own configuration sets.
enum class NetProtocol { Rfc2217, RawTcp };

// A serial port on another machine, as a comN link names it: rfc2217://HOST:PORT or
// tcp://HOST:PORT. HOST is a name, an IPv4 address or an IPv6 address in brackets.
struct NetAddress {
  NetProtocol protocol = NetProtocol::RawTcp;
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 0;
  std::string url;  // as written in the link

  friend bool operator==(const NetAddress&, const NetAddress&) = default;
};

// Whether a link's target is meant as a network address rather than a path: a scheme of
// letters and digits followed by "://". A path never looks like that.
bool IsNetUrl(std::string_view text);

// Reads a network address. On failure the text says what is wrong, in words a user can act on.
std::variant<NetAddress, std::string> ParseNetAddress(std::string_view text);

}  // namespace portmap
