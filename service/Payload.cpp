#include "service/Payload.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/Utf8.h"
#include "relay/Duration.h"

namespace service {

std::string_view TrimPayload(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<relay::Change> ParseSwitch(std::string_view text) {
  std::string upper;
  for (char c : TrimPayload(text)) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper == "ON") return relay::Change::kOn;
  if (upper == "OFF") return relay::Change::kOff;
  if (upper == "TOGGLE") return relay::Change::kToggle;
  return std::nullopt;
}

std::string QuotePayload(std::string_view payload) {
  std::string text = "\"";
  for (std::size_t i = 0; i < payload.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(payload[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  return text + (payload.size() > 40 ? "\"..." : "\"");
}

std::optional<Changes> ParseBoardPayload(std::string_view payload, std::string& why,
                                         const OutputKey& key) {
  const std::string_view text = TrimPayload(payload);
  Changes changes;
  if (text.size() == 4 && text.find_first_not_of("01") == std::string_view::npos) {
    for (int i = 0; i < 4; ++i)
      changes[i] = text[i] == '1' ? relay::Change::kOn : relay::Change::kOff;
    return changes;
  }
  if (text.empty() || text.front() != '{') {
    why = "payload " + QuotePayload(payload) + " is neither four digits 0/1 nor a JSON object";
    return std::nullopt;
  }
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    why = "payload " + QuotePayload(payload) + " is not a valid JSON object";
    return std::nullopt;
  }
  for (const auto& [name, value] : json.items()) {
    std::optional<int> output;
    if (name.size() == 1 && name[0] >= '1' && name[0] <= '4') {
      output = name[0] - '1';
    } else if (key) {
      output = key(name);
    }
    if (!output || *output < 0 || *output > 3) {
      why = "key " + QuotePayload(name) +
            (key ? " is not an output of the board (1 to 4, or an output's id)"
                 : " is not an output 1 to 4");
      return std::nullopt;
    }
    std::optional<relay::Change> change;
    if (value.is_string()) change = ParseSwitch(value.get<std::string>());
    if (!change) {
      why = "output " + name + ": " + QuotePayload(value.dump()) + " is not ON, OFF or TOGGLE";
      return std::nullopt;
    }
    changes[*output] = change;
  }
  if (json.empty()) {
    why = "the JSON object names no output";
    return std::nullopt;
  }
  return changes;
}

bool IsUtf8(std::string_view text) { return base::IsUtf8(text); }

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text, std::string& why) {
  return relay::ParseDuration(TrimPayload(text), why);
}

}  // namespace service
