#pragma once

// The small port a recorded press presses on: the typed line entry for the programs without a
// window (LinePort.h), an adapter over its serial control for the window.

#include <string>

#include "portmap/PortMap.h"

namespace action {

class Port {
 public:
  virtual ~Port() = default;

  // The port number, for messages.
  virtual int Number() const = 0;
  // Where the port leads now: one look at the port map.
  virtual portmap::PortLocation Locate() = 0;
  // Opens the line at `where`, the place the press locked and will record under, with the
  // boards' line settings.
  virtual void Open(const portmap::PortLocation& where) = 0;
  // Hands the frame to the line, or raises.
  virtual void Write(const std::string& frame) = 0;
  // Waits until the frame has left, then closes; raises when that cannot be confirmed. The
  // port is closed when this returns; when it raises, CloseIfOpen follows.
  virtual void Close() = 0;
  // After a Close that returned: empty when the frame is known to have left the line; otherwise
  // a sentence saying that the far end took it but cannot confirm it left its serial line (a
  // network serial server). The press then counts the frame as sent, unconfirmed.
  virtual std::string Unconfirmed() const { return {}; }
  // On the way out of an error: closes the port when it is still open. May raise; that error
  // then replaces the one on its way out, as the later one says what state the port is in.
  virtual void CloseIfOpen() = 0;
};

// The line a place is, by which its boards are remembered: a comN entry's target as written (a
// /dev/serial/by-id name, a device path, a URL), or the built-in device.
std::string LineOf(const portmap::PortLocation& where);

}  // namespace action
