#pragma once

// Hex digits, read and written once for every room that spells bytes for people or reads them
// from a text (integer fields, frames, escapes, class identifiers, window definitions).

#include <cstdint>

namespace base {

// The value of one hex digit, either case; -1 when `c` is none.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The upper-case digit of the lowest four bits of `value`.
constexpr char HexDigit(std::uint32_t value) { return "0123456789ABCDEF"[value & 0xF]; }

}  // namespace base
