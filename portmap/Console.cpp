/*
 * Decides whether a terminal device number belongs to the system console. ConsoleDevices reads the
 * kernel's list afresh on each call and passes its text to ParseConsoleList, turning to
 * ActiveConsoles only when that yields nothing. Both routes end in ParseDeviceNumber, and entries
 * it refuses are dropped without an error. A caller testing many devices can fetch the list once
 * and use IsConsoleAmong, while IsConsoleDevice fetches it for each call.
 */
#include "portmap/Console.h"

#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string>

#include "portmap/PortMap.h"

namespace portmap {
namespace {

// A file that cannot be opened gives empty text, which the parsers here treat as no consoles.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The consoles by name, from /sys/class/tty/console/active, when /proc/consoles lists none.
std::vector<dev_t> ActiveConsoles() {
  std::vector<dev_t> devices;
  std::istringstream names(ReadFile(SystemPath("/sys/class/tty/console/active")));
  for (std::string name; names >> name;) {
    // The name becomes part of a path below, so one that could lead to another folder is skipped
    // first.
    if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
    std::string number = ReadFile(SystemPath("/sys/class/tty/" + name + "/dev"));
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    dev_t device = 0;
    if (ParseDeviceNumber(number, device)) devices.push_back(device);
  }
  return devices;
}

}  // namespace

bool ParseDeviceNumber(std::string_view text, dev_t& device) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  unsigned long parts[2] = {0, 0};
  std::string_view fields[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    // Nine digits at most keep each part below 1,000,000,000, so the sum cannot overflow even a
    // 32-bit unsigned long.
    if (fields[i].size() > 9) return false;
    for (const char c : fields[i]) {
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  // Written only on success: after a refusal the caller's value is unchanged.
  device = makedev(parts[0], parts[1]);
  return true;
}

std::vector<dev_t> ParseConsoleList(std::string_view procConsoles) {
  std::vector<dev_t> devices;
  while (!procConsoles.empty()) {
    const std::size_t end = procConsoles.find('\n');
    std::string_view line = procConsoles.substr(0, end);
    procConsoles.remove_prefix(end == std::string_view::npos ? procConsoles.size() : end + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The number is the last word: "ttyS0 -W- (EC p a) 4:64" leaves "4:64".
    const std::size_t space = line.find_last_of(" \t");
    if (space == std::string_view::npos) continue;  // a console without a device has no number
    dev_t device = 0;
    if (ParseDeviceNumber(line.substr(space + 1), device)) devices.push_back(device);
  }
  return devices;
}

std::vector<dev_t> ConsoleDevices() {
  std::vector<dev_t> consoles = ParseConsoleList(ReadFile(SystemPath("/proc/consoles")));
  if (consoles.empty()) consoles = ActiveConsoles();
  return consoles;
}

bool IsConsoleAmong(dev_t device, const std::vector<dev_t>& consoles) {
  if (device == makedev(5, 1)) return true;  // /dev/console
  for (const dev_t console : consoles) {
    if (device == console) return true;
    // tty0 is whichever virtual terminal is in front, so every one of them may show it.
    if (console == makedev(4, 0) && IsVirtualTerminal(major(device), minor(device))) return true;
  }
  return false;
}

bool IsConsoleDevice(dev_t device) {
  // Asked first, so a pseudo-terminal is answered without reading any file.
  if (IsPseudoTerminalMajor(major(device))) return false;
  return IsConsoleAmong(device, ConsoleDevices());
}

}  // namespace portmap
