// The one place that knows every kind of line: the interface (Line.h) knows none of them.

#include <variant>

#include "platform/commctl/Line.h"
#include "platform/commctl/NetLine.h"
#include "platform/commctl/TtyLine.h"
#include "platform/portmap/PortTexts.h"

namespace commctl {

// Each check narrows what follows: a place with an untrusted text is refused before any line is
// built, an empty url means a local device, and only a filled url is parsed as a network address.
std::unique_ptr<Line> OpenLine(int port, const PortLocation& location,
                               const LineSettings& settings) {
  if (!location.untrusted.empty()) {
    throw PortError(CommError::PortOpenFailed,
                    PortPlace(port, location) + ": " + location.untrusted + " Nothing was sent.");
  }
  if (location.url.empty()) return std::make_unique<TtyLine>(port, location, settings);
  auto address = ParseNetAddress(location.url);
  // A string in the variant is the reason the url was not accepted, and it goes into the message.
  // The std::get below relies on this branch having thrown.
  if (auto* error = std::get_if<std::string>(&address)) {
    throw PortError(CommError::PortOpenFailed,
                    PortPlace(port, location) + ": " + *error +
                        " Correct the link with: " + "vostemctl link --force " +
                        std::to_string(port) + " rfc2217://HOST:PORT (or tcp://HOST:PORT).");
  }
  return std::make_unique<NetLine>(port, location, std::get<NetAddress>(std::move(address)),
                                   settings);
}

}  // namespace commctl
