#include "relay/Duration.h"

#include <cstdint>
#include <cstdio>

namespace relay {

namespace {

struct Unit {
  std::string_view name;
  std::int64_t milliseconds;
};

constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text as a refusal shows it: short, quoted, and nothing that could reach a terminal or a
// log as a control character or forge another line.
std::string Quoted(std::string_view text) {
  std::string shown = "\"";
  for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    }
  }
  return shown + (text.size() > 40 ? "\"..." : "\"");
}

std::string NotADuration(std::string_view text) {
  return Quoted(text) + " is not a duration: write it as " + kDurationForms;
}

}  // namespace

std::string NoUnitProblem(std::string_view number) {
  const std::string text(number);
  std::string unused;
  // Offer only the readings that are durations themselves: 0.5 is no whole number of
  // milliseconds, 100000 no pulse in seconds.
  const bool ms = ParseDuration(text + "ms", unused).has_value();
  const bool s = ParseDuration(text + "s", unused).has_value();
  if (ms && s) return text + " has no unit: write " + text + "ms or " + text + "s";
  if (ms || s) return text + " has no unit: write " + text + (ms ? "ms" : "s");
  return text + " has no unit: write it as " + kDurationForms + " (10ms to 24h)";
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text, std::string& why) {
  if (text.empty()) {
    why = std::string("no duration is given: write it as ") + kDurationForms;
    return std::nullopt;
  }
  std::size_t i = 0;
  // Whole and fractional digits as one integer with `scale` digits after the point. The digit
  // counts are bounded so that no product below can overflow: a day is 8.64e7 ms.
  std::int64_t value = 0, scale = 1;
  std::size_t digits = 0, fraction = 0;
  bool tooLong = false;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
    if (digits >= 9 && value != 0) tooLong = true;
    if (!tooLong) value = value * 10 + (text[i] - '0');
  }
  bool tooFine = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t first = i;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++fraction) {
      if (fraction >= 6) {
        tooFine = true;
        continue;
      }
      value = value * 10 + (text[i] - '0');
      scale *= 10;
    }
    if (i == first) {
      why = NotADuration(text);
      return std::nullopt;
    }
  }
  if (digits == 0 && fraction == 0) {
    why = NotADuration(text);
    return std::nullopt;
  }

  const std::string_view unitText = text.substr(i);
  if (unitText.empty()) {
    // Only digits and a point are left here, which show as they are.
    why = NoUnitProblem(text);
    return std::nullopt;
  }
  std::int64_t unit = 0;
  for (const Unit& u : kUnits) {
    if (unitText == u.name) unit = u.milliseconds;
  }
  if (unit == 0) {
    why = NotADuration(text);
    return std::nullopt;
  }
  const std::string range = " is not from " + DurationText(kShortestPulse) + " to " +
                            DurationText(kLongestPulse) + ": write a duration in that range";
  // Bounding the whole part first keeps value * unit far below the 64-bit limit.
  if (tooLong || value / scale > kLongestPulse.count() / unit) {
    why = Quoted(text) + range;
    return std::nullopt;
  }
  const std::int64_t scaled = value * unit;
  if (tooFine || scaled % scale != 0) {
    why = Quoted(text) + " is finer than a millisecond: write a whole number of milliseconds";
    return std::nullopt;
  }
  const std::chrono::milliseconds duration(scaled / scale);
  if (duration < kShortestPulse || duration > kLongestPulse) {
    why = Quoted(text) + range;
    return std::nullopt;
  }
  return duration;
}

std::string DurationText(std::chrono::milliseconds duration) {
  const std::int64_t ms = duration.count();
  // The largest unit that holds it whole; else seconds with their fraction, as 1.5s reads.
  for (auto unit = std::rbegin(kUnits); unit + 1 != std::rend(kUnits); ++unit) {
    if (ms != 0 && ms % unit->milliseconds == 0) {
      return std::to_string(ms / unit->milliseconds) + std::string(unit->name);
    }
  }
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

}  // namespace relay
