/*
 * Drives one serial device through termios, from looking it up to draining and closing it. Open
 * examines the path with stat, refuses what is no terminal, opens and locks the device, then has
 * Apply set the line and read the result back. Write and Close work on the same descriptor in fd_
 * and measure their waits on a steady clock, so a change of the system time cannot stretch them.
 * Error texts are built from port_ and location_, which is why Open sets those two first and why
 * they outlive the descriptor.
 */
#include "platform/commctl/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace commctl {
namespace {

using Clock = std::chrono::steady_clock;

std::string Reason(int error) { return std::strerror(error); }

std::string DeviceList() {
  std::string list;
  for (const std::string& d : ListSerialDevices()) list += (list.empty() ? "" : ", ") + d;
  // Callers paste this into the middle of a sentence, so an empty list still has to yield words.
  return list.empty() ? "none found" : list;
}

// The folder a user would put a comN link in: the first one searched that is their own.
std::string UserPortFolder() {
  for (const std::string& folder : PortFolders()) {
    if (folder != "/etc/vostem/ports") return folder;
  }
  return "/etc/vostem/ports";
}

// For port 3 the suggested command creates the link com3 in the user's own folder, so following it
// needs no root rights unless only the system folder is searched.
std::string LinkAdvice(int port) {
  const std::string folder = UserPortFolder();
  const std::string com = "com" + std::to_string(port);
  return "To use another device, link it as " + com + ", for example: mkdir -p " + folder +
         " && ln -sf /dev/ttyUSB0 " + folder + "/" + com +
         ". Serial devices on this machine: " + DeviceList() + ".";
}

// True when the path is a character device of the terminal subsystem, judged without opening
// it: opening some other devices already does something.
bool IsTerminalDevice(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return false;
  // The serial and pseudo-terminal majors need no asking: built-in and USB serial ports
  // (4, 166, 188, 204) and pseudo-terminal slaves (136 to 143).
  const unsigned deviceMajor = major(st.st_rdev);
  if (deviceMajor == 4 || deviceMajor == 166 || deviceMajor == 188 || deviceMajor == 204 ||
      (deviceMajor >= 136 && deviceMajor <= 143)) {
    return true;
  }
  // For a device 10:200 this asks /sys/dev/char/10:200/subsystem, a symbolic link whose target
  // names the device's class.
  const std::string sys = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                          std::to_string(minor(st.st_rdev)) + "/subsystem";
  char target[4096];
  const ssize_t n = readlink(sys.c_str(), target, sizeof target - 1);
  if (n <= 0) return true;  // no sysfs to ask: reading the line settings after opening decides
  // readlink writes no terminating null, so the returned length has to bound the string.
  const std::string subsystem(target, static_cast<std::size_t>(n));
  // The slash is part of the comparison: a target ending in "/class/tty" passes, one ending in
  // "/class/misc" does not, and neither would a class whose name merely ends in tty.
  return subsystem.size() >= 4 && subsystem.compare(subsystem.size() - 4, 4, "/tty") == 0;
}

// termios takes speeds as B constants rather than plain numbers. Apply uses this mapping twice, to
// set the speed and to compare what the device reports afterwards.
speed_t SpeedFor(int baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return B0;
  }
}

tcflag_t CharacterSize(int dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// CMSPAR turns the parity bit into a constant: together with PARODD it is always 1 (mark), without
// PARODD always 0 (space). Any other letter means no parity bit.
tcflag_t ParityFlags(char parity) {
  switch (parity) {
    case 'E':
      return PARENB;
    case 'O':
      return PARENB | PARODD;
    case 'M':
      return PARENB | CMSPAR | PARODD;
    case 'S':
      return PARENB | CMSPAR;
    default:
      return 0;
  }
}

// Gives the order baud, parity, data bits, stop bits: 2400 baud with even parity, 7 data bits and
// 2 stop bits reads "2400,E,7,2".
std::string SettingsText(const LineSettings& s) {
  const char* stop = s.stopBits == StopBits::One ? "1" : s.stopBits == StopBits::Two ? "2" : "1.5";
  return std::to_string(s.baud) + "," + s.parity + "," + std::to_string(s.dataBits) + "," + stop;
}

// These are the errors a terminal gives when its hardware is gone, so Open and Write can advise
// checking the adapter instead of reporting a general failure.
bool Vanished(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// Never negative, because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so 0.4 ms left already counts as expired.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

SerialPort::~SerialPort() {
  if (!IsOpen()) return;
  // An exception leaving a destructor would end the program, so a failed drain has to stop here.
  try {
    Close();
  } catch (const PortError&) {
    // Already closed by Close(); a destructor has no one to tell.
  }
}

std::string SerialPort::Where() const {
  const std::string portName = "Port " + std::to_string(port_);
  if (location_.link.empty()) return portName + " (" + location_.path + ")";
  // A link whose target cannot be told is shown alone, without an arrow to nothing.
  const std::string target = LinkTarget(location_.link);
  if (target.empty()) return portName + " (" + location_.link + ")";
  return portName + " (" + location_.link + " -> " + target + ")";
}

PortError SerialPort::NotASerialDevice() const {
  return PortError(
      CommError::PortOpenFailed,
      Where() + " is not a serial device, so nothing was written to it. Link com" +
          std::to_string(port_) +
          " to a serial device instead. Serial devices on this machine: " + DeviceList() + ".");
}

PortError SerialPort::Busy() const {
  return PortError(CommError::PortOpenFailed,
                   Where() + " is in use by another program. Close that program, then try again.");
}

// Expects a closed port, since fd_ is assigned without looking at its old value. If this throws,
// the port is closed and no lock is left behind.
void SerialPort::Open(int port, const PortLocation& location, const LineSettings& settings) {
  port_ = port;
  location_ = location;

  struct stat st;
  if (stat(location.path.c_str(), &st) != 0) {
    // Copied at once, because the calls that build the message may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      if (!location.link.empty()) {
        throw PortError(CommError::PortOpenFailed,
                        Where() +
                            " has no device: the link points to nothing. Plug the adapter "
                            "in, or point " +
                            location.link +
                            " at one of the serial devices on this machine: " + DeviceList() + ".");
      }
      throw PortError(CommError::PortOpenFailed, Where() + " has no device: " + location.path +
                                                     " does not exist. " + LinkAdvice(port));
    }
    // A stat refused for lack of permission is let through: the open below then fails too, and its
    // branch has the advice about permissions.
    if (error != EACCES) {
      throw PortError(CommError::PortOpenFailed,
                      Where() + " cannot be opened: " + Reason(error) + ".");
    }
  } else if (!IsTerminalDevice(st)) {
    throw NotASerialDevice();
  }

  // O_NONBLOCK keeps the open from waiting for a carrier signal and makes a full queue answer
  // EAGAIN, which the time limit in Write depends on. O_NOCTTY keeps the device from becoming this
  // process's controlling terminal. O_CLOEXEC keeps it out of programs started from here, which
  // would otherwise hold the lock after this port is closed.
  const int fd = open(location.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      throw PortError(CommError::PortOpenFailed,
                      Where() + " cannot be opened: " + Reason(error) +
                          ". Serial devices belong to the dialout group: add your user to it "
                          "(sudo usermod -aG dialout $USER), then log out and back in.");
    }
    if (error == EBUSY) {
      throw Busy();
    }
    if (Vanished(error)) {
      throw PortError(CommError::PortOpenFailed,
                      Where() + " has no working device behind it: " + Reason(error) +
                          ". Check that the adapter is plugged in. " + LinkAdvice(port));
    }
    throw PortError(CommError::PortOpenFailed,
                    Where() + " cannot be opened: " + Reason(error) + ".");
  }

  // The lock keeps out every other program that locks, root included; the exclusive flag
  // keeps out ordinary users' programs that do not.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    // Saved before close, which may set errno itself.
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      throw Busy();
    }
    throw PortError(CommError::PortOpenFailed,
                    Where() + " cannot be locked for this program: " + Reason(error) + ".");
  }
  // Apply works on fd_, so it is set before the settings are known to be good; the handler below
  // undoes that through Release.
  fd_ = fd;
  try {
    Apply(settings);
  } catch (...) {
    Release();
    throw;
  }
}

void SerialPort::Apply(const LineSettings& s) {
  termios t;
  if (tcgetattr(fd_, &t) != 0) {
    // Only a terminal has line settings: anything else is refused before a byte is written.
    if (errno == ENOTTY || errno == EINVAL) throw NotASerialDevice();
    throw PortError(CommError::PortOpenFailed,
                    Where() + ": the line settings cannot be read: " + Reason(errno) + ".");
  }
  // Raw: no byte is changed, added or swallowed on the way out (0x0A stays 0x0A).
  cfmakeraw(&t);
  // The character size is a field of several bits, so the old value must be cleared before the new
  // one is ORed in; otherwise CS7 over an existing CS8 would stay CS8.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem status lines, so a cable without a carrier signal still works.
  t.c_cflag |= CLOCAL | CREAD | CharacterSize(s.dataBits) | ParityFlags(s.parity);
  // termios has a single flag for longer stop bits, so 1.5 and 2 both set it.
  if (s.stopBits != StopBits::One) t.c_cflag |= CSTOPB;
  // cfmakeraw clears only IXON of these three.
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, SpeedFor(s.baud));
  cfsetospeed(&t, SpeedFor(s.baud));

  // Only the character format is compared later; flags such as CRTSCTS are left out, so a driver
  // that reports them differently is not refused.
  const tcflag_t wanted = t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  termios got;
  // tcsetattr succeeds when any part applies, so read back what the device really took.
  if (tcsetattr(fd_, TCSANOW, &t) != 0 || tcgetattr(fd_, &got) != 0 ||
      (got.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB)) != wanted ||
      cfgetospeed(&got) != SpeedFor(s.baud)) {
    throw PortError(CommError::InvalidPropertyValue,
                    Where() + " does not support the line settings \"" + SettingsText(s) +
                        "\". Choose settings the device supports.");
  }
  // Recorded only once the device has confirmed it, because Close derives its polling interval
  // from this rate.
  baud_ = s.baud;
}

void SerialPort::Write(std::string_view bytes) {
  // One deadline covers the whole call: partial progress does not extend it, so a device taking a
  // few bytes now and then still runs into it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A write that returns 0 sets no errno; treating it as a full queue sends it through the
    // bounded wait below.
    const int error = n < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      const int left = MillisecondsLeft(deadline);
      // Checked only after a write was refused, so even with the time used up a device that has
      // room gets the data.
      if (left == 0) {
        throw PortError(CommError::WriteFailed,
                        Where() + " did not take the data within " +
                            std::to_string(kWriteTimeoutMs / 1000) + " seconds (" +
                            std::to_string(done) + " of " + std::to_string(bytes.size()) +
                            " bytes sent). Check the cable and the device, then try again.");
      }
      // The result of poll is not needed: on room, timeout, signal or hang-up alike, the next
      // write and the deadline check decide what happens.
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, left);
      continue;
    }
    if (Vanished(error)) {
      throw PortError(CommError::WriteFailed,
                      "The device of " + Where() + " went away while writing: " + Reason(error) +
                          ". " + std::to_string(done) + " of " + std::to_string(bytes.size()) +
                          " bytes were sent. Check the cable and the adapter, then try again.");
    }
    throw PortError(CommError::WriteFailed, Where() + " could not be written: " + Reason(error) +
                                                ". " + std::to_string(done) + " of " +
                                                std::to_string(bytes.size()) + " bytes were sent.");
  }
}

void SerialPort::Close() {
  // Makes a second call harmless, and the destructor relies on the same state.
  if (!IsOpen()) return;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
  bool drained = false;
  // Asks the driver repeatedly how many bytes are queued. The pause is 1 + 10000 / baud
  // milliseconds, taking ten bits to a byte: 2 ms at 9600 baud, 34 ms at 300, 1 ms at 115200.
  for (;;) {
    int queued = 0;
    // A device that cannot say (it vanished) has nothing left to wait for.
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued == 0) {
      drained = true;
      break;
    }
    if (MillisecondsLeft(deadline) == 0) break;
    // One byte at the line's speed, at least a millisecond: no point in asking more often.
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + 10000 / baud_));
  }
  // Output that will not leave is dropped, or closing the device would wait for it.
  if (!drained) tcflush(fd_, TCOFLUSH);
  // Comes before the throw, so the caller gets the error with the device already let go and can
  // open it again.
  Release();
  if (!drained) {
    throw PortError(CommError::CloseFailed,
                    Where() + " did not send its data within " +
                        std::to_string(kDrainTimeoutMs / 1000) +
                        " seconds; the rest was dropped and the port is closed. Check the cable "
                        "and the device's flow control, then try again.");
  }
}

void SerialPort::Release() {
  ioctl(fd_, TIOCNXCL);  // on a pseudo-terminal the flag would outlive the descriptor
  close(fd_);            // and closing releases the lock
  // From here IsOpen is false, which keeps a later Close or the destructor from touching a
  // descriptor number the system may have reused.
  fd_ = -1;
}

}  // namespace commctl
