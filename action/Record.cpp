#include "action/Record.h"

#include "platform/portmap/PortMap.h"

namespace action {

std::string LineOf(std::int32_t port) {
  const portmap::PortLocation where = portmap::LocatePort(port);
  return where.link.empty() || where.target.empty() ? where.path : where.target;
}

state::Outputs FrameOutputs(const std::string& frame) {
  const unsigned mask = frame.size() == 2 ? static_cast<unsigned char>(frame[1]) : 0;
  state::Outputs outputs = 0;
  for (int output = 1; output <= state::kOutputCount; ++output) {
    // Output 1 is the mask's bit 7, output 4 its bit 4.
    if (mask & (0x80u >> (output - 1))) outputs |= state::OutputBit(output);
  }
  return outputs;
}

std::string RecordFrame(const state::Store& store, const state::LineLock& lock,
                        const state::BoardState& board) {
  const state::Recalled now = store.Read(board.line, board.address);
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

Recorder::Recorder(std::chrono::milliseconds patience) : patience_(patience) {}

Recorder::Recorder(const state::Store& store, const state::LineLock& held)
    : store_(&store), lock_(&held) {}

Recorder::~Recorder() = default;

void Recorder::AboutToSend(std::int32_t port, const std::string& /*frame*/) {
  const std::string line = LineOf(port);
  if (lock_) {
    // The caller computed the frame from this line's state: a port relinked since then would
    // get outputs meant for another board.
    if (lock_->Line() != line) {
      throw state::StateError("Port " + std::to_string(port) +
                              " was linked to another line while its board's state was read. "
                              "Nothing was sent; try again.");
    }
    return;
  }
  try {
    ownStore_.emplace();
    store_ = &*ownStore_;
    ownLock_.emplace(*store_, line, patience_);
    lock_ = &*ownLock_;
  } catch (const state::LooseFolderError& e) {
    // Not even a whole-board frame goes out on a folder others may have written.
    ownStore_.reset();
    store_ = nullptr;
    throw state::LooseFolderError(std::string(e.what()) + " Nothing was sent.");
  } catch (const state::StateError& e) {
    problem_ = std::string(e.what()) + " The frame is sent, but not recorded.";
    store_ = nullptr;
    lock_ = nullptr;
  }
}

void Recorder::Sent(std::int32_t /*port*/, const std::string& frame) noexcept {
  Record(frame, true);
}

void Recorder::Failed(std::int32_t /*port*/, const std::string& frame, PressStage stage) noexcept {
  // Failing to open reached nothing; from the write on, the board may have the frame.
  if (stage != PressStage::Opening) Record(frame, false);
}

void Recorder::Record(const std::string& frame, bool confirmed) noexcept {
  recorded_ = true;
  if (!store_ || !lock_ || frame.size() != 2) return;
  try {
    state::BoardState board;
    board.line = lock_->Line();
    board.address = static_cast<unsigned char>(frame[0]);
    board.outputs = FrameOutputs(frame);
    board.confirmed = confirmed;
    board.changed = std::chrono::system_clock::now();
    const std::string problem = RecordFrame(*store_, *lock_, board);
    if (!problem.empty()) problem_ = problem;
  } catch (const std::exception& e) {
    problem_ = std::string("The board's state could not be recorded: ") + e.what();
  }
}

}  // namespace action
