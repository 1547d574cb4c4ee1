// How a line's worker takes commands in and carries them out: frames, restores, refreshes, and
// the pulses that end between them.
//
// What waits for the line is bounded by its boards. A command for a board:
//  - a whole-board change (all four outputs set) replaces every frame still waiting for the
//    board, in the place of the oldest, so a board that is sent commands all the time still gets
//    its turn; the board ends at the last command, and nothing before it could change that;
//  - a change of single outputs joins the board's last waiting frame when that hides nothing:
//    none of its outputs is switched there already, or only the same way (ON and ON). An output
//    switched one way and back (ON, then OFF) takes a frame of its own, so the board shows both;
//  - past kFramesPerBoard frames, a change of single outputs is folded with the changes waiting
//    directly before it into one frame, which leaves the board where they would have left it
//    one after the other, and a pulse is refused (the last place is kept for changes).
// Whoever waits for a command that a later one superseded gets the outcome of the frame that
// carried the later one; a face that did not wait is told how many of its commands were
// superseded.
//
// Pulses are bounded by the outputs: at most one owns an output. A pulse on an output that
// another one owns takes it over with where that one began; a change of it ends the claim. The
// journal follows what the pulses own, so a crash at any instant leaves it right for the next
// start, and it grows with the outputs pulsing, never with the pulses sent.

#include "service/core/Worker.h"

#include <algorithm>

#include "registry/AutoOff.h"

namespace core {
namespace {

// `later` after `earlier`, as one change of an output (nothing: the output is left as it is).
std::optional<relay::Change> Then(std::optional<relay::Change> earlier,
                                  std::optional<relay::Change> later) {
  if (!later) return earlier;
  if (*later != relay::Change::kToggle || !earlier) return later;
  switch (*earlier) {
    case relay::Change::kOn:
      return relay::Change::kOff;
    case relay::Change::kOff:
      return relay::Change::kOn;
    case relay::Change::kToggle:
      break;
  }
  return std::nullopt;  // toggled twice
}

relay::Outputs Named(const service::Changes& changes) {
  relay::Outputs named;
  for (int i = 0; i < 4; ++i) {
    if (changes[i]) named |= relay::Outputs::Only(i + 1);
  }
  return named;
}

// Whether a change of single outputs may ride in `frame` without hiding a switch.
bool Joins(const Command& frame, relay::Outputs frameNamed, const Command& change) {
  if (frame.kind != Command::Kind::Change) return false;
  for (int i = 0; i < 4; ++i) {
    if (!change.changes[i] || !frameNamed.IsOn(i + 1)) continue;
    if (*change.changes[i] == relay::Change::kToggle || frame.changes[i] != change.changes[i]) {
      return false;
    }
  }
  return true;
}

// Where a pulse's outputs go back to: where they were, or on at the end of a cycle.
relay::Outputs EndOf(const Command& command, relay::Outputs before, relay::Outputs named) {
  return command.kind == Command::Kind::Cycle ? before | named : before;
}

// How long the end of a pulse waits for its line's lock once the stop's time is spent: a try,
// so that a free line still gets it.
constexpr std::chrono::milliseconds kLastPatience{20};

// `kept` with the `outputs` bits taken from `fresh`.
relay::Outputs Taking(relay::Outputs kept, relay::Outputs fresh, relay::Outputs outputs) {
  return (kept & ~outputs) | (fresh & outputs);
}

std::optional<relay::Outputs> OutputsOf(const std::optional<BoardView>& view) {
  if (!view) return std::nullopt;
  return view->outputs;
}

Outcome StoppingOutcome(const char* when) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::Stopping;
  outcome.text = when;
  return outcome;
}

}  // namespace

std::vector<std::size_t> Service::Worker::FramesOf(const Served& board) const {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    if (waiting_[i].frame && waiting_[i].board.get() == &board) at.push_back(i);
  }
  return at;
}

void Service::Worker::Supersede(Entry& entry, std::vector<Notice>& notices) {
  for (Rider& rider : entry.riders) rider.superseded = true;
  for (const auto& [origin, count] : entry.unanswered) {
    auto same = std::find_if(notices.begin(), notices.end(),
                             [&, o = origin](const Notice& n) { return n.origin == o; });
    if (same == notices.end()) {
      notices.push_back({entry.board, origin, count});
    } else {
      same->commands += count;
    }
  }
  entry.unanswered.clear();
}

void Service::Worker::Carries(Entry& entry, Service::Answer answer, ListenerId origin) {
  if (answer) {
    entry.riders.push_back({std::move(answer), false});
    return;
  }
  for (auto& [from, count] : entry.unanswered) {
    if (from == origin) {
      ++count;
      return;
    }
  }
  entry.unanswered.emplace_back(origin, 1);
}

void Service::Worker::Fold(Entry& entry, Entry& later) {
  for (int i = 0; i < 4; ++i) {
    entry.command.changes[i] = Then(entry.command.changes[i], later.command.changes[i]);
  }
  entry.named |= later.named;
  for (Rider& rider : later.riders) entry.riders.push_back(std::move(rider));
  for (const auto& [origin, count] : later.unanswered) {
    for (std::size_t n = 0; n < count; ++n) Carries(entry, {}, origin);
  }
}

std::optional<Outcome> Service::Worker::Submit(ServedBoard board, Command command,
                                               Service::Answer answer, ListenerId origin) {
  std::vector<Notice> notices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finishing_) return StoppingOutcome("the service is stopping: nothing was sent");
    const std::vector<std::size_t> mine = FramesOf(*board);
    Entry fresh;
    fresh.board = board;
    fresh.named = Named(command.changes);
    fresh.command = std::move(command);
    const Command& asked = fresh.command;
    if (asked.kind == Command::Kind::Change && IsWhole(asked.changes)) {
      Carries(fresh, std::move(answer), origin);
      if (mine.empty()) {
        waiting_.push_back(std::move(fresh));
      } else {
        // Whoever waited for the frames it replaces now waits for it.
        for (std::size_t at : mine) {
          Supersede(waiting_[at], notices);
          for (Rider& rider : waiting_[at].riders) fresh.riders.push_back(std::move(rider));
        }
        waiting_[mine.front()] = std::move(fresh);
        for (auto at = mine.rbegin(); at + 1 != mine.rend(); ++at) {
          waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(*at));
        }
      }
    } else if (asked.kind == Command::Kind::Change && !mine.empty() &&
               Joins(waiting_[mine.back()].command, waiting_[mine.back()].named, asked)) {
      Entry& last = waiting_[mine.back()];
      for (int i = 0; i < 4; ++i) {
        if (asked.changes[i]) last.command.changes[i] = asked.changes[i];
      }
      last.named |= fresh.named;
      Carries(last, std::move(answer), origin);
    } else if (asked.kind != Command::Kind::Change && mine.size() + 1 >= kFramesPerBoard) {
      // The last place is kept for changes, so a change always finds one to fold into.
      Outcome busy;
      busy.kind = Outcome::Kind::Busy;
      busy.waiting = mine.size();
      return busy;
    } else if (mine.size() < kFramesPerBoard) {
      Carries(fresh, std::move(answer), origin);
      waiting_.push_back(std::move(fresh));
    } else {
      // The changes waiting last, after the board's last pulse, become one frame with this one.
      std::size_t first = mine.size();
      while (first > 0 && waiting_[mine[first - 1]].command.kind == Command::Kind::Change) {
        --first;
      }
      Carries(fresh, std::move(answer), origin);
      if (first == mine.size()) {
        waiting_.push_back(std::move(fresh));  // not reached: pulses leave the last place free
      } else {
        Entry& into = waiting_[mine[first]];
        Supersede(into, notices);
        for (std::size_t k = first + 1; k < mine.size(); ++k) {
          Supersede(waiting_[mine[k]], notices);
          Fold(into, waiting_[mine[k]]);
        }
        Fold(into, fresh);
        for (std::size_t k = mine.size(); k-- > first + 1;) {
          waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(mine[k]));
        }
      }
    }
  }
  // After unlocking: the worker wakes to a free lock instead of waiting for this thread.
  wake_.notify_one();
  for (const Notice& notice : notices) {
    service_.Superseded(*notice.board, notice.origin, notice.commands);
  }
  return std::nullopt;
}

void Service::Worker::Post(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finishing_) return;
    if (job.kind == Job::Kind::Refresh) {
      // One pending refresh per board is enough: it reads the state when it runs.
      for (const Entry& queued : waiting_) {
        if (!queued.frame && queued.job.kind == Job::Kind::Refresh &&
            queued.job.board == job.board) {
          return;
        }
      }
    }
    Entry entry;
    entry.frame = false;
    entry.board = job.board;
    entry.job = std::move(job);
    waiting_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void Service::Worker::TellRiders(Entry& entry, const Outcome& outcome) {
  std::size_t superseded = 0;
  for (Rider& rider : entry.riders) {
    Outcome told = outcome;
    told.superseded = rider.superseded;
    superseded += rider.superseded;
    rider.answer(told);
  }
  entry.riders.clear();
  if (superseded) {
    Outcome told = outcome;
    told.superseded = true;
    service_.Unsent(*entry.board, told, superseded);
  }
}

void Service::Worker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (finishing_) {
      // Pulses first: a relay left on by a stopped service is the worst outcome of stopping.
      // One frame per board ends all of its pulses, so the stop takes as long as the boards
      // need, whatever was sent; a pulse whose end cannot reach the line stays journalled for
      // the next start.
      std::vector<Pulse> pulses;
      pulses.swap(pulses_);
      const Clock::time_point stopBy = deadline_;
      lock.unlock();
      for (Pulse& p : ByBoard(std::move(pulses))) EndPulse(p, stopBy);
      lock.lock();
      std::size_t dropped = 0;
      while (!waiting_.empty()) {
        Entry entry = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        if (Clock::now() >= deadline_) {
          dropped += entry.frame;
          TellRiders(entry, StoppingOutcome(
                                "the service stopped before the line was free: nothing was sent"));
        } else {
          // A pulse asked for now would outlive the service: only its first frame goes out,
          // and it is ended at once.
          Carry(entry, true);
        }
        lock.lock();
      }
      pulses.swap(pulses_);
      lock.unlock();
      for (Pulse& p : ByBoard(std::move(pulses))) EndPulse(p, stopBy);
      if (dropped) {
        service_.log_("stopping: " + std::to_string(dropped) +
                      " waiting frames were not carried out in time");
      }
      return;
    }
    // An auto-off goes before everything else that waits: it has a bound to keep.
    if (Rescheduled(lock) || AutoOffDue(lock)) continue;
    const Armed* armed = NextArmed();  // not due yet: waited for below
    const Pulse* due = nullptr;
    for (const Pulse& p : pulses_) {
      if (!due || p.end < due->end) due = &p;
    }
    if (due && due->end <= Clock::now()) {
      Pulse pulse = std::move(pulses_[static_cast<std::size_t>(due - pulses_.data())]);
      pulses_.erase(pulses_.begin() + (due - pulses_.data()));
      lock.unlock();
      EndPulse(pulse);
      lock.lock();
      continue;
    }
    if (!waiting_.empty()) {
      Entry entry = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      Carry(entry, false);
      lock.lock();
      continue;
    }
    // A deadline is a time of day, as the state keeps it: waited for on the system clock, so
    // that a clock set forward brings it on as well.
    if (armed && (!due || armed->at - std::chrono::system_clock::now() < due->end - Clock::now())) {
      wake_.wait_until(lock, armed->at);
    } else if (due) {
      wake_.wait_until(lock, due->end);
    } else {
      wake_.wait(lock);
    }
  }
}

void Service::Worker::Arm(const Served& board, const std::optional<BoardView>& view) {
  const std::string& id = board.board.id;
  const std::optional<registry::Time> next =
      view ? registry::NextAutoOff(board.board, view->outputs, view->wentOn, view->changed)
           : std::nullopt;
  const auto armed = armed_.find(id);
  // A failed auto-off is tried again while the board may not have its frame.
  const bool retrying =
      armed != armed_.end() && armed->second.failures > 0 && view && !view->confirmed;
  if (retrying) {
    if (next && *next < armed->second.at) armed->second.at = *next;
    return;
  }
  if (!next) {
    if (armed != armed_.end()) armed_.erase(armed);
    return;
  }
  Armed& entry = armed_[id];
  entry = Armed{};
  entry.board = id;
  entry.at = *next;
}

const Service::Worker::Armed* Service::Worker::NextArmed() const {
  const Armed* next = nullptr;
  for (const auto& [id, armed] : armed_) {
    if (!next || armed.at < next->at) next = &armed;
  }
  return next;
}

void Service::Worker::AutoOff(const std::string& id) {
  const auto armed = armed_.find(id);
  if (armed == armed_.end()) return;
  // The board as the service serves it now: a reload may have changed its auto_off, moved it
  // to another line (whose worker has it now) or removed it.
  const ServedBoard board = service_.Find(id);
  if (!board || &service_.WorkerOf(*board) != this) {
    armed_.erase(armed);
    return;
  }
  const int failures = armed->second.failures;
  const relay::Outputs retry = armed->second.retry;
  std::optional<BoardView> seen;
  bool read = false;  // the press got as far as the state
  relay::Outputs off;
  autoOffRunning_ = true;
  const Outcome outcome = Send(
      *board,
      [&](const std::optional<BoardView>& now, std::string&) -> std::optional<relay::Outputs> {
        seen = now;
        read = true;
        if (!now) return std::nullopt;  // nothing known, nothing to switch off
        // From the state as it is now: an output switched off, or off and on again, since the
        // deadline was armed has none, or a later one.
        off = registry::AutoOffDue(board->board, now->outputs, now->wentOn, now->changed,
                                   std::chrono::system_clock::now());
        if (!off.None()) return now->outputs & ~off;
        // The last try may not have arrived: the board may still have them on.
        if (!retry.None() && !now->confirmed && (now->outputs & retry).None()) {
          off = retry;
          return now->outputs;
        }
        return std::nullopt;
      },
      Attempt::AutoOff);
  autoOffRunning_ = false;
  const bool failed =
      outcome.kind != Outcome::Kind::Done || (outcome.view && !outcome.view->confirmed);
  if (!off.None() && outcome.view) {
    // Its frame named them: a pulse that owned one ends its claim, and does not switch it back.
    for (int i = 0; i < 4; ++i) touched_[id][i] += off.IsOn(i + 1);
  }
  if (failed && (!read || !off.None())) {
    // Tried again after 1, 2, 4... seconds, at most a minute apart: the line may be gone for
    // a while, and each try is logged.
    Armed& again = armed_[id];
    again.board = id;
    again.failures = failures + 1;
    again.retry = off.None() ? retry : off;
    again.at =
        std::chrono::system_clock::now() +
        std::min(std::chrono::seconds(60), std::chrono::seconds(1LL << std::min(failures, 6)));
    return;
  }
  if (!outcome.view) {
    // Nothing was due: the deadline moved, or went with the output.
    armed_.erase(id);
    Arm(*board, seen);
  }
}

bool Service::Worker::AutoOffDue(std::unique_lock<std::mutex>& lock) {
  const Armed* armed = NextArmed();
  if (!armed || armed->at > std::chrono::system_clock::now()) return false;
  const std::string id = armed->board;
  lock.unlock();
  AutoOff(id);
  lock.lock();
  return true;
}

bool Service::Worker::Rescheduled(std::unique_lock<std::mutex>& lock) {
  if (rescheduling_.empty()) return false;
  std::vector<ServedBoard> boards;
  boards.swap(rescheduling_);
  lock.unlock();
  for (const ServedBoard& board : boards) Arm(*board, service_.boards_.Read(board->board));
  lock.lock();
  return true;
}

void Service::Worker::Wait(std::chrono::milliseconds time) {
  const Clock::time_point end = Clock::now() + time;
  std::unique_lock<std::mutex> lock(mutex_);
  while (Clock::now() < end) {
    if (Rescheduled(lock) || (!autoOffRunning_ && AutoOffDue(lock))) continue;
    const Armed* armed = autoOffRunning_ ? nullptr : NextArmed();
    Clock::time_point until = end;
    if (armed) {
      until = std::min(until, Clock::now() + std::chrono::ceil<Clock::duration>(
                                                 armed->at - std::chrono::system_clock::now()));
    }
    wake_.wait_until(lock, until);
  }
}

void Service::Worker::CarryJob(const Job& job) {
  const Served& board = *job.board;
  const std::string& id = board.board.id;
  switch (job.kind) {
    case Job::Kind::Schedule:
      Arm(board, service_.boards_.Read(board.board));
      return;
    case Job::Kind::Refresh: {
      const auto view = service_.boards_.Read(board.board);
      Arm(board, view);
      if (view && (!published_.count(id) || !Same(published_[id], *view) ||
                   publishedAutoOffs_[id] != AutoOffsOf(board))) {
        Publish(board, *view);
      }
      // The broker keeps the last state; the other faces show it unknown.
      if (!view) {
        published_.erase(id);
        service_.Told(board, std::nullopt);
      }
      return;
    }
    case Job::Kind::Restore:
      Send(
          board,
          [&board](const std::optional<BoardView>& remembered,
                   std::string& refusal) -> std::optional<relay::Outputs> {
            // The board's start frame, with its keeps and interlocks applied to a remembered
            // state; only a restore needs one.
            std::optional<relay::Outputs> frame = board.board.StartFrame(OutputsOf(remembered));
            if (!frame) refusal = kStateNotKnown;
            // An output on past its deadline goes off in this frame rather than on again until
            // an auto-off right after it.
            if (frame && remembered) {
              *frame = *frame & ~registry::AutoOffDue(board.board, remembered->outputs,
                                                      remembered->wentOn, remembered->changed,
                                                      std::chrono::system_clock::now());
            }
            return frame;
          },
          Attempt::Restore);
      return;
    case Job::Kind::EndLeftPulse: {
      Pulse pulse;
      pulse.board = job.board;
      pulse.before = job.left.before;
      pulse.pulsed = job.left.pulsed;
      pulse.leftByCrash = true;
      pulse.outputs = job.left.selected;
      for (int i = 0; i < 4; ++i) pulse.stamp[i] = touched_[id][i];
      EndPulse(pulse);
      return;
    }
  }
}

void Service::Worker::Carry(Entry& entry, bool stopping) {
  if (!entry.frame) {
    CarryJob(entry.job);
    return;
  }
  const Served& board = *entry.board;
  const std::string& id = board.board.id;
  const Command& command = entry.command;
  // A cycle is a pulse that ends with its outputs on, whatever they were before it.
  const bool pulsing = command.kind != Command::Kind::Change;
  const bool cycle = command.kind == Command::Kind::Cycle;
  const relay::Outputs named = entry.named;
  // At most one pulse runs on an output: a pulse on outputs that a running pulse still owns
  // takes them over, with where that one began, so a double tap ends where the first began
  // instead of "switching back" to the first tap's outputs. A change of an output a pulse owns ends
  // that pulse's claim on it: the journal drops it before the frame leaves, so a crash can never
  // have the next start switch it back.
  relay::Outputs inherited, inheritedBefore;
  for (const Pulse& p : pulses_) {
    if (p.board->board.id != id) continue;
    const relay::Outputs taken = Owned(p) & named;
    inherited |= taken;
    inheritedBefore |= p.before & taken;
  }
  if (!pulsing) inheritedBefore = {};
  Boards::Compute compute = ChangeOutputs(command.changes);
  std::optional<relay::Outputs> before;
  compute = [&, change = std::move(compute)](const std::optional<BoardView>& remembered,
                                             std::string& refusal) {
    before = OutputsOf(remembered);
    if (before && pulsing) before = Taking(*before, inheritedBefore, inherited);
    if (before && pulsing) before = EndOf(command, *before, named);
    const std::optional<relay::Outputs> outputs = change(remembered, refusal);
    // A pulse is on disk before its first frame leaves: a crash at any instant after that
    // finds it at the next start, which ends it if its frame went out and nobody changed the
    // outputs since.
    if (pulsing && outputs && before) {
      const RunningPulse mine{id, named, *before, *outputs};
      Journal(JournalEntry(id, named, &mine));
    } else if (!pulsing && outputs && !inherited.None()) {
      Journal(JournalEntry(id, named));
    }
    return outputs;
  };
  // While stopping, what is carried out waits for its line only as long as the stop has.
  std::optional<Clock::time_point> stopBy;
  std::chrono::milliseconds patience = Boards::kPatience;
  if (stopping) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopBy = deadline_;
    }
    patience = std::max(kLastPatience,
                        std::chrono::ceil<std::chrono::milliseconds>(*stopBy - Clock::now()));
  }
  const Outcome outcome = Send(board, compute, Attempt::Command, named, patience, &command.origin);
  // A cycle's riders wait for its end; a cycle that never started tells them now.
  if (!cycle || !outcome.view || !before) TellRiders(entry, outcome);
  if (!pulsing) {
    if (!inherited.None()) Journal(JournalEntry(id, {}));  // as the frame left the pulses
    return;
  }
  if (!outcome.view || !before) {
    Journal(JournalEntry(id, {}));  // what ran before it, still running
    return;
  }
  Pulse pulse;
  pulse.end = Clock::now() + command.duration;
  pulse.board = entry.board;
  pulse.before = *before;
  pulse.pulsed = outcome.view->outputs;
  pulse.outputs = named;
  if (cycle) pulse.enders = std::move(entry.riders);
  for (int i = 0; i < 4; ++i) pulse.stamp[i] = touched_[id][i];
  std::vector<Rider> overtaken;  // the riders of cycles this pulse took every output of
  {
    // Its frame named them, so no other pulse owns them any more.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Pulse& p : pulses_) {
      if (p.board->board.id != id) continue;
      p.outputs = p.outputs & ~named;
      if (!p.outputs.None()) continue;
      // A cycle taken over by another ends with it; taken over by a plain pulse, it has ended.
      std::vector<Rider>& to = cycle ? pulse.enders : overtaken;
      for (Rider& rider : p.enders) to.push_back(std::move(rider));
      p.enders.clear();
    }
    pulses_.erase(std::remove_if(pulses_.begin(), pulses_.end(),
                                 [](const Pulse& p) { return p.outputs.None(); }),
                  pulses_.end());
    if (!stopping) pulses_.push_back(std::move(pulse));
  }
  for (Rider& rider : overtaken) rider.answer(outcome);
  if (stopping) EndPulse(pulse, stopBy);
}

relay::Outputs Service::Worker::Owned(const Pulse& pulse) const {
  relay::Outputs owned;
  const auto touched = touched_.find(pulse.board->board.id);
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t now = touched == touched_.end() ? 0 : touched->second[i];
    if (pulse.outputs.IsOn(i + 1) && now == pulse.stamp[i]) owned |= relay::Outputs::Only(i + 1);
  }
  return owned;
}

RunningPulse Service::Worker::JournalEntry(const std::string& board, relay::Outputs leaving,
                                           const RunningPulse* adding) const {
  RunningPulse entry;
  entry.board = board;
  const auto take = [&](relay::Outputs outputs, relay::Outputs before, relay::Outputs pulsed) {
    entry.selected |= outputs;
    entry.before = Taking(entry.before, before, outputs);
    entry.pulsed = Taking(entry.pulsed, pulsed, outputs);
  };
  for (const Pulse& p : pulses_) {
    if (p.board->board.id == board) take(Owned(p) & ~leaving, p.before, p.pulsed);
  }
  if (adding) take(adding->selected, adding->before, adding->pulsed);
  return entry;
}

void Service::Worker::Journal(const RunningPulse& entry) {
  service_.journal_.Set(entry);
  const std::string problem = service_.journal_.Problem();
  if (!problem.empty()) {
    service_.log_("cannot keep the running pulses (" + problem +
                  "): a crash now would leave this pulse's relays as they are");
  }
}

std::vector<Service::Worker::Pulse> Service::Worker::ByBoard(std::vector<Pulse> pulses) {
  std::vector<Pulse> merged;
  for (Pulse& p : pulses) {
    auto into = std::find_if(merged.begin(), merged.end(), [&](const Pulse& m) {
      return m.board->board.id == p.board->board.id;
    });
    if (into == merged.end()) {
      merged.push_back(std::move(p));
      continue;
    }
    for (Rider& rider : p.enders) into->enders.push_back(std::move(rider));
    into->before = Taking(into->before, p.before, p.outputs);
    into->pulsed = Taking(into->pulsed, p.pulsed, p.outputs);
    for (int i = 0; i < 4; ++i) {
      if (p.outputs.IsOn(i + 1)) into->stamp[i] = p.stamp[i];
    }
    into->outputs |= p.outputs;
  }
  return merged;
}

void Service::Worker::EndPulse(Pulse& pulse, std::optional<Clock::time_point> stopBy) {
  const std::string& id = pulse.board->board.id;
  const relay::Outputs selected = Owned(pulse);
  // A cycle's riders hear how its end went, whichever way it ends.
  const auto tell = [&pulse](const Outcome& outcome) {
    for (Rider& rider : pulse.enders) rider.answer(outcome);
    pulse.enders.clear();
  };
  if (selected.None()) {
    // Nothing to send: later commands switched every output it named, and the board is as they
    // left it.
    Journal(JournalEntry(id, {}));
    tell(Outcome{});
    return;
  }
  // A stop waits for the line only as long as it has: the service manager kills a service that
  // takes longer, and a pulse cut short that way is what the journal is there for.
  std::chrono::milliseconds patience = Boards::kPatience;
  if (stopBy) {
    patience = std::max(kLastPatience,
                        std::chrono::ceil<std::chrono::milliseconds>(*stopBy - Clock::now()));
  }
  const Outcome outcome = Send(
      *pulse.board,
      [&](const std::optional<BoardView>& remembered,
          std::string& refusal) -> std::optional<relay::Outputs> {
        if (!remembered) {
          refusal = kStateNotKnown;
          return std::nullopt;
        }
        const relay::Outputs now = remembered->outputs;
        const relay::Outputs back = relay::SwitchBack(selected, pulse.before, pulse.pulsed, now);
        if (back != now) return back;
        // A crash may have come between the pulse's frame and its record: the board may have
        // the pulse's outputs while the state still says `before`. Sending the state as it is
        // makes the two agree again.
        const relay::Outputs unrecorded = selected & ~(now ^ pulse.before);
        if (pulse.leftByCrash && !unrecorded.None()) return back;
        return std::nullopt;  // nothing left to switch back
      },
      Attempt::PulseEnd, {}, patience);
  // A frame that never reached the line ended nothing: the next start tries again.
  const bool unended = (outcome.kind == Outcome::Kind::LineFailed && !outcome.view) ||
                       outcome.kind == Outcome::Kind::Refused;
  if (stopBy && unended) {
    const RunningPulse left{id, selected, pulse.before, pulse.pulsed};
    Journal(JournalEntry(id, {}, &left));
  } else {
    Journal(JournalEntry(id, {}));
  }
  tell(outcome);
}

Outcome Service::Worker::Send(const Served& board, const Boards::Compute& compute, Attempt attempt,
                              relay::Outputs named, std::chrono::milliseconds patience,
                              const state::Origin* origin) {
  std::string refusal;
  const state::Face face = attempt == Attempt::AutoOff                      ? state::Face::kAutoOff
                           : attempt != Attempt::Restore                    ? state::Face::kPulseEnd
                           : board.board.start == registry::Start::kRestore ? state::Face::kRestore
                                                                            : state::Face::kStart;
  const state::Origin own{face, kServiceName};
  const state::Origin& asked = origin ? *origin : own;
  const auto started = std::chrono::steady_clock::now();
  Boards::Result result = service_.boards_.Apply(
      board.board,
      [&](const std::optional<BoardView>& remembered, std::string& why) {
        std::optional<relay::Outputs> outputs = compute(remembered, why);
        if (!outputs) refusal = why;
        return outputs;
      },
      asked, patience, named, [this](std::chrono::milliseconds time) { Wait(time); });
  Outcome outcome;
  outcome.origin = asked;
  outcome.pressTime = std::chrono::steady_clock::now() - started;
  if (!refusal.empty()) {
    // The boards may have said in brackets why the state is not known.
    outcome.kind = Outcome::Kind::UnknownState;
    std::string_view said = result.error;
    if (said.rfind(refusal, 0) == 0) said.remove_prefix(refusal.size());
    if (said.size() >= 3 && said.substr(0, 2) == " (" && said.back() == ')') {
      outcome.text = std::string(said.substr(2, said.size() - 3));
    }
  } else if (result.broken && !result.view) {
    outcome.kind = Outcome::Kind::Broken;
    outcome.text = result.error;
  } else if (result.refused && !result.view) {
    outcome.kind = Outcome::Kind::Refused;
    outcome.text = result.error;
  } else if (result.error.empty()) {
    outcome.view = result.view;
  } else if (result.view && result.view->confirmed) {
    // Sent and confirmed, but not recorded: the board is unknown now, and says so.
    outcome.view = result.view;
    outcome.text = result.error;
  } else {
    outcome.kind = Outcome::Kind::LineFailed;
    outcome.text = result.error;
    outcome.view = result.view;
    outcome.mayHaveArrived = result.view.has_value();
  }
  service_.Pressed(board, attempt, outcome);
  if (result.view) {
    for (int i = 0; i < 4; ++i) touched_[board.board.id][i] += named.IsOn(i + 1);
    Publish(board, *result.view);
  }
  return outcome;
}

}  // namespace core
