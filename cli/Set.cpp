// vostemctl set: one press of the window's button, from a script. The same inputs go through
// the same rules, in the same order, to the same recorded press and the same lines.

#include <cstdio>
#include <optional>
#include <string>

#include "cli/Command.h"
#include "cli/Names.h"
#include "cli/Press.h"
#include "relay/Outputs.h"

namespace vostemctl {
namespace {

// The help text is itself printf's format string, so a percent sign added to it must be written
// twice.
void PrintSetHelp() {
  std::printf(
      "Usage: vostemctl set -p PORT -a ADDRESS [OPTION]... OUTPUTS\n"
      "  or:  vostemctl set BOARD [OPTION]... OUTPUTS\n"
      "Sends the board at ADDRESS on port PORT (or the board with the id BOARD in the registry\n"
      "of boards, boards.toml) the command that sets its four outputs, as pressing Set Outputs\n"
      "in the Vostem window does.\n"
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
      "Every frame sent is recorded as the board's remembered state, on which on, off, toggle\n"
      "and pulse switch single outputs (see 'vostemctl state').\n"
      "\n"
      "Exit status: 0 sent; 1 the serial port failed; 2 a usage error or invalid input;\n"
      "128+N signal N came (after the press in progress had finished).\n");
}

}  // namespace

// Reads the options, then fills one PressRequest in either of two ways, from a registry entry or
// from the port and address texts, and returns what SetRecorded makes of it. Nothing is sent
// before that last call.
int SetCommand(const Arguments& args) {
  // Each long option yields its short option's letter, so one callback serves both spellings; the
  // row of zeros ends the table.
  static const option longOptions[] = {
      {"port", required_argument, nullptr, 'p'}, {"address", required_argument, nullptr, 'a'},
      {"dry-run", no_argument, nullptr, 'n'},    {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};
  PressRequest r;
  BoardOptions o;
  std::vector<std::string> operands;
  const int read = ReadOptions(
      args, "p:a:nvh", longOptions,
      [&](int c, const char* value) {
        if (!o.Take(c, value)) o.help = true;
        return true;
      },
      operands);
  if (read != kDone) return read;
  // Help comes before the operand checks, so -h works with no port, address or OUTPUTS given.
  if (o.help) {
    PrintSetHelp();
    return kDone;
  }
  // Two operands without -p and -a are BOARD OUTPUTS. A lone 1010 does not match and ends below at
  // the missing port.
  if (!o.port && !o.address && operands.size() == 2) {
    // The board by the registry's id.
    registry::Registry known;
    if (const int status = ReadRegistry(known); status != kDone) return status;
    const registry::Board* entry = nullptr;
    // entry stays null unless FindBoard returns kDone, so the return here must precede every use
    // of it.
    if (const int status = FindBoard("set", known, operands[0], entry); status != kDone) {
      return status;
    }
    const auto outputs = relay::Outputs::Parse(operands[1]);
    if (!outputs) {
      return UsageError("set",
                        "OUTPUTS must be four characters, each 0 or 1 (Output 1 first), not '" +
                            operands[1] + "'");
    }
    // An entry that gives a device has no port number to go by: kNamedLine takes its place, and
    // where says which line is meant.
    r.port = entry->device.empty() ? entry->port : portmap::kNamedLine;
    r.address = entry->address;
    r.where = registry::Locate(*entry);
    r.id = entry->id;
    r.rules = *entry;
    r.dryRun = o.dryRun;
    r.verbose = o.verbose;
    r.outputs = *outputs;
    return SetRecorded(r);
  }
  // Two operands here mean that -p or -a came as well, a form that takes OUTPUTS alone.
  if (operands.size() == 2) {
    if (const int status = RefuseBoardWithPlace("set", operands); status != kDone) return status;
  }
  // With both missing, only the port is reported.
  if (!o.port) return UsageError("set", "the port is missing: give it with -p PORT");
  if (!o.address) return UsageError("set", "the board address is missing: give it with -a ADDRESS");
  // Digits given apart, as in 1 0 1 0, are four operands and are refused here, not joined.
  if (operands.size() != 1) {
    return UsageError("set", operands.empty() ? "OUTPUTS is missing, for example 1010"
                                              : "give OUTPUTS once, as four characters");
  }
  // Four characters, each 0 or 1, Output 1 first.
  const auto outputs = relay::Outputs::Parse(operands[0]);
  if (!outputs) {
    return UsageError(
        "set",
        "OUTPUTS must be four characters, each 0 or 1 (Output 1 first), not '" + operands[0] + "'");
  }
  // Port and address go on as typed, not yet checked as numbers, so malformed OUTPUTS are reported
  // before a malformed port or address.
  r.portText = *o.port;
  r.addressText = *o.address;
  r.dryRun = o.dryRun;
  r.verbose = o.verbose;
  r.outputs = *outputs;
  return SetRecorded(r);
}

}  // namespace vostemctl
