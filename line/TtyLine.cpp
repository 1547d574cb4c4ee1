#include "line/TtyLine.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/SystemError.h"
#include "portmap/PortTexts.h"

namespace line {

using base::SystemReason;
using portmap::IsTerminalNode;
using portmap::kNamedLine;
using portmap::LinkAdvice;
using portmap::PortLocation;
using portmap::PortPlace;
using portmap::QuotePath;
using portmap::SerialDeviceList;

// One tcdrain of the driver's, run on a thread of its own because it has no time limit; the line
// waits for its answer only until its bound.
struct DrainCall {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int error = 0;

  void Finish(int result) {
    {
      std::lock_guard lock(mutex);
      done = true;
      error = result;
    }
    finished.notify_all();
  }
  // The drain's answer, or false when it has not come by `deadline`.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, int& result) {
    std::unique_lock lock(mutex);
    if (!finished.wait_until(lock, deadline, [this] { return done; })) return false;
    result = error;
    return true;
  }
  void Wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return done; });
  }
};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool IsVanished(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// The answer of a driver that has no such request.
bool IsUnsupported(int error) { return error == ENOTTY || error == EINVAL; }

// "3 seconds", "2.5 seconds": a bound as a person reads it.
std::string Seconds(milliseconds ms) {
  const long long tenths = (ms.count() + 50) / 100;
  const std::string whole = std::to_string(tenths / 10);
  if (tenths % 10 == 0) return whole + (tenths == 10 ? " second" : " seconds");
  return whole + "." + std::to_string(tenths % 10) + " seconds";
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

// The devices whose descriptors a thread of their own is closing. Never destroyed: such a
// thread may still be at work while the program ends.
class ClosingLines {
 public:
  void Add(dev_t device) {
    std::lock_guard lock(mutex_);
    devices_.insert(device);
  }
  void Remove(dev_t device) {
    {
      std::lock_guard lock(mutex_);
      const auto it = devices_.find(device);
      if (it != devices_.end()) devices_.erase(it);
    }
    changed_.notify_all();
  }
  bool Holds(dev_t device) {
    std::lock_guard lock(mutex_);
    return devices_.count(device) != 0;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return devices_.size();
  }
  bool WaitUntilNone(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return devices_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<dev_t> devices_;
};

ClosingLines& Closing() {
  static auto* const closing = new ClosingLines;
  return *closing;
}

// Closes a descriptor whose output did not drain. The kernel may hold close() until the driver
// gives up on that output (closing_wait, 30 seconds by default on USB adapters), so it is done
// on a thread of its own; the device stays locked until then. A drain of the driver's that is
// still running uses the descriptor, so the close waits for it too.
void CloseInTheBackground(const std::shared_ptr<TtyKernel>& kernel, int fd, dev_t device,
                          const std::shared_ptr<DrainCall>& drain) {
  auto closeIt = [kernel, fd](const std::shared_ptr<DrainCall>& runningDrain) {
    try {
      if (runningDrain) runningDrain->Wait();
      kernel->SetExclusive(fd, false);
      kernel->Close(fd);
    } catch (...) {
      // Nothing to tell and no one to tell it to; the descriptor is gone either way.
    }
  };
  try {
    Closing().Add(device);
  } catch (...) {
    closeIt(nullptr);  // no memory to keep account: closing late beats not closing
    return;
  }
  try {
    std::thread([closeIt, device, drain] {
      closeIt(drain);
      Closing().Remove(device);
    }).detach();
  } catch (...) {
    closeIt(nullptr);  // no thread to be had: the same
    Closing().Remove(device);
  }
}

}  // namespace

milliseconds TtyLine::WriteBound(std::size_t bytes, const LineSettings& settings) {
  return kWriteFixed + std::chrono::ceil<milliseconds>(TransmitTime(bytes, settings));
}

milliseconds TtyLine::DrainBound(std::size_t bytes, const LineSettings& settings) {
  return kDrainFixed + std::chrono::ceil<milliseconds>(TransmitTime(bytes, settings));
}

std::size_t TtyLinesStillClosing() { return Closing().Count(); }

bool WaitUntilTtyLinesClosed(milliseconds timeout) { return Closing().WaitUntilNone(timeout); }

TtyLine::TtyLine(int port, const PortLocation& location, const LineSettings& settings,
                 std::shared_ptr<TtyKernel> kernel)
    : kernel_(std::move(kernel)), port_(port), location_(location), settings_(settings) {
  struct stat st {};
  const int lookError = kernel_->Stat(location.path, st);
  if (lookError == ENOENT || lookError == ENOTDIR) {
    if (!location.link.empty()) {
      throw Fail(FailureKind::kOpenFailed, FailureStep::kOpen,
                 Where() +
                     " has no device: the link points to nothing. Plug the adapter in, or "
                     "give the port another device. " +
                     Advice(),
                 SystemReason(lookError));
    }
    throw Fail(
        FailureKind::kOpenFailed, FailureStep::kOpen,
        Where() + " has no device: " + QuotePath(location.path) + " does not exist. " + Advice(),
        SystemReason(lookError));
  }
  if (lookError != 0 && lookError != EACCES) {
    throw SystemFailure(FailureStep::kOpen, "looking up its device (stat)", lookError);
  }
  if (lookError == 0) {
    CheckDevice(st);
    device_ = st.st_rdev;
  }

  int fd = -1;
  if (const int error = kernel_->Open(location.path, fd); error != 0) {
    if (error == EACCES || error == EPERM) {
      throw Fail(FailureKind::kOpenFailed, FailureStep::kOpen,
                 Where() + " cannot be opened: " + SystemReason(error) +
                     ". Serial devices belong to the dialout group: add your user to it "
                     "(sudo usermod -aG dialout $USER), then log out and back in.",
                 SystemReason(error));
    }
    if (error == EBUSY) throw Busy();
    if (IsVanished(error)) {
      throw Fail(FailureKind::kOpenFailed, FailureStep::kOpen,
                 Where() + " has no working device behind it: " + SystemReason(error) +
                     ". Check that the adapter is plugged in. " + Advice(),
                 SystemReason(error));
    }
    throw SystemFailure(FailureStep::kOpen, "opening it (open)", error);
  }
  fd_ = fd;

  try {
    // What is written is what was checked: a link changed between the look and the opening
    // would lead the frame, and the checks, to another device.
    struct stat opened {};
    if (const int error = kernel_->Fstat(fd_, opened); error != 0) {
      throw SystemFailure(FailureStep::kOpen, "examining what was opened (fstat)", error);
    }
    if (lookError == 0 && (!S_ISCHR(opened.st_mode) || opened.st_rdev != device_)) {
      throw Fail(FailureKind::kOpenFailed, FailureStep::kOpen,
                 Where() +
                     " led to another device when it was opened than when it was checked a "
                     "moment before, so nothing was written to it. Someone changed the link in "
                     "that moment: check who may write to the port folder, then try again.");
    }
    CheckDevice(opened);
    device_ = opened.st_rdev;
    if (kernel_->IsPseudoTerminal(device_)) {
      hasModemLines_ = false;  // a pseudo-terminal has none to set
      RefuseATerminalInUse();
    }
    // The lock keeps out every other program that locks, root included; the exclusive flag
    // keeps out ordinary users' programs that do not.
    if (const int error = kernel_->Lock(fd_); error != 0) {
      if (error == EWOULDBLOCK) throw Busy();
      throw SystemFailure(FailureStep::kOpen, "locking it for this program (flock)", error);
    }
    if (const int error = kernel_->SetExclusive(fd_, true); error != 0) {
      if (IsVanished(error)) throw Vanished(FailureStep::kOpen, "it was opened", error);
      throw SystemFailure(FailureStep::kOpen, "making it exclusive (TIOCEXCL)", error);
    }
    exclusive_ = true;
    // Reading the settings first also proves it is a terminal before its lines are touched.
    const termios found = ReadSettings();
    // The program at the other end of a pseudo-terminal reads its settings as its own: they
    // go back as they were when the port closes.
    if (kernel_->IsPseudoTerminal(device_)) restore_ = found;
    // Opening raised DTR and RTS; they are set as decided before anything else happens.
    if (hasModemLines_) SetModemLines();
    ApplyOver(found, settings);
    // Leaving 0 baud raises the lines again on some drivers, so they are set once more then.
    if (cfgetospeed(&found) == B0 && hasModemLines_) SetModemLines();
  } catch (...) {
    Release(false);  // nothing was written, so nothing is left to wait for
    throw;
  }
}

TtyLine::~TtyLine() {
  if (fd_ < 0) return;
  try {
    Close();
  } catch (...) {
    // Close() has closed the device all the same; a destructor has no one to tell.
  }
}

std::string TtyLine::Where() const { return PortPlace(port_, location_); }

std::string TtyLine::Advice() const {
  return LinkAdvice(port_, [this](const std::string& path) { return IsConsolePath(path); });
}

void TtyLine::CheckDevice(const struct stat& st) const {
  if (!IsTerminalNode(st)) throw NotASerialDevice();
  // The console carries the system's messages and often a login: a relay frame there, or
  // 2400 baud, would break it for everyone.
  if (kernel_->IsConsole(st.st_rdev)) {
    throw Fail(FailureKind::kOpenFailed, FailureStep::kOpen,
               Where() +
                   " is the system console, so nothing was written to it and its settings were "
                   "left alone. " +
                   Advice());
  }
  if (Closing().Holds(st.st_rdev)) {
    throw Fail(FailureKind::kOpenFailed, FailureStep::kOpen,
               Where() +
                   " is still being closed after its last use: its data did not leave, and the "
                   "system waits for the device before letting go of it (up to 30 seconds on a "
                   "USB adapter). Try again then; if it stays busy, unplug the adapter and plug "
                   "it in again.");
  }
}

void TtyLine::RefuseATerminalInUse() const {
  // A terminal that someone looks at has a size, set by the terminal program or ssh; a pair
  // made for serial work (the simulated board, socat) has none. Only a sized one is worth the
  // look through every process.
  winsize size{};
  if (kernel_->WindowSize(fd_, size) != 0 || (size.ws_row == 0 && size.ws_col == 0)) return;
  if (!kernel_->IsControllingTerminal(device_)) return;
  throw Fail(FailureKind::kOpenFailed, FailureStep::kOpen,
             Where() +
                 " is a terminal in use (the controlling terminal of a shell or another "
                 "program), so nothing was written to it and its settings were left alone. The "
                 "link looks stale: what it pointed at has gone, and a terminal opened since got "
                 "its number. " +
                 Advice());
}

bool TtyLine::IsConsolePath(const std::string& path) const {
  struct stat st {};
  return kernel_->Stat(path, st) == 0 && S_ISCHR(st.st_mode) && kernel_->IsConsole(st.st_rdev);
}

Failure TtyLine::Fail(FailureKind kind, FailureStep step, const std::string& text,
                      std::string reason, bool mayHaveArrived) const {
  return Failure(kind, step, {port_, location_.path}, text, std::move(reason), mayHaveArrived);
}

Failure TtyLine::NotASerialDevice() const {
  return Fail(
      FailureKind::kOpenFailed, FailureStep::kOpen,
      Where() + " is not a serial device, so nothing was written to it. " +
          (port_ == kNamedLine ? std::string("Name a serial device in the registry of boards")
                               : "Link com" + std::to_string(port_) + " to a serial device") +
          " instead. Serial devices on this machine: " +
          SerialDeviceList([this](const std::string& path) { return IsConsolePath(path); }) + ".");
}

Failure TtyLine::Busy() const {
  return Fail(FailureKind::kOpenFailed, FailureStep::kOpen,
              Where() + " is in use by another program. Close that program, then try again.");
}

// Opening fails as a whole; a later step fails the device.
Failure TtyLine::Vanished(FailureStep step, const std::string& during, int error) const {
  return Fail(step == FailureStep::kOpen ? FailureKind::kOpenFailed : FailureKind::kDeviceFailed,
              step,
              "The device of " + Where() + " went away while " + during + ": " +
                  SystemReason(error) + ". Check that the adapter is plugged in, then try again.",
              SystemReason(error));
}

Failure TtyLine::SystemFailure(FailureStep step, const std::string& what, int error) const {
  return Fail(step == FailureStep::kOpen ? FailureKind::kOpenFailed : FailureKind::kDeviceFailed,
              step, Where() + " cannot be used: " + what + " failed: " + SystemReason(error) + ".",
              SystemReason(error));
}

void TtyLine::SetModemLines() {
  int error = kernel_->SetModemLines(fd_, TIOCM_DTR, true);
  if (error == 0) error = kernel_->SetModemLines(fd_, TIOCM_RTS, false);
  if (IsUnsupported(error)) {
    hasModemLines_ = false;
  } else if (IsVanished(error)) {
    throw Vanished(FailureStep::kOpen, "setting its modem lines", error);
  } else if (error != 0) {
    throw SystemFailure(FailureStep::kOpen,
                        "setting its modem lines to DTR on and RTS off (TIOCMBIS, TIOCMBIC)",
                        error);
  }
}

termios TtyLine::ReadSettings() const {
  termios t{};
  if (const int error = kernel_->GetAttributes(fd_, t); error != 0) {
    // Only a terminal has line settings: anything else is refused before a byte is written.
    if (IsUnsupported(error)) throw NotASerialDevice();
    if (IsVanished(error)) throw Vanished(FailureStep::kSettings, "reading its settings", error);
    throw SystemFailure(FailureStep::kSettings, "reading its line settings (tcgetattr)", error);
  }
  return t;
}

void TtyLine::Apply(const LineSettings& s) { ApplyOver(ReadSettings(), s); }

void TtyLine::ApplyOver(termios t, const LineSettings& s) {
  const termios before = t;
  // Raw: no byte is changed, added or swallowed on the way out (0x0A stays 0x0A). No
  // handshaking of either kind: the board has no way to ask for a pause.
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | CharacterSize(s.dataBits) | ParityFlags(s.parity);
  if (s.stopBits != StopBits::One) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, TermiosSpeed(s.baud));
  cfsetospeed(&t, TermiosSpeed(s.baud));

  auto refused = [&] {
    return Fail(FailureKind::kSettingsRefused, FailureStep::kSettings,
                Where() + " does not support the line settings \"" + SettingsText(s) +
                    "\". Choose settings the device supports.");
  };
  if (const int error = kernel_->SetAttributes(fd_, t); error != 0) {
    if (IsVanished(error)) throw Vanished(FailureStep::kSettings, "taking its settings", error);
    if (error == EINVAL) throw refused();
    throw SystemFailure(FailureStep::kSettings, "setting its line settings (tcsetattr)", error);
  }
  // A pseudo-terminal is held to the rule below alone, and the rule can refuse only a change of
  // the character size, parity or receiver: when the change asks for none of those, there is
  // nothing to learn from reading the settings back (a press on a pseudo-terminal asks for the
  // 8N1 it already has).
  if (restore_ && ((before.c_cflag ^ t.c_cflag) & (CSIZE | PARENB | CREAD)) == 0) {
    settings_ = s;
    return;
  }
  // The device takes what it can of the settings and says nothing of the rest: what it took is
  // read back.
  termios got{};
  if (const int error = kernel_->GetAttributes(fd_, got); error != 0) {
    if (IsVanished(error)) throw Vanished(FailureStep::kSettings, "taking its settings", error);
    throw SystemFailure(FailureStep::kSettings, "reading its line settings (tcgetattr)", error);
  }
  // A device that took none of a change that asked for another character size, parity or
  // receiver setting refused it: the rule of the C library's tcsetattr, whose own reads before
  // and after the line does without. A pseudo-terminal keeps every setting but the data bits and
  // parity (it stays at 8 bits without parity) and is held to this rule alone, as it always was.
  const bool tookNothing = got.c_iflag == before.c_iflag && got.c_oflag == before.c_oflag &&
                           got.c_cflag == before.c_cflag && got.c_lflag == before.c_lflag &&
                           got.c_line == before.c_line;
  if (tookNothing && ((got.c_cflag ^ t.c_cflag) & (CSIZE | PARENB | CREAD)) != 0) throw refused();
  if (restore_) {
    settings_ = s;
    return;
  }
  const tcflag_t shape = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  if ((got.c_cflag & shape) != (t.c_cflag & shape) || cfgetospeed(&got) != TermiosSpeed(s.baud)) {
    throw refused();
  }
  settings_ = s;
}

void TtyLine::Write(std::string_view bytes) {
  const milliseconds bound = WriteBound(bytes.size(), settings_);
  const auto deadline = Clock::now() + bound;
  std::size_t done = 0;
  // On any failure, what part of the data did go is dropped: a piece of a frame delivered late
  // would run into the next frame on the board's line.
  auto giveUp = [&] {
    kernel_->FlushOutput(fd_);
    unsent_ = 0;
  };
  while (done < bytes.size()) {
    std::size_t n = 0;
    int error = kernel_->Write(fd_, bytes.substr(done), n);
    if (error == 0 && n > 0) {
      done += n;
      unsent_ += n;
      continue;
    }
    if (error == 0) error = EAGAIN;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        giveUp();
        throw Fail(FailureKind::kWriteFailed, FailureStep::kWrite,
                   Where() + " did not take the data within " + Seconds(bound) + " (" +
                       std::to_string(done) + " of " + std::to_string(bytes.size()) +
                       " bytes sent). Check the cable and the device, then try again.",
                   {}, done > 0);
      }
      short revents = 0;
      kernel_->Poll(fd_, POLLOUT, static_cast<int>(left.count()), revents);
      continue;  // a hang-up shows in the next write
    }
    giveUp();
    if (IsVanished(error)) {
      throw Fail(FailureKind::kWriteFailed, FailureStep::kWrite,
                 "The device of " + Where() + " went away while writing: " + SystemReason(error) +
                     ". " + std::to_string(done) + " of " + std::to_string(bytes.size()) +
                     " bytes were sent. Check the cable and the adapter, then try again.",
                 SystemReason(error), done > 0);
    }
    throw Fail(FailureKind::kWriteFailed, FailureStep::kWrite,
               Where() + " could not be written: " + SystemReason(error) + ". " +
                   std::to_string(done) + " of " + std::to_string(bytes.size()) +
                   " bytes were sent.",
               SystemReason(error), done > 0);
  }
}

TtyLine::DrainResult TtyLine::Drain() {
  const auto deadline = Clock::now() + DrainBound(unsent_, settings_);
  // First the driver's queue, which a hang-up cuts short at once.
  for (;;) {
    int queued = 0;
    if (const int error = kernel_->OutputQueue(fd_, queued); error != 0) {
      if (IsVanished(error)) return {Drained::Vanished, error};
      return {Drained::Failed, error, "asking how much data is still queued (TIOCOUTQ)"};
    }
    if (queued <= 0) break;
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {Drained::TimedOut};
    // Sleep about as long as the queued bytes take to send, and wake at once on a hang-up.
    const auto sendTime =
        std::chrono::ceil<milliseconds>(TransmitTime(static_cast<std::size_t>(queued), settings_));
    const auto wait = std::clamp(sendTime, milliseconds(1), left);
    short revents = 0;
    if (const int error = kernel_->Poll(fd_, 0, static_cast<int>(wait.count()), revents);
        error != 0 && error != EINTR) {
      return {Drained::Failed, error, "waiting for the data to leave (poll)"};
    }
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) return {Drained::Vanished, 0};
  }
  // The queue does not count what the device itself still holds: a UART's transmitter FIFO, an
  // adapter chip's buffer. Only the driver knows when that is empty, and tcdrain asks it (the
  // UART's line status register, the adapter's status request). TIOCSERGETLSR would not do:
  // ftdi_sio answers it from the chip's last status packet, which may lag or never come.
  return AwaitDriversDrain(deadline);
}

TtyLine::DrainResult TtyLine::AwaitDriversDrain(Clock::time_point deadline) {
  auto call = std::make_shared<DrainCall>();
  try {
    std::thread([kernel = kernel_, fd = fd_, call] {
      int error = 0;
      do {
        error = kernel->DrainOutput(fd);
      } while (error == EINTR);
      call->Finish(error);
    }).detach();
  } catch (const std::system_error& e) {
    return {Drained::Failed, e.code().value(), "waiting for the data to leave (tcdrain)"};
  }
  int error = 0;
  if (!call->WaitUntil(deadline, error)) {
    runningDrain_ = call;  // the descriptor stays open until it returns
    return {Drained::TimedOut};
  }
  if (IsVanished(error)) return {Drained::Vanished, error};
  if (error != 0) return {Drained::Failed, error, "waiting for the data to leave (tcdrain)"};
  // A drain that a hang-up ended says nothing about the data: the device must still be there.
  int queued = 0;
  if (const int after = kernel_->OutputQueue(fd_, queued); IsVanished(after)) {
    return {Drained::Vanished, after};
  }
  return {};
}

void TtyLine::Close() {
  if (fd_ < 0) return;
  if (restore_) {
    // A pseudo-terminal has no queue and no transmitter: its data is with the other end once
    // the write returned. Putting its settings back tells whether that end is still there.
    const int error = kernel_->RestoreAttributes(fd_, *restore_);
    restore_.reset();
    const std::size_t unsent = unsent_;
    unsent_ = 0;
    Release(false);
    if (error == 0 || unsent == 0) return;
    if (IsVanished(error)) {
      throw Fail(FailureKind::kCloseFailed, FailureStep::kClose,
                 "The device of " + Where() + " went away before its data had left (" +
                     SystemReason(error) + "), so the data may not have arrived.",
                 SystemReason(error), true);
    }
    throw Fail(FailureKind::kCloseFailed, FailureStep::kClose,
               Where() +
                   " is closed, but whether its data left is not known: putting its settings "
                   "back (TCSETS) failed: " +
                   SystemReason(error) + ". The data may not have arrived.",
               SystemReason(error), true);
  }
  DrainResult result;
  const std::size_t unsent = unsent_;
  if (unsent > 0) {
    try {
      result = Drain();
    } catch (...) {
      Release(true);
      throw;
    }
  }
  unsent_ = 0;
  if (result.drained == Drained::Yes) {
    Release(false);
    return;
  }
  // Output that will not leave is dropped, or closing the device would wait for it.
  kernel_->FlushOutput(fd_);
  Release(true);
  switch (result.drained) {
    case Drained::TimedOut:
      throw Fail(FailureKind::kCloseFailed, FailureStep::kClose,
                 Where() + " did not send its data within " +
                     Seconds(DrainBound(unsent, settings_)) +
                     "; the rest was dropped and the port is closed, so the data may not have "
                     "arrived. Check the cable and the device, then try again.",
                 {}, true);
    case Drained::Vanished: {
      const std::string reason =
          result.error != 0 ? SystemReason(result.error) : std::string("it hung up");
      throw Fail(FailureKind::kCloseFailed, FailureStep::kClose,
                 "The device of " + Where() + " went away before its data had left (" + reason +
                     "), so the data may not have arrived. Check the cable and the adapter, "
                     "then try again.",
                 reason, true);
    }
    default:
      throw Fail(FailureKind::kCloseFailed, FailureStep::kClose,
                 Where() + " is closed, but whether its data left is not known: " + result.step +
                     " failed: " + SystemReason(result.error) + ". The data may not have arrived.",
                 SystemReason(result.error), true);
  }
}

void TtyLine::Release(bool mayBlock) {
  const int fd = fd_;
  fd_ = -1;
  if (mayBlock) {
    // Nothing left for the kernel to wait for: closing here returns at once.
    int queued = 0;
    unsigned status = 0;
    const bool queueEmpty = kernel_->OutputQueue(fd, queued) == 0 && queued <= 0;
    const bool transmitterBusy =
        hasModemLines_ && kernel_->LineStatus(fd, status) == 0 && (status & TIOCSER_TEMT) == 0;
    mayBlock = !queueEmpty || transmitterBusy;
  }
  // A drain of the driver's that is still running holds on to the descriptor.
  std::shared_ptr<DrainCall> drain = std::move(runningDrain_);
  if (mayBlock || drain) {
    CloseInTheBackground(kernel_, fd, device_, drain);
    return;
  }
  if (restore_) kernel_->RestoreAttributes(fd, *restore_);
  restore_.reset();
  // On a pseudo-terminal the flag would outlive the descriptor. A flag this line did not set is
  // another program's, and stays.
  if (exclusive_) kernel_->SetExclusive(fd, false);
  exclusive_ = false;
  kernel_->Close(fd);  // and closing releases the lock
}

}  // namespace line
