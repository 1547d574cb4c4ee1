#pragma once

#include <string>
#include <vector>

namespace commctl {

// Where port number N leads: the entry comN in the first port folder that has one, else the
// N-th built-in serial device.
struct PortLocation {
  std::string path;  // what to open
  std::string link;  // the comN entry that named it, empty for the built-in device
};

// Where a comN entry points, or empty when it is not a symbolic link. Asked only for messages.
std::string LinkTarget(const std::string& link);

// The port folders, in the order they are searched: $VOSTEM_PORT_DIR, then the user's
// ${XDG_CONFIG_HOME:-~/.config}/vostem/ports, then /etc/vostem/ports.
std::vector<std::string> PortFolders();

PortLocation LocatePort(int port);

// Serial devices this machine has that a user would link to, for error messages.
std::vector<std::string> ListSerialDevices();

}  // namespace commctl
