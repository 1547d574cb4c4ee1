#include "portmap/PortMap.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "portmap/FileSystem.h"
#include "portmap/NetAddress.h"
#include "state/FolderTrust.h"

namespace portmap {
namespace {

using namespace files;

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

// The device a port number leads to when no folder has an entry for it.
std::string BuiltInDevice(int port) { return SystemPath("/dev/ttyS" + std::to_string(port - 1)); }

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
  return {BuiltInDevice(port), "", "", ""};
}

bool IsPlaceOfPort(const PortLocation& where, int port) {
  if (!IsPortNumber(port)) return false;
  if (where.link.empty()) return where.url.empty() && where.path == BuiltInDevice(port);
  if (where.path != where.link) return false;
  for (const std::string& folder : PortFolders()) {
    if (where.link == PortEntryPath(folder, port)) return true;
  }
  return false;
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

std::string PortRangeText() {
  return "from " + std::to_string(kFirstPort) + " to " + std::to_string(kLastPort);
}

}  // namespace portmap
