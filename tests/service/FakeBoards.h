#pragma once

// Boards in memory for the service's own tests: the same rules as the real state (per-output
// changes refused on an unknown board), every frame recorded in order, and a way to play
// "another program switched the board".

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registry/AutoOff.h"
#include "relay/Frame.h"
#include "service/core/Boards.h"

namespace testing_support {

class FakeBoards : public core::Boards {
 public:
  struct Sent {
    std::string board;
    relay::Outputs outputs;
    state::Origin origin;
    std::chrono::system_clock::time_point when;
  };

  std::string LineOf(const registry::Board& board) override {
    return "port" + std::to_string(board.port);
  }

  Result Apply(const registry::Board& board, const Compute& compute, const state::Origin& origin,
               std::chrono::milliseconds patience = kPatience,
               relay::Outputs = relay::Outputs::All(), const Wait& wait = {}) override {
    // A real line takes time per frame; a slow one keeps commands queued at the broker.
    if (frameTime_.count()) std::this_thread::sleep_for(frameTime_);
    // As a press waits for an interlock's dead time: without the line, through the caller.
    std::chrono::milliseconds deadTime{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto it = deadTimes_.find(board.id); it != deadTimes_.end()) deadTime = it->second;
    }
    if (deadTime.count() && wait) wait(deadTime);
    std::unique_lock<std::mutex> lock(mutex_);
    if (board.id == held_) {
      ++waitingInHold_;
      released_.notify_all();
      // As the line's lock: a frame waits as long as it is patient, then is refused.
      const bool free = released_.wait_for(lock, patience, [&] { return held_ != board.id; });
      --waitingInHold_;
      if (!free) {
        Result refused;
        refused.refused = true;
        refused.error = "the line's lock is held by another program";
        return refused;
      }
    }
    auto known = states_.find(board.id);
    Result result;
    std::optional<core::BoardView> remembered;
    if (known != states_.end()) {
      result.before = known->second.outputs;
      remembered = known->second;
    }
    std::string refusal;
    const auto outputs = compute(remembered, refusal);
    if (!outputs) {
      // As the state folder says why it knows nothing of a board.
      const auto damaged = damaged_.find(board.id);
      result.error =
          refusal +
          (refusal.empty() || damaged == damaged_.end() ? "" : " (" + damaged->second + ")");
      return result;
    }
    if (!refusing_.empty()) {
      result.error = refusing_;
      result.refused = true;
      return result;
    }
    if (failing_) {
      result.error = "Port is not open (the line went away)";
      return result;
    }
    core::BoardView view;
    view.outputs = *outputs;
    view.frame = relay::BuildFrame(board.address, view.outputs);
    view.confirmed = true;
    view.changed = std::chrono::system_clock::now();
    view.by = origin;
    // As the press records it: when each output went on, now for those this frame switched on.
    if (remembered) view.wentOn = remembered->wentOn;
    for (int n = 1; n <= 4; ++n) {
      if (view.outputs.IsOn(n) && (!remembered || !remembered->outputs.IsOn(n))) {
        view.wentOn[n - 1] = view.changed;
      }
    }
    states_[board.id] = view;
    damaged_.erase(board.id);
    sent_.push_back({board.id, view.outputs, origin, *view.changed});
    result.view = view;
    return result;
  }

  std::optional<core::BoardView> Read(const registry::Board& board) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = states_.find(board.id);
    if (known == states_.end()) return std::nullopt;
    return known->second;
  }

  std::string Watch(const std::vector<core::SharedBoard>& boards,
                    std::function<void(const registry::Board&)> changed) override {
    std::lock_guard<std::mutex> lock(mutex_);
    boards_ = boards;
    changed_ = std::move(changed);
    return {};
  }
  void StopWatching() override {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_ = nullptr;
  }

  // Another program's frame: recorded, then the watcher told. `wentOn`: when each output went
  // on, as that program recorded it (by default now for those it switched on).
  void SwitchElsewhere(const std::string& board, relay::Outputs outputs,
                       std::optional<registry::OnTimes> wentOn = std::nullopt) {
    std::function<void(const registry::Board&)> changed;
    registry::Board which;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      core::BoardView view;
      view.outputs = outputs;
      view.frame = std::string("\x01\x02", 2);
      view.confirmed = true;
      view.changed = std::chrono::system_clock::now();  // as another program records it
      const auto before = states_.find(board);
      if (before != states_.end()) view.wentOn = before->second.wentOn;
      for (int n = 1; n <= 4; ++n) {
        if (outputs.IsOn(n) && (before == states_.end() || !before->second.outputs.IsOn(n))) {
          view.wentOn[n - 1] = view.changed;
        }
      }
      if (wentOn) view.wentOn = *wentOn;
      states_[board] = view;
      changed = changed_;
      for (const auto& b : boards_) {
        if (b->id == board) which = *b;
      }
    }
    if (changed) changed(which);
  }
  // What the state holds when the service starts; `wentOn` as in SwitchElsewhere (nothing: a
  // state written before the on times were kept, with `changed` when given).
  void Remember(const std::string& board, relay::Outputs outputs, registry::OnTimes wentOn = {},
                std::optional<std::chrono::system_clock::time_point> changed = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex_);
    core::BoardView view;
    view.outputs = outputs;
    view.confirmed = true;
    view.wentOn = wentOn;
    view.changed = changed;
    states_[board] = view;
  }
  // The board's state file is damaged: nothing is known of it, for `why`.
  void Damage(const std::string& board, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.erase(board);
    damaged_[board] = why;
  }
  void SetFrameTime(std::chrono::milliseconds time) { frameTime_ = time; }
  // Each frame to `board` first waits `time` as for a dead time, through the caller's wait.
  void WaitFirst(const std::string& board, std::chrono::milliseconds time) {
    std::lock_guard<std::mutex> lock(mutex_);
    deadTimes_[board] = time;
  }
  // A line that hangs: frames to `board` wait until Release, as behind a stuck adapter.
  void Hold(const std::string& board) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = board;
  }
  // Waits until a frame waits in the hold.
  bool HoldReached(int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return released_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return waitingInHold_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
    released_.notify_all();
  }
  void Fail(bool failing) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = failing;
  }
  // The press refuses every frame, for `why` (empty: no longer), as when the line's lock is held.
  void Refuse(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusing_ = why;
  }
  std::vector<Sent> Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::size_t FrameCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::string held_;
  int waitingInHold_ = 0;
  std::map<std::string, core::BoardView> states_;
  std::map<std::string, std::string> damaged_;
  std::map<std::string, std::chrono::milliseconds> deadTimes_;
  std::vector<Sent> sent_;
  std::function<void(const registry::Board&)> changed_;
  std::vector<core::SharedBoard> boards_;
  bool failing_ = false;
  std::string refusing_;
  std::chrono::milliseconds frameTime_{0};
};

}  // namespace testing_support
