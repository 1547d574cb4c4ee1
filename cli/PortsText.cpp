// Link targets, device names and what a device says of itself come from outside the program:
// each goes to the terminal through base::TerminalText, so control characters that would
// rewrite the screen are shown as "?".

#include <cstdio>

#include "cli/ModemManagerRule.h"
#include "cli/PortsOutput.h"
#include "portmap/PortTexts.h"
#include "base/TerminalText.h"

namespace vostemctl {
namespace {

using portmap::DeviceKind;

// Relies on what ListRows builds: a row with an entry has a port number, a row without a port
// number has a device, and `modemManagerProbes` implies a device. The dereferences below have no
// other check.
void PrintRow(const Row& row) {
  const std::string port = row.port ? std::to_string(*row.port) : "-";
  // Five columns and a space put the path under DEVICE in the heading, and the further lines are
  // indented by the same six.
  std::printf("%-5s %s  %s\n", port.c_str(), base::TerminalText(row.path).c_str(),
              base::TerminalText(row.description).c_str());
  const char* indent = "      ";
  if (row.entry) {
    const std::string target = row.entry->target.empty() ? "(not a link)" : row.entry->target;
    std::printf("%s%s -> %s\n", indent, base::TerminalText(row.entry->link).c_str(),
                base::TerminalText(target).c_str());
  } else if (row.port) {
    std::printf("%sport %d has no com%d entry, so it is the built-in %s\n", indent, *row.port,
                *row.port, base::TerminalText(row.path).c_str());
  }
  // The stable name is left out when the entry already points to it, since the line above has just
  // shown it.
  if (row.device && !row.device->stable.empty() &&
      (!row.entry || row.entry->target != row.device->stable)) {
    std::printf("%sstable name: %s\n", indent, base::TerminalText(row.device->stable).c_str());
  }
  if (row.device && row.device->console) {
    std::printf(
        "%sthe system console writes here, so the serial control never opens it: connect\n"
        "%srelay boards elsewhere\n",
        indent, indent);
  }
  // Shadowing is tested first because it decides the advice: repairing a missing or refused target
  // would not help while another entry is used for the port. At most one of these four messages is
  // printed.
  if (!row.shadowedBy.empty()) {
    std::printf("%snot used: %s comes first\n", indent,
                base::TerminalText(row.shadowedBy).c_str());
  } else if (row.entry && row.kind == RowKind::Missing) {
    std::printf(
        "%snothing is there now: plug the device in, or point port %d at another one:\n"
        "%s  vostemctl link --force %d DEVICE\n",
        indent, *row.port, indent, *row.port);
  } else if (row.entry && row.kind == RowKind::BadAddress) {
    std::printf(
        "%sthe serial control refuses it; point port %d at a server or a device:\n"
        "%s  vostemctl link --force %d rfc2217://HOST:PORT\n",
        indent, *row.port, indent, *row.port);
  } else if (row.entry && row.kind == RowKind::NotSerial) {
    std::printf(
        "%sthe serial control refuses it; point port %d at a serial device:\n"
        "%s  vostemctl link --force %d DEVICE\n",
        indent, *row.port, indent, *row.port);
  }
  if (!row.port) {
    // The suggested command takes the stable name where there is one and falls back to the device
    // path.
    const std::string name = row.device->stable.empty() ? row.device->path : row.device->stable;
    // QuotePath readies the name for use in the command, and TerminalText then takes care of
    // control characters. The N stays for the reader to fill in, as no port number is known here.
    std::printf("%sno port number reaches it; to use it as port N:\n%s  vostemctl link N %s\n",
                indent, indent, base::TerminalText(portmap::QuotePath(name)).c_str());
  }
  // The rule is built only for devices that ModemManager probes. An empty rule then means that
  // none can be written for this device, so the advice becomes to stop ModemManager instead of
  // showing a rule.
  const std::string rule = row.modemManagerProbes ? ModemManagerRule(*row.device) : "";
  if (row.modemManagerProbes && rule.empty()) {
    std::printf(
        "%swarning: ModemManager is running and probes devices like this one by writing AT\n"
        "%scommands to them, which a relay board may take for a command. Nothing this device\n"
        "%sreports can safely stand in a udev rule that keeps it away: stop ModemManager while\n"
        "%sthe board is in use.\n",
        indent, indent, indent, indent);
  } else if (row.modemManagerProbes) {
    std::printf(
        "%swarning: ModemManager is running and probes devices like this one by writing AT\n"
        "%scommands to them, which a relay board may take for a command. Keep it away from\n"
        "%sthis device with a udev rule, for example in /etc/udev/rules.d/99-vostem.rules,\n"
        "%sthen unplug the device and plug it in again:\n"
        "%s  %s\n",
        indent, indent, indent, indent, indent, rule.c_str());
  }
}

}  // namespace

// Prints rows in the order given, so the numbered ports come first and the unreached devices last,
// as ListRows arranged them.
void PrintRows(const std::vector<Row>& rows) {
  if (rows.empty()) {
    std::printf(
        "No port number has a comN entry, and no serial device was found.\n"
        "Plug in the adapter, then make a port number reach it: vostemctl link N DEVICE\n");
    // Returns before the heading, so an empty list shows only the advice and no bare column
    // titles.
    return;
  }
  std::printf("PORT  DEVICE\n");
  for (const Row& row : rows) PrintRow(row);
}

}  // namespace vostemctl
