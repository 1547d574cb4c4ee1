#pragma once

// What `vostemctl ports` lists: one row per port number that reaches something, then one per
// serial device no port number reaches. Printed as text or JSON by the command.

#include <optional>
#include <string>
#include <vector>

#include "portmap/PortMap.h"

namespace vostemctl {

// What a row of the list is: a device of one of the machine's kinds, or what a comN entry
// points to when that is not one of them.
enum class RowKind {
  Usb,
  Acm,
  BuiltIn,
  PseudoTerminal,
  Terminal,
  NotSerial,
  Missing,
  Network,
  BadAddress
};

// One line of the list: a port number and what it reaches, or a device no port number reaches.
struct Row {
  std::optional<int> port;
  std::string path;  // the device, or where the link points when there is nothing there
  const portmap::PortEntry* entry = nullptr;      // the comN entry, when the port number has one
  const portmap::SerialDevice* device = nullptr;  // when it is one of the machine's serial devices
  RowKind kind = RowKind::BuiltIn;
  std::string shadowedBy;  // the entry used instead of this one
  bool modemManagerProbes = false;
  std::string description;
};

// Every port number that has a comN entry or reaches a built-in port, then every serial device
// that no port number reaches. `modemManager`: whether ModemManager runs on this machine.
std::vector<Row> ListRows(const std::vector<portmap::PortEntry>& entries,
                          const std::vector<portmap::SerialDevice>& devices, bool modemManager);

}  // namespace vostemctl
