/*
 * Runs one press on the serial control, from the input texts to a closed port. Steps reads the
 * texts, sets up the control, builds the frame and sends it, noting in Progress how far it got.
 * Press wraps Steps: it reports a raised error to the observer once AboutToSend has returned, and
 * closes a port still open on either way out.
 */
#include "action/Press.h"

#include <optional>

#include "platform/commctl/Line.h"
#include "platform/ole/Errors.h"
#include "relay/Frame.h"
#include "relay/Inputs.h"

namespace action {
namespace {

// Every press sets the same line: 2400 baud, no parity, 8 data bits, 1 stop bit.
constexpr char16_t kLineSettings[] = u"2400,N,8,1";

// Lives in Press rather than in Steps, so that the catch there can still read the port, frame and
// stage after Steps has been left by an error.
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

  const Outputs& o = input.outputs;
  const std::uint8_t mask = relay::OutputMask(o[0], o[1], o[2], o[3]);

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
  try {
    control.SetPortOpen(false);
  } catch (const ole::EOleException& e) {
    // The one error of the control that is no failure: the frame went, unconfirmed.
    if (e.ErrorCode() != ole::MakeHResult(true, ole::kFacilityControl,
                                          static_cast<unsigned>(commctl::CommError::HandedOver))) {
      throw;
    }
    // Told here because this path returns normally: the catch in Press never sees the error, so
    // the observer hears Failed just once.
    if (options.observer) options.observer->Failed(progress.port, progress.frame, progress.stage);
    return {Outcome::HandedOver, *port, progress.frame, e.Message()};
  }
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
      // The observer needs no null check: reachingLine is set only where there is one.
      options.observer->Failed(progress.port, progress.frame, progress.stage);
    }
    ClosePortIfOpen(control);
    throw;
  }
  // Also covers the early returns: a port already open before the press is closed even after an
  // invalid address or a dry run.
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
    case Outcome::HandedOver:
    case Outcome::WouldSend:
      break;
  }
  return {};
}

}  // namespace action
