/*
 * Splits the text of a network address into protocol, host and port, or returns a sentence that
 * says which piece is wrong. IsNetUrl only looks for a scheme in front of "://"; ParseNetAddress
 * relies on it, then eats the rest from left to right: scheme, host, port. The host is judged by
 * its form alone, so nothing is looked up or connected to here.
 */
#include "portmap/NetAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace portmap {
namespace {

constexpr std::string_view kSeparator = "://";
constexpr std::size_t kMaxHostLength = 253;

// Compares the ranges itself because std::isalnum would depend on the locale.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values, which a plain char above 127 may be, hence the
  // cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// A host name or an IPv4 address: dot-separated labels of letters, digits, '-' and '_', none
// empty and none starting or ending with '-'.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostLength) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    // For the last label dot is npos; the count is then far too large and substr cuts it to what
    // is left.
    const std::string_view label = host.substr(start, dot - start);
    // The empty check must come first, as front() and back() need a character. It also refuses
    // "a..b" and a trailing dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return IsAsciiAlnum(c) || c == '-' || c == '_'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// An IPv6 address, with the interface of a link-local one after a '%' where it has one.
bool IsIpv6(const std::string& host) {
  const std::size_t percent = host.find('%');
  const std::string zone = percent == std::string::npos ? "" : host.substr(percent + 1);
  if (percent != std::string::npos &&
      (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
         return IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.';
       }))) {
    return false;
  }
  in6_addr address;
  // inet_pton takes no zone, so "fe80::1%eth0" is checked as "fe80::1". Without a '%' percent is
  // npos and the whole host is passed.
  return inet_pton(AF_INET6, host.substr(0, percent).c_str(), &address) == 1;
}

}  // namespace

bool IsNetUrl(std::string_view text) {
  const std::size_t separator = text.find(kSeparator);
  // An empty scheme has to be refused here, because all_of holds for an empty range.
  if (separator == 0 || separator == std::string_view::npos) return false;
  const std::string_view scheme = text.substr(0, separator);
  return std::all_of(scheme.begin(), scheme.end(), IsAsciiAlnum);
}

std::variant<NetAddress, std::string> ParseNetAddress(std::string_view text) {
  const std::string prefix = "The network address \"" + std::string(text) + "\" is not valid: ";
  const std::string form = "write it as rfc2217://HOST:PORT or tcp://HOST:PORT.";
  if (!IsNetUrl(text)) return prefix + form;

  NetAddress address;
  address.url = std::string(text);
  const std::size_t separator = text.find(kSeparator);
  const std::string scheme = Lower(text.substr(0, separator));
  if (scheme == "rfc2217") {
    address.protocol = NetProtocol::Rfc2217;
  } else if (scheme == "tcp") {
    address.protocol = NetProtocol::RawTcp;
  } else {
    return prefix + "\"" + scheme + "\" is not a kind of serial server this program speaks; " +
           form;
  }

  std::string_view rest = text.substr(separator + kSeparator.size());
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return prefix + "the IPv6 address has no closing ].";
    // close is at least 1, since rest starts with '[', so close - 1 cannot wrap. "[]" gives an
    // empty host, which IsIpv6 refuses.
    host = rest.substr(1, close - 1);
    address.host = std::string(host);
    if (!IsIpv6(address.host)) return prefix + "\"" + address.host + "\" is not an IPv6 address.";
    rest.remove_prefix(close + 1);
  } else {
    // The last colon is taken so that an IPv6 address without brackets, such as "::1:80", leaves
    // "::1" as host and gets the message about brackets.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return prefix + "the port number is missing; " + form;
    host = rest.substr(0, colon);
    address.host = std::string(host);
    if (!IsHostName(host)) {
      return prefix + "\"" + address.host +
             "\" is not a host name or address (an IPv6 address goes in brackets: "
             "[2001:db8::1]).";
    }
    rest.remove_prefix(colon);
  }

  if (rest.empty() || rest.front() != ':') return prefix + "the port number is missing; " + form;
  const std::string_view digits = rest.substr(1);
  // At most five digits keeps std::stoi within int, so it cannot throw; "99999" passes here and
  // fails the range check below.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return prefix + "the port must be a number from 1 to 65535.";
  }
  const int port = std::stoi(std::string(digits));
  if (port < 1 || port > 65535) return prefix + "the port must be a number from 1 to 65535.";
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

}  // namespace portmap
