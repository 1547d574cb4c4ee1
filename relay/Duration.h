#pragma once

// Durations as every face reads and writes them: vostemctl's --for, the MQTT pulse payloads, the
// HTTP bodies, boards.toml's pulse and every JSON that shows one. One grammar, so that the same
// text means the same time wherever it is typed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// How long a pulse holds its outputs. Shorter than 10 ms a relay may not even pull in; longer
// than a day is a schedule, which belongs to cron or a timer, not to a waiting process.
inline constexpr std::chrono::milliseconds kShortestPulse{10};
inline constexpr std::chrono::milliseconds kLongestPulse{24 * 60 * 60 * 1000};
inline constexpr std::chrono::milliseconds kDefaultPulse{1000};
// How long a power cycle keeps its outputs off when nobody says: long enough for a board under
// test to lose its power, and what pdudaemon waits in a reboot.
inline constexpr std::chrono::milliseconds kDefaultCycleOff{5000};

// The forms a refusal offers.
inline constexpr const char* kDurationForms = "250ms, 2s, 1.5s, 1m or 2h";

// A pulse's duration: a decimal number (a fraction allowed, "1.5") and its unit, ms, s, m or h,
// with nothing before or after: "250ms", "2s", "1.5s", "1m", "2h". A number without a unit is
// refused: scripts and home automation systems disagree on whether 500 is milliseconds or
// seconds, and a guess holds a door open for eight minutes. Nothing, with `why` set to a
// sentence for people, for anything else, for a duration that is not a whole number of
// milliseconds, and for one outside kShortestPulse to kLongestPulse. `why` shows the text
// quoted, with anything unprintable escaped, so it can go to any face as it is.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text, std::string& why);

// The refusal of a number without a unit, with both of its readings:
// "500 has no unit: write 500ms or 500s". `number` is shown as it is: give digits only.
std::string NoUnitProblem(std::string_view number);

// A duration in the grammar above, in the largest unit that says it exactly: "250ms", "1.5s",
// "2s", "90s", "1m", "1.5h", "24h". ParseDuration reads it back as the same duration.
std::string DurationText(std::chrono::milliseconds duration);

}  // namespace relay
