#include "relay/IntField.h"

#include "base/Hex.h"

namespace relay {
namespace {

constexpr std::uint64_t kMaxDecimalMagnitude = 2147483647;
constexpr std::uint64_t kMaxHexValue = 0xFFFFFFFF;

std::optional<std::int32_t> ParseHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = base::HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    // Checked on every digit, so leading zeros cost nothing and the value never overflows.
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > kMaxHexValue) return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::optional<std::int32_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    // The same limit holds for both signs: -2147483648 is reachable only as $80000000.
    if (magnitude > kMaxDecimalMagnitude) return std::nullopt;
  }
  const auto value = static_cast<std::int32_t>(magnitude);
  return negative ? -value : value;
}

}  // namespace

std::optional<std::int32_t> ParseIntField(std::string_view text) {
  // Only the space character is skipped: a tab or any other blank makes the text fail.
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  text.remove_prefix(first);
  if (text.front() == '$') return ParseHex(text.substr(1));
  return ParseDecimal(text);
}

}  // namespace relay
