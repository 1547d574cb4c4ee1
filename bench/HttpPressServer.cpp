// The HTTP face as the board service will carry it, for the benchmarks: http::Server over boards
// that press their lines with the recorded press every program shares (the typed line entry,
// the remembered states under each line's lock). Boards b0 to bN-1 on ports com1 to comN, each
// at address 12. One frame at a time per board, in the order the requests came.
//   http-press-server BOARDS
// Prints "port N" once it answers, and serves until its standard input ends.
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "action/LinePort.h"
#include "action/RecordedPress.h"
#include "line/Line.h"
#include "relay/Frame.h"
#include "service/http/Server.h"
#include "state/Store.h"

namespace {

constexpr int kAddress = 12;

// Apply queues a request for its board and Press sends it. Current reads the same store that Press
// hands to the recorded press. The board list is filled in the constructor and not changed
// afterwards, so it is read without a lock.
class PressBoards : public http::Boards {
 public:
  // Both containers get one entry per board, so the index Index finds in boards_ also picks the
  // right Line. lines_ keeps its size, and the reference Apply holds while it waits stays valid.
  explicit PressBoards(int count) : lines_(static_cast<std::size_t>(count)) {
    for (int b = 0; b < count; ++b) {
      http::Board board;
      board.id = "b" + std::to_string(b);
      board.label = "Board " + std::to_string(b);
      for (int o = 0; o < 4; ++o) {
        board.outputs[static_cast<std::size_t>(o)] =
            http::Output{o + 1, "o" + std::to_string(o + 1), "Output " + std::to_string(o + 1), {}};
      }
      boards_.push_back(board);
    }
  }

  std::vector<http::Board> List() override { return boards_; }

  // Takes no ticket, so it does not wait behind queued presses. A known board without a known
  // state still gives a view, with `problem` set and no outputs or frame filled in; nullopt means
  // the id itself is unknown.
  std::optional<http::View> Current(const std::string& board) override {
    const int index = Index(board);
    if (index < 0) return std::nullopt;
    // Ports count from 1 and boards from 0: b0 is read from port 1, as Press sends it.
    const state::Recalled recalled =
        store_.Read(action::LineOf(portmap::LocatePort(index + 1)), kAddress);
    http::View view;
    if (recalled.status != state::Recalled::Status::kKnown) {
      view.problem =
          recalled.problem.empty() ? "no frame was sent to this board yet" : recalled.problem;
      return view;
    }
    const relay::Outputs outputs = recalled.board.outputs;
    view.outputs = {outputs.IsOn(1), outputs.IsOn(2), outputs.IsOn(3), outputs.IsOn(4)};
    view.frame = relay::BuildFrame(kAddress, outputs);
    view.confirmed = recalled.board.confirmed;
    return view;
  }

  http::Outcome Apply(const std::string& board, const http::Change& change) override {
    http::Outcome outcome;
    const int index = Index(board);
    if (index < 0) {
      outcome.kind = http::Outcome::Kind::UnknownBoard;
      return outcome;
    }
    Line& line = lines_[static_cast<std::size_t>(index)];
    {
      // Each request takes a ticket as it comes, so its board's frames leave in that order.
      std::unique_lock lock(line.mutex);
      const unsigned long ticket = line.next++;
      // With serving at 3, ticket 5 sleeps until tickets 3 and 4 have both finished. The wait
      // releases the mutex, so later requests can still take their tickets.
      line.turn.wait(lock, [&] { return line.serving == ticket; });
    }
    // Runs without line.mutex: holding the turn is what keeps other presses off this board, while
    // other boards go on in parallel.
    outcome = Press(index, change);
    {
      std::lock_guard lock(line.mutex);
      ++line.serving;
    }
    // Every waiter waits for its own number, so all are woken; waking just one could pick a thread
    // whose turn has not come.
    line.turn.notify_all();
    // A failed press has no view and is not announced. The listener runs under listenerMutex_, so
    // it must not call Watch itself.
    if (outcome.view) {
      std::lock_guard lock(listenerMutex_);
      if (listener_) listener_(board, *outcome.view);
    }
    return outcome;
  }

  void Watch(Listener changed) override {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(changed);
  }

 private:
  // `next` is the ticket to hand out, `serving` the one whose turn it is; they are equal when the
  // board is idle. Both are guarded by `mutex`.
  struct Line {
    std::mutex mutex;
    std::condition_variable turn;
    unsigned long next = 0, serving = 0;
  };

  int Index(const std::string& board) const {
    for (std::size_t i = 0; i < boards_.size(); ++i) {
      if (boards_[i].id == board) return static_cast<int>(i);
    }
    return -1;
  }

  // Called by Apply only while it holds the board's turn.
  http::Outcome Press(int index, const http::Change& change) {
    http::Outcome outcome;
    action::LinePort port(index + 1);
    action::RecordedPress press;
    press.address = kAddress;
    press.store = &store_;
    press.patience = std::chrono::seconds(10);
    press.compute = [&](const state::Recalled& recalled) -> std::optional<relay::Outputs> {
      const bool known = recalled.status == state::Recalled::Status::kKnown;
      relay::Outputs outputs = known ? recalled.board.outputs : relay::Outputs();
      for (int i = 0; i < 4; ++i) {
        const auto& c = change.changes[static_cast<std::size_t>(i)];
        // As the service: an output changed alone needs the others' state.
        if (!known && (!c || *c == relay::Change::kToggle)) return std::nullopt;
        // Each change touches its own output only, so outputs without a change keep their recalled
        // state. From an unknown state, four changes without a toggle replace all the blank
        // starting values.
        if (c) outputs = relay::Apply(*c, outputs, relay::Outputs::Only(i + 1));
      }
      return outputs;
    };
    const action::Pressed pressed = action::PressRecorded(port, press);
    if (pressed.outcome == action::Pressed::Outcome::LineFailed) {
      outcome.kind = http::Outcome::Kind::LineFailed;
      outcome.message = line::FailureText(pressed.failure);
      return outcome;
    }
    if (pressed.outcome != action::Pressed::Outcome::Sent || !pressed.outputs) {
      outcome.kind = http::Outcome::Kind::UnknownState;
      outcome.message = pressed.lockProblem.empty() ? "the state is unknown" : pressed.lockProblem;
      return outcome;
    }
    http::View view;
    const relay::Outputs& o = *pressed.outputs;
    view.outputs = {o.IsOn(1), o.IsOn(2), o.IsOn(3), o.IsOn(4)};
    view.frame = pressed.frame;
    view.confirmed = pressed.confirmed;
    view.changed = std::chrono::system_clock::now();
    outcome.view = view;
    return outcome;
  }

  std::vector<http::Board> boards_;
  std::deque<Line> lines_;
  const state::Store store_;
  std::mutex listenerMutex_;
  Listener listener_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: http-press-server BOARDS\n";
    return 2;
  }
  try {
    PressBoards boards(std::stoi(argv[1]));
    http::Config config;
    // Port 0 lets the system choose a free port, which is why the real number is read back from
    // the server and printed.
    config.listen = {http::Listen{"127.0.0.1", 0, false}};
    http::Server server(boards, config, http::Limits{},
                        [](const std::string& line) { std::cerr << line << std::endl; });
    std::cout << "port " << server.Ports().at(0) << std::endl;
    std::string line;
    // Input lines are discarded; end of input leaves the block, destroying the server before the
    // boards it was given.
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "http-press-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
