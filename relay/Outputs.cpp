#include "relay/Outputs.h"

namespace relay {

std::optional<Outputs> Outputs::Parse(std::string_view text) {
  if (text.size() != kCount) return std::nullopt;
  Outputs outputs;
  for (int output = 1; output <= kCount; ++output) {
    const char c = text[static_cast<std::size_t>(output - 1)];
    if (c == '1') {
      outputs |= Only(output);
    } else if (c != '0') {
      return std::nullopt;
    }
  }
  return outputs;
}

std::string Outputs::Text() const {
  std::string text(kCount, '0');
  for (int output = 1; output <= kCount; ++output) {
    if (IsOn(output)) text[static_cast<std::size_t>(output - 1)] = '1';
  }
  return text;
}

Outputs Apply(Change change, Outputs current, Outputs selected) {
  switch (change) {
    case Change::kOn:
      return current | selected;
    case Change::kOff:
      return current & ~selected;
    case Change::kToggle:
      return current ^ selected;
  }
  return current;
}

Outputs SwitchBack(Outputs selected, Outputs before, Outputs pulsed, Outputs now) {
  // An output the pulse named and nobody has switched since still shows what the pulse sent:
  // only those go back. Comparing with the pulse's own frame rather than with what it meant to
  // switch also covers an output that was already as the pulse wanted it.
  const Outputs untouched = selected & ~(now ^ pulsed);
  return (now & ~untouched) | (before & untouched);
}

}  // namespace relay
