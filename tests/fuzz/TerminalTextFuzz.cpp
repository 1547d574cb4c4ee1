// Whatever bytes come in, what TerminalText gives out is valid UTF-8 holding no control
// character and no bidirectional control, is the same when shown again, and keeps text that
// was safe already exactly as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/TerminalText.h"

namespace {

[[noreturn]] void Fail() { std::abort(); }

// A second, deliberately plain reading of UTF-8: the code points, or false for any byte
// sequence RFC 3629 does not allow. Independent of the function under test.
bool CodePoints(std::string_view s, std::u32string& out) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    const int length = b < 0x80         ? 1
                       : (b >> 5) == 6  ? 2
                       : (b >> 4) == 14 ? 3
                       : (b >> 3) == 30 ? 4
                                        : 0;
    if (length == 0 || i + length > s.size()) return false;
    std::uint32_t c = length == 1 ? b : b & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      const auto n = static_cast<std::uint8_t>(s[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      c = c << 6 | (n & 0x3F);
    }
    static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out += c;
    i += length;
  }
  return true;
}

bool Unsafe(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (base::LineBreaks breaks : {base::LineBreaks::Shown, base::LineBreaks::Kept}) {
    const std::string shown = base::TerminalText(in, breaks);
    std::u32string points;
    if (!CodePoints(shown, points)) Fail();
    for (char32_t c : points) {
      if (Unsafe(c) && !(c == U'\n' && breaks == base::LineBreaks::Kept)) Fail();
    }
    if (base::TerminalText(shown, breaks) != shown) Fail();
    std::u32string inPoints;
    bool safe = CodePoints(in, inPoints);
    for (char32_t c : inPoints)
      safe = safe && !(Unsafe(c) && !(c == U'\n' && breaks == base::LineBreaks::Kept));
    if (safe && shown != in) Fail();
  }
  return 0;
}
