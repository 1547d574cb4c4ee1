// vostemctl set: one press of the window's button, from a script. The same inputs go through
// the same rules, the same serial binding and the same serial control, in the same order.

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/Command.h"
#include "platform/commctl/PortMap.h"
#include "platform/ole/Registry.h"
#include "platform/vcl/Classes.h"
#include "relay/Frame.h"
#include "relay/Inputs.h"
#include "relay/TerminalText.h"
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
  std::array<bool, 4> outputs{};
  bool dryRun = false;
  bool verbose = false;
};

// Four characters, each 0 or 1, Output 1 first.
std::optional<std::array<bool, 4>> ReadOutputs(const std::string& text) {
  if (text.size() != 4) return std::nullopt;
  std::array<bool, 4> outputs{};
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

// The device a port number reaches, worded like the serial control's messages:
// "port 1 (/home/ann/.config/vostem/ports/com1 -> /dev/ttyUSB0)".
std::string Reach(int port) {
  const commctl::PortLocation where = commctl::LocatePort(port);
  std::string text = "port " + std::to_string(port) + " (" + where.path;
  if (!where.link.empty()) {
    const std::string target = commctl::LinkTarget(where.link);
    if (!target.empty()) text += " -> " + target;
  }
  text += ")";
  if (!where.url.empty()) return text + ", a network serial server";
  switch (commctl::ExaminePath(where.path)) {
    case commctl::PathKind::Missing:
      return text + ", where there is no device now";
    case commctl::PathKind::NotSerial:
      return text + ", which is not a serial device";
    case commctl::PathKind::SerialDevice:
      return text;
  }
  return text;
}

// The window's serial control as the window has it: the binding's control, created by its class
// identifier, with the properties and stored state that the window definition gives MSComm1.
TMSComm* MakeSerialControl(TComponent& owner) {
  const DfmObject form = ParseDefinition(FindResource("TFrmMain"));
  for (const DfmObject& stored : form.children) {
    if (stored.name != "MSComm1") continue;
    auto* control = new TMSComm(&owner);
    control->SetName(stored.name);
    for (const DfmProperty& p : stored.properties) {
      if (!control->ReadProperty(p.name, p.value)) {
        throw EReadError("Error reading " + stored.name + "." + p.name + ": property " + p.name +
                         " does not exist or has an invalid value");
      }
    }
    return control;
  }
  throw EReadError("The window definition has no serial control MSComm1");
}

void ClosePortIfOpen(TMSComm& control) {
  if (control.PortOpen()) control.SetPortOpen(false);
}

// The steps of a press, in the window's order: port text, port number and line settings, mask,
// address text, then open, send and close. An input error ends it with its message.
int SendOutputs(TMSComm& control, const Request& r) {
  const std::optional<std::int32_t> port = relay::ReadPortNumber(r.portText);
  if (!port) return Fail(relay::kInvalidPortMessage);
  control.SetCommPort(*port);
  control.SetSettings(u"2400,N,8,1");

  const std::uint8_t mask =
      relay::OutputMask(r.outputs[0], r.outputs[1], r.outputs[2], r.outputs[3]);

  const std::optional<std::int32_t> address = relay::ReadBoardAddress(r.addressText);
  if (!address) return Fail(relay::kInvalidAddressMessage);

  const std::string frame = relay::BuildFrame(*address, mask);
  if (r.dryRun) {
    std::printf("would send %s to %s\n", Hex(frame).c_str(),
                relay::TerminalText(Reach(control.CommPort())).c_str());
    return kDone;
  }
  control.SetPortOpen(true);
  control.SetOutput(ole::AnsiTextVariant(frame));
  control.SetPortOpen(false);
  if (r.verbose) {
    std::printf("sent %s to %s\n", Hex(frame).c_str(), relay::TerminalText(Reach(*port)).c_str());
  }
  return kDone;
}

// One press with its clean-up: every way out closes the port, and an error raised while closing
// after another error replaces it, as in the window.
int Press(const Request& r) {
  ole::CoInitialize();
  int status = kDone;
  try {
    TComponent owner(nullptr);
    TMSComm& control = *MakeSerialControl(owner);
    try {
      status = SendOutputs(control, r);
    } catch (...) {
      ClosePortIfOpen(control);
      throw;
    }
    ClosePortIfOpen(control);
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
