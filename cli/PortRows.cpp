/*
 * Joins the comN entries with the serial devices found on the machine into one list of rows.
 * Entries are matched to devices by resolved path, then port numbers without an entry in use are
 * tried against the built-in ports, and devices still unreached are added last. A set of reached
 * devices carries the result of the first two steps into the last. Descriptions and the
 * ModemManager flag are filled in at the end, once each row's kind and device are settled.
 */
#include "cli/PortRows.h"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "portmap/FileSystem.h"
#include "portmap/NetAddress.h"

namespace vostemctl {
namespace {

using portmap::DeviceKind;
using portmap::PathKind;
using portmap::PortEntry;
using portmap::SerialDevice;

using portmap::files::RealPath;

RowKind KindOf(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Usb:
      return RowKind::Usb;
    case DeviceKind::Acm:
      return RowKind::Acm;
    case DeviceKind::BuiltIn:
      break;
  }
  return RowKind::BuiltIn;
}

// Maker "A", product "B" and serial number "7" give "A B, serial number 7". Only when both maker
// and product are empty does a general text for the kind stand in, with the driver added for USB
// devices.
std::string DeviceDescription(const SerialDevice& d) {
  std::string text = d.maker;
  if (!d.product.empty()) text += (text.empty() ? "" : " ") + d.product;
  if (text.empty()) {
    text = d.kind == DeviceKind::Acm   ? "USB modem-class (ACM) serial device"
           : d.kind == DeviceKind::Usb ? "USB serial adapter"
                                       : "built-in serial port";
    if (d.kind != DeviceKind::BuiltIn && !d.driver.empty()) text += " (" + d.driver + ")";
  }
  if (!d.serial.empty()) text += ", serial number " + d.serial;
  if (d.console) text += ", the system console";
  return text;
}

// What a comN link that names a network serial server reaches; empty when its target is a path.
std::string NetworkDescription(const std::string& target) {
  // An empty result tells ListRows to treat the target as a path. A URL that does not parse still
  // gives text, its parse error, so it is not examined as a path.
  if (!portmap::IsNetUrl(target)) return {};
  const auto parsed = portmap::ParseNetAddress(target);
  if (const auto* error = std::get_if<std::string>(&parsed)) return *error;
  return std::get<portmap::NetAddress>(parsed).protocol == portmap::NetProtocol::Rfc2217
             ? "network serial server (RFC 2217: the line is set from here)"
             : "network serial server (raw TCP: the server sets the line)";
}

// Serves only rows without a device. Besides the three kinds tested, that leaves Missing, which
// the last line describes; a new kind without a device needs its own test here.
std::string PlainDescription(RowKind kind) {
  if (kind == RowKind::PseudoTerminal) return "pseudo-terminal";
  if (kind == RowKind::Terminal) return "terminal device";
  if (kind == RowKind::NotSerial) return "not a serial device";
  return "points to nothing";
}

}  // namespace

// Rows keep pointers into `entries` and `devices`, so both vectors must outlive the result
// unchanged. Each shadowed entry needs an unshadowed one with the same port number in `entries`.
std::vector<Row> ListRows(const std::vector<PortEntry>& entries,
                          const std::vector<SerialDevice>& devices, bool modemManager) {
  std::map<std::string, const SerialDevice*> byDevice;  // real path -> device
  for (const SerialDevice& d : devices) {
    // A path that does not resolve is left out; otherwise such devices would share the empty key.
    // If two devices resolve to the same path, emplace keeps the first.
    if (std::string real = RealPath(d.path); !real.empty()) byDevice.emplace(real, &d);
  }
  std::map<int, const PortEntry*> used;  // port number -> the entry that decides it
  for (const PortEntry& e : entries) {
    if (!e.shadowed) used.emplace(e.port, &e);
  }

  std::vector<Row> rows;
  std::set<const SerialDevice*> reached;
  // A comN entry names a device, or a network serial server by its URL.
  for (const PortEntry& e : entries) {
    Row row;
    row.port = e.port;
    row.entry = &e;
    // at() throws std::out_of_range if no unshadowed entry has this port number.
    if (e.shadowed) row.shadowedBy = used.at(e.port)->link;
    if (const std::string network = NetworkDescription(e.target); !network.empty()) {
      row.path = e.target;
      row.kind = std::holds_alternative<portmap::NetAddress>(portmap::ParseNetAddress(e.target))
                     ? RowKind::Network
                     : RowKind::BadAddress;
      row.description = network;
      rows.push_back(row);
      continue;
    }
    switch (portmap::ExaminePath(e.link)) {
      case PathKind::Missing:
        row.kind = RowKind::Missing;
        // An entry with an empty target is not a link, so its own path is shown instead.
        row.path = e.target.empty() ? e.link : e.target;
        break;
      case PathKind::NotSerial:
        row.kind = RowKind::NotSerial;
        row.path = RealPath(e.link);
        break;
      case PathKind::SerialDevice: {
        row.path = RealPath(e.link);
        const auto it = byDevice.find(row.path);
        if (it != byDevice.end()) {
          row.device = it->second;
          // The lookup needs the resolved path, but the row shows the path under which the device
          // was listed.
          row.path = row.device->path;
          row.kind = KindOf(row.device->kind);
          // A shadowed entry does not reach its device in practice. If nothing else does, the
          // device still gets a row of its own below.
          if (!e.shadowed) reached.insert(row.device);
        } else {
          row.kind =
              row.path.rfind("/dev/pts/", 0) == 0 ? RowKind::PseudoTerminal : RowKind::Terminal;
        }
        break;
      }
    }
    rows.push_back(row);
  }
  // A port number without an entry reaches a built-in port, when the machine has that one.
  std::map<std::string, const SerialDevice*> byPath;
  // Keyed by the listed path, not the resolved one as in `byDevice`, because it is compared with
  // the path LocatePort returns.
  for (const SerialDevice& d : devices) byPath.emplace(d.path, &d);
  for (int port = portmap::kFirstPort; port <= portmap::kLastPort; ++port) {
    if (used.count(port)) continue;
    const auto it = byPath.find(portmap::LocatePort(port).path);
    if (it == byPath.end()) continue;
    Row row;
    row.port = port;
    row.path = it->second->path;
    row.device = it->second;
    row.kind = KindOf(it->second->kind);
    rows.push_back(row);
    reached.insert(it->second);
  }
  // Must run before the rows without a port number are added, because the comparison dereferences
  // `port`. Being stable, it keeps entries for the same port in the order they came.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return *a.port < *b.port; });
  for (const SerialDevice& d : devices) {
    if (reached.count(&d)) continue;
    Row row;
    row.path = d.path;
    row.device = &d;
    row.kind = KindOf(d.kind);
    rows.push_back(row);
  }
  for (Row& row : rows) {
    // Network rows already have their description, and PlainDescription would call them "points to
    // nothing".
    if (row.kind == RowKind::Network || row.kind == RowKind::BadAddress) continue;
    row.description = row.device ? DeviceDescription(*row.device) : PlainDescription(row.kind);
    // Set only for an ACM device that ModemManager does not already ignore, and only while
    // ModemManager runs.
    row.modemManagerProbes = modemManager && row.device && row.device->kind == DeviceKind::Acm &&
                             !row.device->modemManagerIgnores;
  }
  return rows;
}

}  // namespace vostemctl
