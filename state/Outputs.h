#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace state {

// The four outputs of a board as the state files keep them: four bits, output 1 in bit 0 up to
// output 4 in bit 3. This is the file's representation only; what a program does with the
// outputs (the frame's mask, the per-output changes) is relay::Outputs, whose bits are these
// (relay::Outputs::FromBits, Bits). The state folder includes nothing of ours, so the file keeps
// its own spelling of them below.
using Outputs = std::uint8_t;

inline constexpr int kOutputCount = 4;
inline constexpr Outputs kAllOutputs = 0x0F;

// The bit of output 1 to 4.
constexpr Outputs OutputBit(int output) { return static_cast<Outputs>(1u << (output - 1)); }
constexpr bool IsOn(Outputs outputs, int output) { return (outputs & OutputBit(output)) != 0; }

// The four outputs as the text `set` takes and the state file holds: "1010" is output 1 and 3
// on, output 1 first.
std::string OutputsText(Outputs outputs);
// Exactly four characters '0' or '1'; anything else gives nothing.
std::optional<Outputs> ParseOutputsText(std::string_view text);

}  // namespace state
