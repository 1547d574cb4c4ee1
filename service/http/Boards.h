#pragma once

// What the HTTP face needs of the board service: the registry's boards, their remembered state,
// a change carried out through the press, and word of every change from any program. The service
// implements it; the HTTP face knows nothing of lines, locks or the state folder.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "registry/Registry.h"
#include "service/Payload.h"
#include "state/SwitchLog.h"

namespace http {

// The registry's boards, as every face has them; labels are outside text, escaped wherever
// shown.
using Output = registry::Output;
using Board = registry::Board;

// A board's remembered state.
struct View {
  std::optional<std::array<bool, 4>> outputs;  // nothing while the state is unknown
  std::string frame;                           // the two bytes last sent; empty while unknown
  bool confirmed = false;
  std::optional<std::chrono::system_clock::time_point> changed;
  std::optional<state::Origin> by;  // who made the last change, when known
  // When each output went on, for its auto_off_at (registry/AutoOff.h).
  std::array<std::optional<std::chrono::system_clock::time_point>, 4> wentOn;
  std::string problem;  // why the state is unknown; empty when it is known
  std::string error;    // the line's last failure; empty once a frame got through again
  // The service's last attempt at a frame for the board failed (the line, or the press refused
  // it), and no frame reached the board since: what went wrong. The outputs shown are the last
  // ones known to have arrived, which may not be what was asked for since.
  std::string failed;
};

// One request to switch a board's outputs.
struct Change {
  service::Changes changes;
  // A pulse: `changes` (each On or Off) now, the opposite after `pulse`.
  std::optional<std::chrono::milliseconds> pulse;
  // With `pulse`: a power cycle of the one output `changes` names (Off): off now, on after
  // `pulse`, answered once it is on. One runs at a time for an output: a cycle asked for
  // while one runs gets that one's end, and starts none of its own.
  bool cycle = false;
  // Who asks: the login's name, or "loopback" where the face needs no login.
  std::string who;
};

// How a change ended.
struct Outcome {
  enum class Kind {
    Done,          // the frame was sent; `view` is the board after it
    UnknownBoard,  // no such board
    UnknownState,  // a per-output change while the state is unknown; `message` says what to do
    LineFailed,    // the line failed; `message` is the serial control's, `view` the board after
    Busy,          // the board's queue is full; try again later
    Broken,        // the change would break a rule of the board; `message` names it
  };
  Kind kind = Kind::Done;
  std::string message;
  std::optional<View> view;
  bool mayHaveArrived = false;  // LineFailed: the frame may have reached the board
};

class Boards {
 public:
  virtual ~Boards() = default;

  // The registry's boards, in its order. The registry may be read again while the service runs:
  // the face asks for them with every request and every event.
  virtual std::vector<Board> List() = 0;

  // The registry's board with that id now; nothing when it serves none. A request or an event
  // about one board asks for that board alone: by default found in List(), which copies every
  // board, so a face with many boards finds it without the copies.
  virtual std::optional<Board> Find(const std::string& board);

  // The board's state now; nothing for an unknown board.
  virtual std::optional<View> Current(const std::string& board) = 0;

  // Every board with its state, as the API's list and the event stream's first event give them
  // ({"boards":[BOARD...]}, Api.h's BoardsJson of List()). An implementation that hears of
  // every change may answer from memory until one comes.
  virtual std::string ListJson();

  // Carries out a change and returns once its frame was sent (a pulse: once switched; the
  // switch back follows on its own; a cycle: once switched on again). Called on the HTTP face's
  // connection threads, any number at once; blocks only its caller.
  virtual Outcome Apply(const std::string& board, const Change& change) = 0;

  // Every change of a board's state, from any program, is reported to `changed` from any
  // thread, until Watch is called again (with nothing to stop). The service calls `changed`
  // after Watch returns only with the newest listener.
  using Listener = std::function<void(const std::string& board, const View& view)>;
  virtual void Watch(Listener changed) = 0;

  // The switch log's records that pass `filter`, oldest first: by default the shared state
  // folder's log, its board found by id alone. Throws state::StateError when the log is there
  // but cannot be read.
  virtual std::vector<state::LogRecord> Log(const state::LogFilter& filter);
  // The service's metrics in Prometheus' text format (core/Metrics.h); the face adds its own.
  virtual std::string Metrics() { return {}; }
};

}  // namespace http
