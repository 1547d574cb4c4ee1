#pragma once

// The worker of one line: Service.cpp routes commands and jobs to it, Worker.cpp carries them
// out, one frame at a time.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/core/Service.h"

namespace core {

using Clock = std::chrono::steady_clock;

// One line's worker: what waits for the line, carried out one at a time, and the pulses running
// on its boards, whose ends come due between frames. What waits is bounded by the boards, never
// by the commands sent: a board has at most kFramesPerBoard frames waiting, and a later command
// joins, folds into or replaces them (Worker.cpp says how).
class Service::Worker {
 public:
  // What the service asks of the line besides commands.
  struct Job {
    // Schedule: the board's auto-off from its state as it is, nothing published.
    enum class Kind { Restore, Refresh, EndLeftPulse, Schedule };
    Kind kind;
    ServedBoard board;
    RunningPulse left;  // EndLeftPulse: a pulse an earlier run did not end
  };

  explicit Worker(Service& service) : service_(service), thread_([this] { Run(); }) {}
  ~Worker() {
    Finish(Clock::now());
    if (thread_.joinable()) thread_.join();
  }

  void Post(Job job);

  // The board's state changed elsewhere: its deadline is read again before anything else that
  // waits for the line (a read of its state, no frame), so that frames queued before do not
  // hold up its auto-off.
  void Reschedule(ServedBoard board) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (finishing_) return;
      for (const ServedBoard& queued : rescheduling_) {
        if (queued == board) return;
      }
      rescheduling_.push_back(std::move(board));
    }
    wake_.notify_one();
  }

  // The frames waiting for the line.
  std::size_t Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const Entry& entry : waiting_) n += entry.frame;
    return n;
  }

  // As Service::Submit, for a board of this line.
  std::optional<Outcome> Submit(ServedBoard board, Command command, Answer answer,
                                ListenerId origin);

  // Ends the running pulses at once, carries out what waits until `deadline`, then ends.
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
  // Someone waiting for the frame that carries their command.
  struct Rider {
    Answer answer;
    bool superseded = false;
  };

  // Something waiting for the line: a frame for a board, or one of the service's jobs.
  struct Entry {
    bool frame = true;  // else `job`
    Job job{};
    ServedBoard board;
    // A frame: the changes of every command it carries, one after the other as one, and the
    // outputs those commands named (a toggle undone by another still named its output).
    Command command;
    relay::Outputs named;
    std::vector<Rider> riders;
    // The commands it carries that nobody waits for, by the face that sent them: counted, so
    // that they cost nothing each.
    std::vector<std::pair<ListenerId, std::size_t>> unanswered;
  };

  struct Pulse {
    Clock::time_point end;
    ServedBoard board;
    relay::Outputs outputs;  // the outputs the pulse named
    std::array<std::uint64_t, 4> stamp{};
    relay::Outputs before;  // the remembered outputs before its first frame
    relay::Outputs pulsed;  // what its first frame carried
    bool leftByCrash = false;
    // A cycle's riders: told how its end went.
    std::vector<Rider> enders;
  };

  // A board's next auto-off: the earliest deadline of its outputs, from its state as this
  // worker last sent or read it. When it comes, the auto-off reads the state again under the
  // line's lock, so a deadline that moved meanwhile sends nothing early.
  struct Armed {
    std::string board;  // the id: the auto-off serves the board the service serves then
    std::chrono::system_clock::time_point at;
    // An auto-off that failed is tried again, later after each failure in a row; `retry` are
    // the outputs it was for, sent again while the state says the frame may not have arrived.
    int failures = 0;
    relay::Outputs retry;
  };

  // Someone to tell, once the mutex is let go, that later commands superseded theirs.
  struct Notice {
    ServedBoard board;
    ListenerId origin;
    std::size_t commands;
  };

  void Run();
  void Carry(Entry& entry, bool stopping);
  void CarryJob(const Job& job);

  // With the mutex held: where the board's frames wait, oldest first.
  std::vector<std::size_t> FramesOf(const Served& board) const;
  // With the mutex held: the riders of `entry` now ride in a frame that carries later commands
  // too; its unanswered commands are noted to be told.
  static void Supersede(Entry& entry, std::vector<Notice>& notices);
  // With the mutex held: `entry` carries one more command, sent by `origin`.
  static void Carries(Entry& entry, Service::Answer answer, ListenerId origin);
  // With the mutex held: `later` joins `entry`, which it follows directly.
  static void Fold(Entry& entry, Entry& later);

  // Tells everyone waiting in `entry` how its frame ended.
  void TellRiders(Entry& entry, const Outcome& outcome);

  // Switches back the outputs of a pulse that nobody has changed since: not by a command of
  // this service (even to the same value), and not as the remembered state shows it. Then the
  // journal keeps what still runs on the board. With pulses_ no longer holding `pulse`.
  // `stopBy`: the service is stopping, and the end waits for its line's lock only until then
  // (or briefly, once past it); an end that could not reach the line stays journalled.
  // Tells the riders of a cycle how it ended.
  void EndPulse(Pulse& pulse, std::optional<Clock::time_point> stopBy = std::nullopt);

  // The outputs of `board` that a running pulse still owns: named by it, and untouched since.
  relay::Outputs Owned(const Pulse& pulse) const;
  // What the journal keeps for `board`: its running pulses but on `leaving`, and `adding`.
  RunningPulse JournalEntry(const std::string& board, relay::Outputs leaving,
                            const RunningPulse* adding = nullptr) const;
  void Journal(const RunningPulse& entry);
  // One pulse per board, with the outputs of all of its pulses.
  static std::vector<Pulse> ByBoard(std::vector<Pulse> pulses);

  // `named`: the outputs the command named. Such a frame counts as a change of them even when
  // it leaves them as they were, so a running pulse leaves alone an output a later command named.
  // `origin`: who the frame is for; without it, the service's own rule the attempt names.
  Outcome Send(const Served& board, const Boards::Compute& compute, Attempt attempt,
               relay::Outputs named = {}, std::chrono::milliseconds patience = Boards::kPatience,
               const state::Origin* origin = nullptr);

  void Publish(const Served& board, const BoardView& view) {
    published_[board.board.id] = view;
    publishedAutoOffs_[board.board.id] = AutoOffsOf(board);
    Arm(board, view);
    service_.Told(board, view);
  }

  // Sets the board's next auto-off from its state (nothing known: none).
  void Arm(const Served& board, const std::optional<BoardView>& view);
  // The board armed soonest, or none.
  const Armed* NextArmed() const;
  // Switches off the board's outputs whose deadline passed, from its state as it is under the
  // line's lock, through the same press as every frame.
  void AutoOff(const std::string& id);
  // With the mutex held by `lock`: sends the soonest auto-off when it is due, letting go of the
  // mutex meanwhile. False when none is due.
  bool AutoOffDue(std::unique_lock<std::mutex>& lock);
  // A press's wait for a dead time (Boards::Wait): the auto-offs that come due meanwhile go
  // out on the line, which the waiting press does not hold.
  void Wait(std::chrono::milliseconds time);
  // With the mutex held by `lock`: reads the deadlines Reschedule asked for, letting go of the
  // mutex meanwhile. False when none were asked for.
  bool Rescheduled(std::unique_lock<std::mutex>& lock);

  // The board's auto_off durations: a reload that changes them changes what its state shows.
  static std::array<std::optional<std::chrono::milliseconds>, 4> AutoOffsOf(const Served& board) {
    std::array<std::optional<std::chrono::milliseconds>, 4> durations;
    for (int i = 0; i < 4; ++i) durations[i] = board.board.outputs[i].autoOff;
    return durations;
  }

  // The on times count: an output switched off and on again between two reads has a new
  // deadline to show.
  static bool Same(const BoardView& a, const BoardView& b) {
    return a.outputs == b.outputs && a.frame == b.frame && a.confirmed == b.confirmed &&
           a.wentOn == b.wentOn;
  }

  Service& service_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> waiting_;  // in the order the line takes them
  std::vector<Pulse> pulses_;
  std::vector<ServedBoard> rescheduling_;
  bool finishing_ = false;
  Clock::time_point deadline_;
  // Only the worker's own thread touches these.
  std::map<std::string, std::array<std::uint64_t, 4>> touched_;  // changes per output, by board
  std::map<std::string, BoardView> published_;
  std::map<std::string, std::array<std::optional<std::chrono::milliseconds>, 4>>
      publishedAutoOffs_;               // with which auto_offs published_ was told
  std::map<std::string, Armed> armed_;  // by board id
  bool autoOffRunning_ = false;         // an auto-off is being sent: Wait sends no other
  std::thread thread_;                  // last: starts when everything above is ready
};

}  // namespace core
