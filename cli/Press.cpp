// One recorded press for vostemctl, on the typed line entry.

#include "cli/Press.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "action/LinePort.h"
#include "action/Rules.h"
#include "base/TerminalText.h"
#include "cli/Command.h"
#include "cli/Signals.h"
#include "line/Line.h"
#include "portmap/PortTexts.h"
#include "relay/Duration.h"
#include "relay/Frame.h"
#include "relay/Inputs.h"
#include "state/ServiceLock.h"

namespace vostemctl {

int ReadPort(const std::string& text, int& port) {
  const std::optional<std::int32_t> number = relay::ReadPortNumber(text);
  if (!number) return Fail(relay::kInvalidPortMessage);
  try {
    line::CheckPortNumber(*number);
  } catch (...) {
    return Fail(line::FailureText(std::current_exception()), kFailed);
  }
  port = *number;
  return kDone;
}

// The device a port number reaches, in the serial control's own words for it, quoted as they
// quote it: "port 1 (/home/ann/.config/vostem/ports/com1 -> /dev/ttyUSB0)".
std::string Reach(int port, const portmap::PortLocation& where) {
  // "Port 1 (...)" begins the control's sentences; here it comes in the middle of one.
  std::string text = portmap::PortPlace(port, where);
  text[0] = text[0] == 'P' ? 'p' : 't';
  if (!where.url.empty()) return text + ", a network serial server";
  switch (portmap::ExaminePath(where.path)) {
    case portmap::PathKind::Missing:
      return text + ", where there is no device now";
    case portmap::PathKind::NotSerial:
      return text + ", which is not a serial device";
    case portmap::PathKind::SerialDevice:
      return text;
  }
  return text;
}

std::string Reach(int port) { return Reach(port, portmap::LocatePort(port)); }

std::optional<registry::Board> RulesAt(const std::string& line, int address) {
  try {
    return action::RulesAt(line, address);
  } catch (const registry::RegistryError& e) {
    Fail(std::string(e.what()) + " The board's rules are not checked.", kDone);
  }
  return std::nullopt;
}

PressReport PressRecorded(int portNumber, const action::RecordedPress& request, bool verbose,
                          action::Pressed& pressed) {
  // A line the registry names by its path or address stays where the registry says.
  action::LinePort port = portNumber == portmap::kNamedLine && request.where
                              ? action::LinePort(*request.where)
                              : action::LinePort(portNumber);
  // From the open to the record, a signal waits: a port left exclusive would stay closed to
  // every other user, and a frame sent but not recorded would mislead the next change.
  std::optional<signals::Deferral> deferral;
  action::RecordedPress press = request;
  // Whoever runs vostemctl switched, through the face the command chose.
  static const std::string user = state::LocalUser();
  press.origin = {request.origin.face, user};
  press.beforeOpen = [&deferral] { deferral.emplace(); };
  pressed = action::PressRecorded(port, press);
  deferral.reset();
  int status = kDone;
  using Outcome = action::Pressed::Outcome;
  switch (pressed.outcome) {
    case Outcome::NotLocked:
      return {Fail(pressed.lockProblem + " Nothing was sent.", kFailed), false};
    case Outcome::Relinked:
      return {Fail(action::RelinkedText(portNumber), kFailed), false};
    case Outcome::Broken:
      // Nothing of the refused frame was sent: the command asked for what the board forbids.
      return {Fail(pressed.ruleProblem, kBadInput), pressed.brokeFirst.has_value()};
    case Outcome::Refused:
      if (!pressed.lockProblem.empty()) Fail(pressed.lockProblem);
      break;
    case Outcome::Sent:
    case Outcome::SentUnconfirmed:
      if (!pressed.lockProblem.empty()) Fail(pressed.lockProblem);
      if (verbose) {
        std::printf("sent %s to %s\n", relay::FrameText(pressed.frame).c_str(),
                    base::TerminalText(Reach(portNumber, pressed.where)).c_str());
      }
      // Sent as far as this side can know (exit status 0), and said so.
      if (!pressed.note.empty()) Fail(pressed.note + ".", kDone);
      break;
    case Outcome::LineFailed:
      if (!pressed.lockProblem.empty()) Fail(pressed.lockProblem);
      // The text the window's error box shows for the same failure.
      status = Fail(line::FailureText(pressed.failure), kFailed);
      break;
  }
  if (!pressed.recordProblem.empty()) Fail(pressed.recordProblem);
  if (!pressed.logProblem.empty()) Fail(pressed.logProblem);
  return {status, pressed.reachedLine};
}

void WarnWithoutAutoOff(const registry::Board* rules, const action::Pressed& pressed,
                        relay::Outputs named, const state::Store* store) {
  if (!rules || !pressed.reachedLine || !pressed.outputs) return;
  std::vector<int> left;
  for (const registry::Output& output : rules->outputs) {
    if (output.autoOff && named.IsOn(output.number) && pressed.outputs->IsOn(output.number)) {
      left.push_back(output.number);
    }
  }
  if (left.empty()) return;
  std::optional<state::Store> own;
  try {
    if (!store) store = &own.emplace();
  } catch (const state::StateError&) {
    return;  // the press said what is wrong with the folder already
  }
  if (state::ServiceRuns(*store)) return;
  for (int number : left) {
    const registry::Output& output = rules->outputs[static_cast<std::size_t>(number - 1)];
    Fail("Warning: " + rules->OutputName(number) + " of board " + rules->id +
             " stays on: auto-off after " + relay::DurationText(*output.autoOff) +
             " is done by vostemd, and no vostemd runs for this state folder (" + store->Folder() +
             "). Start it: systemctl start vostemd",
         kDone);
  }
}

int SetRecorded(const PressRequest& r) {
  int port = 0;
  std::optional<std::int32_t> address = r.address;
  if (r.port) {
    port = *r.port;
  } else {
    if (const int status = ReadPort(r.portText, port); status != kDone) return status;
    address = relay::ReadBoardAddress(r.addressText);
    if (!address) return Fail(relay::kInvalidAddressMessage);
  }
  const portmap::PortLocation where = r.where ? *r.where : portmap::LocatePort(port);
  std::optional<registry::Board> rules = r.rules;
  if (!rules) rules = RulesAt(action::LineOf(where), *address);
  if (rules) {
    if (const std::string problem = rules->RuleProblem(r.outputs); !problem.empty()) {
      return Fail(problem + ". Nothing was sent.");
    }
  }
  if (r.dryRun) {
    std::printf("would send %s to %s\n",
                relay::FrameText(relay::BuildFrame(*address, r.outputs)).c_str(),
                base::TerminalText(Reach(port, where)).c_str());
    return kDone;
  }
  action::RecordedPress press;
  press.address = *address;
  press.where = where;
  press.board = r.id;
  press.compute = [&r](const state::Recalled&) { return std::optional<relay::Outputs>(r.outputs); };
  press.sendUnrecorded = true;
  press.rules = rules ? &*rules : nullptr;
  action::Pressed pressed;
  const int status = PressRecorded(port, press, r.verbose, pressed).status;
  WarnWithoutAutoOff(press.rules, pressed, relay::Outputs::All(), nullptr);
  return status;
}

}  // namespace vostemctl
