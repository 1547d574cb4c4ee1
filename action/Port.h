#pragma once

// The small port a recorded press presses on: the typed line entry for the programs without a
// window (LinePort.h), an adapter over its serial control for the window.

#include <exception>
#include <stdexcept>
#include <string>

#include "portmap/PortMap.h"

namespace action {

// A port raises line::Failure when its line fails. A port whose line is behind another layer
// (the window's serial control) raises this instead: that layer's error as it was raised, so
// that the face that knows the layer raises it again as it always did, and its text.
class PortFailure : public std::runtime_error {
 public:
  PortFailure(std::exception_ptr raised, const std::string& text)
      : std::runtime_error(text), raised_(std::move(raised)) {}
  const std::exception_ptr& Raised() const { return raised_; }

 private:
  std::exception_ptr raised_;
};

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
  // Each of the calls below raises line::Failure or PortFailure when the line fails; anything
  // else it raises is a fault of the program.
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
