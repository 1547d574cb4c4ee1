#include "service/core/Presence.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <set>

namespace core {
namespace {

std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder itself, or the nearest one above it that exists: an entry made in a folder not
// there yet is seen when the folder is made.
std::string NearestFolder(std::string folder) {
  struct stat st;
  while (folder.size() > 1 && !(stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    folder = Parent(folder);
  }
  return folder;
}

// Every folder along the chain of links from `path` to its device node: a link's target may
// come or go (/dev/serial/by-id and /dev for a USB adapter) as much as the link itself.
void FoldersOf(std::string path, std::set<std::string>& folders) {
  for (int hops = 0; hops < 16 && !path.empty(); ++hops) {
    folders.insert(NearestFolder(Parent(path)));
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return;
    std::string next(target, static_cast<std::size_t>(n));
    path = next.front() == '/' ? next : Parent(path) + "/" + next;
  }
}

}  // namespace

PresenceWatch::PresenceWatch(Look look, Changed changed)
    : look_(std::move(look)), changed_(std::move(changed)) {
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inotify_ >= 0 && wake_ >= 0) thread_ = std::thread([this] { Loop(); });
}

PresenceWatch::~PresenceWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // An eventfd write fails only when its counter would overflow: it is woken already.
    }
    thread_.join();
  }
  if (inotify_ >= 0) close(inotify_);
  if (wake_ >= 0) close(wake_);
}

std::map<std::string, bool> PresenceWatch::Follow(std::vector<SharedBoard> boards) {
  std::lock_guard<std::mutex> lock(mutex_);
  boards_ = std::move(boards);
  present_.clear();
  LookAgain();
  return present_;
}

bool PresenceWatch::Present(const std::string& board) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = present_.find(board);
  return it == present_.end() || it->second;
}

std::map<std::string, bool> PresenceWatch::LookAgain() {
  // The watches first, then the look: whatever changes after the look is seen by them.
  std::set<std::string> folders;
  for (const SharedBoard& board : boards_) {
    for (const std::string& path : look_(*board).paths) FoldersOf(path, folders);
  }
  Arm({folders.begin(), folders.end()});
  std::map<std::string, bool> changes;
  for (const SharedBoard& board : boards_) {
    const bool present = look_(*board).present;
    const auto it = present_.find(board->id);
    if (it == present_.end() || it->second != present) changes[board->id] = present;
    present_[board->id] = present;
  }
  return changes;
}

void PresenceWatch::Arm(const std::vector<std::string>& folders) {
  if (inotify_ < 0) return;
  std::set<std::string> wanted(folders.begin(), folders.end());
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (wanted.erase(it->second) == 0) {
      inotify_rm_watch(inotify_, it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  for (const std::string& folder : wanted) {
    const int wd = inotify_add_watch(inotify_, folder.c_str(), kMask);
    // A folder that cannot be watched (no permission to read it) is looked at again with the
    // next change elsewhere; the line itself is still looked at.
    if (wd >= 0) watches_[wd] = folder;
  }
}

void PresenceWatch::Loop() {
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // A device appearing is a burst (the node, its by-id link, its attributes): taken together.
    const auto drain = [this] {
      alignas(inotify_event) char buf[4096];
      while (read(inotify_, buf, sizeof buf) > 0) {
      }
    };
    drain();
    pollfd stop{wake_, POLLIN, 0};
    if (poll(&stop, 1, 50) > 0) return;
    drain();
    std::map<std::string, bool> changes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      changes = LookAgain();
    }
    for (const auto& [board, present] : changes) changed_(board, present);
  }
}

}  // namespace core
