#include "service/http/ServiceBoards.h"

#include <condition_variable>

namespace http {

struct ServiceBoards::Cycling {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<Outcome> outcome;
  std::size_t requests = 1;  // under cyclesMutex_
};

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
    if (view && view->confirmed && view->changed) {
      // A frame confirmed after the failure, by any program, says the line is back.
      std::lock_guard<std::mutex> lock(errorsMutex_);
      const auto it = lineErrors_.find(board.board.id);
      if (it != lineErrors_.end() && *view->changed > it->second.when) lineErrors_.erase(it);
    }
    if (view && view->confirmed) {
      // A confirmed frame, from this service or another program, is what the board has now.
      std::lock_guard<std::mutex> lock(failedMutex_);
      failed_.erase(board.board.id);
    }
    const View raw = ViewOf(view);
    {
      std::lock_guard<std::mutex> lock(cacheMutex_);
      cache_[board.board.id] = raw;
      ++changes_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) listener_(board.board.id, WithError(board.board.id, raw));
  };
  listener.reloaded = [this](const std::vector<core::ServedBoard>&) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_.clear();
    ++generation_;
    ++changes_;
  };
  listener.pressed = [this](const core::Served& board, core::Attempt,
                            const core::Outcome& outcome) { Pressed(board, outcome); };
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
  shown.wentOn = view->wentOn;
  return shown;
}

View ServiceBoards::WithError(const std::string& board, View shown) {
  {
    std::lock_guard<std::mutex> lock(failedMutex_);
    if (const auto failed = failed_.find(board); failed != failed_.end()) {
      shown.failed = failed->second;
    }
  }
  std::lock_guard<std::mutex> lock(errorsMutex_);
  if (const auto it = lineErrors_.find(board); it != lineErrors_.end())
    shown.error = it->second.text;
  return shown;
}

void ServiceBoards::Pressed(const core::Served& board, const core::Outcome& outcome) {
  using Kind = core::Outcome::Kind;
  if (outcome.kind == Kind::LineFailed || outcome.kind == Kind::Refused) {
    // Heard before the state that follows the frame, so that the state comes with its failure.
    {
      std::lock_guard<std::mutex> lock(failedMutex_);
      failed_[board.board.id] = outcome.text.empty() ? "the frame was not sent" : outcome.text;
    }
    std::lock_guard<std::mutex> lock(cacheMutex_);
    ++changes_;
  }
  const bool failed = outcome.kind == core::Outcome::Kind::LineFailed;
  const bool answered = outcome.kind == core::Outcome::Kind::Done && outcome.view;
  if (!failed && !answered) return;  // a refusal says nothing of the line
  {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    if (failed) {
      lineErrors_[board.board.id] = {outcome.text, std::chrono::system_clock::now()};
    } else {
      lineErrors_.erase(board.board.id);
    }
  }
  {
    // The list carries the line's failure: it is written again.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    ++changes_;
  }
  // With a frame, the state the core tells next carries the error or its end. A failure
  // without one changes no state: the pages hear of it here.
  if (!failed || outcome.view) return;
  const std::optional<View> now = Current(board.board.id);
  std::lock_guard<std::mutex> lock(mutex_);
  if (listener_ && now) listener_(board.board.id, *now);
}

std::vector<Board> ServiceBoards::List() {
  // The face shows the registry's board as it is: one board type for every face.
  const std::vector<core::ServedBoard> served = core_.ServedBoards();
  std::vector<Board> list;
  list.reserve(served.size());
  for (const core::ServedBoard& board : served) list.push_back(board->board);
  return list;
}

std::optional<Board> ServiceBoards::Find(const std::string& id) {
  if (const core::ServedBoard board = core_.Find(id)) return board->board;
  return std::nullopt;
}

std::optional<View> ServiceBoards::Current(const std::string& id) {
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (core_.Watching()) {
      const auto known = cache_.find(id);
      if (known != cache_.end()) return WithError(id, known->second);
    }
    generation = generation_;
  }
  const core::ServedBoard board = core_.Find(id);
  if (!board) return std::nullopt;
  const bool watched = core_.Watching();
  const View raw = ViewOf(core_.Read(*board));
  if (watched) {
    // Kept only when nothing newer came meanwhile: a state the core told while this one was
    // read is the later one, and a registry read again may have moved the board.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (generation == generation_) cache_.try_emplace(id, raw);
  }
  return WithError(id, raw);
}

std::string ServiceBoards::ListJson() {
  if (!core_.Watching()) return Boards::ListJson();
  std::uint64_t at;
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (!list_.empty() && listAt_ == changes_) return list_;
    at = changes_;
  }
  std::string list = Boards::ListJson();
  std::lock_guard<std::mutex> lock(cacheMutex_);
  // A state told while it was written may be missing from it: then it is not kept.
  if (at == changes_) {
    list_ = list;
    listAt_ = at;
  }
  return list;
}

Outcome ServiceBoards::Apply(const std::string& id, const Change& change) {
  core::Command command;
  command.kind = change.pulse ? core::Command::Kind::Pulse : core::Command::Kind::Change;
  command.board = id;
  command.changes = change.changes;
  if (change.pulse) command.duration = *change.pulse;
  command.origin = {state::Face::kHttp, change.who};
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
    case core::Outcome::Kind::Broken:
      outcome.kind = Outcome::Kind::Broken;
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
      outcome.view = result.view && result.text.empty() ? WithError(id, ViewOf(result.view))
                                                        : Current(id).value_or(View{});
      return outcome;
    case core::Outcome::Kind::LineFailed:
      break;
  }
  outcome.kind = Outcome::Kind::LineFailed;
  outcome.message = result.text;
  outcome.mayHaveArrived = result.mayHaveArrived;
  outcome.view = result.view ? WithError(id, ViewOf(result.view)) : Current(id);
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
