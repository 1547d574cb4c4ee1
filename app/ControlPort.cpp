#include "app/ControlPort.h"

#include "platform/ole/Errors.h"
#include "platform/ole/Variant.h"

namespace app {
namespace {

// Every press sets the same line: 2400 baud, no parity, 8 data bits, 1 stop bit.
constexpr char16_t kLineSettings[] = u"2400,N,8,1";

// The serial control's errors are the line's failures to the press; they travel as raised, so
// that the window shows them as it always did (Press.cpp raises them again).
template <class Call>
void AsPortFailure(Call&& call) {
  try {
    call();
  } catch (const ole::EOleError& e) {
    throw action::PortFailure(std::current_exception(), e.Message());
  }
}

}  // namespace

void ControlPort::Select(std::int32_t number) {
  control_.SetCommPort(number);
  number_ = number;
  control_.SetSettings(kLineSettings);
}

portmap::PortLocation ControlPort::Locate() { return portmap::LocatePort(number_); }

void ControlPort::Open(const portmap::PortLocation& where) {
  unconfirmed_.clear();
  AsPortFailure([&] {
    // The press looked the port up to lock its line: the control opens the line there instead
    // of reading the port map again. An empty place is none (a press that records nothing does
    // not look the port up), and a control without the typed entry finds its line itself.
    if (!where.path.empty()) control_.OpenNextAt(where);
    control_.SetPortOpen(true);
  });
}

void ControlPort::Write(const std::string& frame) {
  AsPortFailure([&] { control_.SetOutput(ole::AnsiTextVariant(frame)); });
}

void ControlPort::Close() {
  AsPortFailure([&] { unconfirmed_ = control_.ClosePort(); });
}

void ControlPort::CloseIfOpen() {
  tidied_ = true;
  AsPortFailure([&] {
    if (control_.PortOpen()) control_.SetPortOpen(false);
  });
}

}  // namespace app
