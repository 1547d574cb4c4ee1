#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "line/Line.h"
#include "line/TtyKernel.h"

namespace line {

struct DrainCall;

// A line on a terminal device (a built-in serial port, a USB adapter): opened exclusively, raw,
// with the given settings.
//
// The modem lines are decided here, not left to the device: right after opening, DTR is raised
// and RTS dropped (TIOCMBIS, TIOCMBIC; opening has raised both), and there is no handshaking
// (neither RTS/CTS nor XON/XOFF). Closing drops both lines as the device's HUPCL setting says,
// which is on by default. A device without modem lines (a pseudo-terminal) is used without.
//
// How long a call may hold the caller, with n the bytes given to Write since the line was
// opened and t(n) = n x (start + data + parity + stop bits) / baud the time they take on the
// line (8.4 ms for the two bytes of a relay frame at 2400 baud, 8N1):
//   Write(n bytes):  at most kWriteFixed + t(n), then it raises and nothing more is sent;
//   Close():         at most kDrainFixed + t(n) waiting for the data to leave; if it does not,
//                    the rest is dropped and the descriptor closed on a short-lived thread of
//                    its own, so that the kernel's closing wait (up to 30 s on USB adapters)
//                    never holds the caller. Until that thread has closed it, the device stays
//                    locked, and opening it again says it is still closing.
//                    The data has left when the driver's queue is empty (TIOCOUTQ) and the
//                    driver's own drain (tcdrain) has returned with the device still there; the
//                    drain runs on a thread of its own, as it has no time limit.
// Opening and Apply do not wait for the line; what they ask the driver returns within the
// driver's own time limits.
class TtyLine final : public Line {
 public:
  static constexpr std::chrono::milliseconds kWriteFixed{2000};
  static constexpr std::chrono::milliseconds kDrainFixed{3000};

  // The longest a Write of `bytes` may take, and the longest Close waits for them to leave.
  static std::chrono::milliseconds WriteBound(std::size_t bytes, const LineSettings& settings);
  static std::chrono::milliseconds DrainBound(std::size_t bytes, const LineSettings& settings);

  // Opens the device at `location` for port number `port`, or raises a Failure.
  TtyLine(int port, const portmap::PortLocation& location, const LineSettings& settings,
          std::shared_ptr<TtyKernel> kernel = SystemKernel());
  ~TtyLine() override;
  TtyLine(const TtyLine&) = delete;
  TtyLine& operator=(const TtyLine&) = delete;

  void Apply(const LineSettings& settings) override;
  void Write(std::string_view bytes) override;
  void Close() override;

 private:
  enum class Drained { Yes, TimedOut, Vanished, Failed };
  struct DrainResult {
    Drained drained = Drained::Yes;
    int error = 0;
    const char* step = "";
  };

  termios ReadSettings() const;
  // Writes `settings` over the device's current ones, `t`, and checks what it took.
  void ApplyOver(termios t, const LineSettings& settings);
  // DTR on, RTS off; learns whether the device has modem lines at all.
  void SetModemLines();
  DrainResult Drain();
  // The driver's own drain (tcdrain), waited for until `deadline`.
  DrainResult AwaitDriversDrain(std::chrono::steady_clock::time_point deadline);
  // Gives up the descriptor: on this thread when nothing is left for the kernel to wait for,
  // else on a thread of its own.
  void Release(bool mayBlock);
  // Refuses what may not be a board's line: no terminal, the console, a device still closing.
  void CheckDevice(const struct stat& st) const;
  // Refuses a pseudo-terminal that some process has as its controlling terminal.
  void RefuseATerminalInUse() const;
  bool IsConsolePath(const std::string& path) const;

  std::string Where() const;
  std::string Advice() const;
  Failure Fail(FailureKind kind, FailureStep step, const std::string& text, std::string reason = {},
               bool mayHaveArrived = false) const;
  Failure NotASerialDevice() const;
  Failure Busy() const;
  Failure Vanished(FailureStep step, const std::string& during, int error) const;
  Failure SystemFailure(FailureStep step, const std::string& what, int error) const;

  std::shared_ptr<TtyKernel> kernel_;
  int fd_ = -1;
  int port_ = 0;
  portmap::PortLocation location_;
  dev_t device_ = 0;  // 0 when the device could not be looked at before opening
  LineSettings settings_;
  bool hasModemLines_ = true;
  bool exclusive_ = false;  // whether this line set the exclusive flag
  // A pseudo-terminal's settings as found, put back at close.
  std::optional<termios> restore_;
  std::size_t unsent_ = 0;  // bytes written since opening and not yet known to have left
  std::shared_ptr<DrainCall> runningDrain_;  // a drain that outlived its wait
};

// Descriptors of closed lines that a thread of their own is still closing, and a wait until
// there are none (the program itself never needs to wait; tests do).
std::size_t TtyLinesStillClosing();
bool WaitUntilTtyLinesClosed(std::chrono::milliseconds timeout);

}  // namespace line
