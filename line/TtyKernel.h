#pragma once

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace line {

// Everything the tty line asks the kernel, one member per question, so that a test can play a
// device this machine does not have (a USB adapter whose queue never empties, one that goes
// away after a write, a close that blocks, a port without modem lines, the console).
//
// Every member returns 0 on success or the errno value of the failure, read right after the
// call that failed; callers never look at errno themselves.
class TtyKernel {
 public:
  virtual ~TtyKernel() = default;

  virtual int Stat(const std::string& path, struct stat& st) = 0;
  // Whether the device with this number is (or shows) the system console, by the port map's
  // one rule.
  virtual bool IsConsole(dev_t device) = 0;

  // Whether the device with this number is a pseudo-terminal's terminal end (/dev/pts/N).
  virtual bool IsPseudoTerminal(dev_t device) = 0;
  // Whether some process has this terminal as its controlling terminal: a shell, an editor.
  virtual bool IsControllingTerminal(dev_t device) = 0;

  // open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC).
  virtual int Open(const std::string& path, int& fd) = 0;
  virtual int Fstat(int fd, struct stat& st) = 0;
  virtual int Lock(int fd) = 0;                          // flock(LOCK_EX | LOCK_NB)
  virtual int SetExclusive(int fd, bool exclusive) = 0;  // TIOCEXCL or TIOCNXCL
  virtual int GetAttributes(int fd, termios& t) = 0;     // tcgetattr
  // One TCSETS, as tcsetattr(TCSANOW) sets them but without its reads before and after: the
  // caller reads back what the device took (the kernel takes what it can and says nothing).
  virtual int SetAttributes(int fd, const termios& t) = 0;
  // Puts back settings tcgetattr read from this device: one TCSETS.
  virtual int RestoreAttributes(int fd, const termios& t) = 0;
  virtual int WindowSize(int fd, winsize& size) = 0;  // TIOCGWINSZ
  // TIOCMBIS (on) or TIOCMBIC (off) with the TIOCM_* bits in `lines`.
  virtual int SetModemLines(int fd, int lines, bool on) = 0;

  virtual int Write(int fd, std::string_view bytes, std::size_t& written) = 0;
  // poll() for `events` on one descriptor; POLLHUP and POLLERR come back whatever was asked.
  virtual int Poll(int fd, short events, int timeoutMs, short& revents) = 0;
  virtual int OutputQueue(int fd, int& bytes) = 0;       // TIOCOUTQ
  virtual int LineStatus(int fd, unsigned& status) = 0;  // TIOCSERGETLSR
  // tcdrain: returns once the driver says every written byte has left the device, which may be
  // never; callers bound it themselves.
  virtual int DrainOutput(int fd) = 0;
  virtual int FlushOutput(int fd) = 0;  // tcflush(TCOFLUSH)
  virtual int Close(int fd) = 0;        // may wait for the driver
};

// The kernel itself: each member is the system call it names.
class SystemTtyKernel : public TtyKernel {
 public:
  int Stat(const std::string& path, struct stat& st) override;
  bool IsConsole(dev_t device) override;
  bool IsPseudoTerminal(dev_t device) override;
  bool IsControllingTerminal(dev_t device) override;
  int Open(const std::string& path, int& fd) override;
  int Fstat(int fd, struct stat& st) override;
  int Lock(int fd) override;
  int SetExclusive(int fd, bool exclusive) override;
  int GetAttributes(int fd, termios& t) override;
  int SetAttributes(int fd, const termios& t) override;
  int RestoreAttributes(int fd, const termios& t) override;
  int WindowSize(int fd, winsize& size) override;
  int SetModemLines(int fd, int lines, bool on) override;
  int Write(int fd, std::string_view bytes, std::size_t& written) override;
  int Poll(int fd, short events, int timeoutMs, short& revents) override;
  int OutputQueue(int fd, int& bytes) override;
  int LineStatus(int fd, unsigned& status) override;
  int DrainOutput(int fd) override;
  int FlushOutput(int fd) override;
  int Close(int fd) override;
};

// The one instance of the real kernel.
std::shared_ptr<TtyKernel> SystemKernel();

// The controlling terminal's device number from the text of /proc/PID/stat (its seventh
// field, after the command name in parentheses, which may itself hold spaces and parentheses),
// or 0 when the process has none or the text is not such a line.
dev_t ControllingTerminalOf(std::string_view procStat);

}  // namespace line
