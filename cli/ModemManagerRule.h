#pragma once

#include <string>

#include "portmap/PortMap.h"

namespace vostemctl {

// The udev rule that keeps ModemManager away from one device: by its serial number where it
// has one, else by its USB identifiers.
// Empty when nothing the device reports can safely stand in a rule.
std::string ModemManagerRule(const portmap::SerialDevice& d);

}  // namespace vostemctl
