#pragma once

// The payloads that switch outputs, read the same way by every face of the board service (the
// MQTT command topics, the HTTP API): every payload either becomes a change or is refused with
// the reason, never guessed at.

#include <array>
#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "relay/Outputs.h"

namespace service {

// What to do with each output, output 1 first; an empty slot leaves the output as it is.
using Changes = std::array<std::optional<relay::Change>, 4>;

// ON, OFF or TOGGLE, in any case, with spaces around.
std::optional<relay::Change> ParseSwitch(std::string_view text);

// Which output (0 to 3) a key of a JSON object names; nothing when it names none.
using OutputKey = std::function<std::optional<int>(std::string_view key)>;

// A whole board's payload: four digits 0/1, output 1 first, or a JSON object such as
// {"1":"ON","3":"TOGGLE"}. The object's keys are the numbers 1 to 4, or what `key` accepts
// besides. Nothing, with `why` set, for anything else.
std::optional<Changes> ParseBoardPayload(std::string_view payload, std::string& why,
                                         const OutputKey& key = {});

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(std::string_view text);

// A pulse's duration as vostemctl reads it (relay/Duration.h: 10ms to 24h, "500ms", "1.5s",
// "2m"), with spaces around allowed. A bare number is refused as it is everywhere: nothing,
// with `why` saying both of its readings.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text, std::string& why);

// What a refusal says when a duration is missing.
inline constexpr const char* kDurationsAre = "a duration from 10ms to 24h (500ms, 2s, 1.5s, 1m)";

// A payload's text for a message: quoted, short (cut before a character past 40 bytes), its
// quotes and letters as they are and its controls escaped (base/TerminalText.h), so nothing in
// it could forge another line.
std::string QuotePayload(std::string_view payload);

// A JSON text parsed as every payload is: a discarded value when it is not JSON, and in
// `duplicate` the first key the top object names twice (empty when none is), which the parser
// alone would let pass with the last value. Keys stay in the order sent.
nlohmann::ordered_json ParseObject(std::string_view text, std::string& duplicate);

// Spaces, tabs and line ends taken off both ends.
std::string_view TrimPayload(std::string_view text);

}  // namespace service
