#include "base/TerminalText.h"

#include <cstdint>

#include "base/Hex.h"

namespace base {
namespace {

void AppendByteEscape(std::string& out, std::uint8_t b) {
  out += "\\x";
  out += HexDigit(b >> 4);
  out += HexDigit(b);
}

void AppendCodePointEscape(std::string& out, std::uint32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HexDigit(c >> shift);
}

// The length of the valid UTF-8 sequence that starts `text` and its code point, or 0 when the
// first byte does not start one: RFC 3629's table, so overlong forms, surrogates and code
// points past U+10FFFF are not valid.
std::size_t DecodeOne(std::string_view text, std::uint32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(0);
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (b0 < 0x80) {
    code = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    code = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    code = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte(i);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
    code = code << 6 | (b & 0x3F);
  }
  return length;
}

bool Unsafe(std::uint32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string TerminalText(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::uint32_t code = 0;
    const std::size_t length = DecodeOne(text, code);
    if (length == 0) {
      AppendByteEscape(out, static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (code == '\n' && breaks == LineBreaks::Kept) {
      out += '\n';
    } else if (Unsafe(code)) {
      if (code < 0x80) {
        AppendByteEscape(out, static_cast<std::uint8_t>(code));
      } else {
        AppendCodePointEscape(out, code);
      }
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace base
