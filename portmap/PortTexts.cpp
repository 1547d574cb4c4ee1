/*
 * Builds the parts of messages that name a port, list the serial devices and tell the user what to
 * type. Each path goes through QuotePath, so a suggested command can be pasted into a shell.
 * LinkAdvice and SerialDeviceList share DeviceListText, which marks console devices in both.
 */
#include "portmap/PortTexts.h"

#include <cstring>
#include <vector>

namespace portmap {
namespace {

// Characters a shell reads as something other than part of a word; a path with none of them
// reads the same quoted or not, so it is shown as it is.
bool NeedsQuotes(std::string_view path) {
  if (path.empty()) return true;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // The control character test comes before strchr, which would otherwise match a zero byte
    // against the end of its list. Bytes from 0x80 up need no quotes, so UTF-8 names stay as they
    // are.
    if (byte < 0x20 || byte == 0x7F || std::strchr(" \"'\\$`!*?[]{}()<>|&;#~^", c) != nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string QuotePath(std::string_view path) {
  if (!NeedsQuotes(path)) return std::string(path);
  std::string quoted = "'";
  for (const char c : path) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string PortPlace(int port, const PortLocation& location) {
  if (port == kNamedLine) return "The line " + QuotePath(location.path);
  const std::string name = "Port " + std::to_string(port);
  if (location.link.empty()) return name + " (" + QuotePath(location.path) + ")";
  if (location.target.empty()) return name + " (" + QuotePath(location.link) + ")";
  return name + " (" + QuotePath(location.link) + " -> " + QuotePath(location.target) + ")";
}

static std::string DeviceListText(const std::vector<std::string>& devices,
                                  const std::function<bool(const std::string&)>& isConsole) {
  std::string list;
  for (const std::string& device : devices) {
    if (!list.empty()) list += ", ";
    list += QuotePath(device);
    // Calling an empty std::function throws, so it is tested first; without one no device is
    // marked.
    if (isConsole && isConsole(device)) list += " (the system console)";
  }
  return list.empty() ? "none found" : list;
}

std::string SerialDeviceList(const std::function<bool(const std::string&)>& isConsole) {
  return DeviceListText(ListSerialDevices(), isConsole);
}

std::string LinkAdvice(int port, const std::function<bool(const std::string&)>& isConsole) {
  const std::vector<std::string> devices = ListSerialDevices();
  // Stays as the example when there is no device or each one is the console.
  std::string example = "/dev/ttyUSB0";
  for (const std::string& device : devices) {
    if (!isConsole || !isConsole(device)) {
      example = device;
      break;
    }
  }
  if (port == kNamedLine) {
    return "Correct the board's port in the registry of boards (boards.toml), for instance "
           "port = " +
           QuotePath(example) +
           ". Serial devices on this machine: " + DeviceListText(devices, isConsole) + ".";
  }
  const std::string n = std::to_string(port);
  return "Link a device to port " + n + " with: vostemctl link " + n + " " + QuotePath(example) +
         ". Serial devices on this machine: " + DeviceListText(devices, isConsole) + ".";
}

}  // namespace portmap
