/*
 * Turns a set of per-output changes into a function that computes a board's next outputs once its
 * remembered state is at hand.
 */
#include "service/Boards.h"

namespace bridge {

Boards::Compute ChangeOutputs(const BoardConfig& board, const service::Changes& changes,
                              const std::string& baseTopic) {
  // The board is held by reference and must outlive the returned function; the changes and topic
  // are copies.
  return [&board, changes, baseTopic](std::optional<relay::Outputs> remembered,
                                      std::string& refusal) -> std::optional<relay::Outputs> {
    bool whole = true;
    for (const auto& c : changes) whole = whole && c && *c != relay::Change::kToggle;
    if (!remembered && !whole) {
      // As vostemctl refuses it: a guess at the other outputs could switch off a pump.
      refusal = "the state of board " + board.name +
                " is not known: switch all four outputs once (" + baseTopic + "/" + board.name +
                "/set with four digits, or vostemctl set)";
      return std::nullopt;
    }
    // With nothing remembered, the starting value does not matter: all four outputs are set below.
    relay::Outputs outputs = remembered.value_or(relay::Outputs());
    for (int i = 0; i < 4; ++i) {
      if (changes[i]) outputs = relay::Apply(*changes[i], outputs, relay::Outputs::Only(i + 1));
    }
    return outputs;
  };
}

}  // namespace bridge
