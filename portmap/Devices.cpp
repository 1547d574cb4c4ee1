// The machine's serial devices, as sysfs, /dev and /proc tell about them, and what a path names.

#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "portmap/Console.h"
#include "portmap/FileSystem.h"
#include "portmap/PortMap.h"

namespace portmap {
namespace {

using namespace files;

// The USB device a tty hangs off: the nearest folder above its sysfs device that carries USB
// identifiers. Empty for a device elsewhere.
std::string UsbDeviceFolder(const std::string& ttyFolder) {
  const std::string sysRoot = RealPath(SystemPath("/sys"));
  std::string folder = RealPath(ttyFolder + "/device");
  while (!folder.empty() && folder.size() > sysRoot.size() && folder.rfind(sysRoot, 0) == 0) {
    if (Exists(folder + "/idVendor")) return folder;
    folder.erase(folder.rfind('/'));
  }
  return {};
}

// Whether udev's record of the device carries ID_MM_DEVICE_IGNORE=1.
bool UdevTellsModemManagerToIgnore(const std::string& ttyFolder) {
  const std::string numbers = FirstLine(ttyFolder + "/dev");  // "166:0"
  if (numbers.empty()) return false;
  std::ifstream record(SystemPath("/run/udev/data/c" + numbers));
  std::string line;
  while (std::getline(record, line)) {
    if (line == "E:ID_MM_DEVICE_IGNORE=1") return true;
  }
  return false;
}

}  // namespace

bool IsTerminalNode(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return false;
  // The virtual terminals of the screen are never a serial line; the serial and
  // pseudo-terminal majors need no asking.
  const unsigned deviceMajor = major(st.st_rdev);
  if (IsVirtualTerminal(deviceMajor, minor(st.st_rdev))) return false;
  if (IsSerialPortMajor(deviceMajor) || IsPseudoTerminalMajor(deviceMajor)) return true;
  const std::string sys = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                          std::to_string(minor(st.st_rdev)) + "/subsystem";
  char target[4096];
  const ssize_t n = readlink(sys.c_str(), target, sizeof target - 1);
  if (n <= 0) return true;  // no sysfs to ask: reading the line settings after opening decides
  const std::string subsystem(target, static_cast<std::size_t>(n));
  return subsystem.size() >= 4 && subsystem.compare(subsystem.size() - 4, 4, "/tty") == 0;
}

PathKind ExaminePath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return PathKind::Missing;
  return IsTerminalNode(st) ? PathKind::SerialDevice : PathKind::NotSerial;
}

std::string StableName(const std::string& path) {
  const std::string device = RealPath(path);
  if (device.empty()) return {};
  for (const std::string& name : Entries(SystemPath("/dev/serial/by-id"), "")) {
    if (RealPath(name) == device) return name;
  }
  return {};
}

std::vector<SerialDevice> SerialDevices() {
  const std::vector<dev_t> consoles = ConsoleDevices();
  std::map<std::string, std::string> stableNames;  // device node's real path -> by-id name
  for (const std::string& name : Entries(SystemPath("/dev/serial/by-id"), "")) {
    if (std::string device = RealPath(name); !device.empty()) stableNames.emplace(device, name);
  }

  std::vector<SerialDevice> devices;
  for (const std::string& folder : Entries(SystemPath("/sys/class/tty"), "tty")) {
    // Virtual terminals and pseudo-terminals have no hardware device behind them.
    if (!Exists(folder + "/device")) continue;
    SerialDevice d;
    d.name = BaseName(folder);
    // The kernel lists many built-in ports that have no chip behind them; their UART type is 0.
    if (d.name.rfind("ttyS", 0) == 0) {
      std::ifstream type(folder + "/type");
      int uart = 0;
      if (!(type >> uart) || uart == 0) continue;
    }
    d.path = SystemPath("/dev/" + d.name);
    if (auto it = stableNames.find(RealPath(d.path)); it != stableNames.end())
      d.stable = it->second;
    d.driver = BaseName(LinkTarget(folder + "/device/driver"));
    if (const std::string usb = UsbDeviceFolder(folder); !usb.empty()) {
      d.kind = DeviceKind::Usb;
      d.maker = FirstLine(usb + "/manufacturer");
      d.product = FirstLine(usb + "/product");
      d.serial = FirstLine(usb + "/serial");
      d.vendorId = FirstLine(usb + "/idVendor");
      d.productId = FirstLine(usb + "/idProduct");
    }
    if (d.name.rfind("ttyACM", 0) == 0 || d.driver == "cdc_acm") d.kind = DeviceKind::Acm;
    dev_t number = 0;
    d.console =
        ParseDeviceNumber(FirstLine(folder + "/dev"), number) && IsConsoleAmong(number, consoles);
    d.modemManagerIgnores = UdevTellsModemManagerToIgnore(folder);
    devices.push_back(std::move(d));
  }
  return devices;
}

bool ModemManagerRunning() {
  for (const std::string& process : Entries(SystemPath("/proc"), "")) {
    const std::string pid = BaseName(process);
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (FirstLine(process + "/comm") == "ModemManager") return true;
  }
  return false;
}

std::vector<std::string> ListSerialDevices() {
  std::vector<std::string> names;
  for (const SerialDevice& d : SerialDevices())
    names.push_back(d.stable.empty() ? d.path : d.stable);
  return names;
}

}  // namespace portmap
