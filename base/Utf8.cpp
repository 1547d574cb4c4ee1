/*
 * Decodes and encodes UTF-8 one code point at a time. Each decode shortens the caller's view by at
 * least one byte, so the loops that check or repair a whole text always end. Repair is decoding
 * followed by encoding, and no state is kept between calls.
 */
#include "base/Utf8.h"

namespace base {
namespace {

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

char32_t NextCodePoint(std::string_view& text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  // 0 marks a byte that cannot start a sequence: a continuation byte, or 0xF8 and above.
  std::size_t length = b0 < 0x80           ? 1
                       : (b0 >> 5) == 0x6  ? 2
                       : (b0 >> 4) == 0xE  ? 3
                       : (b0 >> 3) == 0x1E ? 4
                                           : 0;
  if (length == 0 || length > text.size()) {
    text.remove_prefix(1);
    return kReplacementCharacter;
  }
  // The mask keeps the lead byte's payload bits: E2 82 AC starts as 2, then becomes 0x82, then
  // 0x20AC.
  char32_t c = length == 1 ? b0 : (b0 & (0x7F >> length));
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) {
      // Dropping only the lead byte lets the byte that broke the sequence be read afresh, so a
      // valid character there survives.
      text.remove_prefix(1);
      return kReplacementCharacter;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Indexed by length: C0 80 decodes to 0, below 0x80, so it is overlong.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF || IsSurrogate(c)) {
    text.remove_prefix(1);
    return kReplacementCharacter;
  }
  text.remove_prefix(length);
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  // Only a first guess: one malformed byte grows to three.
  out.reserve(text.size());
  while (!text.empty()) AppendUtf8(out, NextCodePoint(text));
  return out;
}

bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t before = text.size();
    // A malformed sequence reads as U+FFFD from one byte; the character itself takes three.
    if (NextCodePoint(text) == kReplacementCharacter && before - text.size() != 3) return false;
  }
  return true;
}

}  // namespace base
