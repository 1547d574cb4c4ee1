/*
 * Carries out the tty line's kernel requests as thin system calls and decides whether a device is
 * the system console. The wrappers turn the -1 and errno convention into a returned error number,
 * and results come back through reference parameters. The console check reads the kernel's own
 * lists as text, parses "major:minor" pairs out of them and compares device numbers, so the path
 * by which a device was reached does not matter.
 */
#include "platform/commctl/TtyKernel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/portmap/PortMap.h"

namespace commctl {
namespace {

// The result of a call that gives -1 and sets errno on failure, as this seam reports it.
int Result(int returned) { return returned == -1 ? errno : 0; }

// A file that cannot be opened gives an empty text, which callers treat like an empty list.
// Reading to the end is needed because files under /proc report a size of 0.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "4:64" as a device number; false for anything else.
bool ParseDeviceNumber(std::string_view text, dev_t& device) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  unsigned long parts[2] = {0, 0};
  std::string_view fields[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    // Nine digits reach at most 999999999, so the sum below cannot overflow.
    if (fields[i].size() > 9) return false;
    for (const char c : fields[i]) {
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  // Written only when both halves have parsed; on false the caller's value is untouched.
  device = makedev(parts[0], parts[1]);
  return true;
}

// The consoles by name, from /sys/class/tty/console/active, when /proc is not there to ask.
std::vector<dev_t> ActiveConsoles() {
  std::vector<dev_t> devices;
  std::istringstream names(ReadFile("/sys/class/tty/console/active"));
  for (std::string name; names >> name;) {
    // The name becomes part of a path, so anything that could lead out of /sys/class/tty is
    // skipped.
    if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
    std::string number = ReadFile(("/sys/class/tty/" + name + "/dev").c_str());
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    dev_t device = 0;
    if (ParseDeviceNumber(number, device)) devices.push_back(device);
  }
  return devices;
}

// Pseudo-terminal slaves: no console driver exists for them.
bool IsPseudoTerminal(dev_t device) { return portmap::IsPseudoTerminalMajor(major(device)); }

}  // namespace

std::vector<dev_t> ParseConsoleList(std::string_view procConsoles) {
  std::vector<dev_t> devices;
  while (!procConsoles.empty()) {
    const std::size_t end = procConsoles.find('\n');
    // Without a final newline `end` is npos, and substr then takes the whole rest as the last
    // line.
    std::string_view line = procConsoles.substr(0, end);
    procConsoles.remove_prefix(end == std::string_view::npos ? procConsoles.size() : end + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The flags column may contain blanks of its own, so the number is sought from the end: "tty0
    // -WU (EC p  ) 4:7" yields "4:7". A last word that is no number, such as ")", is refused by
    // the parser.
    const std::size_t space = line.find_last_of(" \t");
    if (space == std::string_view::npos) continue;  // a console without a device has no number
    dev_t device = 0;
    if (ParseDeviceNumber(line.substr(space + 1), device)) devices.push_back(device);
  }
  return devices;
}

bool IsConsoleAmong(dev_t device, const std::vector<dev_t>& consoles) {
  // Holds even when the list is empty, so /dev/console is recognised with neither /proc nor /sys
  // to read.
  if (device == makedev(5, 1)) return true;  // /dev/console
  for (const dev_t console : consoles) {
    if (device == console) return true;
    // tty0 is whichever virtual terminal is in front, so every one of them may show it.
    if (console == makedev(4, 0) && portmap::IsVirtualTerminal(major(device), minor(device))) {
      return true;
    }
  }
  return false;
}

int SystemTtyKernel::Stat(const std::string& path, struct stat& st) {
  return Result(stat(path.c_str(), &st));
}

bool SystemTtyKernel::IsConsole(dev_t device) {
  // Answered before any file is read.
  if (IsPseudoTerminal(device)) return false;
  std::vector<dev_t> consoles = ParseConsoleList(ReadFile("/proc/consoles"));
  // Also taken when /proc/consoles exists but names no device number.
  if (consoles.empty()) consoles = ActiveConsoles();
  return IsConsoleAmong(device, consoles);
}

int SystemTtyKernel::Open(const std::string& path, int& fd) {
  // On failure the caller's fd is -1.
  fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return Result(fd);
}

int SystemTtyKernel::Lock(int fd) { return Result(flock(fd, LOCK_EX | LOCK_NB)); }

int SystemTtyKernel::SetExclusive(int fd, bool exclusive) {
  return Result(ioctl(fd, exclusive ? TIOCEXCL : TIOCNXCL));
}

int SystemTtyKernel::GetAttributes(int fd, termios& t) { return Result(tcgetattr(fd, &t)); }

int SystemTtyKernel::SetAttributes(int fd, const termios& t) {
  return Result(tcsetattr(fd, TCSANOW, &t));
}

int SystemTtyKernel::SetModemLines(int fd, int lines, bool on) {
  // These requests change only the bits given and leave the other modem lines as they are, unlike
  // TIOCMSET, which would overwrite them all.
  return Result(ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &lines));
}

int SystemTtyKernel::Write(int fd, std::string_view bytes, std::size_t& written) {
  const ssize_t n = write(fd, bytes.data(), bytes.size());
  // A return of 0 with `written` at 0 is possible and means that nothing was taken, so callers
  // must look at both.
  written = n > 0 ? static_cast<std::size_t>(n) : 0;
  return n < 0 ? errno : 0;
}

int SystemTtyKernel::Poll(int fd, short events, int timeoutMs, short& revents) {
  pollfd p{fd, events, 0};
  const int n = poll(&p, 1, timeoutMs);
  // A timeout is no error: it returns 0 with no events set. A signal comes back as EINTR.
  revents = n > 0 ? p.revents : 0;
  return n < 0 ? errno : 0;
}

int SystemTtyKernel::OutputQueue(int fd, int& bytes) {
  // Set beforehand so a failed request leaves a defined value; 0 then does not mean an empty
  // queue, and the returned error has to be checked first.
  bytes = 0;
  return Result(ioctl(fd, TIOCOUTQ, &bytes));
}

int SystemTtyKernel::LineStatus(int fd, unsigned& status) {
  status = 0;
  return Result(ioctl(fd, TIOCSERGETLSR, &status));
}

int SystemTtyKernel::DrainOutput(int fd) { return Result(tcdrain(fd)); }

int SystemTtyKernel::FlushOutput(int fd) { return Result(tcflush(fd, TCOFLUSH)); }

int SystemTtyKernel::Close(int fd) { return Result(close(fd)); }

std::shared_ptr<TtyKernel> SystemKernel() {
  // A local static is initialised once even when several threads call this at the same time.
  // Shared ownership lets a thread that is still closing a device keep the kernel object alive.
  static const std::shared_ptr<TtyKernel> kernel = std::make_shared<SystemTtyKernel>();
  return kernel;
}

}  // namespace commctl
