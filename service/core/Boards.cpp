#include "service/core/Boards.h"

namespace core {

bool IsWhole(const service::Changes& changes) {
  bool whole = true;
  for (const auto& c : changes) whole = whole && c && *c != relay::Change::kToggle;
  return whole;
}

Boards::Compute ChangeOutputs(const service::Changes& changes) {
  return [changes](const std::optional<BoardView>& remembered,
                   std::string& refusal) -> std::optional<relay::Outputs> {
    if (!remembered && !IsWhole(changes)) {
      // As vostemctl refuses it: a guess at the other outputs could switch off a pump.
      refusal = kStateNotKnown;
      return std::nullopt;
    }
    relay::Outputs outputs = remembered ? remembered->outputs : relay::Outputs();
    for (int i = 0; i < 4; ++i) {
      if (changes[i]) outputs = relay::Apply(*changes[i], outputs, relay::Outputs::Only(i + 1));
    }
    return outputs;
  };
}

}  // namespace core
