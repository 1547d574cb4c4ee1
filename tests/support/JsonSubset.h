#pragma once

// Whether a JSON text holds every key of `subset` with the same value: the board topics carry
// more keys (the board's ids, labels and times) than a test that waits for a state names.

#include <nlohmann/json.hpp>
#include <string>

namespace testing_support {

inline bool JsonHas(const std::string& text, const nlohmann::json& subset) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return false;
  for (const auto& [key, value] : subset.items()) {
    if (!json.contains(key) || json[key] != value) return false;
  }
  return true;
}

}  // namespace testing_support
