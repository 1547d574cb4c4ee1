#include "action/RecordedPress.h"

#include "action/Record.h"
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
    board.outputs = pressed.outputs->Bits();
    board.confirmed = pressed.confirmed;
    board.changed = std::chrono::system_clock::now();
    pressed.recordProblem = RecordFrame(store, lock, board, pressed.remembered);
  } catch (const std::exception& e) {
    pressed.recordProblem = std::string("The board's state could not be recorded: ") + e.what();
  }
}

}  // namespace

Pressed PressRecorded(Port& port, const RecordedPress& press,
                      const std::function<void(const Pressed&)>& onFailure) {
  Pressed pressed;
  pressed.where = press.where ? *press.where : port.Locate();
  std::optional<state::Store> ownStore;
  const state::Store* store = press.store;
  std::optional<state::LineLock> lock;
  try {
    if (!store) store = &ownStore.emplace();
    lock.emplace(*store, LineOf(pressed.where), press.patience);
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
      throw state::StateError("Port " + std::to_string(port.Number()) +
                              " was linked to another line while its board's state was read. "
                              "Nothing was sent; try again.");
    }
    pressed.where = std::move(now);
  }
  if (lock) pressed.remembered = store->Read(lock->Line(), press.address);
  pressed.outputs = press.compute(pressed.remembered);
  if (!pressed.outputs) return pressed;
  pressed.frame = relay::BuildFrame(press.address, *pressed.outputs);
  if (press.beforeOpen) press.beforeOpen();

  bool writing = false;
  try {
    port.Open(pressed.where);
    writing = true;
    port.Write(pressed.frame);
    port.Close();
  } catch (...) {
    // From the write on, the board may have the frame: it is recorded unconfirmed. Failing to
    // open reached nothing.
    pressed.reachedLine = writing;
    if (lock && writing) Record(*store, *lock, press, pressed);
    if (onFailure) onFailure(pressed);
    port.CloseIfOpen();
    throw;
  }
  pressed.outcome = Pressed::Outcome::Sent;
  pressed.reachedLine = pressed.confirmed = true;
  if (lock) Record(*store, *lock, press, pressed);
  return pressed;
}

}  // namespace action
