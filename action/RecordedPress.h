#pragma once

// The recorded press, once for every program: take the line's lock, read the board's
// remembered state, compute the new outputs, press on a port, record under the lock, and
// return one complete outcome. It takes parsed values (a port, an address, the outputs as one
// value) and never a text to read again.

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "action/Observer.h"
#include "action/Port.h"
#include "portmap/PortMap.h"
#include "registry/Registry.h"
#include "relay/Outputs.h"
#include "state/Origin.h"
#include "state/Store.h"

namespace action {

// The outputs to send, from what is remembered of the board as read under the line's lock;
// nothing refuses the board (nothing is sent).
using Compute = std::function<std::optional<relay::Outputs>(const state::Recalled& remembered)>;

struct RecordedPress {
  int address = 0;
  Compute compute;
  // Where the caller found the port and chose its board's line by. The press locks that line;
  // it looks at the port map again only when the location may be old (`whereMayBeOld`, or the
  // lock was held by another program first) and refuses the press when the port now leads
  // elsewhere. Without it the press looks the port up itself, once.
  std::optional<portmap::PortLocation> where;
  bool whereMayBeOld = false;
  // `where` was looked up right before the press, but the press looks again after each wait for
  // a dead time: a person may relink the port while the window waits.
  bool whereAgainAfterWait = false;
  // A whole-board frame goes out also when its line's lock cannot be taken (it is then not
  // recorded, and `lockProblem` says so); a per-output change is refused instead.
  bool sendUnrecorded = false;
  std::chrono::milliseconds patience = std::chrono::seconds(30);
  const state::Store* store = nullptr;  // the usual folder when none
  // Called once the frame is computed, right before the port opens (vostemctl holds signals
  // back from there until the record).
  std::function<void()> beforeOpen;
  // Hears the part of the press that reaches the line, as PressFrame tells it (optional).
  PressObserver* observer = nullptr;
  // Who asks, and through which face: kept with the board's state and in the switch log.
  state::Origin origin;
  // The registry's id of the board, for the switch log; empty when the caller knows none.
  std::string board;
  // The caller's words for why `compute` gave nothing, for the switch log; read after it ran.
  // Without them a refusal of a board whose state is not known says so, and one of a known
  // board (nothing to change) is no switch and is not logged.
  const std::string* refusal = nullptr;
  // The board's rules (interlocks, keeps, dead time), checked on every frame under the lock;
  // none without it (a board the registry does not know).
  const registry::Board* rules = nullptr;
  // The outputs a change of single outputs names: one of them switched on in an interlock turns
  // the others of its set off first, and goes on after the dead time. Without it (a
  // whole-board value), or naming two of one set on, a frame with two of a set on is refused.
  std::optional<relay::Outputs> named;
  // How the press waits, without the line's lock, for the dead time of an interlock before it
  // reads the state again; a sleep without it. A window keeps painting meanwhile; a service's
  // line worker goes on with what may not wait (an auto-off of another board on the line).
  std::function<void(std::chrono::milliseconds)> wait;
};

// What one recorded press did, whole: every face words it from this alone.
struct Pressed {
  enum class Outcome {
    Sent,             // handed over, the port closed, and the frame known to have left the line
    SentUnconfirmed,  // handed to a far end that cannot confirm it left its line: `note`
    Refused,          // `compute` gave nothing (`remembered` says what it had): nothing opened
    NotLocked,        // the line's lock could not be taken (`lockProblem`): nothing was sent
    Relinked,         // the port was linked to another line while the state was read: nothing
                      // was sent (RelinkedText)
    LineFailed,       // the port failed (`failure`); the frame may have arrived when
                      // `reachedLine`, and was recorded unconfirmed then
    Broken,           // the frame would break a rule of the board (`ruleProblem`): nothing
                      // was sent
  };
  Outcome outcome = Outcome::Refused;
  portmap::PortLocation where;            // where the port led
  state::Recalled remembered;             // as read under the lock (status kNone without the lock)
  std::optional<relay::Outputs> before;   // the remembered outputs, when they were known
  std::optional<relay::Outputs> outputs;  // what `compute` gave: the frame's outputs
  std::string frame;                      // the frame, once computed
  bool reachedLine = false;   // the frame was, or may have been, written: it was recorded
  bool confirmed = false;     // it was handed over and the port closed, and left the line
  std::string note;           // SentUnconfirmed: the far end's note (Port::Unconfirmed)
  std::string lockProblem;    // why the lock could not be taken, for one line to a person
  std::string recordProblem;  // why the frame could not be recorded, for one line to a person
  std::string logProblem;     // why the switch log has no record of the press, for one line
  std::string ruleProblem;    // Broken: the rule and the outputs, as a sentence
  // The others of an interlock were switched off first, in a frame of their own: their
  // outputs (the rest is this press's last frame). On a board whose state was not known, the
  // first frame had the whole set off: then these are the outputs that went on after it.
  std::optional<relay::Outputs> brokeFirst;
  // How long the press must wait, without the lock, before an output of an interlock may go on:
  // what is left of the dead time since another of its set went off. Nothing was sent yet.
  std::chrono::milliseconds waitFirst{0};
  // When it was recorded (reachedLine): the time every face shows for the change, so that the
  // answer to it and the state read afterwards agree.
  std::chrono::system_clock::time_point changed;
  // With `changed`: when each output went on, as recorded (state::BoardState::wentOn).
  std::array<std::optional<std::chrono::system_clock::time_point>, 4> wentOn;
  // LineFailed: what the port raised, a line::Failure or a PortFailure.
  std::exception_ptr failure;
};

// The sentence for a press refused because its port was relinked meanwhile.
std::string RelinkedText(int port);

// The part of every press that reaches the line: opens `port` at `where`, writes `frame` and
// closes it; `observer`, when given, hears it (Observer.h). Every way out of an error closes the
// port if it is open (Port::CloseIfOpen); the error leaves as it was raised, or as the close on
// its way out raised one.
void PressFrame(Port& port, const portmap::PortLocation& where, const std::string& frame,
                PressObserver* observer = nullptr);

// The whole press, and its record in the switch log (state/SwitchLog.h), appended under the
// line's lock so that a line's records are in the order of its frames. A line's failure, a lock not
// taken and a relinked port are outcomes; it raises only what is no failure of the line: a fault of
// the program, or what the caller's own functions (`compute`, `beforeOpen`, the observer) raise.
Pressed PressRecorded(Port& port, const RecordedPress& press);

}  // namespace action
