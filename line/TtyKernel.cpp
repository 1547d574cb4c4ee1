#include "line/TtyKernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "portmap/Console.h"
#include "portmap/PortMap.h"

namespace line {

using namespace portmap;
namespace {

// The result of a call that gives -1 and sets errno on failure, as this seam reports it.
int Result(int returned) { return returned == -1 ? errno : 0; }

// The C library's own flag in c_iflag (glibc's IBAUD0: the input speed follows the output's).
constexpr tcflag_t kLibraryInputFlag = 020000000000;

}  // namespace

dev_t ControllingTerminalOf(std::string_view procStat) {
  const std::size_t close = procStat.rfind(')');
  if (close == std::string_view::npos) return 0;
  // After the name: state, parent, process group, session, controlling terminal.
  std::istringstream fields{std::string(procStat.substr(close + 1))};
  std::string state;
  long long parent = 0, group = 0, session = 0, terminal = 0;
  if (!(fields >> state >> parent >> group >> session >> terminal) || terminal <= 0) return 0;
  const auto number = static_cast<unsigned long long>(terminal);
  // The kernel's old encoding: minor in bits 0-7 and 20-31, major in bits 8-19.
  return makedev((number >> 8) & 0xFFF, (number & 0xFF) | ((number >> 12) & 0xFFF00));
}

int SystemTtyKernel::Stat(const std::string& path, struct stat& st) {
  return Result(stat(path.c_str(), &st));
}

bool SystemTtyKernel::IsConsole(dev_t device) { return portmap::IsConsoleDevice(device); }

bool SystemTtyKernel::IsPseudoTerminal(dev_t device) {
  // The kernel's Unix 98 pseudo-terminal slaves. No console driver exists for them.
  return portmap::IsPseudoTerminalMajor(major(device));
}

bool SystemTtyKernel::IsControllingTerminal(dev_t device) {
  // The kernel tells a terminal's session only to that session's own members, so the processes
  // are asked instead, as ps does. A process that ends meanwhile is simply gone from the list.
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n > 0 &&
        ControllingTerminalOf(std::string_view(text, static_cast<std::size_t>(n))) == device) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

int SystemTtyKernel::Fstat(int fd, struct stat& st) { return Result(fstat(fd, &st)); }

int SystemTtyKernel::Open(const std::string& path, int& fd) {
  fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return Result(fd);
}

int SystemTtyKernel::Lock(int fd) { return Result(flock(fd, LOCK_EX | LOCK_NB)); }

int SystemTtyKernel::SetExclusive(int fd, bool exclusive) {
  return Result(ioctl(fd, exclusive ? TIOCEXCL : TIOCNXCL));
}

int SystemTtyKernel::GetAttributes(int fd, termios& t) { return Result(tcgetattr(fd, &t)); }

int SystemTtyKernel::SetAttributes(int fd, const termios& t) {
  // The C library's tcsetattr reads the settings before and after it sets them, to report a
  // change the device took none of; the line has read them before and reads them back itself,
  // so one TCSETS is all it asks. The kernel's termios is the leading part of the C library's
  // (flags, line discipline and the first control characters, the speed inside the flags). The
  // library keeps a flag of its own in the top bit of c_iflag (an input speed of 0), which it
  // never hands to the kernel.
  termios kernel = t;
  kernel.c_iflag &= ~kLibraryInputFlag;
  return Result(ioctl(fd, TCSETS, &kernel));
}

int SystemTtyKernel::RestoreAttributes(int fd, const termios& t) {
  // Settings the library read go back as they came.
  return Result(ioctl(fd, TCSETS, &t));
}

int SystemTtyKernel::WindowSize(int fd, winsize& size) {
  return Result(ioctl(fd, TIOCGWINSZ, &size));
}

int SystemTtyKernel::SetModemLines(int fd, int lines, bool on) {
  return Result(ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &lines));
}

int SystemTtyKernel::Write(int fd, std::string_view bytes, std::size_t& written) {
  const ssize_t n = write(fd, bytes.data(), bytes.size());
  written = n > 0 ? static_cast<std::size_t>(n) : 0;
  return n < 0 ? errno : 0;
}

int SystemTtyKernel::Poll(int fd, short events, int timeoutMs, short& revents) {
  pollfd p{fd, events, 0};
  const int n = poll(&p, 1, timeoutMs);
  revents = n > 0 ? p.revents : 0;
  return n < 0 ? errno : 0;
}

int SystemTtyKernel::OutputQueue(int fd, int& bytes) {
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
  static const std::shared_ptr<TtyKernel> kernel = std::make_shared<SystemTtyKernel>();
  return kernel;
}

}  // namespace line
