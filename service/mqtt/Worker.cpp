// How a line's worker carries out its jobs: commands, restores, refreshes, and the pulses that
// end between them.

#include "service/mqtt/Worker.h"

namespace bridge {

void Bridge::Worker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (finishing_) {
      // Pulses first: a relay left on by a stopped bridge is the worst outcome of stopping.
      std::vector<Pulse> pulses;
      pulses.swap(pulses_);
      lock.unlock();
      for (const Pulse& p : pulses) EndPulse(p);
      lock.lock();
      std::size_t dropped = 0;
      while (!jobs_.empty()) {
        Job job = Take();
        if (Clock::now() >= deadline_) {
          dropped += job.kind == Job::Kind::Command;
          lock.unlock();
          Dropped(job, "the service stopped before the line was free: nothing was sent");
          lock.lock();
          continue;
        }
        lock.unlock();
        // A pulse asked for now would outlive the bridge: only its first frame goes out,
        // and it is ended at once.
        Carry(job, true);
        lock.lock();
      }
      pulses.swap(pulses_);
      lock.unlock();
      for (const Pulse& p : pulses) EndPulse(p);
      if (dropped) {
        bridge_.log_("stopping: " + std::to_string(dropped) +
                     " queued commands were not carried out in time");
      }
      return;
    }
    const Pulse* due = nullptr;
    for (const Pulse& p : pulses_) {
      if (!due || p.end < due->end) due = &p;
    }
    if (due && due->end <= Clock::now()) {
      const Pulse pulse = *due;
      pulses_.erase(pulses_.begin() + (due - pulses_.data()));
      lock.unlock();
      EndPulse(pulse);
      lock.lock();
      continue;
    }
    if (!jobs_.empty()) {
      Job job = Take();
      lock.unlock();
      Carry(job, false);
      lock.lock();
      continue;
    }
    if (due) {
      wake_.wait_until(lock, due->end);
    } else {
      wake_.wait(lock);
    }
  }
}

void Bridge::Worker::Carry(const Job& job, bool stopping) {
  const BoardConfig& board = *job.board;
  switch (job.kind) {
    case Job::Kind::Refresh: {
      const auto view = bridge_.boards_.Read(board);
      if (view && (!published_.count(board.name) || !Same(published_[board.name], *view))) {
        Publish(board, *view);
      }
      // The broker keeps the last state; the other faces show it unknown.
      if (!view) {
        published_.erase(board.name);
        if (bridge_.viewListener_) bridge_.viewListener_(board, std::nullopt);
      }
      return;
    }
    case Job::Kind::Restore:
      Send(board,
           [&board](std::optional<relay::Outputs> remembered,
                    std::string& refusal) -> std::optional<relay::Outputs> {
             if (!remembered) {
               refusal = "board " + board.name +
                         ": no remembered state to restore, nothing sent (switch all four once)";
             }
             return remembered;
           });
      return;
    case Job::Kind::EndLeftPulse: {
      Pulse pulse;
      pulse.board = &board;
      pulse.before = job.left.before;
      pulse.pulsed = job.left.pulsed;
      pulse.leftByCrash = true;
      pulse.outputs = job.left.selected;
      for (int i = 0; i < 4; ++i) pulse.stamp[i] = touched_[board.name][i];
      EndPulse(pulse);
      return;
    }
    case Job::Kind::Command:
      break;
  }
  const Command& command = job.command;
  relay::Outputs named;
  for (int i = 0; i < 4; ++i) {
    if (command.changes[i]) named |= relay::Outputs::Only(i + 1);
  }
  Boards::Compute compute = ChangeOutputs(board, command.changes, bridge_.config_.broker.baseTopic);
  std::uint64_t journalId = 0;
  if (command.kind == Command::Kind::Pulse) {
    // A pulse is on disk before its first frame leaves: a crash at any instant after that
    // finds it at the next start, which ends it if its frame went out and nobody changed the
    // outputs since.
    compute = [&, change = std::move(compute)](std::optional<relay::Outputs> remembered,
                                               std::string& refusal) {
      const std::optional<relay::Outputs> outputs = change(remembered, refusal);
      if (outputs && remembered) {
        journalId = bridge_.journal_.Add({board.name, named, *remembered, *outputs});
        const std::string problem = bridge_.journal_.Problem();
        if (!problem.empty()) {
          bridge_.log_("cannot keep the running pulses (" + problem +
                       "): a crash now would leave this pulse's relays as they are");
        }
      }
      return outputs;
    };
  }
  bool refused = false;
  if (job.done) {
    // The sender learns whether the board's state refused the change or the line failed.
    compute = [&refused, change = std::move(compute)](std::optional<relay::Outputs> remembered,
                                                      std::string& refusal) {
      std::optional<relay::Outputs> outputs = change(remembered, refusal);
      refused = !outputs && !refusal.empty();
      return outputs;
    };
  }
  const Boards::Result result = Send(board, compute, named);
  if (job.done) job.done(result, refused);
  if (command.kind != Command::Kind::Pulse) return;
  if (!result.view || !result.before) {
    bridge_.journal_.Remove(journalId);
    return;
  }
  Pulse pulse;
  pulse.end = Clock::now() + command.duration;
  pulse.board = &board;
  pulse.before = *result.before;
  pulse.pulsed = result.view->outputs;
  pulse.journalId = journalId;
  pulse.outputs = named;
  for (int i = 0; i < 4; ++i) pulse.stamp[i] = touched_[board.name][i];
  if (stopping) {
    EndPulse(pulse);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  pulses_.push_back(pulse);
}

// Switches back the outputs of a pulse that nobody has changed since: not by a command of
// this bridge (even to the same value), and not as the remembered state shows it.
void Bridge::Worker::EndPulse(const Pulse& pulse) {
  relay::Outputs selected;
  for (int i = 0; i < 4; ++i) {
    if (pulse.outputs.IsOn(i + 1) && touched_[pulse.board->name][i] == pulse.stamp[i]) {
      selected |= relay::Outputs::Only(i + 1);
    }
  }
  if (selected.None()) {
    bridge_.journal_.Remove(pulse.journalId);
    return;
  }
  const std::string name = pulse.board->name;
  Send(*pulse.board,
       [&](std::optional<relay::Outputs> now,
           std::string& refusal) -> std::optional<relay::Outputs> {
         if (!now) {
           refusal = "the state of board " + name +
                     " is no longer known: the end of a pulse was not sent; switch all four once";
           return std::nullopt;
         }
         const relay::Outputs back = relay::SwitchBack(selected, pulse.before, pulse.pulsed, *now);
         if (back != *now) return back;
         // A crash may have come between the pulse's frame and its record: the board may have
         // the pulse's outputs while the state still says `before`. Sending the state as it is
         // makes the two agree again.
         const relay::Outputs unrecorded = selected & ~(*now ^ pulse.before);
         if (pulse.leftByCrash && !unrecorded.None()) return back;
         return std::nullopt;  // nothing left to switch back
       });
  bridge_.journal_.Remove(pulse.journalId);
}

// `named`: the outputs the command named. Such a frame counts as a change of them even when
// it leaves them as they were, so a running pulse leaves alone an output a later command named.
Boards::Result Bridge::Worker::Send(const BoardConfig& board, const Boards::Compute& compute,
                                    relay::Outputs named) {
  bool refused = false;
  Boards::Result result =
      bridge_.boards_.Apply(board, [&](std::optional<relay::Outputs> remembered, std::string& why) {
        std::optional<relay::Outputs> outputs = compute(remembered, why);
        refused = !outputs;
        return outputs;
      });
  bridge_.Pressed(board, result, refused);
  if (!result.view) return result;
  for (int i = 0; i < 4; ++i) touched_[board.name][i] += named.IsOn(i + 1);
  Publish(board, *result.view);
  return result;
}

}  // namespace bridge
