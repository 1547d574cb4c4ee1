#pragma once

// Boards in memory behind the HTTP face, for its tests: what the service would do, without
// lines. A change can also be made "elsewhere" (as vostemctl or the window would), and the next
// change can be made to fail.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/Frame.h"
#include "service/http/Boards.h"

namespace fake {

class FakeBoards : public http::Boards {
 public:
  FakeBoards() {
    using std::chrono::milliseconds;
    // A label with markup: the page must show it as text.
    http::Board greenhouse;
    greenhouse.id = "greenhouse";
    greenhouse.label = "Greenhouse <b>east</b>";
    greenhouse.outputs = {
        http::Output{1, "pump", "Pump <img src=x onerror=alert(1)>", milliseconds(500)},
        http::Output{2, "lamp", "Grow lamp", std::nullopt},
        http::Output{3, "fan", "Fan", std::nullopt},
        http::Output{4, "heater", "Heater & frost guard", std::nullopt}};
    http::Board lab;
    lab.id = "lab";
    lab.label = "Lab bench";
    lab.outputs = {http::Output{1, "dut", "Device under test", milliseconds(2000)},
                   http::Output{2, "", "", std::nullopt}, http::Output{3, "", "", std::nullopt},
                   http::Output{4, "", "", std::nullopt}};
    // Both at address 12, where the frames below go; one on a port, one on a network server.
    greenhouse.port = 3;
    greenhouse.address = 0x0C;
    lab.device = "rfc2217://lab-pi:7000";
    lab.address = 0x0C;
    // The registry's rules, read as its users write them: the fake refuses what the press
    // would, so that the faces' refusals and the rules' keys can be seen.
    http::Board shutter = registry::ReadRegistry(R"([[board]]
id = "shutter"
label = "Shutter"
port = 1
address = 7
outputs = ["up", "down", { id = "heater", auto_off = "2h" }, { id = "fridge", keep = "on" }]
interlocks = [["up", "down"]]
dead_time = "500ms"
start = "off"
)",
                                                 "boards.toml")
                              .boards.at(0);
    boards_ = {greenhouse, lab, shutter};
    http::View known;
    known.outputs = std::array<bool, 4>{false, false, false, false};
    known.frame = relay::BuildFrame(0x0C, 0);
    known.confirmed = true;
    known.changed = std::chrono::system_clock::now();
    views_["greenhouse"] = known;
    http::View unknown;
    unknown.problem = "no frame was sent to this board yet";
    views_["lab"] = unknown;
    Set(views_["shutter"], {false, false, false, true}, true);
  }

  ~FakeBoards() override {
    for (auto& t : pulses_) t.join();
  }

  std::vector<http::Board> List() override { return boards_; }

  std::optional<http::View> Current(const std::string& board) override {
    std::lock_guard lock(mutex_);
    const auto found = views_.find(board);
    if (found == views_.end()) return std::nullopt;
    return found->second;
  }

  http::Outcome Apply(const std::string& board, const http::Change& change) override {
    http::Outcome outcome;
    {
      std::lock_guard lock(mutex_);
      ++applied_;
      askedBy_.push_back(change.who);
      const auto found = views_.find(board);
      if (found == views_.end()) {
        outcome.kind = http::Outcome::Kind::UnknownBoard;
        return outcome;
      }
      if (busy_) {
        outcome.kind = http::Outcome::Kind::Busy;
        return outcome;
      }
      http::View& view = found->second;
      bool whole = true;
      for (const auto& c : change.changes) whole = whole && c && *c != relay::Change::kToggle;
      if (!view.outputs && !whole) {
        outcome.kind = http::Outcome::Kind::UnknownState;
        outcome.message = "the state of board " + board +
                          " is unknown: set all four outputs first (vostemctl set)";
        return outcome;
      }
      std::array<bool, 4> outputs = view.outputs.value_or(std::array<bool, 4>{});
      for (int i = 0; i < 4; ++i) {
        if (!change.changes[i]) continue;
        outputs[i] = *change.changes[i] == relay::Change::kToggle
                         ? !outputs[i]
                         : *change.changes[i] == relay::Change::kOn;
      }
      for (const http::Board& known : boards_) {
        if (known.id != board) continue;
        // One output of a set switched on by itself takes the others of its set off, as the
        // press does (in one step here: the fake has no dead time to wait); a whole board that
        // puts two of a set on is refused.
        if (!whole) {
          for (int i = 0; i < 4; ++i) {
            if (change.changes[i] == relay::Change::kOff || !change.changes[i] || !outputs[i]) {
              continue;
            }
            for (const relay::Outputs set : known.interlocks) {
              if (!set.IsOn(i + 1)) continue;
              for (int other = 0; other < 4; ++other) {
                if (other != i && set.IsOn(other + 1) && !change.changes[other]) {
                  outputs[other] = false;
                }
              }
            }
          }
        }
        const std::string problem = known.RuleProblem(relay::Outputs::Of(outputs));
        if (!problem.empty()) {
          outcome.kind = http::Outcome::Kind::Broken;
          outcome.message = problem + ". Nothing was sent.";
          return outcome;
        }
      }
      Set(view, outputs, !failNext_.empty() ? false : true);
      if (!failNext_.empty()) {
        outcome.kind = http::Outcome::Kind::LineFailed;
        outcome.message = failNext_;
        outcome.mayHaveArrived = true;
        failNext_.clear();
      }
      outcome.view = view;
      if (change.pulse && outcome.kind == http::Outcome::Kind::Done) {
        const auto back = change.changes;
        const auto length = *change.pulse;
        pulses_.emplace_back([this, board, back, length] {
          std::this_thread::sleep_for(length);
          http::Change undo;
          for (int i = 0; i < 4; ++i) {
            if (back[i]) {
              undo.changes[i] =
                  *back[i] == relay::Change::kOn ? relay::Change::kOff : relay::Change::kOn;
            }
          }
          Apply(board, undo);
        });
      }
    }
    Notify(board, *outcome.view);
    return outcome;
  }

  void Watch(Listener changed) override {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(changed);
  }

  // A change made by another program.
  void SetElsewhere(const std::string& board, std::array<bool, 4> outputs) {
    http::View view;
    {
      std::lock_guard lock(mutex_);
      Set(views_[board], outputs, true);
      view = views_[board];
    }
    Notify(board, view);
  }

  // The board's remembered state forgotten, as vostemctl forget does it.
  void Forget(const std::string& board) {
    http::View view;
    view.problem = "no frame was sent to this board yet";
    {
      std::lock_guard lock(mutex_);
      views_[board] = view;
    }
    Notify(board, view);
  }

  void FailNext(std::string message) {
    std::lock_guard lock(mutex_);
    failNext_ = std::move(message);
  }
  void SetBusy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
  }
  int Applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  // Who asked for each change, in order.
  std::vector<std::string> AskedBy() {
    std::lock_guard lock(mutex_);
    return askedBy_;
  }

 private:
  // The caller must hold mutex_, since view lies in views_. Outputs 1 and 3 on give the frame 0C
  // A0.
  static void Set(http::View& view, std::array<bool, 4> outputs, bool confirmed) {
    view.outputs = outputs;
    view.frame =
        relay::BuildFrame(0x0C, relay::OutputMask(outputs[0], outputs[1], outputs[2], outputs[3]));
    view.confirmed = confirmed;
    view.changed = std::chrono::system_clock::now();
    view.problem.clear();
  }

  // Runs the listener under listenerMutex_, one call at a time, so a listener must not call Watch
  // or make a change itself.
  void Notify(const std::string& board, const http::View& view) {
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_(board, view);
  }

  std::mutex mutex_;
  std::vector<http::Board> boards_;
  std::map<std::string, http::View> views_;
  std::string failNext_;
  bool busy_ = false;
  int applied_ = 0;
  std::vector<std::string> askedBy_;
  std::vector<std::thread> pulses_;
  std::mutex listenerMutex_;
  Listener listener_;
};

}  // namespace fake
