// Checks ParseIntField against a second, deliberately different reading of the same text:
// a regular expression for the form and the C library's strtoull for the value.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "relay/IntField.h"

namespace {

[[noreturn]] void Fail() { std::abort(); }

std::optional<std::int32_t> Reference(const std::string& text) {
  static const std::regex kForm(R"(^ *([+-]?)([0-9]+)$|^ *\$([0-9A-Fa-f]+)$)");
  std::smatch m;
  if (!std::regex_match(text, m, kForm)) return std::nullopt;
  const bool hex = m[3].matched;
  std::string digits = hex ? m[3].str() : m[2].str();
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (digits.size() > (hex ? 8u : 10u)) return std::nullopt;
  errno = 0;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno != 0) Fail();
  if (hex) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  if (value > 2147483647ull) return std::nullopt;
  const auto magnitude = static_cast<std::int32_t>(value);
  return m[1].str() == "-" ? -magnitude : magnitude;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64) return 0;  // Longer texts add nothing the regular expression would not see.
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (relay::ParseIntField(text) != Reference(text)) Fail();
  return 0;
}
