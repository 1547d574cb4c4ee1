#pragma once

// Boards and outputs by the registry's ids (boards.toml): `vostemctl on greenhouse pump`.
// The board's place comes from the registry, the outputs' numbers from its ids; -p and -a keep
// naming a board by its place, and a board named both ways is a usage error.

#include <optional>
#include <string>
#include <vector>

#include "portmap/PortMap.h"
#include "registry/Registry.h"
#include "relay/Outputs.h"

namespace vostemctl {

// Whether an operand names outputs the way -p/-a commands take them: 1 to 4, or all.
bool IsOutputOperand(const std::string& operand);

// Reads the registry for `command`: kDone and fills `registry` (file empty when there is none),
// or prints its problem and returns kBadInput.
int ReadRegistry(registry::Registry& registry);

// The board with the id `id`: kDone and sets `board`, or prints what the registry has and
// returns kBadInput.
int FindBoard(const std::string& command, const registry::Registry& registry, const std::string& id,
              const registry::Board*& board);

// When -p or -a was given and the first operand is a board of the registry, the usage error
// that says to name the board one way only (returned); kDone otherwise. A registry that cannot
// be read names no board here: the -p/-a command does not need it.
int RefuseBoardWithPlace(const std::string& command, const std::vector<std::string>& operands);

// OUTPUT operands of a named board: its output ids, 1 to 4, or all. kDone and fills
// `selected`, or prints the problem and returns kBadInput.
int ReadNamedSelection(const std::string& command, const registry::Registry& registry,
                       const registry::Board& board, const std::vector<std::string>& operands,
                       relay::Outputs& selected);

// The pulse length the selected outputs' registry entries give, when they give one and agree.
// kDone and sets `duration` (untouched when none gives one), or a usage error when they differ.
int RegistryPulse(const std::string& command, const registry::Board& board,
                  const relay::Outputs& selected,
                  std::optional<std::chrono::milliseconds>& duration);

// The line each registry board reaches, with the board: state lists records by line and
// address, and names the boards the registry knows.
struct KnownBoard {
  std::string line;
  const registry::Board* board;
};
std::vector<KnownBoard> KnownBoards(const registry::Registry& registry);
const registry::Board* BoardAt(const std::vector<KnownBoard>& known, const std::string& line,
                               int address);

}  // namespace vostemctl
