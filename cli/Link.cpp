// vostemctl link and unlink: the comN links that make a port number reach a device or a network
// serial server, in the user's own port folder.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/TerminalText.h"
#include "cli/Command.h"
#include "portmap/Console.h"
#include "portmap/FileSystem.h"
#include "portmap/NetAddress.h"
#include "portmap/PortMap.h"
#include "portmap/PortTexts.h"
#include "relay/IntField.h"
#include "state/Files.h"

namespace vostemctl {
namespace {

using portmap::PathKind;
using portmap::PortEntry;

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

// Whether `path` reaches the system console, by its device number as a press checks it, or as
// the device list marks it (which reads the console's numbers from the kernel's own lists).
bool IsSystemConsole(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && portmap::IsConsoleDevice(st.st_rdev))
    return true;
  const std::string device = portmap::files::RealPath(path);
  for (const portmap::SerialDevice& d : portmap::SerialDevices()) {
    if (d.console && portmap::files::RealPath(d.path) == device) return true;
  }
  return false;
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
  // Linked, the console would be refused at every press; refused here, the user hears it while
  // choosing the device.
  if (IsSystemConsole(path)) {
    status = Fail("link: " + path +
                  " is the system console, so it was not linked: a relay frame there would "
                  "break the kernel's messages and any login on it. Serial devices on this "
                  "machine: " +
                  portmap::SerialDeviceList() + ".");
    return {};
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
  const bool there = lstat(entry.c_str(), &st) == 0;
  // --force replaces a link; a file of the user's own at that name is never thrown away.
  if (there && !S_ISLNK(st.st_mode)) {
    return Fail("link: " + entry +
                " is there already and is not a symbolic link, so it was left alone; move it "
                "away first if the port should reach a device");
  }
  if (!force && there) {
    const std::string old = portmap::LinkTarget(entry);
    return Fail("link: " + entry + " is there already" + (old.empty() ? "" : " (-> " + old + ")") +
                "; add --force to replace it");
  }
  // The user's alone (the XDG rules' 0700): a comN there decides where frames go, so no one
  // else may put one there.
  try {
    state::MakePrivateFolders(folder);
  } catch (const state::FileError& e) {
    return Fail("link: cannot make the folder " + folder + ": " + std::strerror(e.Error()),
                kFailed);
  }
  const bool made =
      force ? ReplaceLink(target, entry) : symlink(target.c_str(), entry.c_str()) == 0;
  if (!made) {
    return Fail("link: cannot make " + entry + ": " + std::strerror(errno), kFailed);
  }
  if (verbose)
    std::printf("%s -> %s\n", base::TerminalText(entry).c_str(),
                base::TerminalText(target).c_str());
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
  if (verbose)
    std::printf("removed %s (-> %s)\n", base::TerminalText(entry).c_str(),
                base::TerminalText(old).c_str());
  return kDone;
}

}  // namespace vostemctl
