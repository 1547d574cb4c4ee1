/*
 * Converts text between code page bytes, 16-bit text and UTF-8. ByteToChar and CharToByte share
 * one table for bytes 0x80 to 0x9F and hold all knowledge of the code page; the public functions
 * loop over them, or over the UTF-8 helpers from base. Nothing is kept between calls.
 */
#include "platform/ole/CodePage.h"

#include <array>
#include <cstdint>

#include "base/Utf8.h"

namespace ole {
namespace {

// Characters of bytes 0x80 to 0x9F; every other byte is the character of the same number.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t ByteToChar(unsigned char b) {
  return (b >= 0x80 && b <= 0x9F) ? kHighControls[b - 0x80] : static_cast<char16_t>(b);
}

// Looks the table up backwards, the index giving the byte: U+2122 sits at index 25, so it becomes
// 0x99. U+0080 is not in the table and has no byte, while U+0081 is and keeps its number.
std::optional<unsigned char> CharToByte(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == c) return static_cast<unsigned char>(0x80 + i);
  }
  return std::nullopt;
}

constexpr char32_t kReplacement = base::kReplacementCharacter;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

using base::AppendUtf8;
using base::NextCodePoint;

}  // namespace

std::u16string AnsiToWide(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (char b : bytes) text += ByteToChar(static_cast<unsigned char>(b));
  return text;
}

std::string WideToAnsi(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  // Goes by 16-bit units, so a surrogate pair becomes two question marks.
  for (char16_t c : text) bytes += static_cast<char>(CharToByte(c).value_or('?'));
  return bytes;
}

std::optional<std::string> WideToAnsiExact(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char16_t c : text) {
    const auto b = CharToByte(c);
    // One character without a byte discards the whole result, so the caller never gets a partly
    // converted text.
    if (!b) return std::nullopt;
    bytes += static_cast<char>(*b);
  }
  return bytes;
}

// Goes by code points, so a character above U+FFFF becomes one question mark, not the two that
// WideToAnsi gives for its pair.
std::string Utf8ToAnsi(std::string_view utf8) {
  std::string bytes;
  while (!utf8.empty()) bytes += static_cast<char>(CharToByte(base::NextCodePoint(utf8)).value_or('?'));
  return bytes;
}

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string text;
  while (!utf8.empty()) {
    const char32_t c = base::NextCodePoint(utf8);
    // Splits the code point into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
    // bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
    if (c >= 0x10000) {
      text += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      text += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      text += static_cast<char16_t>(c);
    }
  }
  return text;
}

std::string WideToUtf8(std::u16string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // The ++i also consumes the low half, which would otherwise be read again as a lone
      // surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (IsSurrogate(c)) {
      // Half a pair is no character; UTF-8 has no form for it, and a reader would stop at it.
      c = kReplacement;
    }
    base::AppendUtf8(utf8, c);
  }
  return utf8;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string utf8;
  for (char b : ansi) base::AppendUtf8(utf8, ByteToChar(static_cast<unsigned char>(b)));
  return utf8;
}

}  // namespace ole
