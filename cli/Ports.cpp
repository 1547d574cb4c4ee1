// vostemctl ports, link and unlink: the port map for people. Which port number reaches which
// device, what the machine's serial devices are, and the comN links that join the two.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cli/Command.h"
#include "platform/portmap/NetAddress.h"
#include "platform/portmap/PortMap.h"
#include "platform/portmap/PortTexts.h"
#include "relay/IntField.h"

namespace vostemctl {
namespace {

using portmap::DeviceKind;
using portmap::PathKind;
using portmap::PortEntry;
using portmap::SerialDevice;

// ---- What `ports` lists

// What a row of the list is: a device of one of the machine's kinds, or what a comN entry
// points to when that is not one of them.
enum class RowKind {
  Usb,
  Acm,
  BuiltIn,
  PseudoTerminal,
  Terminal,
  NotSerial,
  Missing,
  Network,
  BadAddress
};

// One line of the list: a port number and what it reaches, or a device no port number reaches.
struct Row {
  std::optional<int> port;
  std::string path;  // the device, or where the link points when there is nothing there
  const PortEntry* entry = nullptr;      // the comN entry, when the port number has one
  const SerialDevice* device = nullptr;  // when it is one of the machine's serial devices
  RowKind kind = RowKind::BuiltIn;
  std::string shadowedBy;  // the entry used instead of this one
  bool modemManagerProbes = false;
  std::string description;
};

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

RowKind KindOf(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Usb:
      return RowKind::Usb;
    case DeviceKind::Acm:
      return RowKind::Acm;
    case DeviceKind::BuiltIn:
      break;
  }
  return RowKind::BuiltIn;
}

// The kind as `ports --json` names it.
const char* KindName(RowKind kind) {
  switch (kind) {
    case RowKind::Usb:
      return "usb";
    case RowKind::Acm:
      return "acm";
    case RowKind::BuiltIn:
      return "built-in";
    case RowKind::PseudoTerminal:
      return "pseudo-terminal";
    case RowKind::Terminal:
      return "terminal";
    case RowKind::NotSerial:
      return "not-serial";
    case RowKind::Missing:
      return "missing";
    case RowKind::Network:
      return "network";
    case RowKind::BadAddress:
      return "bad-address";
  }
  return "built-in";
}

std::string DeviceDescription(const SerialDevice& d) {
  std::string text = d.maker;
  if (!d.product.empty()) text += (text.empty() ? "" : " ") + d.product;
  if (text.empty()) {
    text = d.kind == DeviceKind::Acm   ? "USB modem-class (ACM) serial device"
           : d.kind == DeviceKind::Usb ? "USB serial adapter"
                                       : "built-in serial port";
    if (d.kind != DeviceKind::BuiltIn && !d.driver.empty()) text += " (" + d.driver + ")";
  }
  if (!d.serial.empty()) text += ", serial number " + d.serial;
  if (d.console) text += ", the system console";
  return text;
}

// What a comN link that names a network serial server reaches; empty when its target is a path.
std::string NetworkDescription(const std::string& target) {
  if (!portmap::IsNetUrl(target)) return {};
  const auto parsed = portmap::ParseNetAddress(target);
  if (const auto* error = std::get_if<std::string>(&parsed)) return *error;
  return std::get<portmap::NetAddress>(parsed).protocol == portmap::NetProtocol::Rfc2217
             ? "network serial server (RFC 2217: the line is set from here)"
             : "network serial server (raw TCP: the server sets the line)";
}

std::string PlainDescription(RowKind kind) {
  if (kind == RowKind::PseudoTerminal) return "pseudo-terminal";
  if (kind == RowKind::Terminal) return "terminal device";
  if (kind == RowKind::NotSerial) return "not a serial device";
  return "points to nothing";
}

// Every port number that has a comN entry or reaches a built-in port, then every serial device
// that no port number reaches.
std::vector<Row> ListRows(const std::vector<PortEntry>& entries,
                          const std::vector<SerialDevice>& devices, bool modemManager) {
  std::map<std::string, const SerialDevice*> byDevice;  // real path -> device
  for (const SerialDevice& d : devices) {
    if (std::string real = RealPath(d.path); !real.empty()) byDevice.emplace(real, &d);
  }
  std::map<int, const PortEntry*> used;  // port number -> the entry that decides it
  for (const PortEntry& e : entries) {
    if (!e.shadowed) used.emplace(e.port, &e);
  }

  std::vector<Row> rows;
  std::set<const SerialDevice*> reached;
  // A comN entry names a device, or a network serial server by its URL.
  for (const PortEntry& e : entries) {
    Row row;
    row.port = e.port;
    row.entry = &e;
    if (e.shadowed) row.shadowedBy = used.at(e.port)->link;
    if (const std::string network = NetworkDescription(e.target); !network.empty()) {
      row.path = e.target;
      row.kind = std::holds_alternative<portmap::NetAddress>(portmap::ParseNetAddress(e.target))
                     ? RowKind::Network
                     : RowKind::BadAddress;
      row.description = network;
      rows.push_back(row);
      continue;
    }
    switch (portmap::ExaminePath(e.link)) {
      case PathKind::Missing:
        row.kind = RowKind::Missing;
        row.path = e.target.empty() ? e.link : e.target;
        break;
      case PathKind::NotSerial:
        row.kind = RowKind::NotSerial;
        row.path = RealPath(e.link);
        break;
      case PathKind::SerialDevice: {
        row.path = RealPath(e.link);
        const auto it = byDevice.find(row.path);
        if (it != byDevice.end()) {
          row.device = it->second;
          row.path = row.device->path;
          row.kind = KindOf(row.device->kind);
          if (!e.shadowed) reached.insert(row.device);
        } else {
          row.kind =
              row.path.rfind("/dev/pts/", 0) == 0 ? RowKind::PseudoTerminal : RowKind::Terminal;
        }
        break;
      }
    }
    rows.push_back(row);
  }
  // A port number without an entry reaches a built-in port, when the machine has that one.
  std::map<std::string, const SerialDevice*> byPath;
  for (const SerialDevice& d : devices) byPath.emplace(d.path, &d);
  for (int port = portmap::kFirstPort; port <= portmap::kLastPort; ++port) {
    if (used.count(port)) continue;
    const auto it = byPath.find(portmap::LocatePort(port).path);
    if (it == byPath.end()) continue;
    Row row;
    row.port = port;
    row.path = it->second->path;
    row.device = it->second;
    row.kind = KindOf(it->second->kind);
    rows.push_back(row);
    reached.insert(it->second);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return *a.port < *b.port; });
  for (const SerialDevice& d : devices) {
    if (reached.count(&d)) continue;
    Row row;
    row.path = d.path;
    row.device = &d;
    row.kind = KindOf(d.kind);
    rows.push_back(row);
  }
  for (Row& row : rows) {
    if (row.kind == RowKind::Network || row.kind == RowKind::BadAddress) continue;
    row.description = row.device ? DeviceDescription(*row.device) : PlainDescription(row.kind);
    row.modemManagerProbes = modemManager && row.device && row.device->kind == DeviceKind::Acm &&
                             !row.device->modemManagerIgnores;
  }
  return rows;
}

// Whether a value the device itself reports may stand inside a udev rule the user is told to
// install as root: a device could report quotes and commands in its serial number.
bool SafeInRule(const std::string& value) {
  return !value.empty() && value.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789-_.:") == std::string::npos;
}

// The udev rule that keeps ModemManager away from one device: by its serial number where it
// has one, else by its USB identifiers.
std::string ModemManagerRule(const SerialDevice& d) {
  std::string match = "SUBSYSTEM==\"tty\", ";
  if (SafeInRule(d.serial)) {
    match += "ATTRS{serial}==\"" + d.serial + "\", ";
  } else if (SafeInRule(d.vendorId) && SafeInRule(d.productId)) {
    match += "ATTRS{idVendor}==\"" + d.vendorId + "\", ATTRS{idProduct}==\"" + d.productId + "\", ";
  } else {
    match += "KERNEL==\"" + d.name + "\", ";
  }
  return match + "ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
}

// A text as it may go to a terminal: a device names itself, and a file name can hold anything,
// so control characters that would rewrite the screen are shown as "?".
std::string Shown(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

void PrintRow(const Row& row) {
  const std::string port = row.port ? std::to_string(*row.port) : "-";
  std::printf("%-5s %s  %s\n", port.c_str(), Shown(row.path).c_str(),
              Shown(row.description).c_str());
  const char* indent = "      ";
  if (row.entry) {
    const std::string target = row.entry->target.empty() ? "(not a link)" : row.entry->target;
    std::printf("%s%s -> %s\n", indent, Shown(row.entry->link).c_str(), Shown(target).c_str());
  } else if (row.port) {
    std::printf("%sport %d has no com%d entry, so it is the built-in %s\n", indent, *row.port,
                *row.port, Shown(row.path).c_str());
  }
  if (row.device && !row.device->stable.empty() &&
      (!row.entry || row.entry->target != row.device->stable)) {
    std::printf("%sstable name: %s\n", indent, Shown(row.device->stable).c_str());
  }
  if (row.device && row.device->console) {
    std::printf(
        "%sthe system console writes here, so the serial control never opens it: connect\n"
        "%srelay boards elsewhere\n",
        indent, indent);
  }
  if (!row.shadowedBy.empty()) {
    std::printf("%snot used: %s comes first\n", indent, Shown(row.shadowedBy).c_str());
  } else if (row.entry && row.kind == RowKind::Missing) {
    std::printf(
        "%snothing is there now: plug the device in, or point port %d at another one:\n"
        "%s  vostemctl link --force %d DEVICE\n",
        indent, *row.port, indent, *row.port);
  } else if (row.entry && row.kind == RowKind::BadAddress) {
    std::printf(
        "%sthe serial control refuses it; point port %d at a server or a device:\n"
        "%s  vostemctl link --force %d rfc2217://HOST:PORT\n",
        indent, *row.port, indent, *row.port);
  } else if (row.entry && row.kind == RowKind::NotSerial) {
    std::printf(
        "%sthe serial control refuses it; point port %d at a serial device:\n"
        "%s  vostemctl link --force %d DEVICE\n",
        indent, *row.port, indent, *row.port);
  }
  if (!row.port) {
    const std::string name = row.device->stable.empty() ? row.device->path : row.device->stable;
    std::printf("%sno port number reaches it; to use it as port N:\n%s  vostemctl link N %s\n",
                indent, indent, Shown(portmap::QuotePath(name)).c_str());
  }
  if (row.modemManagerProbes) {
    std::printf(
        "%swarning: ModemManager is running and probes devices like this one by writing AT\n"
        "%scommands to them, which a relay board may take for a command. Keep it away from\n"
        "%sthis device with a udev rule, for example in /etc/udev/rules.d/99-vostem.rules,\n"
        "%sthen unplug the device and plug it in again:\n"
        "%s  %s\n",
        indent, indent, indent, indent, indent, ModemManagerRule(*row.device).c_str());
  }
}

nlohmann::ordered_json Nullable(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

nlohmann::ordered_json RowJson(const Row& row) {
  const SerialDevice* d = row.device;
  return {
      {"port", row.port ? nlohmann::ordered_json(*row.port) : nlohmann::ordered_json(nullptr)},
      {"path", row.path},
      {"link",
       row.entry ? nlohmann::ordered_json(row.entry->link) : nlohmann::ordered_json(nullptr)},
      {"folder",
       row.entry ? nlohmann::ordered_json(row.entry->folder) : nlohmann::ordered_json(nullptr)},
      {"target", row.entry ? Nullable(row.entry->target) : nlohmann::ordered_json(nullptr)},
      {"shadowed_by", Nullable(row.shadowedBy)},
      {"kind", KindName(row.kind)},
      {"description", row.description},
      {"stable_name", d ? Nullable(d->stable) : nlohmann::ordered_json(nullptr)},
      {"maker", d ? Nullable(d->maker) : nlohmann::ordered_json(nullptr)},
      {"product", d ? Nullable(d->product) : nlohmann::ordered_json(nullptr)},
      {"serial", d ? Nullable(d->serial) : nlohmann::ordered_json(nullptr)},
      // Only a USB device's driver tells the user something (the adapter's chip family).
      {"driver",
       d && d->kind != DeviceKind::BuiltIn ? Nullable(d->driver) : nlohmann::ordered_json(nullptr)},
      {"console", d && d->console},
      {"modemmanager_probes", row.modemManagerProbes},
  };
}

void PortsHelp() {
  std::printf(
      "Usage: vostemctl ports [OPTION]...\n"
      "Lists every port number that has a comN entry in the port folders or reaches a built-in\n"
      "serial port, and every serial device of this machine, with what reaches it.\n"
      "\n"
      "  --json       print the list as one JSON array of objects\n"
      "  --numbers    print only the port numbers that have a comN entry, one a line\n"
      "  -h, --help   show this help\n");
}

// ---- link and unlink

void LinkHelp() {
  std::printf(
      "Usage: vostemctl link [OPTION]... N DEVICE\n"
      "       vostemctl link [OPTION]... N rfc2217://HOST:PORT | tcp://HOST:PORT\n"
      "Makes port number N reach DEVICE: creates comN in your own port folder, pointing at the\n"
      "device's stable /dev/serial/by-id name when it has one, else at DEVICE as given. A URL\n"
      "makes it reach a network serial server (ser2net): rfc2217:// when the server lets the\n"
      "line be set from here, tcp:// when it passes bytes on a line it sets itself. Only the\n"
      "URL's form is checked, not whether the server answers.\n"
      "\n"
      "  -f, --force    replace a comN that is there already\n"
      "  -v, --verbose  print the link made\n"
      "  -h, --help     show this help\n"
      "\n"
      "Your port folder is $VOSTEM_PORT_DIR when set, else "
      "${XDG_CONFIG_HOME:-~/.config}/vostem/ports.\n");
}

void UnlinkHelp() {
  std::printf(
      "Usage: vostemctl unlink [OPTION]... N\n"
      "Removes the link comN from your own port folder. Nothing else is removed.\n"
      "\n"
      "  -v, --verbose  print the link removed\n"
      "  -h, --help     show this help\n");
}

// N as the window reads a port number, then checked against the numbers the serial control takes.
std::optional<int> ReadPortArgument(const std::string& text) {
  const std::optional<std::int32_t> port = relay::ParseIntField(text);
  if (!port || !portmap::IsPortNumber(*port)) return std::nullopt;
  return *port;
}

int BadPort(const std::string& command, const std::string& text) {
  return Fail(command + ": '" + text + "' is not a port number: use a number " +
              portmap::PortRangeText());
}

std::string OwnFolderOrEmpty(int& status) {
  const std::string folder = portmap::OwnPortFolder();
  if (folder.empty()) {
    status = Fail("you have no port folder: set HOME, XDG_CONFIG_HOME or VOSTEM_PORT_DIR", kFailed);
  }
  return folder;
}

// What comN will point at: the device's stable name when one reaches the same device, else the
// path given, made absolute. Empty after reporting why DEVICE cannot be linked.
std::string LinkTargetFor(const std::string& device, int& status) {
  // A network serial server is linked by its URL, checked for its form only: the server may be
  // off now and on when the port is used.
  if (portmap::IsNetUrl(device)) {
    const auto parsed = portmap::ParseNetAddress(device);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
      status = Fail("link: " + *error);
      return {};
    }
    return device;
  }
  const std::string path =
      std::filesystem::absolute(std::filesystem::path(device)).lexically_normal().string();
  switch (portmap::ExaminePath(path)) {
    case PathKind::Missing:
      status = Fail("link: " + path + " does not exist. Serial devices on this machine: " +
                    portmap::SerialDeviceList() + ".");
      return {};
    case PathKind::NotSerial:
      status = Fail("link: " + path +
                    " is not a serial device, so it was not linked. Serial devices on this "
                    "machine: " +
                    portmap::SerialDeviceList() + ".");
      return {};
    case PathKind::SerialDevice:
      break;
  }
  const std::string stable = portmap::StableName(path);
  return stable.empty() ? path : stable;
}

// Puts a link at `entry` in one step, so that no moment passes without one.
bool ReplaceLink(const std::string& target, const std::string& entry) {
  const std::string temporary = entry + ".new-" + std::to_string(getpid());
  ::unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) return false;
  if (rename(temporary.c_str(), entry.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  return true;
}

// What link and unlink read before their operands: -v and -h, and for link -f.
struct LinkOptions {
  bool force = false, verbose = false, help = false;
  std::vector<std::string> operands;
};

// Reads the options of link (withForce) or unlink. Returns kDone, or the status to end with.
int ReadLinkOptions(const Arguments& args, bool withForce, LinkOptions& o) {
  static const option kLongOptions[] = {{"verbose", no_argument, nullptr, 'v'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"force", no_argument, nullptr, 'f'},
                                        {nullptr, 0, nullptr, 0}};
  static const option kWithoutForce[] = {kLongOptions[0], kLongOptions[1], kLongOptions[3]};
  return ReadOptions(
      args, withForce ? "fvh" : "vh", withForce ? kLongOptions : kWithoutForce,
      [&](int c, const char*) {
        if (c == 'f') o.force = true;
        if (c == 'v') o.verbose = true;
        if (c == 'h') o.help = true;
        return true;
      },
      o.operands);
}

}  // namespace

int PortsCommand(const Arguments& args) {
  enum { kJson = 1000, kNumbers };
  static const option longOptions[] = {{"json", no_argument, nullptr, kJson},
                                       {"numbers", no_argument, nullptr, kNumbers},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  bool json = false, numbers = false, help = false;
  std::vector<std::string> operands;
  const int read = ReadOptions(
      args, "h", longOptions,
      [&](int c, const char*) {
        json = json || c == kJson;
        numbers = numbers || c == kNumbers;
        help = help || c == 'h';
        return true;
      },
      operands);
  if (read != kDone) return read;
  if (help) {
    PortsHelp();
    return kDone;
  }
  if (!operands.empty()) return UsageError("ports", "'" + operands[0] + "' is not an option");
  if (json && numbers) return UsageError("ports", "give --json or --numbers, not both");

  const std::vector<PortEntry> entries = portmap::PortEntries();
  if (numbers) {
    for (const PortEntry& e : entries) {
      if (!e.shadowed) std::printf("%d\n", e.port);
    }
    return kDone;
  }
  const std::vector<SerialDevice> devices = portmap::SerialDevices();
  const std::vector<Row> rows = ListRows(entries, devices, portmap::ModemManagerRunning());
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Row& row : rows) list.push_back(RowJson(row));
    // Names from the file system need not be UTF-8: a byte that is not becomes U+FFFD, so the
    // list still prints.
    std::printf("%s\n",
                list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return kDone;
  }
  if (rows.empty()) {
    std::printf(
        "No port number has a comN entry, and no serial device was found.\n"
        "Plug in the adapter, then make a port number reach it: vostemctl link N DEVICE\n");
    return kDone;
  }
  std::printf("PORT  DEVICE\n");
  for (const Row& row : rows) PrintRow(row);
  return kDone;
}

int LinkCommand(const Arguments& args) {
  LinkOptions o;
  int status = ReadLinkOptions(args, true, o);
  if (status != kDone) return status;
  const bool force = o.force, verbose = o.verbose;
  const std::vector<std::string>& operands = o.operands;
  if (o.help) {
    LinkHelp();
    return kDone;
  }
  if (operands.size() != 2)
    return UsageError("link", "give a port number and a device: link N DEVICE");
  const std::optional<int> port = ReadPortArgument(operands[0]);
  if (!port) return BadPort("link", operands[0]);
  const std::string target = LinkTargetFor(operands[1], status);
  if (target.empty()) return status;
  const std::string folder = OwnFolderOrEmpty(status);
  if (folder.empty()) return status;

  const std::string entry = portmap::PortEntryPath(folder, *port);
  struct stat st;
  if (!force && lstat(entry.c_str(), &st) == 0) {
    const std::string old = portmap::LinkTarget(entry);
    return Fail("link: " + entry + " is there already" + (old.empty() ? "" : " (-> " + old + ")") +
                "; add --force to replace it");
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return Fail("link: cannot make the folder " + folder + ": " + error.message(), kFailed);
  const bool made =
      force ? ReplaceLink(target, entry) : symlink(target.c_str(), entry.c_str()) == 0;
  if (!made) {
    return Fail("link: cannot make " + entry + ": " + std::strerror(errno), kFailed);
  }
  if (verbose) std::printf("%s -> %s\n", entry.c_str(), target.c_str());
  return kDone;
}

int UnlinkCommand(const Arguments& args) {
  LinkOptions o;
  int status = ReadLinkOptions(args, false, o);
  if (status != kDone) return status;
  const bool verbose = o.verbose;
  const std::vector<std::string>& operands = o.operands;
  if (o.help) {
    UnlinkHelp();
    return kDone;
  }
  if (operands.size() != 1) return UsageError("unlink", "give one port number: unlink N");
  const std::optional<int> port = ReadPortArgument(operands[0]);
  if (!port) return BadPort("unlink", operands[0]);
  const std::string folder = OwnFolderOrEmpty(status);
  if (folder.empty()) return status;

  const std::string entry = portmap::PortEntryPath(folder, *port);
  struct stat st;
  if (lstat(entry.c_str(), &st) != 0) {
    std::string elsewhere;
    for (const PortEntry& e : portmap::PortEntries()) {
      if (e.port == *port && e.folder != folder) elsewhere = e.link;
    }
    return Fail("unlink: there is no " + entry +
                (elsewhere.empty() ? "" : "; " + elsewhere + " is not in your own port folder"));
  }
  if (!S_ISLNK(st.st_mode)) {
    return Fail("unlink: " + entry + " is not a symbolic link, so it was left alone");
  }
  const std::string old = portmap::LinkTarget(entry);
  if (::unlink(entry.c_str()) != 0) {
    return Fail("unlink: cannot remove " + entry + ": " + std::strerror(errno), kFailed);
  }
  if (verbose) std::printf("removed %s (-> %s)\n", entry.c_str(), old.c_str());
  return kDone;
}

}  // namespace vostemctl
