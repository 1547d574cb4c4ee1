#pragma once

// The worker of one line (the MQTT face's, until the service's faces share it): Bridge.cpp
// routes jobs to it, Worker.cpp carries them out.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/mqtt/Bridge.h"

namespace bridge {

using Clock = std::chrono::steady_clock;

// One line's worker: its queue of jobs, carried out one at a time in arrival order, and the
// pulses running on its boards, whose ends come due between jobs.
class Bridge::Worker {
 public:
  struct Job {
    enum class Kind { Command, Restore, Refresh, EndLeftPulse };
    Kind kind;
    const BoardConfig* board;
    Command command;
    RunningPulse left;  // EndLeftPulse: a pulse an earlier run did not end
    Done done;          // Command from another face: told how it ended
  };

  // Tells a job's sender that it will not be carried out.
  static void Dropped(const Job& job, const std::string& why) {
    if (!job.done) return;
    Boards::Result result;
    result.error = why;
    job.done(result, false);
  }

  // Commands that may wait for one line at a time. A line takes a frame in milliseconds, so
  // this is far more than anyone sends on purpose; a flood past it is refused, never held, so
  // that it cannot grow the service's memory.
  static constexpr std::size_t kMaxWaitingCommands = 512;

  explicit Worker(Bridge& bridge) : bridge_(bridge), thread_([this] { Run(); }) {}
  ~Worker() {
    Finish(Clock::now());
    if (thread_.joinable()) thread_.join();
  }

  // False when the job is a command and kMaxWaitingCommands wait already: it is not taken.
  bool Post(Job job) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (finishing_) {
        lock.unlock();
        Dropped(job, "the service is stopping: nothing was sent");
        return true;
      }
      if (job.kind == Job::Kind::Refresh) {
        // One pending refresh per board is enough: it reads the state when it runs.
        for (const Job& queued : jobs_) {
          if (queued.kind == Job::Kind::Refresh && queued.board == job.board) return true;
        }
      }
      if (job.kind == Job::Kind::Command) {
        if (waitingCommands_ >= kMaxWaitingCommands) return false;
        ++waitingCommands_;
      }
      jobs_.push_back(std::move(job));
    }
    // After unlocking: the worker wakes to a free lock instead of waiting for this thread.
    wake_.notify_one();
    return true;
  }

  // Ends the running pulses at once, carries out what is queued until `deadline`, then ends.
  void Finish(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
    deadline_ = deadline;
    wake_.notify_one();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Pulse {
    Clock::time_point end;
    const BoardConfig* board;
    relay::Outputs outputs;  // the outputs the pulse named
    std::array<std::uint64_t, 4> stamp{};
    relay::Outputs before;  // the remembered outputs before its first frame
    relay::Outputs pulsed;  // what its first frame carried
    std::uint64_t journalId = 0;
    bool leftByCrash = false;
  };

  void Run();

  // The next job, with the mutex held.
  Job Take() {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    if (job.kind == Job::Kind::Command) --waitingCommands_;
    return job;
  }

  void Carry(const Job& job, bool stopping);

  // Switches back the outputs of a pulse that nobody has changed since: not by a command of
  // this bridge (even to the same value), and not as the remembered state shows it.
  void EndPulse(const Pulse& pulse);

  // `named`: the outputs the command named. Such a frame counts as a change of them even when
  // it leaves them as they were, so a running pulse leaves alone an output a later command named.
  Boards::Result Send(const BoardConfig& board, const Boards::Compute& compute,
                      relay::Outputs named = {});

  void Publish(const BoardConfig& board, const BoardView& view) {
    published_[board.name] = view;
    bridge_.PublishView(board, view);
  }

  static bool Same(const BoardView& a, const BoardView& b) {
    return a.outputs == b.outputs && a.frame == b.frame && a.confirmed == b.confirmed;
  }

  Bridge& bridge_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t waitingCommands_ = 0;  // of jobs_
  std::vector<Pulse> pulses_;
  bool finishing_ = false;
  Clock::time_point deadline_;
  // Only the worker's own thread touches these.
  std::map<std::string, std::array<std::uint64_t, 4>> touched_;  // changes per output, by board
  std::map<std::string, BoardView> published_;
  std::thread thread_;  // last: starts when everything above is ready
};

}  // namespace bridge
