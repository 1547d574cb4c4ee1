#include "app/Press.h"

#include "action/RecordedPress.h"
#include "app/ControlPort.h"
#include "relay/Frame.h"
#include "relay/Inputs.h"

namespace app {
namespace {

// Records the frame through the recorded press, which locks the board's line before the open,
// and raises what the press did not do as the error the window has always shown for it.
void PressRecorded(ControlPort& port, std::int32_t address, relay::Outputs outputs,
                   const PressOptions& options) {
  const Recording& record = *options.record;
  action::RecordedPress press;
  press.address = address;
  // Whatever the board had, the window sends all four outputs.
  press.compute = [outputs](const state::Recalled&) {
    return std::optional<relay::Outputs>(outputs);
  };
  press.sendUnrecorded = true;
  press.patience = record.patience;
  press.store = record.store;
  press.observer = options.observer;
  // The window's user is who switched: the log then tells a person at the desk from a script.
  static const std::string user = state::LocalUser();
  press.origin = {state::Face::kWindow, user};
  const action::Pressed pressed = action::PressRecorded(port, press);
  const auto tell = [&record, &pressed] {
    std::string problem = pressed.lockProblem.empty() ? pressed.recordProblem : pressed.lockProblem;
    if (!pressed.logProblem.empty()) problem += (problem.empty() ? "" : " ") + pressed.logProblem;
    if (!problem.empty() && record.problem) record.problem(problem);
  };
  switch (pressed.outcome) {
    case action::Pressed::Outcome::Sent:
    case action::Pressed::Outcome::SentUnconfirmed:
    case action::Pressed::Outcome::Refused:  // never: the window always has outputs to send
      tell();
      return;
    case action::Pressed::Outcome::NotLocked:
      // A whole-board frame goes out unrecorded when its line's lock cannot be taken, but not on
      // a state folder others may write: what it holds may have been planted.
      throw state::LooseFolderError(pressed.lockProblem + " Nothing was sent.");
    case action::Pressed::Outcome::Relinked:
      throw state::StateError(action::RelinkedText(port.Number()));
    case action::Pressed::Outcome::Broken:  // never: the window knows no board's rules
      throw state::StateError(pressed.ruleProblem);
    case action::Pressed::Outcome::LineFailed:
      tell();
      std::rethrow_exception(pressed.failure);
  }
}

PressResult Steps(ControlPort& port, const PressInput& input, const PressOptions& options) {
  const std::optional<std::int32_t> number = relay::ReadPortNumber(input.portText);
  if (!number) return {Outcome::InvalidPort, 0, {}};
  port.Select(*number);

  const std::uint8_t mask = input.outputs.Mask();

  const std::optional<std::int32_t> address = relay::ReadBoardAddress(input.addressText);
  if (!address) return {Outcome::InvalidAddress, *number, {}};

  const std::string frame = relay::BuildFrame(*address, mask);
  if (options.dryRun) return {Outcome::WouldSend, *number, frame};

  if (options.record) {
    PressRecorded(port, *address, input.outputs, options);
  } else {
    // The control finds its line itself: the place is not looked up for it.
    action::PressFrame(port, {}, frame, options.observer);
  }
  if (std::string note = port.Unconfirmed(); !note.empty()) {
    return {Outcome::HandedOver, *number, frame, std::move(note)};
  }
  return {Outcome::Sent, *number, frame};
}

}  // namespace

PressResult Press(TMSComm& control, const PressInput& input, const PressOptions& options) {
  ControlPort port(control);
  try {
    PressResult result;
    try {
      result = Steps(port, input, options);
    } catch (...) {
      // The line's part of the press closes the port on its own way out; an error before it
      // leaves the port to close here.
      if (!port.Tidied()) port.CloseIfOpen();
      throw;
    }
    if (!port.Tidied()) port.CloseIfOpen();
    return result;
  } catch (const action::PortFailure& failure) {
    // The serial control's error as its binding raised it, so the window's box says what it
    // always said.
    std::rethrow_exception(failure.Raised());
  }
}

std::string_view OutcomeMessage(Outcome outcome) {
  switch (outcome) {
    case Outcome::InvalidPort:
      return relay::kInvalidPortMessage;
    case Outcome::InvalidAddress:
      return relay::kInvalidAddressMessage;
    case Outcome::Sent:
    case Outcome::HandedOver:
    case Outcome::WouldSend:
      break;
  }
  return {};
}

}  // namespace app
