// Any link target is either refused with a reason that quotes it, or read into a host and a
// port that, written out again, read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "portmap/NetAddress.h"

using namespace portmap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseNetAddress(text);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    if (error->find("\"" + text + "\"") == std::string::npos) std::abort();
    return 0;
  }
  const NetAddress& a = std::get<NetAddress>(parsed);
  if (a.host.empty() || a.port == 0 || a.url != text || !IsNetUrl(text)) std::abort();
  const bool v6 = a.host.find(':') != std::string::npos;
  const std::string again = std::string(a.protocol == NetProtocol::Rfc2217 ? "rfc2217" : "tcp") +
                            "://" + (v6 ? "[" + a.host + "]" : a.host) + ":" +
                            std::to_string(a.port);
  auto reparsed = ParseNetAddress(again);
  const auto* b = std::get_if<NetAddress>(&reparsed);
  if (!b || b->host != a.host || b->port != a.port || b->protocol != a.protocol) std::abort();
  return 0;
}
