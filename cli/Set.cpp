// vostemctl set: one press of the window's button, from a script. The same inputs go through
// the same rules, the same serial binding and the same serial control, in the same order.

#include <cstdio>
#include <optional>
#include <string>

#include "action/Press.h"
#include "cli/Command.h"
#include "platform/ole/Registry.h"
#include "platform/portmap/PortMap.h"
#include "platform/portmap/PortTexts.h"
#include "platform/vcl/Classes.h"
#include "serial/MSCommLib_TLB.h"

namespace vostemctl {
namespace {

void PrintHelp() {
  std::printf(
      "Usage: vostemctl set -p PORT -a ADDRESS [OPTION]... OUTPUTS\n"
      "Sends the board at ADDRESS on port PORT the command that sets its four outputs, as\n"
      "pressing Set Outputs in the Vostem window does.\n"
      "\n"
      "  OUTPUTS                four characters, each 0 or 1, Output 1 first: 1010 switches\n"
      "                         outputs 1 and 3 on and outputs 2 and 4 off\n"
      "  -p, --port=PORT        the port number: comN in the port folders, else /dev/ttyS<N-1>\n"
      "  -a, --address=ADDRESS  the board's address, 0 to 255\n"
      "  -n, --dry-run          print the frame and the device the port reaches; open nothing\n"
      "  -v, --verbose          print the device and the frame after sending\n"
      "  -h, --help             show this help\n"
      "\n"
      "PORT and ADDRESS are read as the window reads its boxes: decimal with an optional sign,\n"
      "or hexadecimal after a dollar sign ($0C), after any leading spaces.\n"
      "\n"
      "Exit status: 0 sent; 1 the serial port failed; 2 a usage error or invalid input.\n");
}

struct Request {
  std::string portText, addressText;
  action::Outputs outputs{};
  bool dryRun = false;
  bool verbose = false;
};

// Four characters, each 0 or 1, Output 1 first.
std::optional<action::Outputs> ReadOutputs(const std::string& text) {
  if (text.size() != 4) return std::nullopt;
  action::Outputs outputs{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (text[i] != '0' && text[i] != '1') return std::nullopt;
    outputs[i] = text[i] == '1';
  }
  return outputs;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  for (unsigned char b : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", b);
    if (!text.empty()) text += ' ';
    text += hex;
  }
  return text;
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
int Press(const Request& r) {
  ole::CoInitialize();
  int status = kDone;
  try {
    TComponent owner(nullptr);
    TMSComm* control = MakeStoredComponent<TMSComm>(owner, "TFrmMain", "MSComm1");
    if (!control) throw EReadError("The window definition has no serial control MSComm1");
    const action::PressResult result =
        action::Press(*control, {r.portText, r.addressText, r.outputs}, {.dryRun = r.dryRun});
    switch (result.outcome) {
      case action::Outcome::InvalidPort:
      case action::Outcome::InvalidAddress:
        status = Fail(std::string(action::OutcomeMessage(result.outcome)));
        break;
      case action::Outcome::WouldSend:
        std::printf("would send %s to %s\n", Hex(result.frame).c_str(), Reach(result.port).c_str());
        break;
      case action::Outcome::Sent:
        if (r.verbose) {
          std::printf("sent %s to %s\n", Hex(result.frame).c_str(), Reach(result.port).c_str());
        }
        break;
    }
  } catch (const Exception& e) {
    // The text the window's error box shows for the same error.
    status = Fail(ErrorDisplayText(e.Message()), kFailed);
  } catch (const std::exception& e) {
    status = Fail(ErrorDisplayText(e.what()), kFailed);
  }
  ole::CoUninitialize();
  return status;
}

}  // namespace

int SetCommand(const Arguments& args) {
  static const option longOptions[] = {
      {"port", required_argument, nullptr, 'p'}, {"address", required_argument, nullptr, 'a'},
      {"dry-run", no_argument, nullptr, 'n'},    {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};
  Request r;
  std::optional<std::string> port, address;
  bool help = false;
  std::vector<std::string> operands;
  const int read = ReadOptions(
      args, "p:a:nvh", longOptions,
      [&](int c, const char* value) {
        switch (c) {
          case 'p':
            port = value;
            break;
          case 'a':
            address = value;
            break;
          case 'n':
            r.dryRun = true;
            break;
          case 'v':
            r.verbose = true;
            break;
          default:
            help = true;
        }
        return true;
      },
      operands);
  if (read != kDone) return read;
  if (help) {
    PrintHelp();
    return kDone;
  }
  if (!port) return UsageError("set", "the port is missing: give it with -p PORT");
  if (!address) return UsageError("set", "the board address is missing: give it with -a ADDRESS");
  if (operands.size() != 1) {
    return UsageError("set", operands.empty() ? "OUTPUTS is missing, for example 1010"
                                              : "give OUTPUTS once, as four characters");
  }
  const auto outputs = ReadOutputs(operands[0]);
  if (!outputs) {
    return UsageError(
        "set",
        "OUTPUTS must be four characters, each 0 or 1 (Output 1 first), not '" + operands[0] + "'");
  }
  r.portText = *port;
  r.addressText = *address;
  r.outputs = *outputs;
  return Press(r);
}

}  // namespace vostemctl
