/*
 * Puts the bridge's boards behind the HTTP face's interface, turning configurations, remembered
 * states and press results into the http types. Reads go straight to the boards' remembered state,
 * while a change is submitted to the bridge and its caller blocks until the callback brings the
 * result. News of changed states flows the other way: the bridge's view listener converts a view
 * and hands it to whatever listener Watch set last.
 */
#include "service/WebBoards.h"

#include <condition_variable>

namespace bridge {

WebBoards::WebBoards(Bridge& bridge, bridge::Boards& boards) : bridge_(bridge), boards_(boards) {
  // The lambda holds the shared holder and not `this`, so a call that comes after the destructor
  // still finds a valid mutex and a null listener.
  bridge_.SetViewListener(
      [listening = listening_](const BoardConfig& board, const std::optional<BoardView>& view) {
        std::lock_guard<std::mutex> lock(listening->mutex);
        if (listening->listener) listening->listener(board.name, ViewOf(view));
      });
}

// Taking the lock waits for a listener call in progress; once this returns, the HTTP face's
// listener is not called again.
WebBoards::~WebBoards() {
  std::lock_guard<std::mutex> lock(listening_->mutex);
  listening_->listener = nullptr;
}

http::View WebBoards::ViewOf(const std::optional<BoardView>& view) {
  http::View shown;
  if (!view) {
    shown.problem =
        "no frame was sent to this board yet, or its remembered state was forgotten or could "
        "not be read: switch all four outputs once";
    return shown;
  }
  std::array<bool, 4> outputs{};
  // IsOn counts outputs from 1 and the array from 0: output 4 lands in outputs[3].
  for (int i = 0; i < 4; ++i) outputs[i] = view->outputs.IsOn(i + 1);
  shown.outputs = outputs;
  shown.frame = view->frame;
  shown.confirmed = view->confirmed;
  shown.changed = view->changed;
  return shown;
}

std::optional<BoardConfig> WebBoards::Find(const std::string& name) const {
  for (BoardConfig& board : bridge_.ServedBoards()) {
    if (board.name == name) return std::move(board);
  }
  return std::nullopt;
}

std::vector<http::Board> WebBoards::List() {
  std::vector<http::Board> list;
  for (const BoardConfig& served : bridge_.ServedBoards()) {
    http::Board board;
    board.id = served.name;
    board.label = served.label;
    // A board with a device shows port 0, so a port also present in its configuration is not
    // mistaken for its line.
    board.port = served.device.empty() ? served.port : 0;
    board.device = served.device;
    board.address = served.address;
    for (int i = 0; i < 4; ++i) {
      http::Output& output = board.outputs[i];
      output.number = i + 1;
      output.id = served.outputIds[i];
      output.label = served.outputs[i];
      output.pulse = served.outputPulses[i];
    }
    list.push_back(std::move(board));
  }
  return list;
}

// An empty optional means the board is not served; a served board whose state is not known still
// gets a view, with `problem` set.
std::optional<http::View> WebBoards::Current(const std::string& name) {
  const std::optional<BoardConfig> board = Find(name);
  if (!board) return std::nullopt;
  return ViewOf(boards_.Read(*board));
}

http::Outcome WebBoards::Apply(const std::string& name, const http::Change& change) {
  Command command;
  command.kind = change.pulse ? Command::Kind::Pulse : Command::Kind::Change;
  command.board = name;
  command.changes = change.changes;
  if (change.pulse) command.duration = *change.pulse;

  // The connection's thread waits here for the line's worker: only its own client waits.
  struct Waiting {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bridge::Boards::Result result;
    bool refused = false;
  };
  // Shared with the callback because notify_one runs after the callback's lock is released: this
  // thread may by then have seen `finished` and returned, and the condition variable must still
  // exist.
  auto waiting = std::make_shared<Waiting>();
  const Bridge::Submitted submitted = bridge_.Submit(
      name, std::move(command), [waiting](const bridge::Boards::Result& result, bool refused) {
        {
          std::lock_guard<std::mutex> lock(waiting->mutex);
          waiting->result = result;
          waiting->refused = refused;
          waiting->finished = true;
        }
        waiting->done.notify_one();
      });
  http::Outcome outcome;
  switch (submitted) {
    case Bridge::Submitted::UnknownBoard:
      outcome.kind = http::Outcome::Kind::UnknownBoard;
      return outcome;
    case Bridge::Submitted::Busy:
      outcome.kind = http::Outcome::Kind::Busy;
      outcome.message = "too many changes are already waiting for the line of board " + name +
                        ": this one was not carried out; send it again when they are done";
      return outcome;
    case Bridge::Submitted::Queued:
      break;
  }
  std::unique_lock<std::mutex> lock(waiting->mutex);
  // The predicate covers a callback that ran before this wait began, as well as spurious wakeups.
  // There is no timeout, so a queued command must get its callback or this thread stays here.
  waiting->done.wait(lock, [&] { return waiting->finished; });
  const bridge::Boards::Result& result = waiting->result;
  if (waiting->refused) {
    // Worded for the page and scripts, as vostemctl words it: the broker's message names topics.
    outcome.kind = http::Outcome::Kind::UnknownState;
    outcome.message = "the state of board " + name +
                      " is not known: no Vostem program has switched it whole, or it was "
                      "forgotten. Nothing was sent. Switch all four outputs once (PUT "
                      "/api/boards/" +
                      name + " with four digits, or 'vostemctl set " + name + " OUTPUTS')";
    return outcome;
  }
  // A view means a frame was sent. With an error but a confirmed view the change still counts as
  // done; with an error and an unconfirmed view it falls through to LineFailed, where
  // mayHaveArrived becomes true. An error without a view ends there too, with mayHaveArrived
  // false.
  if (result.view && (result.error.empty() || result.view->confirmed)) {
    // Sent whole. A problem recording it was logged, and the state read back says what is known.
    outcome.kind = http::Outcome::Kind::Done;
    outcome.view =
        result.error.empty() ? ViewOf(result.view) : Current(name).value_or(http::View{});
    return outcome;
  }
  if (result.error.empty()) {
    // Nothing to send: the board already is as asked.
    outcome.kind = http::Outcome::Kind::Done;
    // Stays empty if the board stopped being served while the command waited.
    outcome.view = Current(name);
    return outcome;
  }
  outcome.kind = http::Outcome::Kind::LineFailed;
  outcome.message = result.error;
  outcome.mayHaveArrived = result.view.has_value();
  if (result.view) outcome.view = ViewOf(result.view);
  return outcome;
}

void WebBoards::Watch(Listener changed) {
  std::lock_guard<std::mutex> lock(listening_->mutex);
  listening_->listener = std::move(changed);
}

}  // namespace bridge
