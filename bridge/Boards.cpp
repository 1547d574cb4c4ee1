/*
 * Works out which outputs a board should have after a command, and converts between a bit set of
 * outputs and an array of four booleans. ChangeOutputs only builds a function; the remembered
 * state comes in when that function is called, and it gives back either the new outputs or nothing
 * plus a refusal text.
 */
#include "bridge/Boards.h"

namespace bridge {

state::Outputs ToOutputs(const std::array<bool, 4>& outputs) {
  state::Outputs bits = 0;
  for (int i = 0; i < 4; ++i) {
    if (outputs[i]) bits |= state::OutputBit(i + 1);
  }
  return bits;
}

std::array<bool, 4> FromOutputs(state::Outputs outputs) {
  return {state::IsOn(outputs, 1), state::IsOn(outputs, 2), state::IsOn(outputs, 3),
          state::IsOn(outputs, 4)};
}

Boards::Compute ChangeOutputs(const BoardConfig& board, const Changes& changes,
                              const std::string& baseTopic) {
  // `board` is held by reference and must outlive the returned function; the changes and the topic
  // are copied.
  return [&board, changes, baseTopic](std::optional<state::Outputs> remembered,
                                      std::string& refusal) -> std::optional<state::Outputs> {
    bool whole = true;
    for (const auto& c : changes) whole = whole && c && *c != Switch::Toggle;
    if (!remembered && !whole) {
      // As vostemctl refuses it: a guess at the other outputs could switch off a pump.
      refusal = "the state of board " + board.name +
                " is not known: switch all four outputs once (" + baseTopic + "/" + board.name +
                "/set with four digits, or vostemctl set)";
      return std::nullopt;
    }
    // Starting from 0 is harmless when nothing is remembered: only a whole change gets here then,
    // and it sets all four bits.
    state::Outputs outputs = remembered.value_or(0);
    for (int i = 0; i < 4; ++i) {
      if (!changes[i]) continue;
      const state::Change change = *changes[i] == Switch::On    ? state::Change::kOn
                                   : *changes[i] == Switch::Off ? state::Change::kOff
                                                                : state::Change::kToggle;
      outputs = state::Apply(change, outputs, state::OutputBit(i + 1));
    }
    return outputs;
  };
}

}  // namespace bridge
