#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "line/LineSettings.h"
#include "portmap/PortMap.h"

namespace line {


// Error numbers of the serial control, reported with the control facility.
enum class CommError : std::uint16_t {
  InvalidPropertyValue = 380,
  InvalidPortNumber = 8002,
  PortAlreadyOpen = 8005,
  PortOpenFailed = 8010,
  PortNotOpen = 8012,
  DeviceFailed = 8015,  // the device or the system failed a call, as opposed to refusing a value
  WriteFailed = 8020,
  CloseFailed = 8021,
  // Not a failure: the far end took the data but cannot say that it left its serial line. The
  // press counts the frame as sent, unconfirmed, and shows the text as a note.
  HandedOver = 8030,
};

// A failure with a text for the user: what failed, on which port, the system's reason and what
// to do about it. The text is UTF-8.
class PortError : public std::runtime_error {
 public:
  PortError(CommError code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  CommError Code() const { return code_; }

 private:
  CommError code_;
};

// An open line to the device or server behind one port: the serial control's only way out.
// Whatever the transport, every wait is bounded (each implementation documents its bound), and
// every failure is a PortError whose text begins with the port and where it leads ("Port 3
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

// The typed entry to the lines, for every press that does not go through the window's serial
// control: OpenLine above with a port's location looked up once (portmap::LocatePort) and the
// settings as a struct, and the same checks and sentences as the control's, with no component
// layer between.

// Raises the serial control's own error for a port number it does not take (1 to 255).
void CheckPortNumber(int port);

// The sentence a person is shown for an error a line raised: byte for byte what the window's
// error box (and so vostemctl and the bridge) showed for the serial control's error, which
// carries the same description through the component layer.
std::string FailureText(std::exception_ptr error);

// How the serial control opens a line; OpenLine unless a test gives another.
using LineOpener =
    std::function<std::unique_ptr<Line>(int, const portmap::PortLocation&, const LineSettings&)>;

}  // namespace line
