/*
 * Converts GUIDs to and from their text form. Parsing eats a view from the front: TakeHex and
 * TakeDash each remove what they matched, so ParseGuid must call them in the order of the text. It
 * reports bad input as no value, which GuidFromString turns into an exception.
 */
#include "platform/ole/Guid.h"

#include <cstdio>
#include <stdexcept>

#include "base/Hex.h"

namespace ole {
namespace {

// Reads exactly `digits` hex digits from the front of text.
std::optional<std::uint32_t> TakeHex(std::string_view& text, std::size_t digits) {
  // Checked first so that the loop stays inside the text. On failure the view is left uncut.
  if (text.size() < digits) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = base::HexDigitValue(text[i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  text.remove_prefix(digits);
  return value;
}

bool TakeDash(std::string_view& text) {
  if (text.empty() || text.front() != '-') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<GUID> ParseGuid(std::string_view text) {
  const bool braced = !text.empty() && text.front() == '{';
  if (braced) {
    // Also turns away a lone "{", so the size is at least 2 when 2 is subtracted below.
    if (text.back() != '}') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  GUID g;
  auto d1 = TakeHex(text, 8);
  if (!d1 || !TakeDash(text)) return std::nullopt;
  auto d2 = TakeHex(text, 4);
  if (!d2 || !TakeDash(text)) return std::nullopt;
  auto d3 = TakeHex(text, 4);
  if (!d3 || !TakeDash(text)) return std::nullopt;
  g.Data1 = *d1;
  g.Data2 = static_cast<std::uint16_t>(*d2);
  g.Data3 = static_cast<std::uint16_t>(*d3);
  for (std::size_t i = 0; i < 8; ++i) {
    // The last dash comes after the second of the eight bytes.
    if (i == 2 && !TakeDash(text)) return std::nullopt;
    auto b = TakeHex(text, 2);
    if (!b) return std::nullopt;
    g.Data4[i] = static_cast<std::uint8_t>(*b);
  }
  // Rejects leftovers, including a closing brace that had no opening one.
  if (!text.empty()) return std::nullopt;
  return g;
}

GUID GuidFromString(std::string_view text) {
  auto g = ParseGuid(text);
  if (!g) throw std::invalid_argument("malformed GUID: " + std::string(text));
  return *g;
}

std::string GuidToString(const GUID& g) {
  char buf[40];
  // Writes 38 characters plus the terminator, which fits the 40 of buf.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

}  // namespace ole
