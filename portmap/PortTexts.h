#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "portmap/PortMap.h"

// The pieces every line's error texts are made of, so that a port reads the same whatever
// carries it: "Port 3 (where it leads) what happened: the system's reason. What to do."
namespace portmap {

// A path as a text for people shows it: as it is, or in single quotes, the way a shell would
// take it, when it has a space or a character a shell would read otherwise.
std::string QuotePath(std::string_view path);

// "Port 3 (/dev/ttyS2)", "Port 3 (/home/ann/.config/vostem/ports/com3 -> /dev/ttyUSB0)"; for a
// line the registry names by its path or address (port kNamedLine): "The line /dev/ttyUSB0".
std::string PortPlace(int port, const PortLocation& location);

// The serial devices of this machine as a list for a text, or "none found". A device for which
// `isConsole` holds is marked as the system console.
std::string SerialDeviceList(const std::function<bool(const std::string&)>& isConsole = {});

// How to give port N a device: "Link a device to port 3 with: vostemctl link 3 /dev/ttyUSB0.
// Serial devices on this machine: ...". The example is a device this machine has, when it has
// one that is not the console.
std::string LinkAdvice(int port, const std::function<bool(const std::string&)>& isConsole = {});

}  // namespace portmap
