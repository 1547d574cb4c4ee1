/*
 * Turns the text of a switching payload into one change per output, or into a refusal with its
 * reason. A board payload is trimmed, then taken as four digits or parsed as a JSON object whose
 * keys are resolved to outputs and whose values go through the same ON/OFF/TOGGLE reader as a lone
 * switch. Refusals quote the sender's text through one helper that shortens and escapes it. No
 * state is kept between calls.
 */
#include "service/Payload.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "base/TerminalText.h"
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
  // Only ASCII a to z are shifted, so the result does not depend on the locale: "o" (111) becomes
  // "O" (79), and other bytes stay and match nothing.
  for (char c : TrimPayload(text)) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper == "ON") return relay::Change::kOn;
  if (upper == "OFF") return relay::Change::kOff;
  if (upper == "TOGGLE") return relay::Change::kToggle;
  return std::nullopt;
}

std::string QuotePayload(std::string_view payload) {
  constexpr std::size_t kShown = 40;
  std::string_view shown = payload.substr(0, kShown);
  // Cut before a character rather than through it, so that a long label ends in a letter.
  if (payload.size() > kShown) {
    // Looks at the first byte left out: while it is a UTF-8 continuation byte (10xxxxxx), the cut
    // moves back. A two-byte character at bytes 39 and 40 gives end 39, dropping it whole.
    std::size_t end = kShown;
    while (end > 0 && (static_cast<unsigned char>(payload[end]) & 0xC0) == 0x80) --end;
    shown = payload.substr(0, end);
  }
  // Read by people: quotes and letters as they are, controls escaped as on a terminal.
  return "\"" + base::TerminalText(shown) + (shown.size() < payload.size() ? "\"..." : "\"");
}

nlohmann::ordered_json ParseObject(std::string_view text, std::string& duplicate) {
  duplicate.clear();
  std::set<std::string> keys;
  // The parser keeps the last of two equal keys without a word; the caller refuses instead.
  using Json = nlohmann::ordered_json;
  // Depth 1 holds the top object's own keys, so a key repeated inside a nested value is not noted.
  // Returning true keeps every element.
  const Json::parser_callback_t noteKeys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const std::string key = parsed.get<std::string>();
      if (!keys.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  // With exceptions off, malformed text comes back as a discarded value, which callers must test
  // for.
  return Json::parse(text, noteKeys, false);
}

std::optional<Changes> ParseBoardPayload(std::string_view payload, std::string& why,
                                         const OutputKey& key) {
  const std::string_view text = TrimPayload(payload);
  Changes changes;
  // "0101" becomes off, on, off, on: this form sets all four outputs, whereas an object may leave
  // some untouched.
  if (text.size() == 4 && text.find_first_not_of("01") == std::string_view::npos) {
    for (int i = 0; i < 4; ++i)
      changes[i] = text[i] == '1' ? relay::Change::kOn : relay::Change::kOff;
    return changes;
  }
  if (text.empty() || text.front() != '{') {
    why = "payload " + QuotePayload(payload) + " is neither four digits 0/1 nor a JSON object";
    return std::nullopt;
  }
  std::string duplicate;
  // In the order sent, so that a refusal names the keys as the sender wrote them.
  const nlohmann::ordered_json json = ParseObject(text, duplicate);
  // Tested before the duplicate, which may already be set when the text breaks off later.
  if (json.is_discarded() || !json.is_object()) {
    why = "payload " + QuotePayload(payload) + " is not a valid JSON object";
    return std::nullopt;
  }
  if (!duplicate.empty()) {
    why = "key " + QuotePayload(duplicate) + " is named twice: name each output once";
    return std::nullopt;
  }
  std::array<std::string, 4> namedBy;  // the key that named each output
  for (const auto& [name, value] : json.items()) {
    std::optional<int> output;
    // The digits are matched before the callback is asked, so an id "1" cannot redirect output 1.
    if (name.size() == 1 && name[0] >= '1' && name[0] <= '4') {
      output = name[0] - '1';
    } else if (key) {
      output = key(name);
    }
    // Also refuses an out-of-range answer from the callback, since the value indexes the arrays
    // below.
    if (!output || *output < 0 || *output > 3) {
      why = "key " + QuotePayload(name) +
            (key ? " is not an output of the board (1 to 4, or an output's id)"
                 : " is not an output 1 to 4");
      return std::nullopt;
    }
    // Catches two different keys for one output, such as "1" and its id, which the parser's check
    // for equal keys cannot see.
    if (!namedBy[*output].empty()) {
      why = "output " + std::to_string(*output + 1) + " is named twice, as " +
            QuotePayload(namedBy[*output]) + " and as " + QuotePayload(name) +
            ": name each output once";
      return std::nullopt;
    }
    namedBy[*output] = name;
    std::optional<relay::Change> change;
    // A value that is no string, such as true or 1, leaves the change empty and is refused below.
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
