#include "app/Press.h"

#include "action/RecordedPress.h"
#include "action/Rules.h"
#include "app/ControlPort.h"
#include "relay/Frame.h"
#include "relay/Inputs.h"

namespace app {
namespace {

// Hears the frames of a press for the one the board was last left with, and tells the
// caller's observer everything.
class LastFrame final : public action::PressObserver {
 public:
  explicit LastFrame(action::PressObserver* next) : next_(next) {}

  void AboutToSend(std::int32_t port, const std::string& frame) override {
    if (next_) next_->AboutToSend(port, frame);
  }
  void Sent(std::int32_t port, const std::string& frame) noexcept override {
    last_ = frame;
    if (next_) next_->Sent(port, frame);
  }
  void Failed(std::int32_t port, const std::string& frame,
              action::PressStage stage) noexcept override {
    // From the write on, the board may have it, and it is recorded so.
    if (stage != action::PressStage::Opening) last_ = frame;
    if (next_) next_->Failed(port, frame, stage);
  }

  // Empty when no frame reached the line.
  const std::string& Frame() const { return last_; }

 private:
  action::PressObserver* next_;
  std::string last_;
};

// The rules of the board the registry has where the port leads, as the registry is now: it may
// have changed since the last press (action::RulesAt reads it again only then).
std::shared_ptr<const registry::Board> RulesAt(const portmap::PortLocation& where,
                                               std::int32_t port, std::int32_t address) {
  try {
    return action::KeptRulesAt(action::LineOf(where), address, port);
  } catch (const registry::RegistryError& e) {
    // vostemctl says so on its standard error and goes on unchecked; the window's user sees no
    // such line and would switch what the registry may forbid, so nothing is sent.
    std::string text = e.what();
    if (!text.empty() && text.back() != '.') text += '.';
    throw registry::RegistryError(text + " Nothing was sent: the rules of port " +
                                  std::to_string(port) + "'s board " + std::to_string(address) +
                                  " cannot be checked without the registry.");
  }
}

// Records the frame through the recorded press, which locks the board's line before the open,
// and raises what the press did not do as the error the window has always shown for it.
// Returns the sentence of a refusal by the board's rules, or nothing when the frame went out.
std::optional<std::string> PressRecorded(ControlPort& port, std::int32_t address,
                                         relay::Outputs outputs, const PressOptions& options) {
  const Recording& record = *options.record;
  action::RecordedPress press;
  press.address = address;
  // The registry's board is the one where the port leads now, and the press locks that line
  // without looking the port up a second time. It looks again after a dead time: a port linked
  // elsewhere during the wait is refused rather than sent another board's outputs under this
  // board's rules.
  press.where = port.Locate();
  press.whereAgainAfterWait = true;
  const std::shared_ptr<const registry::Board> rules =
      RulesAt(*press.where, port.Number(), address);
  if (rules) {
    press.rules = rules.get();
    press.board = rules->id;
  }
  // Whatever the board had, the window sends all four outputs.
  press.compute = [outputs](const state::Recalled&) {
    return std::optional<relay::Outputs>(outputs);
  };
  press.sendUnrecorded = true;
  press.patience = record.patience;
  press.store = record.store;
  LastFrame heard(options.observer);
  press.observer = &heard;
  if (record.wait) press.wait = record.wait;
  // The window's user is who switched: the log then tells a person at the desk from a script.
  static const std::string user = state::LocalUser();
  press.origin = {state::Face::kWindow, user};
  const action::Pressed pressed = action::PressRecorded(port, press);
  // The first of an interlock's two frames went out and the press stopped there: the board has
  // the outputs of that one, not the ones asked for.
  if (record.left && !heard.Frame().empty() &&
      heard.Frame() != relay::BuildFrame(address, outputs)) {
    record.left(relay::Outputs::FromMask(static_cast<std::uint8_t>(heard.Frame()[1])));
  }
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
      return std::nullopt;
    case action::Pressed::Outcome::NotLocked:
      // A whole-board frame goes out unrecorded when its line's lock cannot be taken, but not on
      // a state folder others may write: what it holds may have been planted.
      throw state::LooseFolderError(pressed.lockProblem + " Nothing was sent.");
    case action::Pressed::Outcome::Relinked:
      if (!heard.Frame().empty()) {
        throw state::StateError(
            "Port " + std::to_string(port.Number()) +
            " was linked to another line between the two frames of an interlock: only the first, "
            "which switched the others of its set off, was sent. Try again.");
      }
      throw state::StateError(action::RelinkedText(port.Number()));
    case action::Pressed::Outcome::Broken:
      // The sentence every face gives for it, naming the outputs and the rule.
      tell();
      return pressed.ruleProblem;
    case action::Pressed::Outcome::LineFailed:
      tell();
      std::rethrow_exception(pressed.failure);
  }
  return std::nullopt;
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
    if (std::optional<std::string> refused =
            PressRecorded(port, *address, input.outputs, options)) {
      return {Outcome::BreaksRule, *number, frame, std::move(*refused)};
    }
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
    case Outcome::BreaksRule:  // its sentence is the result's note
      break;
  }
  return {};
}

}  // namespace app
