// The one place that knows every kind of line: the interface (Line.h) knows none of them.

#include <cstdio>
#include <new>
#include <variant>

#include "line/Line.h"
#include "line/NetLine.h"
#include "line/TtyLine.h"
#include "portmap/PortTexts.h"
#include "base/ErrorText.h"
#include "base/Utf8.h"

namespace line {

using namespace portmap;

std::unique_ptr<Line> OpenLine(int port, const PortLocation& location,
                               const LineSettings& settings) {
  if (!location.untrusted.empty()) {
    throw PortError(CommError::PortOpenFailed,
                    PortPlace(port, location) + ": " + location.untrusted + " Nothing was sent.");
  }
  if (location.url.empty()) return std::make_unique<TtyLine>(port, location, settings);
  auto address = ParseNetAddress(location.url);
  if (auto* error = std::get_if<std::string>(&address)) {
    throw PortError(CommError::PortOpenFailed,
                    PortPlace(port, location) + ": " + *error +
                        " Correct the link with: " + "vostemctl link --force " +
                        std::to_string(port) + " rfc2217://HOST:PORT (or tcp://HOST:PORT).");
  }
  return std::make_unique<NetLine>(port, location, std::get<NetAddress>(std::move(address)),
                                   settings);
}

void CheckPortNumber(int port) {
  if (!IsPortNumber(port)) {
    throw PortError(CommError::InvalidPortNumber, "Port number " + std::to_string(port) +
                                                      " is not valid. Use a port number " +
                                                      PortRangeText() + ".");
  }
}

namespace {

// The description of an error as the control's caller reads it back: through 16-bit text
// (malformed UTF-8 becomes U+FFFD), trimmed of its end, shown with one full stop.
std::string Shown(const std::string& description, unsigned code) {
  std::string text = base::TrimMessage(base::ValidUtf8(description));
  if (text.empty()) {
    // No description: the runtime names the status instead (the control's facility is 10).
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "OLE error %.8X", 0x800A0000u | (code & 0xFFFFu));
    text = fallback;
  }
  return base::ErrorDisplayText(text);
}

}  // namespace

std::string FailureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PortError& e) {
    return Shown(e.what(), static_cast<unsigned>(e.Code()));
  } catch (const std::bad_alloc&) {
    return base::ErrorDisplayText("Not enough memory to complete this operation");
  } catch (const std::exception& e) {
    // Not a failure the control foresaw; it is named as the control names it.
    return Shown(std::string("The serial control failed: ") + e.what(), 0x4005);
  } catch (...) {
    return Shown("The serial control failed for a reason it cannot name.", 0xFFFF);
  }
}

}  // namespace line
