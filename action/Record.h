#pragma once

// Every frame a press sends is recorded in the boards' remembered states (state/), whichever
// program pressed: otherwise a later per-output change would start from outputs the board no
// longer has and switch relays back that another program had switched.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "action/Observer.h"
#include "action/Port.h"
#include "state/Outputs.h"
#include "state/Store.h"

namespace action {

// The line a port number reaches now, by which its boards are remembered: its comN entry's
// target as written (a /dev/serial/by-id name, a device path, a URL), or the built-in device.
std::string LineOf(std::int32_t port);

// The outputs a frame carries.
state::Outputs FrameOutputs(const std::string& frame);

// Records the state a frame carried while the caller holds the line's lock. A frame that only
// confirms the remembered outputs writes nothing (the file keeps when they last changed, and
// no flush to disk is spent). When the state cannot be written, the board's file is removed:
// its state becomes unknown rather than stale. Returns what went wrong, for one line to a
// person, or an empty text.
std::string RecordFrame(const state::Store& store, const state::LineLock& lock,
                        const state::BoardState& board);
// The same, with the board's state as the caller read it under the same lock.
std::string RecordFrame(const state::Store& store, const state::LineLock& lock,
                        const state::BoardState& board, const state::Recalled& now);

// The recorder a press is given as its observer. Before the port is opened it takes the lock
// of the line the port reaches (or checks that the lock its caller holds is that line's); after
// the press it records: confirmed when the frame was handed over, unconfirmed when the serial
// control failed while or after writing, nothing when it failed before. The lock it took is
// let go when the recorder ends, after the press has closed the port.
//
// Recording never stops a press: a state that cannot be recorded is reported by Problem() and
// the press goes on as it would without it.
class Recorder : public PressObserver {
 public:
  // A press of its own (the window, `set`): the states in the usual folder, the lock taken
  // here, waiting at most `patience` for another program's frame on the same line.
  explicit Recorder(std::chrono::milliseconds patience = std::chrono::seconds(30));
  // A press inside a per-output change that already holds the line's lock.
  Recorder(const state::Store& store, const state::LineLock& held);
  ~Recorder() override;

  void AboutToSend(std::int32_t port, const std::string& frame) override;
  void Sent(std::int32_t port, const std::string& frame) noexcept override;
  void Failed(std::int32_t port, const std::string& frame, PressStage stage) noexcept override;

  // What went wrong recording, as one line for a person; empty when the frame was recorded.
  const std::string& Problem() const { return problem_; }
  // True when the press wrote, or may have written, its frame: it was then recorded (or tried).
  bool Recorded() const { return recorded_; }

 private:
  void Record(const std::string& frame, bool confirmed) noexcept;

  std::chrono::milliseconds patience_{0};
  std::optional<state::Store> ownStore_;
  const state::Store* store_ = nullptr;
  std::optional<state::LineLock> ownLock_;
  const state::LineLock* lock_ = nullptr;
  std::string problem_;
  bool recorded_ = false;
};

}  // namespace action
