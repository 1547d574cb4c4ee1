#pragma once

// The window's press: what its Set Outputs button does on its serial control, the steps in the
// order its form takes them, the boxes' texts read by the same rules as vostemctl reads its
// arguments (relay/Inputs.h). From the open on it is the recorded press every program makes
// (action/RecordedPress.h), on a port over the serial control (ControlPort.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "action/Observer.h"
#include "relay/Outputs.h"
#include "serial/MSCommLib_TLB.h"
#include "state/Store.h"

namespace app {

struct PressInput {
  std::string_view portText;
  std::string_view addressText;
  relay::Outputs outputs;
};

enum class Outcome {
  Sent,            // the frame was handed to the serial control and the port closed again
  HandedOver,      // sent, but the line's far end cannot confirm it arrived: `note` says so
  WouldSend,       // a dry run: every step up to the open was taken, nothing was opened
  InvalidPort,     // the port text is not a port number; nothing was set on the control
  InvalidAddress,  // the address text is not a board address; the port was never opened
  // The outputs break a rule of the board the registry has at the port and address (two of an
  // interlock on, a kept output changed): `note` names the outputs and the rule. Nothing was
  // sent.
  BreaksRule,
};

struct PressResult {
  Outcome outcome = Outcome::InvalidPort;
  std::int32_t port = 0;  // the port number once the port text was read
  std::string frame;      // the two bytes once the address was read
  std::string note{};     // HandedOver, BreaksRule: the words for it, for a person
};

// The frame recorded as the board's state, as every program's is (action/RecordedPress.h),
// under the rules of the board the registry has at the press's line and address (read at each
// press, so that a change to it holds from the next one on).
struct Recording {
  // How long the press waits for another program's frame on the same line; a frame whose
  // line's lock cannot be taken goes out unrecorded.
  std::chrono::milliseconds patience = std::chrono::seconds(30);
  const state::Store* store = nullptr;  // the usual folder when none
  // Hears why the frame was not recorded, as one line for a person, also when the serial
  // control's error is on its way out. Not called when it was recorded.
  std::function<void(const std::string&)> problem;
  // How the press waits out an interlock's dead time between its two frames; it sleeps without.
  std::function<void(std::chrono::milliseconds)> wait;
  // Hears the outputs the press left the board with when they are not the ones it was given:
  // the first of an interlock's two frames went out and the second did not. Called before the
  // press's error, if any, leaves.
  std::function<void(relay::Outputs)> left;
};

struct PressOptions {
  bool dryRun = false;                        // stop before the open and answer WouldSend
  action::PressObserver* observer = nullptr;  // optional
  std::optional<Recording> record = {};       // nothing is recorded without it
};

// Takes the steps of a press on `control`, in this order: the port text, the port number and
// the line settings on the control, the output mask, the address text, then (when recording)
// the rules of the board there, then open, send the frame and close; a swap within an interlock
// is two frames, the dead time between them. Every way out closes the port if it is open; an
// error raised while closing after another error replaces it, since it is the later one and
// says what state the port is in. Errors of the serial control leave as raised errors, as do
// the recorded press's refusals (state::StateError, and state::LooseFolderError for a state
// folder others may write) and a registry that cannot be read (registry::RegistryError):
// nothing is sent then. Input errors and outputs the board's rules forbid are outcomes.
PressResult Press(TMSComm& control, const PressInput& input, const PressOptions& options = {});

// The message a person is shown for an input error; empty for the outcomes that are not.
std::string_view OutcomeMessage(Outcome outcome);

}  // namespace app
