// One press of the window's serial control for vostemctl, recorded.

#include "cli/Press.h"

#include <cstdio>
#include <optional>

#include "action/Record.h"
#include "cli/Command.h"
#include "cli/Signals.h"
#include "platform/ole/Registry.h"
#include "platform/portmap/PortMap.h"
#include "platform/portmap/PortTexts.h"
#include "platform/vcl/Classes.h"
#include "relay/Frame.h"
#include "relay/TerminalText.h"
#include "serial/MSCommLib_TLB.h"

namespace vostemctl {

action::Outputs PressOutputs(state::Outputs outputs) {
  return {state::IsOn(outputs, 1), state::IsOn(outputs, 2), state::IsOn(outputs, 3),
          state::IsOn(outputs, 4)};
}

state::Outputs StateOutputs(const action::Outputs& outputs) {
  state::Outputs bits = 0;
  for (int output = 1; output <= state::kOutputCount; ++output) {
    if (outputs[static_cast<std::size_t>(output - 1)]) bits |= state::OutputBit(output);
  }
  return bits;
}

std::string PortNumberProblem(int port) {
  return "Port number " + std::to_string(port) + " is not valid. Use a port number from 1 to 255.";
}

std::string FrameOf(int address, state::Outputs outputs) {
  const action::Outputs o = PressOutputs(outputs);
  return relay::BuildFrame(address, relay::OutputMask(o[0], o[1], o[2], o[3]));
}

// The device a port number reaches, in the serial control's own words for it, quoted as they
// quote it: "port 1 (/home/ann/.config/vostem/ports/com1 -> /dev/ttyUSB0)".
std::string Reach(int port) {
  const portmap::PortLocation where = portmap::LocatePort(port);
  // "Port 1 (...)" begins the control's sentences; here it comes in the middle of one.
  const std::string text = "p" + portmap::PortPlace(port, where).substr(1);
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

// One press with the window's serial control: the binding's control, created by its class
// identifier, with the properties and stored state that the window definition gives MSComm1.
// The outcome is printed; an error of the serial control prints the text the window's error
// box shows for it.
PressReport PressRecorded(const PressRequest& r, const state::Store* store,
                          const state::LineLock* held) {
  PressReport report;
  std::string recordProblem;
  ole::CoInitialize();
  int status = kDone;
  try {
    TComponent owner(nullptr);
    TMSComm* control = MakeStoredComponent<TMSComm>(owner, "TFrmMain", "MSComm1");
    if (!control) throw EReadError("The window definition has no serial control MSComm1");
    action::PressResult result;
    {
      std::optional<action::Recorder> recorder;
      if (held) recorder.emplace(*store, *held);
      const auto finish = [&] {
        if (!recorder) return;
        report.reachedLine = recorder->Recorded();
        recordProblem = recorder->Problem();
        recorder.reset();
      };
      // From the open to the record, a signal waits: a port left exclusive would stay closed to
      // every other user, and a frame sent but not recorded would mislead the next change.
      const signals::Deferral deferral;
      try {
        result = action::Press(*control, {r.portText, r.addressText, r.outputs},
                               {.dryRun = r.dryRun, .observer = recorder ? &*recorder : nullptr});
      } catch (...) {
        finish();
        throw;
      }
      finish();
    }
    switch (result.outcome) {
      case action::Outcome::InvalidPort:
      case action::Outcome::InvalidAddress:
        status = Fail(std::string(action::OutcomeMessage(result.outcome)));
        break;
      case action::Outcome::WouldSend:
        std::printf("would send %s to %s\n", relay::FrameText(result.frame).c_str(),
                    relay::TerminalText(Reach(result.port)).c_str());
        break;
      case action::Outcome::Sent:
      case action::Outcome::HandedOver:
        if (r.verbose) {
          std::printf("sent %s to %s\n", relay::FrameText(result.frame).c_str(),
                      relay::TerminalText(Reach(result.port)).c_str());
        }
        // Sent as far as this side can know (exit status 0), and said so.
        if (result.outcome == action::Outcome::HandedOver) Fail(result.note + ".", kDone);
        break;
    }
  } catch (const Exception& e) {
    // The text the window's error box shows for the same error.
    status = Fail(ErrorDisplayText(e.Message()), kFailed);
  } catch (const std::exception& e) {
    status = Fail(ErrorDisplayText(e.what()), kFailed);
  }
  if (!recordProblem.empty()) Fail(recordProblem);
  ole::CoUninitialize();
  report.status = status;
  return report;
}

}  // namespace vostemctl
