#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace portmap {

// The port map: which device a port number reaches, the folders and comN entries that say so,
// and the serial devices this machine has. The serial control opens ports through it, and
// vostemctl lists and links ports through it, so the two always agree.

// The folder whose entries every user shares. A user's own links never go there.
inline constexpr char kSystemPortFolder[] = "/etc/vostem/ports";

// Port numbers the serial control accepts.
inline constexpr int kFirstPort = 1;
inline constexpr int kLastPort = 255;
// The number a line carries in messages when the registry of boards names it by its device
// path or network address instead of a port number: no comN entry is involved.
inline constexpr int kNamedLine = 0;
// The one check of that range, for the serial control, the comN entries and vostemctl alike.
constexpr bool IsPortNumber(long long n) { return n >= kFirstPort && n <= kLastPort; }
// The end of every message that turns a port number away: "from 1 to 255".
std::string PortRangeText();

// Where port number N leads: the entry comN in the first port folder that has one, else the
// N-th built-in serial device. A comN link may name a network serial server instead of a
// device: its target is then a URL (rfc2217://HOST:PORT or tcp://HOST:PORT).
struct PortLocation {
  std::string path;  // what to open
  std::string link;  // the comN entry that named it, empty for the built-in device
  std::string url;   // the network serial server the link names instead of a device, or empty
  // Where the link pointed when it was read, for messages; empty when it is not a symbolic
  // link. Read once with the rest, so a press never reads its link twice.
  std::string target;
  // Why the folder that holds the link cannot be trusted (others may write it), or empty. A
  // line is never opened on such a link.
  std::string untrusted{};
};

// Where a comN entry points, or empty when it is not a symbolic link. Asked only for messages.
std::string LinkTarget(const std::string& link);

// The port folders, in the order they are searched: $VOSTEM_PORT_DIR, then the user's
// ${XDG_CONFIG_HOME:-~/.config}/vostem/ports, then /etc/vostem/ports.
std::vector<std::string> PortFolders();

// The folder a user's own links go in: the first searched folder that is not the system-wide
// one. Empty when there is none (no VOSTEM_PORT_DIR, XDG_CONFIG_HOME or HOME).
std::string OwnPortFolder();

// The entry for port N in a folder: folder/comN.
std::string PortEntryPath(const std::string& folder, int port);

PortLocation LocatePort(int port);

// Whether `where` is a place LocatePort(port) gives: port N's comN entry in one of the port
// folders, or its built-in device. Asks the file system nothing, so a caller handed a port's
// place can check it belongs to the port without looking the port up again.
bool IsPlaceOfPort(const PortLocation& where, int port);

// A path of the machine's own device tree (/dev, /sys, /proc, /run/udev). VOSTEM_DEVICE_ROOT,
// when set, puts that tree below another folder, so tests can show the port map a made-up
// machine.
std::string SystemPath(const std::string& path);

// The device numbers the kernel gives terminals, as far as they need no asking.
// Major 4 below minor 64: the virtual terminals of the screen (4:0 is whichever is in front).
constexpr bool IsVirtualTerminal(unsigned major, unsigned minor) {
  return major == 4 && minor < 64;
}
// Built-in and USB serial ports: 4 from minor 64 on, 166 (ttyACM), 188 (ttyUSB), 204.
constexpr bool IsSerialPortMajor(unsigned major) {
  return major == 4 || major == 166 || major == 188 || major == 204;
}
// Pseudo-terminal slaves.
constexpr bool IsPseudoTerminalMajor(unsigned major) { return major >= 136 && major <= 143; }

// True when the node is a character device of the terminal subsystem, judged without opening
// it: opening some other devices already does something.
bool IsTerminalNode(const struct stat& st);

// What a path names, judged without opening it (the link is followed).
enum class PathKind { SerialDevice, Missing, NotSerial };
PathKind ExaminePath(const std::string& path);

// A comN entry in one of the port folders.
struct PortEntry {
  int port = 0;
  std::string link;       // folder/comN
  std::string folder;     // the port folder it is in
  std::string target;     // where it points as written in it; empty when it is not a symbolic link
  bool shadowed = false;  // an earlier folder has comN too, so this entry is never used
};

// Every comN entry (N from 1 to 255) of every port folder, by port number, then in the order
// the folders are searched.
std::vector<PortEntry> PortEntries();

enum class DeviceKind { BuiltIn, Usb, Acm };

// A serial device of this machine, from what sysfs and /dev/serial/by-id tell about it.
struct SerialDevice {
  std::string name;    // the kernel's name: ttyUSB0
  std::string path;    // the device node: /dev/ttyUSB0
  std::string stable;  // its /dev/serial/by-id name, or empty
  DeviceKind kind = DeviceKind::BuiltIn;
  std::string driver;                                       // the kernel driver behind it, or empty
  std::string maker, product, serial, vendorId, productId;  // USB devices only, may be empty
  bool console = false;  // the kernel's console writes to it, by the one rule of Console.h
  bool modemManagerIgnores = false;  // udev tells ModemManager to leave it alone
};

// The machine's serial devices that have hardware behind them, sorted by name. Built-in ports
// the kernel lists without a chip behind them are left out.
std::vector<SerialDevice> SerialDevices();

// The /dev/serial/by-id name that reaches the same device as `path`, or empty when none does.
std::string StableName(const std::string& path);

// True while ModemManager runs: it then probes new ACM devices by writing to them.
bool ModemManagerRunning();

// Serial devices this machine has that a user would link to (each by its stable name when it
// has one), for error messages.
std::vector<std::string> ListSerialDevices();

}  // namespace portmap
