#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace portmap {

// The system console: which terminal devices the kernel writes its messages to. The serial
// control refuses them and `vostemctl ports` marks them, both by this one rule.
//
// The kernel's list in /proc/consoles is what counts: it names every console by its device
// number. Only when it lists none (no /proc to read) are the names in
// /sys/class/tty/console/active asked instead, each through its /sys/class/tty/NAME/dev. Both are
// read below SystemPath, so a test's made-up machine has a console of its own.

// The console devices listed in the text of /proc/consoles: each line ends with the device's
// "major:minor".
std::vector<dev_t> ParseConsoleList(std::string_view procConsoles);

// The machine's console devices, by the rule above.
std::vector<dev_t> ConsoleDevices();

// Whether `device` is one of the console devices, or /dev/console itself, or a virtual terminal
// while the console is the foreground one (tty0).
bool IsConsoleAmong(dev_t device, const std::vector<dev_t>& consoles);

// Whether the terminal device with this number is (or shows) the system console. A
// pseudo-terminal's terminal end never is: no console driver exists for them.
bool IsConsoleDevice(dev_t device);

// "4:64" as a device number, as sysfs and /proc/consoles write it; false for anything else.
bool ParseDeviceNumber(std::string_view text, dev_t& device);

}  // namespace portmap
