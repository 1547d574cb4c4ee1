#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace state {

// The four outputs of a board as four bits: output 1 in bit 0 up to output 4 in bit 3. Every
// frame carries all four, so this is the whole of what a board can be told.
using Outputs = std::uint8_t;

inline constexpr int kOutputCount = 4;
inline constexpr Outputs kAllOutputs = 0x0F;

// The bit of output 1 to 4.
constexpr Outputs OutputBit(int output) { return static_cast<Outputs>(1u << (output - 1)); }
constexpr bool IsOn(Outputs outputs, int output) { return (outputs & OutputBit(output)) != 0; }

// What a per-output command does to the outputs it names; the others stay as remembered.
enum class Change { kOn, kOff, kToggle };

// The outputs a per-output command sends: `selected` switched by `change`, the rest of `current`
// as it is. Bits above output 4 in either argument are ignored and never set in the result.
Outputs Apply(Change change, Outputs current, Outputs selected);

// What a pulse sends when its wait is over. `before` is the state the pulse started from,
// `pulsed` what its first frame carried, `now` the state remembered at the end of the wait.
// Each selected output goes back to where it was before, unless another command switched it
// meanwhile (it no longer is as the pulse left it): then it stays as it now is, like every
// output the pulse did not name.
Outputs SwitchBack(Outputs selected, Outputs before, Outputs pulsed, Outputs now);

// The four outputs as the text `set` takes and the state file holds: "1010" is output 1 and 3
// on, output 1 first.
std::string OutputsText(Outputs outputs);
// Exactly four characters '0' or '1'; anything else gives nothing.
std::optional<Outputs> ParseOutputsText(std::string_view text);

}  // namespace state
