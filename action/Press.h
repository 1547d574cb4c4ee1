#pragma once

// The press: what the window's Set Outputs button does, once, for every program that presses.
// The window shows its outcome in a message box, vostemctl prints it; both get the same steps
// in the same order on the same serial control.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "serial/MSCommLib_TLB.h"

namespace action {

// The four outputs, Output 1 first.
using Outputs = std::array<bool, 4>;

struct PressInput {
  std::string_view portText;
  std::string_view addressText;
  Outputs outputs{};
};

enum class Outcome {
  Sent,            // the frame was handed to the serial control and the port closed again
  HandedOver,      // sent, but the line's far end cannot confirm it arrived: `note` says so
  WouldSend,       // a dry run: every step up to the open was taken, nothing was opened
  InvalidPort,     // the port text is not a port number; nothing was set on the control
  InvalidAddress,  // the address text is not a board address; the port was never opened
};

struct PressResult {
  Outcome outcome = Outcome::InvalidPort;
  std::int32_t port = 0;  // the port number once the port text was read
  std::string frame;      // the two bytes once the address was read
  std::string note{};     // HandedOver: the serial control's words for it, for a person
};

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
// serial control's error is on its way out, before the port is closed. A frame handed over
// unconfirmed (Outcome::HandedOver) is told as Failed at Closing: the board may have it.
class PressObserver {
 public:
  virtual ~PressObserver() = default;
  virtual void AboutToSend(std::int32_t port, const std::string& frame) = 0;
  virtual void Sent(std::int32_t port, const std::string& frame) noexcept = 0;
  virtual void Failed(std::int32_t port, const std::string& frame, PressStage stage) noexcept = 0;
};

struct PressOptions {
  bool dryRun = false;                // stop before the open and answer WouldSend
  PressObserver* observer = nullptr;  // optional
};

// Takes the steps of a press on `control`, in this order: the port text, the port number and
// the line settings on the control, the output mask, the address text, then open, send the
// frame and close. Every way out closes the port if it is open; an error raised while closing
// after another error replaces it, since it is the later one and says what state the port is
// in. Errors of the serial control leave as raised errors; input errors are outcomes.
PressResult Press(TMSComm& control, const PressInput& input, const PressOptions& options = {});

// The message a person is shown for an input error; empty for the outcomes that are not.
std::string_view OutcomeMessage(Outcome outcome);

}  // namespace action
