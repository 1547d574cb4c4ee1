#include "action/RecordedPress.h"

#include "action/Record.h"
#include "line/Failure.h"
#include "relay/Frame.h"

namespace action {
namespace {

// Records what a frame may have done to the board: confirmed when it was handed over,
// unconfirmed when the port failed after the write began. Never raises.
void Record(const state::Store& store, const state::LineLock& lock, const RecordedPress& press,
            Pressed& pressed) noexcept {
  try {
    state::BoardState board;
    board.line = lock.Line();
    board.address = press.address;
    board.outputs = *pressed.outputs;
    board.confirmed = pressed.confirmed;
    board.changed = std::chrono::system_clock::now();
    pressed.changed = board.changed;
    pressed.recordProblem = RecordFrame(store, lock, board, pressed.remembered);
  } catch (const std::exception& e) {
    pressed.recordProblem = std::string("The board's state could not be recorded: ") + e.what();
  }
}

// Hears the line's part of a recorded press for the record, and passes it on to the caller's
// observer. A failure is recorded before the port is closed on the error's way out.
class RecordOnFailure final : public PressObserver {
 public:
  // Records only with a lock, which is always on `store`.
  RecordOnFailure(const state::Store* store, const state::LineLock* lock,
                  const RecordedPress& press, Pressed& pressed)
      : store_(store), lock_(lock), press_(press), pressed_(pressed) {}

  void AboutToSend(std::int32_t port, const std::string& frame) override {
    if (press_.observer) press_.observer->AboutToSend(port, frame);
  }
  void Sent(std::int32_t port, const std::string& frame) noexcept override {
    if (press_.observer) press_.observer->Sent(port, frame);
  }
  void Failed(std::int32_t port, const std::string& frame, PressStage stage) noexcept override {
    // From the write on, the board may have the frame: it is recorded unconfirmed. Failing to
    // open reached nothing.
    pressed_.reachedLine = stage != PressStage::Opening;
    if (lock_ && pressed_.reachedLine) Record(*store_, *lock_, press_, pressed_);
    if (press_.observer) press_.observer->Failed(port, frame, stage);
  }

 private:
  const state::Store* store_;
  const state::LineLock* lock_;
  const RecordedPress& press_;
  Pressed& pressed_;
};

}  // namespace

void PressFrame(Port& port, const portmap::PortLocation& where, const std::string& frame,
                PressObserver* observer) {
  PressStage stage = PressStage::Opening;
  bool told = false;  // past AboutToSend: the observer hears how it ends
  try {
    if (observer) observer->AboutToSend(port.Number(), frame);
    told = true;
    port.Open(where);
    stage = PressStage::Writing;
    port.Write(frame);
    stage = PressStage::Closing;
    port.Close();
  } catch (...) {
    if (told && observer) observer->Failed(port.Number(), frame, stage);
    port.CloseIfOpen();
    throw;
  }
  // Handed to a far end that cannot confirm it: the board may have it, as after a failed close.
  if (!observer) return;
  if (port.Unconfirmed().empty()) {
    observer->Sent(port.Number(), frame);
  } else {
    observer->Failed(port.Number(), frame, PressStage::Closing);
  }
}

std::string RelinkedText(int port) {
  return "Port " + std::to_string(port) +
         " was linked to another line while its board's state was read. Nothing was sent; try "
         "again.";
}

Pressed PressRecorded(Port& port, const RecordedPress& press) {
  Pressed pressed;
  pressed.where = press.where ? *press.where : port.Locate();
  std::optional<state::Store> ownStore;
  const state::Store* store = press.store;
  std::optional<state::LineLock> lock;
  try {
    if (!store) store = &ownStore.emplace();
    lock.emplace(*store, LineOf(pressed.where), press.patience);
  } catch (const state::LooseFolderError& e) {
    // What such a folder holds may have been planted: not even a whole-board frame goes out.
    pressed.outcome = Pressed::Outcome::NotLocked;
    pressed.lockProblem = e.what();
    return pressed;
  } catch (const state::StateError& e) {
    if (!press.sendUnrecorded) {
      pressed.outcome = Pressed::Outcome::NotLocked;
      pressed.lockProblem = e.what();
      return pressed;
    }
    // A whole-board frame always goes out; only its record is missing.
    pressed.lockProblem = std::string(e.what()) + " The frame is sent, but not recorded.";
    lock.reset();
  }
  if (lock && (press.whereMayBeOld || lock->Waited())) {
    // The frame is computed from this line's state: a port relinked since it was looked up
    // would get outputs meant for another board.
    portmap::PortLocation now = port.Locate();
    if (LineOf(now) != lock->Line()) {
      pressed.outcome = Pressed::Outcome::Relinked;
      return pressed;
    }
    pressed.where = std::move(now);
  }
  if (lock) pressed.remembered = store->Read(lock->Line(), press.address);
  if (pressed.remembered.status == state::Recalled::Status::kKnown) {
    pressed.before = pressed.remembered.board.outputs;
  }
  pressed.outputs = press.compute(pressed.remembered);
  if (!pressed.outputs) return pressed;
  pressed.frame = relay::BuildFrame(press.address, *pressed.outputs);
  if (press.beforeOpen) press.beforeOpen();

  RecordOnFailure heard(store, lock ? &*lock : nullptr, press, pressed);
  try {
    PressFrame(port, pressed.where, pressed.frame, &heard);
  } catch (const line::Failure&) {
    pressed.outcome = Pressed::Outcome::LineFailed;
    pressed.failure = std::current_exception();
    return pressed;
  } catch (const PortFailure&) {
    pressed.outcome = Pressed::Outcome::LineFailed;
    pressed.failure = std::current_exception();
    return pressed;
  }
  pressed.note = port.Unconfirmed();
  pressed.reachedLine = true;
  pressed.confirmed = pressed.note.empty();
  pressed.outcome = pressed.confirmed ? Pressed::Outcome::Sent : Pressed::Outcome::SentUnconfirmed;
  // An unconfirmed frame was recorded as the failure it may be, when PressFrame told of it.
  if (lock && pressed.confirmed) Record(*store, *lock, press, pressed);
  return pressed;
}

}  // namespace action
