#pragma once

// Which served boards' lines are there, followed as it changes: the folders that hold their
// comN links and device nodes are watched with inotify, so an adapter plugged in or a port
// relinked is seen at once, with nothing polled.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registry/Registry.h"
#include "service/core/Boards.h"

namespace core {

class PresenceWatch {
 public:
  using Look = std::function<Boards::Presence(const registry::Board& board)>;
  // From the watch's own thread, for each board whose line came or went.
  using Changed = std::function<void(const std::string& board, bool present)>;

  PresenceWatch(Look look, Changed changed);
  ~PresenceWatch();
  PresenceWatch(const PresenceWatch&) = delete;
  PresenceWatch& operator=(const PresenceWatch&) = delete;

  // Follows `boards` from now on (in place of those before) and returns whether each one's
  // line is there now, by id; `changed` hears only of what changes after. When inotify cannot
  // be had, the lines are still looked at here, only not followed.
  std::map<std::string, bool> Follow(std::vector<SharedBoard> boards);

  // Whether the board's line was there at the last look; true for a board not followed.
  bool Present(const std::string& board) const;

 private:
  void Loop();
  // Looks again at every board, with the watches moved to where their entries now lead.
  // Returns the changes since the last look. With mutex_ held.
  std::map<std::string, bool> LookAgain();
  void Arm(const std::vector<std::string>& folders);

  Look look_;
  Changed changed_;
  mutable std::mutex mutex_;
  std::vector<SharedBoard> boards_;
  std::map<std::string, bool> present_;
  std::map<int, std::string> watches_;  // inotify watch -> folder
  int inotify_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace core
