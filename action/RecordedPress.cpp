#include "action/RecordedPress.h"

#include "action/Record.h"
#include "line/Failure.h"
#include "relay/Frame.h"
#include "state/SwitchLog.h"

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
    // To the millisecond, as the file keeps it: what the press tells and what is read back
    // later are the same times.
    board.changed = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    board.by = press.origin;
    // When each output went off, for the dead time of an interlock: kept from the state, and
    // now for those this frame switched off (all that are off, when the board was not known).
    // When each went on, for its auto-off, likewise: now for those this frame switched on (all
    // that are on, when the board was not known). An output on in a file written before the
    // times were kept has its deadline from the file's change; it is written down here, so that
    // switching another output does not move that deadline on.
    const bool known = pressed.remembered.status == state::Recalled::Status::kKnown;
    if (known) {
      board.wentOff = pressed.remembered.board.wentOff;
      board.wentOn = pressed.remembered.board.wentOn;
    }
    for (int n = 1; n <= relay::Outputs::kCount; ++n) {
      const bool wasOn = !pressed.before || pressed.before->IsOn(n);
      const bool wasOff = !pressed.before || !pressed.before->IsOn(n);
      if (wasOn && !board.outputs.IsOn(n)) board.wentOff[n - 1] = board.changed;
      if (wasOff && board.outputs.IsOn(n)) board.wentOn[n - 1] = board.changed;
      if (known && board.outputs.IsOn(n) && !board.wentOn[n - 1]) {
        board.wentOn[n - 1] = pressed.remembered.board.changed;
      }
    }
    pressed.changed = board.changed;
    pressed.wentOn = board.wentOn;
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

// The switch log's record of a press that ended, or nothing when it switched nothing (no frame
// was needed).
std::optional<state::LogRecord> LogRecordOf(int port, const RecordedPress& press,
                                            const Pressed& pressed) {
  using Outcome = state::LogRecord::Outcome;
  state::LogRecord record;
  // The time the state was recorded with, so that the log and the state agree; now when no
  // state was recorded.
  record.time = pressed.changed.time_since_epoch().count() != 0 ? pressed.changed
                                                                : std::chrono::system_clock::now();
  record.board = press.board;
  record.line = LineOf(pressed.where);
  record.address = press.address;
  record.before = pressed.before;
  record.after = pressed.outputs;
  record.frame = pressed.frame.empty() ? std::string() : relay::FrameText(pressed.frame);
  record.origin = press.origin;
  switch (pressed.outcome) {
    case Pressed::Outcome::Sent:
      record.outcome = Outcome::kConfirmed;
      break;
    case Pressed::Outcome::SentUnconfirmed:
      record.outcome = Outcome::kUnconfirmed;
      record.reason = pressed.note;
      break;
    case Pressed::Outcome::LineFailed:
      record.outcome = Outcome::kFailed;
      record.reason = line::FailureText(pressed.failure);
      break;
    case Pressed::Outcome::NotLocked:
      record.outcome = Outcome::kRefused;
      record.reason = pressed.lockProblem;
      break;
    case Pressed::Outcome::Relinked:
      record.outcome = Outcome::kRefused;
      record.reason = RelinkedText(port);
      break;
    case Pressed::Outcome::Broken:
      record.outcome = Outcome::kRefused;
      record.reason = pressed.ruleProblem;
      break;
    case Pressed::Outcome::Refused:
      record.outcome = Outcome::kRefused;
      if (press.refusal && !press.refusal->empty()) {
        record.reason = *press.refusal;
      } else if (pressed.remembered.status == state::Recalled::Status::kUnknown) {
        record.reason = "the board's state is not known (" + pressed.remembered.problem + ")";
      } else if (pressed.remembered.status == state::Recalled::Status::kNone) {
        record.reason = "the board's state is not known";
      } else {
        return std::nullopt;
      }
      break;
  }
  return record;
}

// Appends the press's record. Never raises: a press is not undone for its log.
void Log(int port, const state::Store* store, const RecordedPress& press,
         Pressed& pressed) noexcept {
  try {
    const std::optional<state::LogRecord> record = LogRecordOf(port, press, pressed);
    if (!record) return;
    std::optional<state::Store> own;
    if (!store) store = &own.emplace();
    state::SwitchLog(*store).Append(*record);
  } catch (const state::LooseFolderError&) {
    // The lock's problem says so already: such a folder gets neither a state nor a record.
  } catch (const std::exception& e) {
    pressed.logProblem = std::string(e.what()) + " The press is not in the switch log.";
  }
}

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

namespace {

// Checks the computed outputs against the board's rules. Switching on one output of a set while
// another of it is on becomes, when the change `named` it, a frame that switches the others off
// (nothing else changes): `brokeFirst` says so, and the caller presses again after the dead
// time. False when the frame is refused (Broken).
// `afterBreak`: this press sent its first frame, the sets off, a dead time ago.
bool ApplyRules(const registry::Board& rules, std::optional<relay::Outputs> named, bool afterBreak,
                Pressed& pressed) {
  relay::Outputs next = *pressed.outputs;
  relay::Outputs others;   // on now, to go off in a frame of their own first
  relay::Outputs blindly;  // to go on after a frame with their sets off, the board not known
  for (const relay::Outputs set : rules.interlocks) {
    const relay::Outputs on = next & set;
    const relay::Outputs mine = on & named.value_or(relay::Outputs::All());
    if (on.Bits() & (on.Bits() - 1)) {
      // Two of one set named on at once is no choice between them: refused below.
      if (!pressed.before || mine.None() || (mine.Bits() & (mine.Bits() - 1))) continue;
      others |= on & ~mine;
    } else if (!on.None() && pressed.before) {
      // One goes on as another goes off: break before make, also in a whole-board change.
      others |= *pressed.before & set & ~on;
    } else if (!on.None() && !afterBreak && (on & rules.Kept()).None()) {
      // Nothing says which of the set the board has on now (its state is not known, or not
      // read without the lock): the first frame has the whole set off, and this one goes on
      // after the dead time. A kept output is on already, or the board breaks its keep anyway.
      blindly |= on;
    }
  }
  next = next & ~others;
  if (std::string problem = rules.RuleProblem(next); !problem.empty()) {
    pressed.outcome = Pressed::Outcome::Broken;
    pressed.ruleProblem = problem + ". Nothing was sent.";
    pressed.outputs.reset();
    return false;
  }
  if (!blindly.None()) {
    // The value itself, but the outputs of its sets all off: what follows a dead time later
    // is this press's own value again.
    pressed.brokeFirst = blindly;
    pressed.outputs = next & ~blindly;
    return true;
  }
  if (others.None() && pressed.before &&
      pressed.remembered.status == state::Recalled::Status::kKnown) {
    // An output of a set goes on no sooner than the dead time after another of it went off,
    // whichever program switched that one off.
    const auto now = std::chrono::system_clock::now();
    const relay::Outputs switchedOn = next & ~*pressed.before;
    for (const relay::Outputs set : rules.interlocks) {
      if ((switchedOn & set).None()) continue;
      for (int n = 1; n <= relay::Outputs::kCount; ++n) {
        const auto& off = pressed.remembered.board.wentOff[n - 1];
        if (!set.IsOn(n) || switchedOn.IsOn(n) || !off) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*off + rules.deadTime - now);
        // A clock set back must not hold an output for longer than the dead time.
        pressed.waitFirst = std::max(pressed.waitFirst, std::min(left, rules.deadTime));
      }
    }
    if (pressed.waitFirst.count() > 0) {
      pressed.outputs.reset();
      return false;
    }
  }
  if (!others.None()) {
    // The first frame: the board as it is, the others of the set off. It breaks no rule the
    // board's state did not break already, and switches off nothing kept (checked above).
    pressed.brokeFirst = others;
    next = *pressed.before & ~others;
  }
  pressed.outputs = next;
  return true;
}

// The press up to its outcome, with the lock left held for its record in the log.
Pressed PressLocked(Port& port, const RecordedPress& press, std::optional<state::Store>& ownStore,
                    const state::Store*& store, std::optional<state::LineLock>& lock,
                    bool afterBreak = false, bool afterWait = false) {
  Pressed pressed;
  pressed.where = press.where ? *press.where : port.Locate();
  store = press.store;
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
  if (lock && (press.whereMayBeOld || (afterWait && press.whereAgainAfterWait) || lock->Waited())) {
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
  if (press.rules && !ApplyRules(*press.rules, press.named, afterBreak, pressed)) return pressed;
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

}  // namespace

Pressed PressRecorded(Port& port, const RecordedPress& press) {
  std::optional<state::Store> ownStore;
  const state::Store* store = nullptr;
  std::optional<state::LineLock> lock;
  Pressed pressed = PressLocked(port, press, ownStore, store, lock);
  if (pressed.waitFirst.count() == 0) Log(port.Number(), store, press, pressed);
  // Break before make: the others of the set went off (or another program switched one off a
  // moment ago); this one goes on after the dead time, from the state as it is then (another
  // program may have changed it meanwhile). The lock is not held across the wait. Each round
  // switches off what another program switched on meanwhile, so a few rounds end it; past them
  // the press gives up as refused.
  std::optional<relay::Outputs> first = pressed.brokeFirst;
  for (int round = 0; press.rules && (pressed.brokeFirst || pressed.waitFirst.count() > 0);
       ++round) {
    const bool sent = pressed.outcome == Pressed::Outcome::Sent ||
                      pressed.outcome == Pressed::Outcome::SentUnconfirmed;
    if (pressed.brokeFirst && !sent) return pressed;  // the first frame failing stops there
    lock.reset();
    if (round == 3) {
      pressed.outcome = Pressed::Outcome::Broken;
      pressed.ruleProblem =
          "Other programs keep switching the outputs of an interlock of board \"" +
          press.rules->id + "\"" +
          (first ? ": " + press.rules->SetText(*first) + " were switched off" : "") +
          ". Nothing else was sent; try again.";
      pressed.outputs.reset();
      Log(port.Number(), store, press, pressed);
      pressed.brokeFirst = first;  // what did go out, for the caller's word on the board
      return pressed;
    }
    const bool afterBreak = pressed.brokeFirst.has_value();
    const std::chrono::milliseconds wait =
        pressed.brokeFirst ? press.rules->deadTime : pressed.waitFirst;
    if (press.wait) {
      press.wait(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    pressed = PressLocked(port, press, ownStore, store, lock, afterBreak, true);
    if (pressed.waitFirst.count() == 0) Log(port.Number(), store, press, pressed);
    if (!first) first = pressed.brokeFirst;
  }
  if (first) pressed.brokeFirst = first;
  return pressed;
}

}  // namespace action
