// The one place that knows every kind of line: the interface (Line.h) knows none of them.

#include <variant>

#include "line/Line.h"
#include "line/NetLine.h"
#include "line/TtyLine.h"
#include "portmap/PortTexts.h"

namespace line {

// Chooses the kind of line from the location alone: an empty `url` means a local device at `path`,
// anything else must parse as a network address. The caller owns the returned line; a location
// that cannot be used raises a Failure.
std::unique_ptr<Line> OpenLine(int port, const portmap::PortLocation& location,
                               const LineSettings& settings) {
  const Failure::Where where{port, location.url.empty() ? location.path : location.url};
  // Tested before either line is constructed, which is what makes "Nothing was sent." true.
  if (!location.untrusted.empty()) {
    throw Failure(
        FailureKind::kOpenFailed, FailureStep::kOpen, where,
        portmap::PortPlace(port, location) + ": " + location.untrusted + " Nothing was sent.");
  }
  if (location.url.empty()) return std::make_unique<TtyLine>(port, location, settings);
  auto address = portmap::ParseNetAddress(location.url);
  if (auto* error = std::get_if<std::string>(&address)) {
    throw Failure(FailureKind::kOpenFailed, FailureStep::kOpen, where,
                  portmap::PortPlace(port, location) + ": " + *error +
                      " Correct the link with: " + "vostemctl link --force " +
                      std::to_string(port) + " rfc2217://HOST:PORT (or tcp://HOST:PORT).",
                  *error);
  }
  // The constructor connects, so this can block for about 5 s on a telnet server: 3000 ms to
  // connect plus 2000 ms for the settings answer.
  return std::make_unique<NetLine>(port, location,
                                   std::get<portmap::NetAddress>(std::move(address)), settings);
}

// Returns quietly for a valid number. OpenLine does not call this, so an invalid number passed
// there is not caught by this check.
void CheckPortNumber(int port) {
  if (!portmap::IsPortNumber(port)) {
    throw Failure(FailureKind::kPortNumberRefused, FailureStep::kOpen, {port},
                  "Port number " + std::to_string(port) + " is not valid. Use a port number " +
                      portmap::PortRangeText() + ".");
  }
}

}  // namespace line
