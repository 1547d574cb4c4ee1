#include "action/Rules.h"

#include "action/Port.h"
#include "registry/LiveRegistry.h"

namespace action {

const registry::Board* FindAt(const registry::Registry& known, const std::string& line, int address,
                              std::optional<int> port) {
  for (const registry::Board& board : known.boards) {
    if (board.address != address) continue;
    // The same entry of the port map leads where it led a moment ago; another entry, or a
    // device written out, may still lead to the same line.
    if (port && board.device.empty() && board.port == *port) return &board;
    if (LineOf(registry::Locate(board)) == line) return &board;
  }
  return nullptr;
}

std::optional<registry::Board> RulesAt(const registry::Registry& known, const std::string& line,
                                       int address, std::optional<int> port) {
  const registry::Board* board = FindAt(known, line, address, port);
  if (!board) return std::nullopt;
  return *board;
}

namespace {

// The one kept registry of the program.
registry::LiveRegistry& Kept() {
  static registry::LiveRegistry registry;
  return registry;
}

}  // namespace

std::optional<registry::Board> RulesAt(const std::string& line, int address,
                                       std::optional<int> port) {
  return RulesAt(*Kept().Now(), line, address, port);
}

std::shared_ptr<const registry::Board> KeptRulesAt(const std::string& line, int address,
                                                   std::optional<int> port) {
  std::shared_ptr<const registry::Registry> known = Kept().Now();
  const registry::Board* board = FindAt(*known, line, address, port);
  if (!board) return nullptr;
  return {std::move(known), board};
}

}  // namespace action
