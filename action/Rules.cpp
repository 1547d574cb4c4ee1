#include "action/Rules.h"

#include "action/Port.h"

namespace action {

std::optional<registry::Board> RulesAt(const registry::Registry& known, const std::string& line,
                                       int address) {
  for (const registry::Board& board : known.boards) {
    if (board.address == address && LineOf(registry::Locate(board)) == line) return board;
  }
  return std::nullopt;
}

std::optional<registry::Board> RulesAt(const std::string& line, int address) {
  return RulesAt(registry::LoadRegistry(), line, address);
}

}  // namespace action
