// A board's state file comes from a folder a whole group may write: any bytes must give a state
// or a reason, and a state read must write back to a file that reads as the same state. The
// line it names must map to one plain file name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "relay/Outputs.h"
#include "state/Store.h"

namespace {

[[noreturn]] void Fail() { std::abort(); }

bool Same(const state::BoardState& a, const state::BoardState& b) {
  return a.line == b.line && a.address == b.address && a.outputs == b.outputs &&
         a.confirmed == b.confirmed && a.changed == b.changed &&
         a.by.has_value() == b.by.has_value() &&
         (!a.by || (a.by->face == b.by->face && a.by->who == b.by->who));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  state::BoardState board;
  if (state::ParseStateFile(text, board).empty()) {
    if (board.address < state::kFirstAddress || board.address > state::kLastAddress) Fail();
    if (board.outputs.Bits() & ~relay::Outputs::All().Bits()) Fail();
    state::BoardState again;
    if (!state::ParseStateFile(state::FormatStateFile(board), again).empty()) Fail();
    if (!Same(board, again)) Fail();
  }
  const std::string key = state::LineKey(text);
  if (key.empty() || key.size() > 180 || key[0] == '.' ||
      key.find_first_of("/@") != std::string::npos) {
    Fail();
  }
  return 0;
}
