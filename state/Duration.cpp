#include "state/Duration.h"

#include <cstdint>

namespace state {

namespace {

struct Unit {
  std::string_view name;
  std::int64_t milliseconds;
};

// Longest name first, so that "ms" is not read as "m" followed by junk.
constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::milliseconds> ParsePulseDuration(std::string_view text) {
  std::size_t i = 0;
  // Whole and fractional digits as one integer with `scale` digits after the point. The digit
  // counts are bounded so that no product below can overflow: a day is 8.64e7 ms.
  std::int64_t value = 0, scale = 1;
  std::size_t digits = 0, fraction = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
    if (digits >= 9 && value != 0) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++fraction) {
      if (fraction >= 6) return std::nullopt;
      value = value * 10 + (text[i] - '0');
      scale *= 10;
    }
    if (fraction == 0) return std::nullopt;
  }
  if (digits == 0 && fraction == 0) return std::nullopt;

  const std::string_view unitText = text.substr(i);
  std::int64_t unit = 1000;  // a bare number counts seconds
  if (!unitText.empty()) {
    unit = 0;
    for (const Unit& u : kUnits) {
      if (unitText == u.name) unit = u.milliseconds;
    }
    if (unit == 0) return std::nullopt;
  }
  // Bounding the whole part first keeps value * unit far below the 64-bit limit.
  if (value / scale > kLongestPulse.count() / unit) return std::nullopt;
  const std::int64_t scaled = value * unit;
  if (scaled % scale != 0) return std::nullopt;  // finer than a millisecond
  const std::chrono::milliseconds duration(scaled / scale);
  if (duration < kShortestPulse || duration > kLongestPulse) return std::nullopt;
  return duration;
}

std::string DurationText(std::chrono::milliseconds duration) {
  const std::int64_t ms = duration.count();
  if (ms % 1000 != 0) {
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    return std::to_string(ms / 1000) + "." + fraction + "s";
  }
  const std::int64_t seconds = ms / 1000;
  std::string text;
  const auto part = [&text](std::int64_t count, const char* unit) {
    if (count == 0) return;
    if (!text.empty()) text += ' ';
    text += std::to_string(count) + unit;
  };
  part(seconds / 3600, "h");
  part(seconds / 60 % 60, "m");
  part(seconds % 60, "s");
  return text.empty() ? "0s" : text;
}

}  // namespace state
