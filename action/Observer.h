#pragma once

// What a press tells around the part of it that reaches the line, whatever its port.

#include <cstdint>
#include <string>

namespace action {

// Where in the line's part of a press an error of the serial control came.
enum class PressStage {
  Opening,  // setting PortOpen: nothing reached the line
  Writing,  // setting Output: part of the frame, or all of it, may have left
  Closing,  // closing after a completed write: the frame was handed over
};

// Told around the part of a press that reaches the line, so that a record of what the board
// was last sent can follow it: before the open, after the close, or when the serial control
// raised an error in between. Not told of input errors or dry runs, which reach no line.
// AboutToSend may raise to stop the press before the port is opened; the press lets that error
// out like one of the serial control. Sent and Failed must not raise: Failed is told while the
// serial control's error is on its way out, before the port is closed.
class PressObserver {
 public:
  virtual ~PressObserver() = default;
  virtual void AboutToSend(std::int32_t port, const std::string& frame) = 0;
  virtual void Sent(std::int32_t port, const std::string& frame) noexcept = 0;
  virtual void Failed(std::int32_t port, const std::string& frame, PressStage stage) noexcept = 0;
};

}  // namespace action
