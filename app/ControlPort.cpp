#include "app/ControlPort.h"

#include "line/Line.h"
#include "platform/commctl/OpenAt.h"
#include "platform/ole/Errors.h"

namespace app {
namespace {

// Every press sets the same line: 2400 baud, no parity, 8 data bits, 1 stop bit.
constexpr char16_t kLineSettings[] = u"2400,N,8,1";

}  // namespace

void ControlPort::Select(std::int32_t number) {
  control_.SetCommPort(number);
  number_ = number;
  control_.SetSettings(kLineSettings);
}

portmap::PortLocation ControlPort::Locate() { return portmap::LocatePort(number_); }

void ControlPort::Open(const portmap::PortLocation& where) {
  unconfirmed_.clear();
  // The press looked the port up to lock its line: the control opens the line there instead of
  // reading the port map again. An empty place is none (a press that records nothing does not
  // look the port up), and a control without the typed entry finds its line itself.
  if (!where.path.empty()) {
    if (const auto control = ole::Query<commctl::IOpenAt>(control_.OleObject())) {
      ole::OleCheck(control->OpenNextAt(where));
    }
  }
  control_.SetPortOpen(true);
}

void ControlPort::Write(const std::string& frame) {
  control_.SetOutput(ole::AnsiTextVariant(frame));
}

void ControlPort::Close() {
  try {
    control_.SetPortOpen(false);
  } catch (const ole::EOleException& e) {
    // The one error of the control that is no failure: the frame went to a far end that cannot
    // confirm it left its line. The control tells it the only way a control tells anything.
    if (e.ErrorCode() != ole::MakeHResult(true, ole::kFacilityControl,
                                          static_cast<unsigned>(line::CommError::HandedOver))) {
      throw;
    }
    unconfirmed_ = e.Message();
  }
}

void ControlPort::CloseIfOpen() {
  tidied_ = true;
  if (control_.PortOpen()) control_.SetPortOpen(false);
}

}  // namespace app
