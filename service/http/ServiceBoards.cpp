#include "service/http/ServiceBoards.h"

#include <condition_variable>

namespace http {

struct ServiceBoards::Cycling {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<Outcome> outcome;
  std::size_t requests = 1;  // under cyclesMutex_
};

ServiceBoards::ServiceBoards(core::Service& core) : core_(core) {
  core::Listener listener;
  listener.state = [this](const core::Served& board, const std::optional<core::BoardView>& view) {
    View shown = ViewOf(view);
    {
      std::lock_guard<std::mutex> lock(failedMutex_);
      // A confirmed frame, from this service or another program, is what the board has now.
      if (view && view->confirmed) failed_.erase(board.board.id);
      if (const auto failed = failed_.find(board.board.id); failed != failed_.end()) {
        shown.failed = failed->second;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) listener_(board.board.id, shown);
  };
  // Heard before the state that follows the frame, so that the state comes with its failure.
  listener.pressed = [this](const core::Served& board, core::Attempt,
                            const core::Outcome& outcome) {
    using Kind = core::Outcome::Kind;
    if (outcome.kind != Kind::LineFailed && outcome.kind != Kind::Refused) return;
    std::lock_guard<std::mutex> lock(failedMutex_);
    failed_[board.board.id] = outcome.text.empty() ? "the frame was not sent" : outcome.text;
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
  View view = ViewOf(core_.Read(*board));
  std::lock_guard<std::mutex> lock(failedMutex_);
  if (const auto failed = failed_.find(id); failed != failed_.end()) view.failed = failed->second;
  return view;
}

Outcome ServiceBoards::Apply(const std::string& id, const Change& change) {
  core::Command command;
  command.kind = change.pulse ? core::Command::Kind::Pulse : core::Command::Kind::Change;
  command.board = id;
  command.changes = change.changes;
  if (change.pulse) command.duration = *change.pulse;
  if (!change.pulse || !change.cycle) return Carry(id, std::move(command));

  command.kind = core::Command::Kind::Cycle;
  int output = 0;
  while (output < 3 && !change.changes[output]) ++output;
  const auto key = std::make_pair(id, output);
  std::shared_ptr<Cycling> cycling;
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(cyclesMutex_);
    std::shared_ptr<Cycling>& slot = cycles_[key];
    running = slot != nullptr;
    if (running) {
      ++slot->requests;
    } else {
      slot = std::make_shared<Cycling>();
    }
    cycling = slot;
  }
  if (running) {
    // Two lab tools asking at once get one cycle, not one after the other.
    std::unique_lock<std::mutex> lock(cycling->mutex);
    cycling->ended.wait(lock, [&] { return cycling->outcome.has_value(); });
    return *cycling->outcome;
  }
  Outcome outcome = Carry(id, std::move(command));
  {
    std::lock_guard<std::mutex> lock(cyclesMutex_);
    cycles_.erase(key);
  }
  {
    std::lock_guard<std::mutex> lock(cycling->mutex);
    cycling->outcome = outcome;
  }
  cycling->ended.notify_all();
  return outcome;
}

Outcome ServiceBoards::Carry(const std::string& id, core::Command command) {
  const char* what = command.kind == core::Command::Kind::Cycle ? "cycle" : "pulse";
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
                        id + ": this " + what +
                        " was not carried out; send it again when they are done";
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

std::size_t ServiceBoards::CycleRequests() {
  std::lock_guard<std::mutex> lock(cyclesMutex_);
  std::size_t n = 0;
  for (const auto& [key, cycling] : cycles_) n += cycling->requests;
  return n;
}

void ServiceBoards::Watch(Listener changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(changed);
}

}  // namespace http
