#include "state/Outputs.h"

namespace state {

Outputs Apply(Change change, Outputs current, Outputs selected) {
  current &= kAllOutputs;
  selected &= kAllOutputs;
  switch (change) {
    case Change::kOn:
      return static_cast<Outputs>(current | selected);
    case Change::kOff:
      return static_cast<Outputs>(current & ~selected & kAllOutputs);
    case Change::kToggle:
      return static_cast<Outputs>(current ^ selected);
  }
  return current;
}

Outputs SwitchBack(Outputs selected, Outputs before, Outputs pulsed, Outputs now) {
  // An output the pulse named and nobody has switched since still shows what the pulse sent:
  // only those go back. Comparing with the pulse's own frame rather than with what it meant to
  // switch also covers an output that was already as the pulse wanted it.
  const Outputs untouched = static_cast<Outputs>(selected & ~(now ^ pulsed) & kAllOutputs);
  return static_cast<Outputs>(((now & ~untouched) | (before & untouched)) & kAllOutputs);
}

std::string OutputsText(Outputs outputs) {
  std::string text(kOutputCount, '0');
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
