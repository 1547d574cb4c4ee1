/*
 * Serves the registry's boards by handing whatever has to be done on a board to the one worker
 * that owns its line. Commands come in through Submit, while Start, Reload and the folder watch
 * post jobs to the same workers; results go out to the listeners through Pressed, Told, Unsent and
 * Superseded. boardsMutex_ guards the served list and the worker map, listenersMutex_ the
 * listeners. A worker, once made, stays until the service is destroyed, so references to it can be
 * used outside the lock. Stop is final: afterwards Submit refuses commands and Reload returns at
 * once.
 */
#include "service/core/Service.h"

#include <algorithm>

#include "service/core/Worker.h"

namespace core {

// options_ is declared before journal_, so it is already filled when the journal takes its path
// from it; swapping those two members would break this.
Service::Service(Boards& boards, std::vector<registry::Board> served, LogFunction log,
                 Options options)
    : boards_(boards),
      log_(std::move(log)),
      options_(std::move(options)),
      journal_(options_.pulseJournal) {
  std::lock_guard<std::mutex> lock(boardsMutex_);
  Serve(std::move(served));
}

// The loops run after Stop too, so a worker's Finish and Join must bear a second call.
Service::~Service() {
  if (started_ && !stopped_) Stop();
  // Workers never started still end their threads.
  for (auto& [line, worker] : workers_) worker->Finish(Clock::now());
  for (auto& [line, worker] : workers_) worker->Join();
}

// Replaces the served list but erases no worker, even one whose line has no board left: its queued
// jobs and the references WorkerOf gave out stay good. Old entries live on for as long as a job or
// caller shares them.
void Service::Serve(std::vector<registry::Board> boards) {
  current_.clear();
  for (registry::Board& board : boards) {
    auto served = std::make_shared<Served>();
    // The line and the restore flag are taken from `board` before it is moved into the entry
    // below.
    served->line = boards_.LineOf(board);
    served->restore = board.start != registry::Start::kNothing;
    served->board = std::move(board);
    auto& worker = workers_[served->line];
    // Two boards on one line find the same worker here, and a reload keeps the one already
    // running.
    if (!worker) worker = std::make_unique<Worker>(*this);
    current_.push_back(std::move(served));
  }
}

std::vector<SharedBoard> BoardsOf(const std::vector<ServedBoard>& served) {
  std::vector<SharedBoard> boards;
  boards.reserve(served.size());
  // Each pointer aims at the board inside the entry but shares ownership of the whole entry, so
  // nothing is copied and the board cannot outlive its holder.
  for (const ServedBoard& board : served) boards.emplace_back(board, &board->board);
  return boards;
}

// Returns a copy, so callers can loop over the boards, post jobs and call Find without holding
// boardsMutex_.
std::vector<ServedBoard> Service::ServedBoards() const {
  std::lock_guard<std::mutex> lock(boardsMutex_);
  return current_;
}

ServedBoard Service::Find(std::string_view id) const {
  std::lock_guard<std::mutex> lock(boardsMutex_);
  for (const ServedBoard& board : current_) {
    if (board->board.id == id) return board;
  }
  return nullptr;
}

Service::Worker& Service::WorkerOf(const Served& board) {
  std::lock_guard<std::mutex> lock(boardsMutex_);
  return *workers_.at(board.line);
}

std::optional<BoardView> Service::Read(const Served& board) { return boards_.Read(board.board); }

void Service::Start() {
  started_ = true;
  // Pulses a crash cut short end first; a board restored after them gets its state as it is
  // with the pulse over. Each entry leaves the journal once its end was sent, so no later start
  // switches its outputs again; one for a board no longer served waits for that board.
  std::string problem;
  const std::vector<RunningPulse> left = journal_.Left(problem);
  if (!problem.empty()) log_(problem);
  for (const RunningPulse& pulse : left) {
    const ServedBoard board = Find(pulse.board);
    if (!board) {
      log_("board " + pulse.board +
           ": a pulse the last run did not end is kept for when the "
           "registry serves the board again");
      continue;
    }
    log_("board " + pulse.board + ": ending a pulse the last run did not end");
    WorkerOf(*board).Post({Worker::Job::Kind::EndLeftPulse, board, pulse});
  }
  for (const ServedBoard& board : ServedBoards()) {
    if (board->restore) WorkerOf(*board).Post({Worker::Job::Kind::Restore, board, {}});
    // Also after a restore that could not be sent: an output on past its deadline goes off.
    WorkerOf(*board).Post({Worker::Job::Kind::Schedule, board, {}});
  }
  Watch();
}

void Service::Watch() {
  const std::string problem =
      boards_.Watch(BoardsOf(ServedBoards()), [this](const registry::Board& changed) {
        // Looked up again by id, because the watch hands over the board as it was when watching
        // began; one no longer served is skipped.
        if (const ServedBoard board = Find(changed.id)) {
          Worker& worker = WorkerOf(*board);
          // Its auto-off first: a change another program made may have switched an output on.
          worker.Reschedule(board);
          worker.Post({Worker::Job::Kind::Refresh, board, {}});
        }
      });
  watching_ = problem.empty();
  if (!problem.empty()) {
    log_("cannot watch the state directory (" + problem +
         "); frames sent by other programs appear only after the service's own");
  }
}

void Service::Reload(std::vector<registry::Board> boards) {
  if (stopped_) return;
  const std::vector<ServedBoard> before = ServedBoards();
  watching_ = false;
  // Called without boardsMutex_: stopping may wait for the watch thread, whose callback takes that
  // mutex in Find, so holding it here could deadlock.
  boards_.StopWatching();
  {
    // Released before Watch, which locks the same non-recursive mutex through ServedBoards.
    std::lock_guard<std::mutex> lock(boardsMutex_);
    Serve(std::move(boards));
  }
  // Before Start, Start watches the new boards.
  if (started_) Watch();
  std::vector<ServedBoard> removed;
  for (const ServedBoard& old : before) {
    // Compared by id: a board moved to another line or relabelled under the same id does not count
    // as removed.
    if (!Find(old->board.id)) removed.push_back(old);
  }
  // A pulse an earlier run left on a board served again ends now, before any new command.
  if (started_) {
    for (const RunningPulse& pulse : journal_.Entries()) {
      const bool servedBefore =
          std::any_of(before.begin(), before.end(),
                      [&](const ServedBoard& b) { return b->board.id == pulse.board; });
      const ServedBoard board = Find(pulse.board);
      // With a and b in the journal, a served before and b new, just b is ended: an entry of a may
      // be a pulse running right now, which this would cut short.
      if (board && !servedBefore) {
        log_("board " + pulse.board + ": ending a pulse the last run did not end");
        WorkerOf(*board).Post({Worker::Job::Kind::EndLeftPulse, board, pulse});
      }
    }
  }
  {
    std::shared_lock<std::shared_mutex> lock(listenersMutex_);
    for (const auto& [id, listener] : listeners_) {
      if (listener.reloaded) listener.reloaded(removed);
    }
  }
  Refresh();
}

void Service::Refresh() {
  for (const ServedBoard& board : ServedBoards()) {
    WorkerOf(*board).Post({Worker::Job::Kind::Refresh, board, {}});
  }
}

Service::ListenerId Service::Listen(Listener listener) {
  std::unique_lock<std::shared_mutex> lock(listenersMutex_);
  // Ids start at 1, so Submit's default origin of 0 matches no listener.
  const ListenerId id = nextListener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void Service::Unlisten(ListenerId id) {
  std::unique_lock<std::shared_mutex> lock(listenersMutex_);
  listeners_.erase(id);
}

std::optional<Outcome> Service::Submit(Command command, Answer answer, ListenerId origin) {
  const ServedBoard board = Find(command.board);
  if (!board) {
    Outcome unknown;
    unknown.kind = Outcome::Kind::UnknownBoard;
    return unknown;
  }
  if (stopped_) {
    Outcome stopping;
    stopping.kind = Outcome::Kind::Stopping;
    stopping.text = "the service is stopping: nothing was sent";
    return stopping;
  }
  std::optional<Outcome> now =
      WorkerOf(*board).Submit(board, std::move(command), std::move(answer), origin);
  // Of the outcomes returned at once, Busy alone is told to the listeners; an unknown board or a
  // stopping service is known just to the caller.
  if (now && now->kind == Outcome::Kind::Busy) Unsent(*board, *now, 1);
  return now;
}

std::size_t Service::Waiting() const {
  std::lock_guard<std::mutex> lock(boardsMutex_);
  std::size_t n = 0;
  for (const auto& [line, worker] : workers_) n += worker->Frames();
  return n;
}

std::map<std::string, std::size_t> Service::WaitingByLine() const {
  std::lock_guard<std::mutex> lock(boardsMutex_);
  std::map<std::string, std::size_t> waiting;
  for (const auto& [line, worker] : workers_) waiting[line] = worker->Frames();
  return waiting;
}

void Service::Stop(std::chrono::milliseconds budget) {
  // The first caller does the work; a later or concurrent call returns at once, without waiting
  // for the workers to end.
  if (stopped_.exchange(true)) return;
  watching_ = false;
  boards_.StopWatching();
  // One deadline for all lines: with 900 ms and three lines, each worker is given the same moment,
  // not 900 ms after the one before. Hence all are told to finish before the first is joined.
  const auto deadline = Clock::now() + budget;
  std::vector<Worker*> workers;
  {
    std::lock_guard<std::mutex> lock(boardsMutex_);
    // Plain pointers are gathered so the joins run without the mutex, and Find or Submit on other
    // threads need not wait for them.
    for (auto& [line, worker] : workers_) workers.push_back(worker.get());
  }
  for (Worker* worker : workers) worker->Finish(deadline);
  for (Worker* worker : workers) worker->Join();
}

namespace {

std::string Bracketed(const std::string& text) { return text.empty() ? "" : " (" + text + ")"; }

}  // namespace

// The attempt matters just for UnknownState, where it tells what could not be sent; the other
// kinds are worded from the outcome alone.
std::string Describe(const Served& board, Attempt attempt, const Outcome& outcome) {
  const std::string& id = board.board.id;
  switch (outcome.kind) {
    case Outcome::Kind::Done:
    case Outcome::Kind::LineFailed:
    case Outcome::Kind::Refused:
    case Outcome::Kind::Broken:
    case Outcome::Kind::Stopping:
      return outcome.text;
    case Outcome::Kind::UnknownBoard:
      return "no board \"" + id + "\" is served";
    case Outcome::Kind::Busy:
      return std::to_string(outcome.waiting) + " frames are already waiting for board " + id +
             ": this pulse was refused and will not be carried out; send it again when the line "
             "is free";
    case Outcome::Kind::UnknownState:
      break;
  }
  switch (attempt) {
    case Attempt::Restore:
      return "the state of board " + id + " is not known" + Bracketed(outcome.text) +
             ": nothing was restored; switch all four outputs once";
    case Attempt::PulseEnd:
      return "the state of board " + id + " is no longer known" + Bracketed(outcome.text) +
             ": the end of a pulse was not sent; switch all four outputs once";
    case Attempt::AutoOff:
      return "the state of board " + id + " is no longer known" + Bracketed(outcome.text) +
             ": no auto-off can be sent; switch all four outputs once";
    case Attempt::Command:
      break;
  }
  return "the state of board " + id + " is not known" + Bracketed(outcome.text) +
         ": a change of single outputs needs it, so nothing was sent; switch all four outputs "
         "once";
}

void Service::Pressed(const Served& board, Attempt attempt, const Outcome& outcome) {
  // Done with a text is logged too: the frame went out but could not be recorded.
  if (outcome.kind != Outcome::Kind::Done || !outcome.text.empty()) {
    log_("board " + board.board.id + ": " + Describe(board, attempt, outcome));
  }
  // Held during the calls, so a listener that blocks also holds up Listen and Unlisten.
  std::shared_lock<std::shared_mutex> lock(listenersMutex_);
  for (const auto& [id, listener] : listeners_) {
    if (listener.pressed) listener.pressed(board, attempt, outcome);
  }
}

void Service::Told(const Served& board, const std::optional<BoardView>& view) {
  std::shared_lock<std::shared_mutex> lock(listenersMutex_);
  for (const auto& [id, listener] : listeners_) {
    if (listener.state) listener.state(board, view);
  }
}

void Service::Unsent(const Served& board, const Outcome& outcome, std::size_t commands) {
  std::shared_lock<std::shared_mutex> lock(listenersMutex_);
  for (const auto& [id, listener] : listeners_) {
    if (listener.unsent) listener.unsent(board, outcome, commands);
  }
}

void Service::Superseded(const Served& board, ListenerId origin, std::size_t commands) {
  {
    Outcome superseded;
    // `kind` keeps its default, Done, so an `unsent` listener has to look at `superseded` before
    // it reads the kind.
    superseded.superseded = true;
    Unsent(board, superseded, commands);
  }
  // Taken after Unsent has released its own hold, as one thread may not lock a shared_mutex twice.
  std::shared_lock<std::shared_mutex> lock(listenersMutex_);
  const auto listener = listeners_.find(origin);
  // The sender may have unlistened since, or given no origin; then it is told nothing here.
  if (listener != listeners_.end() && listener->second.superseded) {
    listener->second.superseded(board, commands);
  }
}

}  // namespace core
