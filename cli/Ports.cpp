// vostemctl ports: the port map for people. Which port number reaches which device, and what
// the machine's serial devices are.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "cli/PortRows.h"
#include "cli/PortsOutput.h"
#include "portmap/PortMap.h"

namespace vostemctl {
namespace {

using portmap::PortEntry;
using portmap::SerialDevice;

void PortsHelp() {
  std::printf(
      "Usage: vostemctl ports [OPTION]...\n"
      "Lists every port number that has a comN entry in the port folders or reaches a built-in\n"
      "serial port, and every serial device of this machine, with what reaches it.\n"
      "\n"
      "  --json       print the list as one JSON array of objects\n"
      "  --numbers    print only the port numbers that have a comN entry, one a line\n"
      "  -h, --help   show this help\n");
}

}  // namespace

// Reads the options, then gathers only what the chosen output needs: --numbers stops after the
// entries, while text and JSON also need the devices and the ModemManager check.
int PortsCommand(const Arguments& args) {
  // Starting at 1000 keeps these values apart from option characters such as 'h', which share the
  // same int in the callback.
  enum { kJson = 1000, kNumbers };
  // getopt_long finds the end of the table by its all-zero last element, so new options go before
  // it.
  static const option longOptions[] = {{"json", no_argument, nullptr, kJson},
                                       {"numbers", no_argument, nullptr, kNumbers},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  bool json = false, numbers = false, help = false;
  std::vector<std::string> operands;
  const int read = ReadOptions(
      args, "h", longOptions,
      [&](int c, const char*) {
        json = json || c == kJson;
        numbers = numbers || c == kNumbers;
        help = help || c == 'h';
        return true;
      },
      operands);
  if (read != kDone) return read;
  // Help is answered before the operand and conflict checks, so `ports --help --json --numbers`
  // shows the help instead of an error.
  if (help) {
    PortsHelp();
    return kDone;
  }
  if (!operands.empty()) return UsageError("ports", "'" + operands[0] + "' is not an option");
  if (json && numbers) return UsageError("ports", "give --json or --numbers, not both");

  const std::vector<PortEntry> entries = portmap::PortEntries();
  if (numbers) {
    for (const PortEntry& e : entries) {
      // A shadowed entry does not decide its port, so it is skipped. Built-in ports reached
      // without an entry are not printed here either.
      if (!e.shadowed) std::printf("%d\n", e.port);
    }
    return kDone;
  }
  // `rows` points into both `entries` and `devices`, so these stay alive until the rows are
  // printed.
  const std::vector<SerialDevice> devices = portmap::SerialDevices();
  const std::vector<Row> rows = ListRows(entries, devices, portmap::ModemManagerRunning());
  if (json) {
    std::printf("%s\n", RowsJson(rows).c_str());
    return kDone;
  }
  PrintRows(rows);
  return kDone;
}

}  // namespace vostemctl
