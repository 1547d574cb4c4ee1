#pragma once

// What the bridge needs of the boards, and nothing more: switch some outputs of a board in one
// frame on its remembered state, read that state, and hear when the state may have changed
// elsewhere. The real boards are the shared press and state directory; tests may put a
// recording stand-in behind the same calls.

#include <functional>
#include <optional>
#include <string>

#include "bridge/Commands.h"
#include "bridge/Config.h"

namespace bridge {

class Boards {
 public:
  virtual ~Boards() = default;

  // Which line a board is on. Boards on one line get one worker, so their frames go out one
  // at a time and in the order the commands came.
  virtual std::string LineOf(const BoardConfig& board) = 0;

  struct Result {
    std::optional<BoardView> view;  // the state after the frame, when one was sent
    std::string error;              // why nothing was sent, or what went wrong sending it
  };

  // One frame: locks the line's state, reads it, applies `changes`, sends, records, unlocks. A
  // board whose state is not known refuses changes that leave some outputs as they are.
  virtual Result Apply(const BoardConfig& board, const Changes& changes) = 0;

  // The board's remembered state; nothing when it is not known.
  virtual std::optional<BoardView> Read(const BoardConfig& board) = 0;

  // Calls `changed` (from a thread of its own) soon after a state may have changed by another
  // program, until StopWatching. Returns an error text when watching cannot start.
  virtual std::string Watch(std::function<void()> changed) = 0;
  virtual void StopWatching() = 0;
};

}  // namespace bridge
