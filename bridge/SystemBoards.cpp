// The boards as vostemctl and the window see them: the serial control, and the remembered
// states in the shared state folder under each line's lock.

#include "bridge/SystemBoards.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "action/Press.h"
#include "action/Record.h"
#include "platform/ole/Registry.h"
#include "platform/vcl/Classes.h"
#include "relay/Frame.h"
#include "serial/MSCommLib_TLB.h"
#include "state/Store.h"

namespace bridge {
namespace {

std::string FrameOf(int address, state::Outputs outputs) {
  return relay::BuildFrame(address,
                           relay::OutputMask(state::IsOn(outputs, 1), state::IsOn(outputs, 2),
                                             state::IsOn(outputs, 3), state::IsOn(outputs, 4)));
}

struct Pressed {
  bool sent = false;
  bool wrote = false;  // the write had begun: the board may have the new outputs
  std::string error;
};

// Learns how far a press reached the line, for the record that follows it.
class PressStages : public action::PressObserver {
 public:
  void AboutToSend(std::int32_t, const std::string&) override {}
  void Sent(std::int32_t, const std::string&) noexcept override { sent = true; }
  void Failed(std::int32_t, const std::string&, action::PressStage stage) noexcept override {
    wrote = stage != action::PressStage::Opening;
  }
  bool sent = false, wrote = false;
};

// The window's serial control, one per worker thread, made once from the stored window
// definition and kept, as the window keeps its own: every press sets the port and the line
// settings again, opens and closes the port.
TMSComm& ControlOfThisThread() {
  struct Kept {
    Kept() {
      ole::CoInitialize();  // for the life of the thread, like the window's
      control = MakeStoredComponent<TMSComm>(owner, "TFrmMain", "MSComm1");
    }
    TComponent owner{nullptr};
    TMSComm* control = nullptr;
  };
  thread_local Kept kept;
  if (!kept.control) throw EReadError("The window definition has no serial control MSComm1");
  return *kept.control;
}

// One frame through the shared press, as vostemctl sends it.
Pressed PressFrame(const BoardConfig& board, state::Outputs outputs) {
  Pressed p;
  PressStages stages;
  try {
    const std::string port = std::to_string(board.port);
    const std::string address = std::to_string(board.address);
    const action::PressResult result = action::Press(
        ControlOfThisThread(), {port, address, FromOutputs(outputs)}, {.observer = &stages});
    p.error = action::OutcomeMessage(result.outcome);
  } catch (const Exception& e) {
    p.error = ErrorDisplayText(e.Message());
  } catch (const std::exception& e) {
    p.error = ErrorDisplayText(e.what());
  }
  p.sent = stages.sent;
  p.wrote = stages.sent || stages.wrote;
  return p;
}

class SystemBoards : public Boards {
 public:
  explicit SystemBoards(std::function<void(const std::string&)> log) : log_(std::move(log)) {}
  ~SystemBoards() override { StopWatching(); }

  std::string LineOf(const BoardConfig& board) override { return action::LineOf(board.port); }

  Result Apply(const BoardConfig& board, const Compute& compute) override {
    Result result;
    try {
      // The line is looked up for every frame: a relinked port takes its boards along.
      const state::LineLock lock(store_, LineOf(board), std::chrono::seconds(10));
      const state::Recalled recalled = store_.Read(lock.Line(), board.address);
      if (recalled.status == state::Recalled::Status::kKnown) {
        result.before = recalled.board.outputs;
      }
      std::string refusal;
      const std::optional<state::Outputs> outputs = compute(result.before, refusal);
      if (!outputs) {
        if (!refusal.empty() && recalled.status == state::Recalled::Status::kUnknown) {
          refusal += " (" + recalled.problem + ")";
        }
        result.error = refusal;
        return result;
      }
      const std::string frame = FrameOf(board.address, *outputs);
      const Pressed pressed = PressFrame(board, *outputs);
      result.error = pressed.error;
      if (!pressed.sent && !pressed.wrote) return result;
      // Sent, or failed after the write began: recorded, unconfirmed in the second case.
      state::BoardState record;
      record.line = lock.Line();
      record.address = board.address;
      record.outputs = *outputs;
      record.confirmed = pressed.sent;
      record.changed = std::chrono::system_clock::now();
      BoardView view;
      view.outputs = FromOutputs(*outputs);
      view.frame = frame;
      view.confirmed = pressed.sent;
      result.view = view;
      store_.Write(lock, record);
    } catch (const state::StateError& e) {
      result.error += (result.error.empty() ? "" : "; ") + std::string(e.what());
    }
    return result;
  }

  std::optional<BoardView> Read(const BoardConfig& board) override {
    const state::Recalled recalled = store_.Read(LineOf(board), board.address);
    if (recalled.status != state::Recalled::Status::kKnown) return std::nullopt;
    BoardView view;
    view.outputs = FromOutputs(recalled.board.outputs);
    view.frame = FrameOf(board.address, recalled.board.outputs);
    view.confirmed = recalled.board.confirmed;
    return view;
  }

  std::string Watch(const std::vector<BoardConfig>& boards,
                    std::function<void(const BoardConfig&)> changed) override {
    try {
      store_.MakeFolder();
    } catch (const state::StateError& e) {
      return e.what();
    }
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) return std::string("inotify: ") + std::strerror(errno);
    // Files are replaced by a rename: IN_MOVED_TO; forgotten boards: IN_DELETE.
    if (inotify_add_watch(inotify_, store_.Folder().c_str(), IN_MOVED_TO | IN_DELETE) < 0) {
      const std::string problem = store_.Folder() + ": " + std::strerror(errno);
      close(inotify_);
      inotify_ = -1;
      return problem;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ =
        std::thread([this, boards, changed = std::move(changed)] { WatchLoop(boards, changed); });
    return {};
  }

  void StopWatching() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      if (write(wake_, &one, sizeof one) < 0) {
      }
      thread_.join();
    }
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
    inotify_ = wake_ = -1;
  }

 private:
  // The names of the files that changed, from the events waiting on the descriptor.
  void TakeEvents(std::set<std::string>& names) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(inotify_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->len) names.insert(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void WatchLoop(const std::vector<BoardConfig>& boards,
                 const std::function<void(const BoardConfig&)>& changed) {
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // A burst of changes (a pulse, a script) is told once: take, wait a moment, take.
      std::set<std::string> names;
      TakeEvents(names);
      pollfd stop{wake_, POLLIN, 0};
      if (poll(&stop, 1, 20) > 0) return;
      TakeEvents(names);
      // Only the boards whose own file changed: the others' workers stay asleep.
      for (const BoardConfig& board : boards) {
        const std::string file = store_.BoardFile(LineOf(board), board.address);
        if (names.count(file.substr(file.rfind('/') + 1))) changed(board);
      }
    }
  }

  std::function<void(const std::string&)> log_;
  state::Store store_;
  int inotify_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Boards> MakeSystemBoards(std::function<void(const std::string&)> log) {
  return std::make_unique<SystemBoards>(std::move(log));
}

}  // namespace bridge
