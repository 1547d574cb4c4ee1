/*
 * Turns a port number into the path to open and gathers device names for messages. LocatePort
 * takes the first of PortFolders that has an entry for the number, else a built-in device name
 * that it does not check for existence. Nothing is cached: environment and folders are read on
 * each call, so a changed link counts at the next lookup.
 */
#include "platform/commctl/PortMap.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace commctl {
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
      // An empty prefix matches every name, so the two dot entries need their own test.
      if (name.rfind(prefix, 0) == 0 && name != "." && name != "..") {
        names.push_back(folder + "/" + name);
      }
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> PortFolders() {
  std::vector<std::string> folders;
  if (std::string dir = Env("VOSTEM_PORT_DIR"); !dir.empty()) folders.push_back(dir);
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() && !Env("HOME").empty()) config = Env("HOME") + "/.config";
  if (!config.empty()) folders.push_back(config + "/vostem/ports");
  folders.push_back("/etc/vostem/ports");
  return folders;
}

std::string LinkTarget(const std::string& link) {
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  // readlink adds no terminator, so the length comes from n; a failure gives -1 and so an empty
  // string.
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

PortLocation LocatePort(int port) {
  const std::string name = "com" + std::to_string(port);
  for (const std::string& folder : PortFolders()) {
    const std::string entry = folder + "/" + name;
    struct stat st;
    // lstat: a link whose device is gone still names the port, so the error can say so.
    if (lstat(entry.c_str(), &st) != 0) continue;
    return {entry, entry};
  }
  // Built-in devices count from 0: port 3 becomes /dev/ttyS2.
  return {"/dev/ttyS" + std::to_string(port - 1), ""};
}

std::vector<std::string> ListSerialDevices() {
  std::vector<std::string> devices = Entries("/dev/serial/by-id", "");
  for (const char* prefix : {"ttyUSB", "ttyACM"}) {
    for (std::string& d : Entries("/dev", prefix)) devices.push_back(std::move(d));
  }
  // The kernel lists many built-in ports that have no chip behind them; their UART type is 0.
  for (const std::string& tty : Entries("/sys/class/tty", "ttyS")) {
    std::ifstream type(tty + "/type");
    int uart = 0;
    // /sys/class/tty/ttyS4 becomes /dev/ttyS4; a type that cannot be read leaves the port out.
    if (type >> uart && uart != 0) devices.push_back("/dev/" + tty.substr(tty.rfind('/') + 1));
  }
  return devices;
}

}  // namespace commctl
