#include "cli/ModemManagerRule.h"

namespace vostemctl {
namespace {

// Whether a value the device itself reports may stand inside a udev rule the user is told to
// install as root: a device could report quotes and commands in its serial number.
bool SafeInRule(const std::string& value) {
  return !value.empty() && value.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789-_.:") == std::string::npos;
}

}  // namespace

std::string ModemManagerRule(const portmap::SerialDevice& d) {
  std::string match = "SUBSYSTEM==\"tty\", ";
  if (SafeInRule(d.serial)) {
    match += "ATTRS{serial}==\"" + d.serial + "\", ";
  } else if (SafeInRule(d.vendorId) && SafeInRule(d.productId)) {
    match += "ATTRS{idVendor}==\"" + d.vendorId + "\", ATTRS{idProduct}==\"" + d.productId + "\", ";
  } else if (SafeInRule(d.name)) {
    match += "KERNEL==\"" + d.name + "\", ";
  } else {
    return "";  // nothing the device says can safely stand in a rule
  }
  return match + "ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
}

}  // namespace vostemctl
