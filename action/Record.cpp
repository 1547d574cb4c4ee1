#include "action/Record.h"

#include "portmap/PortMap.h"

namespace action {

std::string LineOf(const portmap::PortLocation& where) {
  return where.link.empty() || where.target.empty() ? where.path : where.target;
}

std::string RecordFrame(const state::Store& store, const state::LineLock& lock,
                        const state::BoardState& board, const state::Recalled& now) {
  if (now.status == state::Recalled::Status::kKnown && now.board.outputs == board.outputs &&
      now.board.confirmed && board.confirmed) {
    return {};
  }
  try {
    store.Write(lock, board);
    return {};
  } catch (const state::StateError& e) {
    // A state that stays behind the board's outputs would make the next per-output change
    // switch the others back: unknown is safe, stale is not.
    std::string what = e.what();
    try {
      store.Forget(lock, board.address);
      what += " The board's state is unknown until all four outputs are switched again.";
    } catch (const state::StateError&) {
      what += " The old state could not be removed either: remove " +
              store.BoardFile(board.line, board.address) +
              " before switching single outputs of this board.";
    }
    return what;
  }
}

}  // namespace action
