// Holds a program at one point of its use of a serial device until that device is gone, so
// that the lab can pull the adapter out in the middle of a press at a known moment instead of
// racing the program. Loaded with LD_PRELOAD in the guest:
//   LAB_HOLD_DEVICE  the device's name under /sys/class/tty (ttyUSB0)
//   LAB_HOLD_AT      "write": after the port is opened and set, before its first byte is handed
//                    over; "drain": after the bytes were handed over, before the driver is asked
//                    whether they have left.
// When the hold begins it writes "@@LAB unplug" to the console, which the host answers by
// unplugging the adapter. The program then goes on against the kernel's real answers; nothing
// of what it is told is made up here.

#include <dlfcn.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

bool held = false;

// Whether `fd` is the device the hold is for.
bool IsHeldDevice(int fd, const char* at) {
  const char* device = std::getenv("LAB_HOLD_DEVICE");
  const char* where = std::getenv("LAB_HOLD_AT");
  if (held || !device || !where || std::strcmp(where, at) != 0) return false;
  char path[256];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::string(path) == std::string("/dev/") + device;
}

// Asks for the unplug and waits, at most 60 seconds, until the kernel has let go of the device.
void HoldUntilGone() {
  held = true;
  const int saved = errno;
  const std::string sys = std::string("/sys/class/tty/") + std::getenv("LAB_HOLD_DEVICE");
  if (FILE* console = std::fopen("/dev/console", "w")) {
    std::fputs("@@LAB unplug\n", console);
    std::fclose(console);
  }
  for (int i = 0; i < 6000 && access(sys.c_str(), F_OK) == 0; ++i) {
    const timespec tick{0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  if (access(sys.c_str(), F_OK) == 0) std::fputs("lab hold: the device did not go away\n", stderr);
  // When the device went, on the clock the guest script reads too: the rest of the press is
  // measured from here.
  if (FILE* uptime = std::fopen("/proc/uptime", "r")) {
    double seconds = 0;
    if (std::fscanf(uptime, "%lf", &seconds) == 1)
      std::fprintf(stderr, "lab hold: released at %.2f\n", seconds);
    std::fclose(uptime);
  }
  errno = saved;
}

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (IsHeldDevice(fd, "write")) HoldUntilGone();
  return next(fd, data, size);
}

extern "C" int tcdrain(int fd) {
  static const auto next = Next<int (*)(int)>("tcdrain");
  if (IsHeldDevice(fd, "drain")) HoldUntilGone();
  return next(fd);
}
