/*
 * Converts a board's outputs between the bit form and the four-character text, with output n at
 * character n - 1 and in bit n - 1.
 */
#include "state/Outputs.h"

namespace state {

std::string OutputsText(Outputs outputs) {
  std::string text(kOutputCount, '0');
  // Only bits 0 to 3 are looked at: 0x05 and 0xF5 both give "1010".
  for (int output = 1; output <= kOutputCount; ++output) {
    if (IsOn(outputs, output)) text[static_cast<std::size_t>(output - 1)] = '1';
  }
  return text;
}

std::optional<Outputs> ParseOutputsText(std::string_view text) {
  if (text.size() != kOutputCount) return std::nullopt;
  Outputs outputs = 0;
  for (int output = 1; output <= kOutputCount; ++output) {
    const char c = text[static_cast<std::size_t>(output - 1)];
    if (c == '1') {
      outputs |= OutputBit(output);
    } else if (c != '0') {
      return std::nullopt;
    }
  }
  return outputs;
}

}  // namespace state
