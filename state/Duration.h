#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace state {

// How long a pulse holds its outputs. Shorter than 10 ms a relay may not even pull in; longer
// than a day is a schedule, which belongs to cron or a timer, not to a waiting process.
inline constexpr std::chrono::milliseconds kShortestPulse{10};
inline constexpr std::chrono::milliseconds kLongestPulse{24 * 60 * 60 * 1000};
inline constexpr std::chrono::milliseconds kDefaultPulse{1000};

// A pulse's duration: a decimal number (a fraction allowed, "1.5") and a unit: ms, s, m or h;
// a number without a unit counts seconds, as sleep(1) does. "250ms", "2s", "1.5s", "1m", "3".
// Nothing for anything else, for a duration that is not a whole number of milliseconds, and
// for one outside kShortestPulse to kLongestPulse.
std::optional<std::chrono::milliseconds> ParsePulseDuration(std::string_view text);

// A duration for people: "250ms", "1.5s", "2m", "1h 30m"... in the largest units that say it
// exactly.
std::string DurationText(std::chrono::milliseconds duration);

}  // namespace state
