#include "app/ControlPort.h"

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

void ControlPort::Open(const portmap::PortLocation& /*where*/) { control_.SetPortOpen(true); }

void ControlPort::Write(const std::string& frame) {
  control_.SetOutput(ole::AnsiTextVariant(frame));
}

void ControlPort::Close() { control_.SetPortOpen(false); }

void ControlPort::CloseIfOpen() {
  tidied_ = true;
  if (control_.PortOpen()) control_.SetPortOpen(false);
}

}  // namespace app
