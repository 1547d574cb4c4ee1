#include "service/http/ServiceBoards.h"

#include <condition_variable>

namespace http {

std::vector<state::LogRecord> ServiceBoards::Log(const state::LogFilter& filter) {
  state::LogFilter asked = filter;
  if (asked.board) {
    if (const core::ServedBoard board = core_.Find(*asked.board)) {
      asked.line = board->line;
      asked.address = board->board.address;
    }
  }
  return Boards::Log(asked);
}

std::string ServiceBoards::Metrics() { return metrics_ ? metrics_->Text() : std::string(); }

ServiceBoards::ServiceBoards(core::Service& core, const core::Metrics* metrics)
    : core_(core), metrics_(metrics) {
  core::Listener listener;
  listener.state = [this](const core::Served& board, const std::optional<core::BoardView>& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) listener_(board.board.id, ViewOf(view));
  };
  listening_ = core_.Listen(std::move(listener));
}

ServiceBoards::~ServiceBoards() { core_.Unlisten(listening_); }

View ServiceBoards::ViewOf(const std::optional<core::BoardView>& view) {
  View shown;
  if (!view) {
    shown.problem =
        "no frame was sent to this board yet, or its remembered state was forgotten or could "
        "not be read: switch all four outputs once";
    return shown;
  }
  std::array<bool, 4> outputs{};
  for (int i = 0; i < 4; ++i) outputs[i] = view->outputs.IsOn(i + 1);
  shown.outputs = outputs;
  shown.frame = view->frame;
  shown.confirmed = view->confirmed;
  shown.by = view->by;
  shown.changed = view->changed;
  return shown;
}

std::vector<Board> ServiceBoards::List() {
  // The face shows the registry's board as it is: one board type for every face.
  std::vector<Board> list;
  for (const core::ServedBoard& served : core_.ServedBoards()) list.push_back(served->board);
  return list;
}

std::optional<View> ServiceBoards::Current(const std::string& id) {
  const core::ServedBoard board = core_.Find(id);
  if (!board) return std::nullopt;
  return ViewOf(core_.Read(*board));
}

Outcome ServiceBoards::Apply(const std::string& id, const Change& change) {
  core::Command command;
  command.kind = change.pulse ? core::Command::Kind::Pulse : core::Command::Kind::Change;
  command.board = id;
  command.changes = change.changes;
  if (change.pulse) command.duration = *change.pulse;
  command.origin = {state::Face::kHttp, change.who};

  // The connection's thread waits here for the line's worker: only its own client waits.
  struct Waiting {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<core::Outcome> outcome;
  };
  auto waiting = std::make_shared<Waiting>();
  std::optional<core::Outcome> ended =
      core_.Submit(std::move(command), [waiting](const core::Outcome& outcome) {
        {
          std::lock_guard<std::mutex> lock(waiting->mutex);
          waiting->outcome = outcome;
        }
        waiting->done.notify_one();
      });
  if (!ended) {
    std::unique_lock<std::mutex> lock(waiting->mutex);
    waiting->done.wait(lock, [&] { return waiting->outcome.has_value(); });
    ended = std::move(waiting->outcome);
  }
  const core::Outcome& result = *ended;
  Outcome outcome;
  switch (result.kind) {
    case core::Outcome::Kind::UnknownBoard:
      outcome.kind = Outcome::Kind::UnknownBoard;
      return outcome;
    case core::Outcome::Kind::Busy:
      outcome.kind = Outcome::Kind::Busy;
      outcome.message = std::to_string(result.waiting) + " changes are already waiting for board " +
                        id + ": this pulse was not carried out; send it again when they are done";
      return outcome;
    case core::Outcome::Kind::Refused:
    case core::Outcome::Kind::Stopping:
      // Nothing reached the line; said as the line's own refusals are.
      outcome.kind = Outcome::Kind::LineFailed;
      outcome.message = result.text;
      return outcome;
    case core::Outcome::Kind::UnknownState:
      // Worded for the page and scripts, as vostemctl words it.
      outcome.kind = Outcome::Kind::UnknownState;
      outcome.message = "the state of board " + id +
                        " is not known: no Vostem program has switched it whole, or it was "
                        "forgotten. Nothing was sent. Switch all four outputs once (PUT "
                        "/api/boards/" +
                        id + " with four digits, or 'vostemctl set " + id + " OUTPUTS')";
      return outcome;
    case core::Outcome::Kind::Done:
      // Sent whole, or nothing needed sending. A problem recording it was logged, and the state
      // read back says what is known. A change that a later one superseded is answered with
      // the frame that carried the later one.
      outcome.kind = Outcome::Kind::Done;
      outcome.view =
          result.view && result.text.empty() ? ViewOf(result.view) : Current(id).value_or(View{});
      return outcome;
    case core::Outcome::Kind::LineFailed:
      break;
  }
  outcome.kind = Outcome::Kind::LineFailed;
  outcome.message = result.text;
  outcome.mayHaveArrived = result.mayHaveArrived;
  if (result.view) outcome.view = ViewOf(result.view);
  return outcome;
}

void ServiceBoards::Watch(Listener changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(changed);
}

}  // namespace http
