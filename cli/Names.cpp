// The registry's ids on the command line.

#include "cli/Names.h"

#include "action/Port.h"
#include "base/TerminalText.h"
#include "cli/Command.h"
#include "relay/Duration.h"

namespace vostemctl {
namespace {

// Where the boards were looked for, or the registry's path, for messages.
std::string WhereLooked(const registry::Registry& registry) {
  // A loaded registry is named by its own path. Without one, the candidate paths are joined with
  // ", ", so the message shows each place that was tried.
  if (!registry.file.empty()) return registry.file;
  std::string looked;
  for (const std::string& file : registry::RegistryCandidates()) {
    looked += (looked.empty() ? "" : ", ") + file;
  }
  return looked;
}

}  // namespace

// Only a single character from 1 to 4 or the exact word "all" passes. "0", "5", "12" and "ALL" do
// not, so RefuseBoardWithPlace may go on to test them as board ids.
bool IsOutputOperand(const std::string& operand) {
  return operand == "all" || (operand.size() == 1 && operand[0] >= '1' && operand[0] <= '4');
}

int ReadRegistry(registry::Registry& registry) {
  try {
    registry = registry::LoadRegistry();
    return kDone;
  } catch (const registry::RegistryError& e) {
    return Fail(e.what());
  }
}

// `board` is overwritten even on failure, when it becomes null. On success it comes from a lookup
// in `registry`, so keep that registry alive and unchanged while the pointer is in use.
int FindBoard(const std::string& command, const registry::Registry& registry, const std::string& id,
              const registry::Board*& board) {
  board = registry.Find(id);
  if (board) return kDone;
  // An empty `file` means no registry was loaded, which needs different advice from an id missing
  // in a registry that exists.
  if (registry.file.empty()) {
    return Fail(command + ": '" + base::TerminalText(id) +
                "' is not a board: there is no registry of boards (looked for " +
                WhereLooked(registry) +
                "). Name boards in boards.toml (see boards.toml(5)), or give the board with "
                "-p PORT -a ADDRESS.");
  }
  return Fail(command + ": '" + base::TerminalText(id) + "' is not a board of " + registry.file +
              ": its boards are " + registry.Ids() + ".");
}

int RefuseBoardWithPlace(const std::string& command, const std::vector<std::string>& operands) {
  // The tests that need no file come first, so `-p 1 -a 1 all` never reads the registry. Only a
  // first operand with the form of an id gets further.
  if (operands.empty() || IsOutputOperand(operands[0]) || !registry::IsId(operands[0])) {
    return kDone;
  }
  registry::Registry registry;
  try {
    registry = registry::LoadRegistry();
  } catch (const registry::RegistryError&) {
    return kDone;
  }
  if (!registry.Find(operands[0])) return kDone;
  return UsageError(command, "the board '" + operands[0] +
                                 "' is named by its id and by -p/-a: give it one way only");
}

// Each operand is added to the set, so order and repeats make no difference. When a later operand
// is unknown, `selected` already holds the earlier ones; use it only after kDone.
int ReadNamedSelection(const std::string& command, const registry::Registry& registry,
                       const registry::Board& board, const std::vector<std::string>& operands,
                       relay::Outputs& selected) {
  if (operands.empty()) {
    // OutputIds() says "none" for a board whose outputs have no ids. That word is dropped here so
    // the message does not offer it as something to type.
    return UsageError(command, "name the outputs of '" + board.id + "': " +
                                   (board.OutputIds() == "none" ? "" : board.OutputIds() + ", ") +
                                   "1 to 4, or all");
  }
  // Starts from an empty set, so whatever the caller had in `selected` does not join the outputs
  // named here.
  selected = relay::Outputs();
  for (const std::string& operand : operands) {
    if (operand == "all") {
      // All that may be switched: an "all off" must never reach the fridge kept on.
      selected |= ~board.Kept();
    } else if (const registry::Output* output = board.FindOutput(operand)) {
      // An output named by itself is added even if it is kept: with output 4 kept, "all" leaves it
      // out, but its own id beside "all" puts it in.
      selected |= relay::Outputs::Only(output->number);
    } else {
      return Fail(command + ": '" + base::TerminalText(operand) + "' is not an output of '" +
                  board.id + "' in " + registry.file + ": its outputs are " + board.OutputIds() +
                  ", or 1 to 4, or all.");
    }
  }
  return kDone;
}

// Selected outputs without a pulse of their own are passed over rather than counted as a
// difference. With 500 ms on one output and none on another, the result is 500 ms; with 500 ms and
// 2 s, it is a usage error.
int RegistryPulse(const std::string& command, const registry::Board& board,
                  const relay::Outputs& selected,
                  std::optional<std::chrono::milliseconds>& duration) {
  std::optional<std::chrono::milliseconds> found;
  for (const registry::Output& output : board.outputs) {
    if (!selected.IsOn(output.number) || !output.pulse) continue;
    if (found && *found != *output.pulse) {
      return UsageError(command, "the outputs named pulse for different lengths in the registry (" +
                                     relay::DurationText(*found) + " and " +
                                     relay::DurationText(*output.pulse) + "): give one with --for");
    }
    found = output.pulse;
  }
  // Written only after the whole loop agrees, so a caller's earlier value survives both a usage
  // error and a selection with no pulse.
  if (found) duration = found;
  return kDone;
}

// The entries point into `registry.boards`. The registry must outlive the list, and its boards
// must not be added to or removed meanwhile.
std::vector<KnownBoard> KnownBoards(const registry::Registry& registry) {
  std::vector<KnownBoard> known;
  for (const registry::Board& board : registry.boards) {
    known.push_back({action::LineOf(registry::Locate(board)), &board});
  }
  return known;
}

// Lines are compared as exact text, so `line` must have the form action::LineOf gives. The address
// alone is not enough, since boards on different lines may share one. The first match wins; null
// means the registry has no such board.
const registry::Board* BoardAt(const std::vector<KnownBoard>& known, const std::string& line,
                               int address) {
  for (const KnownBoard& k : known) {
    if (k.line == line && k.board->address == address) return k.board;
  }
  return nullptr;
}

}  // namespace vostemctl
