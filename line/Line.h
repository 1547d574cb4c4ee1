#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "line/Failure.h"
#include "line/LineSettings.h"
#include "portmap/PortMap.h"

namespace line {

// An open line to the device or server behind one port, for every program that presses.
// Whatever the transport, every wait is bounded (each implementation documents its bound), and
// every failure is a Failure (Failure.h) whose text begins with the port and where it leads ("Port
// 3
// (...) ...", see PortTexts.h) and says what the user can do.
class Line {
 public:
  virtual ~Line() = default;  // closes quietly what is still open; never raises

  // Takes new line settings at once. Raises when the far end refuses them (the line keeps its
  // old settings) or fails.
  virtual void Apply(const LineSettings& settings) = 0;

  // Hands every byte to the line, in order, or raises.
  virtual void Write(std::string_view bytes) = 0;

  // Waits until what was written has left, then closes. Raises when that cannot be confirmed
  // (the data may not have arrived). The line is closed when this returns, also when it raises.
  virtual void Close() = 0;

  // After a Close that returned: empty when the data is known to have left the line; otherwise,
  // for a line that could only hand it to a far end that reports nothing more, a sentence that
  // says so ("Port 5 (...): the frame was handed to the server, which cannot confirm ...").
  virtual std::string Unconfirmed() const { return {}; }
};

// Opens the line for port number `port`, found at `location`, with `settings`. The one place
// that chooses the transport for a port.
std::unique_ptr<Line> OpenLine(int port, const portmap::PortLocation& location,
                               const LineSettings& settings);

// The typed entry to the lines: OpenLine above with a port's location looked up once
// (portmap::LocatePort) and the settings as a struct. The window's serial control is an adapter
// on the same entry, so every face has the same checks and sentences.

// Raises a Failure (kPortNumberRefused) for a port number the lines do not take (1 to 255).
void CheckPortNumber(int port);

// How a line is opened; OpenLine unless a test gives another.
using LineOpener =
    std::function<std::unique_ptr<Line>(int, const portmap::PortLocation&, const LineSettings&)>;

}  // namespace line
