// The boards as vostemctl and the window see them: the recorded press on the typed line entry,
// and the remembered states in the shared state folder under each line's lock.

#include "service/core/SystemBoards.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "action/LinePort.h"
#include "action/RecordedPress.h"
#include "base/ErrorText.h"
#include "line/Line.h"
#include "portmap/PortMap.h"
#include "registry/Registry.h"
#include "relay/Frame.h"
#include "state/Store.h"

namespace core {
namespace {

// Where a board's line is: the registry's one rule for its places.
portmap::PortLocation Where(const registry::Board& board) { return registry::Locate(board); }

BoardView ViewOf(const registry::Board& board, const state::BoardState& known) {
  BoardView view;
  view.outputs = known.outputs;
  view.frame = relay::BuildFrame(board.address, view.outputs);
  view.confirmed = known.confirmed;
  view.changed = known.changed;
  view.by = known.by;
  view.wentOn = known.wentOn;
  return view;
}

class SystemBoards : public Boards {
 public:
  explicit SystemBoards(std::function<void(const std::string&)> log) : log_(std::move(log)) {}
  ~SystemBoards() override { StopWatching(); }

  std::string LineOf(const registry::Board& board) override { return action::LineOf(Where(board)); }

  // One frame through the recorded press every program shares, on the typed line entry. The
  // line is looked up for every frame: a relinked port takes its boards along.
  Result Apply(const registry::Board& board, const Compute& compute, const state::Origin& origin,
               std::chrono::milliseconds patience, relay::Outputs named,
               const Wait& wait) override {
    Result result;
    // A line the registry names by its path or address stays where the registry says.
    action::LinePort port =
        board.device.empty() ? action::LinePort(board.port) : action::LinePort(Where(board));
    action::RecordedPress press;
    press.address = board.address;
    press.store = &store_;
    press.patience = patience;
    press.origin = origin;
    press.board = board.id;
    press.rules = &board;
    press.named = named;
    press.wait = wait;
    std::string refusal;
    press.refusal = &refusal;
    press.compute = [&](const state::Recalled& recalled) -> std::optional<relay::Outputs> {
      std::optional<BoardView> remembered;
      if (recalled.status == state::Recalled::Status::kKnown) {
        result.before = recalled.board.outputs;
        remembered = ViewOf(board, recalled.board);
      }
      const std::optional<relay::Outputs> outputs = compute(remembered, refusal);
      if (!outputs && !refusal.empty() && recalled.status == state::Recalled::Status::kUnknown) {
        refusal += " (" + recalled.problem + ")";
      }
      return outputs;
    };
    action::Pressed pressed;
    try {
      pressed = action::PressRecorded(port, press);
    } catch (...) {
      // A fault of the program (out of memory, say) ends this press, not the service.
      result.error = line::FailureText(std::current_exception());
      return result;
    }
    switch (pressed.outcome) {
      case action::Pressed::Outcome::Sent:
      case action::Pressed::Outcome::SentUnconfirmed:
        break;
      case action::Pressed::Outcome::NotLocked:
        // Nothing reached the line: this says nothing of whether the line is there.
        result.error = pressed.lockProblem;
        result.refused = true;
        break;
      case action::Pressed::Outcome::Refused:
        result.error = refusal;
        break;
      case action::Pressed::Outcome::Relinked:
        result.error = action::RelinkedText(port.Number());
        result.refused = true;
        break;
      case action::Pressed::Outcome::Broken:
        result.error = pressed.ruleProblem;
        result.broken = true;
        break;
      case action::Pressed::Outcome::LineFailed:
        result.error = line::FailureText(pressed.failure);
        break;
    }
    if (pressed.reachedLine && pressed.outputs) {
      // Sent, or failed after the write began (unconfirmed): the board may have these outputs.
      BoardView view;
      view.outputs = *pressed.outputs;
      view.frame = pressed.frame;
      view.confirmed = pressed.confirmed;
      view.changed = pressed.changed;
      view.by = origin;
      view.wentOn = pressed.wentOn;
      result.view = view;
    }
    // The press stands without its record in the switch log; the service's log says so.
    if (!pressed.logProblem.empty() && log_) log_(pressed.logProblem);
    if (!pressed.recordProblem.empty()) {
      // Unknown is safe, stale is not: the press made the board unknown, and says so.
      result.error += (result.error.empty() ? "" : "; ") + pressed.recordProblem;
    }
    return result;
  }

  std::optional<BoardView> Read(const registry::Board& board) override {
    const state::Recalled recalled = store_.Read(LineOf(board), board.address);
    if (recalled.status != state::Recalled::Status::kKnown) return std::nullopt;
    return ViewOf(board, recalled.board);
  }

  std::string Watch(const std::vector<SharedBoard>& boards,
                    std::function<void(const registry::Board&)> changed) override {
    try {
      store_.MakeFolder();
    } catch (const state::StateError& e) {
      return e.what();
    }
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) return std::string("inotify: ") + std::strerror(errno);
    // Files are replaced by a rename: IN_MOVED_TO; forgotten boards: IN_DELETE.
    stateWatch_ = inotify_add_watch(inotify_, store_.Folder().c_str(), IN_MOVED_TO | IN_DELETE);
    if (stateWatch_ < 0) {
      const std::string problem = store_.Folder() + ": " + std::strerror(errno);
      close(inotify_);
      inotify_ = -1;
      return problem;
    }
    // A comN entry linked elsewhere moves its boards to another line, whose state is another
    // file: the boards on numbered ports are read again when a port folder changes. A folder
    // that does not exist yet is not watched; its first link is seen at the next reload.
    for (const std::string& folder : portmap::PortFolders()) {
      inotify_add_watch(inotify_, folder.c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR);
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ =
        std::thread([this, boards, changed = std::move(changed)] { WatchLoop(boards, changed); });
    return {};
  }

  Presence PresenceOf(const registry::Board& board) override {
    Presence presence;
    const portmap::PortLocation where = Where(board);
    if (!where.url.empty()) return presence;
    if (board.device.empty()) {
      // A comN made in a folder searched earlier takes the port over: watched as well.
      for (const std::string& folder : portmap::PortFolders()) {
        presence.paths.push_back(portmap::PortEntryPath(folder, board.port));
      }
    }
    presence.paths.push_back(where.path);
    struct stat st;
    presence.present = stat(where.path.c_str(), &st) == 0;
    return presence;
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
  // What changed, from the events waiting on the descriptor: the names of state files, and
  // whether every board must be read again (`all`: the kernel dropped events, so any file may
  // have changed) or those on numbered ports (`ports`: a port folder changed).
  void TakeEvents(std::set<std::string>& names, bool& all, bool& ports) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(inotify_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->mask & IN_Q_OVERFLOW) {
          all = true;
        } else if (event->wd != stateWatch_) {
          ports = true;
        } else if (event->len) {
          names.insert(event->name);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void WatchLoop(const std::vector<SharedBoard>& boards,
                 const std::function<void(const registry::Board&)>& changed) {
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // A burst of changes (a pulse, a script) is told once: take, wait a moment, take.
      std::set<std::string> names;
      bool all = false, ports = false;
      TakeEvents(names, all, ports);
      pollfd stop{wake_, POLLIN, 0};
      if (poll(&stop, 1, 20) > 0) return;
      TakeEvents(names, all, ports);
      // Only the boards whose own file changed: the others' workers stay asleep.
      for (const SharedBoard& shared : boards) {
        const registry::Board& board = *shared;
        if (all || (ports && board.device.empty())) {
          changed(board);
          continue;
        }
        const std::string file = store_.BoardFile(LineOf(board), board.address);
        if (names.count(file.substr(file.rfind('/') + 1))) changed(board);
      }
    }
  }

  std::function<void(const std::string&)> log_;
  state::Store store_;
  int inotify_ = -1;
  int stateWatch_ = -1;  // the state folder's watch on inotify_; the others are port folders
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Boards> MakeSystemBoards(std::function<void(const std::string&)> log) {
  return std::make_unique<SystemBoards>(std::move(log));
}

}  // namespace core
