#include "platform/portmap/PortMap.h"

#include <dirent.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/portmap/Console.h"
#include "platform/portmap/NetAddress.h"
#include "state/FolderTrust.h"

namespace portmap {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> Entries(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.rfind(prefix, 0) == 0 && name != "." && name != "..") {
        names.push_back(folder + "/" + name);
      }
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The first line of a small file (sysfs attributes, /proc entries), or empty.
std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The port number of an entry named comN, as LocatePort would name it, or 0.
int PortOfEntryName(const std::string& name) {
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "com") != 0 || name[3] == '0') {
    return 0;
  }
  int port = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    port = port * 10 + (name[i] - '0');
  }
  return IsPortNumber(port) ? port : 0;
}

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

std::string SystemPath(const std::string& path) { return Env("VOSTEM_DEVICE_ROOT") + path; }

std::vector<std::string> PortFolders() {
  std::vector<std::string> folders;
  if (std::string dir = Env("VOSTEM_PORT_DIR"); !dir.empty()) folders.push_back(dir);
  std::string config = Env("XDG_CONFIG_HOME");
  // A relative path is no configuration folder by the XDG Base Directory rules: it would be
  // read and written under whatever the current folder happens to be.
  if (!config.empty() && config.front() != '/') config.clear();
  if (config.empty() && !Env("HOME").empty()) config = Env("HOME") + "/.config";
  if (!config.empty()) folders.push_back(config + "/vostem/ports");
  folders.push_back(kSystemPortFolder);
  return folders;
}

std::string OwnPortFolder() {
  for (const std::string& folder : PortFolders()) {
    if (folder != kSystemPortFolder) return folder;
  }
  return {};
}

std::string PortEntryPath(const std::string& folder, int port) {
  return folder + "/com" + std::to_string(port);
}

std::string LinkTarget(const std::string& link) {
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

PortLocation LocatePort(int port) {
  for (const std::string& folder : PortFolders()) {
    const std::string entry = PortEntryPath(folder, port);
    // One call tells whether there is an entry and, for a link, where it points: a link whose
    // device is gone still names the port, so the error can say so. An entry this user may
    // not look at names it too: passing over it would send the frame to another device than
    // the one the folder says.
    char target[4096];
    const ssize_t n = readlink(entry.c_str(), target, sizeof target - 1);
    if (n < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    PortLocation location{entry, entry, {}, {}};
    if (n > 0) location.target.assign(target, static_cast<std::size_t>(n));
    if (IsNetUrl(location.target)) location.url = location.target;
    location.untrusted =
        state::LooseFolderProblem(folder, "the port folder", "point the port at another device");
    return location;
  }
  return {SystemPath("/dev/ttyS" + std::to_string(port - 1)), "", "", ""};
}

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

std::vector<PortEntry> PortEntries() {
  std::vector<std::string> folders = PortFolders();
  std::vector<PortEntry> entries;
  std::map<int, bool> seen;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // VOSTEM_PORT_DIR may name one of the other folders; it is still searched only once.
    if (std::find(folders.begin(), folders.begin() + static_cast<long>(i), folders[i]) !=
        folders.begin() + static_cast<long>(i)) {
      continue;
    }
    for (const std::string& link : Entries(folders[i], "com")) {
      const int port = PortOfEntryName(BaseName(link));
      if (port == 0) continue;
      entries.push_back({port, link, folders[i], LinkTarget(link), seen[port]});
      seen[port] = true;
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PortEntry& a, const PortEntry& b) { return a.port < b.port; });
  return entries;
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

std::string PortRangeText() {
  return "from " + std::to_string(kFirstPort) + " to " + std::to_string(kLastPort);
}

}  // namespace portmap
