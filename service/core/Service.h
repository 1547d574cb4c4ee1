#pragma once

// The board service's core, which every face stands on: the boards served from the registry
// (read again on reload), one worker per line, pulses and their journal, and the listeners that
// hear of every change. It speaks no face's words: a command ends in a typed outcome, and each
// face words it for its own people (topics, API paths).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "registry/Registry.h"
#include "service/Payload.h"
#include "service/core/Boards.h"
#include "service/core/PulseJournal.h"
#include "state/Origin.h"

namespace core {

// A board of the registry as the service serves it, with what the service derives beside it.
struct Served {
  registry::Board board;
  std::string line;      // Boards::LineOf: the boards of one line share a worker
  bool restore = false;  // its start frame (registry::Board::StartFrame) is sent once at start
};
using ServedBoard = std::shared_ptr<const Served>;

// The registry's boards of `served`, each held by its served entry.
std::vector<SharedBoard> BoardsOf(const std::vector<ServedBoard>& served);

struct Command {
  enum class Kind {
    Change,  // one frame with `changes`
    Pulse,   // `changes` (On) now, back after `duration`
    // A power cycle: `changes` (Off) now, on after `duration`, also the outputs that were off
    // before; a pulse in all else (its journal, its end at a stop). Its answer comes with the
    // frame that switched them on, or with why that did not happen.
    Cycle,
  };
  Kind kind = Kind::Change;
  std::string board;  // the registry's id
  service::Changes changes;
  std::chrono::milliseconds duration{0};
  // Who asked, through which face: kept with the board's state and in the switch log.
  state::Origin origin;
};

// Who the service's own frames (a restore, a pulse's end, an auto-off) are for in the switch
// log.
inline constexpr const char* kServiceName = "vostemd";

// What asked for an attempt at a frame.
enum class Attempt {
  Command,   // a face's command
  Restore,   // the remembered state sent again at start
  PulseEnd,  // the end of a pulse, also one a crash left running
  AutoOff,   // outputs on longer than their auto_off, switched off
};

// How a command, or an attempt at a frame, ended.
struct Outcome {
  enum class Kind {
    // Sent, and the board confirmed it left; or nothing needed sending (no `view`). `text`,
    // when not empty: the frame could not be recorded, so the board is unknown now.
    Done,
    UnknownBoard,  // no board of that id is served
    // A change of single outputs (or a restore, a pulse's end) needs the remembered state, and
    // none is known. Nothing was sent. `text`: what the state folder said, when it said why.
    UnknownState,
    // The line failed: `text` is its failure. `mayHaveArrived` with `view`: the frame was, or
    // may have been, written, and the board may have these outputs.
    LineFailed,
    // The press refused before anything reached the line (its lock could not be taken, the
    // port was linked elsewhere meanwhile): `text` says why. Nothing was sent.
    Refused,
    // `waiting` frames already wait for this board: a pulse is refused rather than held.
    Busy,
    // The frame would break a rule of the board (an interlock, a keep): `text` names the
    // outputs and the rule. Nothing was sent.
    Broken,
    // The service is stopping: nothing was sent. `text` says at which point.
    Stopping,
  };
  Kind kind = Kind::Done;
  std::optional<BoardView> view;
  std::string text;
  bool mayHaveArrived = false;
  // A later command for the board took this one's place before the line was free: the outcome
  // is that of the frame that carried the later one.
  bool superseded = false;
  std::size_t waiting = 0;
  // Who the attempt's frame was for: the command's origin, or the service's own rule.
  state::Origin origin;
  // How long the press took, from taking the line to the frame's record; zero when no press
  // was made (an unknown board, a busy board, a stopping service).
  std::chrono::nanoseconds pressTime{0};
};

// What a face hears of the boards. Any member may be left empty. Called from the service's own
// threads (the lines' workers, the state folder's watch), any number at once.
struct Listener {
  // A board's state as it now is: after each of the service's frames, and when another program
  // changed it; nothing when it became unknown (forgotten, damaged).
  std::function<void(const Served& board, const std::optional<BoardView>& view)> state;
  // After every attempt at a frame, whoever asked for it.
  std::function<void(const Served& board, Attempt attempt, const Outcome& outcome)> pressed;
  // `commands` that this listener's face sent without waiting for an answer were superseded
  // by a later command for `board` before its line was free: the board gets the later one.
  std::function<void(const Served& board, std::size_t commands)> superseded;
  // Commands of any face that got no frame of their own: one refused at once (`outcome.kind`
  // Busy), or `commands` that a later command for the board took the place of (`superseded`).
  std::function<void(const Served& board, const Outcome& outcome, std::size_t commands)> unsent;
  // The registry was read again: the served boards are new, and `removed` are no longer served.
  // Called on the thread that reloads, before the new boards' states are read.
  std::function<void(const std::vector<ServedBoard>& removed)> reloaded;
};

// An outcome in plain words for the log, or for a face that has none of its own for it: "the
// state of board greenhouse is not known: ...", the line's failure as the line said it.
std::string Describe(const Served& board, Attempt attempt, const Outcome& outcome);

class Service {
 public:
  using LogFunction = std::function<void(const std::string&)>;
  using ListenerId = std::uint64_t;
  using Answer = std::function<void(const Outcome&)>;

  struct Options {
    std::string pulseJournal;  // the file that keeps running pulses over a crash
  };

  // Frames that may wait for one board. Past them, a change of single outputs is folded with
  // the changes waiting before it into one frame (the board ends where they would have left
  // it), and a pulse is refused; a whole-board change always replaces what waits.
  static constexpr std::size_t kFramesPerBoard = 4;

  Service(Boards& boards, std::vector<registry::Board> served, LogFunction log,
          Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ends the pulses a crash left running, restores the boards that ask for it, switches off
  // at once what is on past its auto_off, and starts watching the state folder. Listeners added
  // before hear of all of it. From then on an output with an auto_off goes off at its deadline
  // (registry/AutoOff.h), whichever program switched it on: the deadline follows the state as
  // this service sent it or saw it change in the folder.
  void Start();

  // The registry read again (SIGHUP): boards added, removed, relabelled or moved. Frames
  // already waiting and running pulses finish on the boards they were for.
  void Reload(std::vector<registry::Board> boards);

  std::vector<ServedBoard> ServedBoards() const;
  ServedBoard Find(std::string_view id) const;  // nothing when no served board has that id

  // The board's remembered state; nothing when it is not known.
  std::optional<BoardView> Read(const Served& board);
  // Whether the board's line is there, and what to watch to follow it (Boards::PresenceOf).
  Boards::Presence PresenceOf(const registry::Board& board) { return boards_.PresenceOf(board); }

  // Every served board's state read again; listeners hear of those that differ from what they
  // were last told.
  void Refresh();

  // Whether the state folder is watched now: then every change of a served board's state, by
  // any program, reaches the listeners' `state` soon after, and a face may keep what it was
  // told instead of reading the folder again.
  bool Watching() const { return watching_; }

  // Adds a listener; once Unlisten returned, it is never called again. Neither may be called
  // from within a listener.
  ListenerId Listen(Listener listener);
  void Unlisten(ListenerId id);

  // Hands a command to the worker of its board's line. Returns its outcome when it ended at
  // once (an unknown board, a busy board, a stopping service); then `answer` is not called.
  // Otherwise returns nothing, and calls `answer`, when given, exactly once, from the worker's
  // thread, with the outcome of the frame that carried the command. Without `answer`, a
  // command that a later one superseded is told to the `superseded` listener of `origin`.
  std::optional<Outcome> Submit(Command command, Answer answer = {}, ListenerId origin = 0);

  // How many frames wait for the lines now, over every line: never more than kFramesPerBoard
  // for each served board, however many commands were sent.
  std::size_t Waiting() const;
  // The same for each line the service has a worker for.
  std::map<std::string, std::size_t> WaitingByLine() const;

  // Ends running pulses at once, and carries out what waits until `budget` is spent; what is
  // left is answered Stopping. Waits for the workers to end.
  void Stop(std::chrono::milliseconds budget = std::chrono::milliseconds(900));

 private:
  class Worker;
  friend class Worker;

  Worker& WorkerOf(const Served& board);
  // Makes `boards` the served ones: each gets a worker for its line. With boardsMutex_ held.
  void Serve(std::vector<registry::Board> boards);
  void Watch();
  // Logs what went wrong in an attempt and tells the listeners.
  void Pressed(const Served& board, Attempt attempt, const Outcome& outcome);
  void Told(const Served& board, const std::optional<BoardView>& view);
  void Superseded(const Served& board, ListenerId origin, std::size_t commands);
  void Unsent(const Served& board, const Outcome& outcome, std::size_t commands);

  Boards& boards_;
  LogFunction log_;
  Options options_;
  PulseJournal journal_;
  mutable std::mutex boardsMutex_;
  std::vector<ServedBoard> current_;
  std::map<std::string, std::unique_ptr<Worker>> workers_;  // by line
  std::shared_mutex listenersMutex_;  // shared while listeners are called, so Unlisten waits
  std::map<ListenerId, Listener> listeners_;
  ListenerId nextListener_ = 1;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};  // read by the faces' threads
  std::atomic<bool> watching_{false};
};

}  // namespace core
