#include "action/Press.h"

#include <optional>

#include "relay/Frame.h"
#include "relay/Inputs.h"

namespace action {
namespace {

// Every press sets the same line: 2400 baud, no parity, 8 data bits, 1 stop bit.
constexpr char16_t kLineSettings[] = u"2400,N,8,1";

struct Progress {
  std::int32_t port = 0;
  std::string frame;
  bool reachingLine = false;  // past AboutToSend: the observer hears how it ends
  PressStage stage = PressStage::Opening;
};

PressResult Steps(TMSComm& control, const PressInput& input, const PressOptions& options,
                  Progress& progress) {
  const std::optional<std::int32_t> port = relay::ReadPortNumber(input.portText);
  if (!port) return {Outcome::InvalidPort, 0, {}};
  control.SetCommPort(*port);
  control.SetSettings(kLineSettings);

  const std::uint8_t mask = input.outputs.Mask();

  const std::optional<std::int32_t> address = relay::ReadBoardAddress(input.addressText);
  if (!address) return {Outcome::InvalidAddress, *port, {}};

  progress.port = *port;
  progress.frame = relay::BuildFrame(*address, mask);
  if (options.dryRun) return {Outcome::WouldSend, *port, progress.frame};

  if (options.observer) {
    options.observer->AboutToSend(progress.port, progress.frame);
    progress.reachingLine = true;
  }
  control.SetPortOpen(true);
  progress.stage = PressStage::Writing;
  control.SetOutput(ole::AnsiTextVariant(progress.frame));
  progress.stage = PressStage::Closing;
  control.SetPortOpen(false);
  if (options.observer) options.observer->Sent(progress.port, progress.frame);
  return {Outcome::Sent, *port, progress.frame};
}

void ClosePortIfOpen(TMSComm& control) {
  if (control.PortOpen()) control.SetPortOpen(false);
}

}  // namespace

PressResult Press(TMSComm& control, const PressInput& input, const PressOptions& options) {
  Progress progress;
  PressResult result;
  try {
    result = Steps(control, input, options, progress);
  } catch (...) {
    if (progress.reachingLine) {
      options.observer->Failed(progress.port, progress.frame, progress.stage);
    }
    ClosePortIfOpen(control);
    throw;
  }
  ClosePortIfOpen(control);
  return result;
}

std::string_view OutcomeMessage(Outcome outcome) {
  switch (outcome) {
    case Outcome::InvalidPort:
      return relay::kInvalidPortMessage;
    case Outcome::InvalidAddress:
      return relay::kInvalidAddressMessage;
    case Outcome::Sent:
    case Outcome::WouldSend:
      break;
  }
  return {};
}

}  // namespace action
