#pragma once

#include <optional>
#include <string>
#include <string_view>

// Conversion between 8-bit text and 16-bit text through the program's ANSI code page:
// Windows-1252, with its five unassigned bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D) taken as the C1
// control characters of the same number, so that every byte value survives the round trip.
// The locale's UTF-8 is never used here: frame bytes 0x80 to 0xFF must come back unchanged.
namespace ole {

// Every byte gives exactly one character.
std::u16string AnsiToWide(std::string_view bytes);

// Characters without a byte in the code page become '?', as 8-bit text shown to a user may.
std::string WideToAnsi(std::u16string_view text);

// For data that must not change: no value when any character has no byte in the code page.
std::optional<std::string> WideToAnsiExact(std::u16string_view text);

// UTF-8 to 16-bit text, for texts made in UTF-8 that travel as 16-bit strings. A malformed
// sequence becomes U+FFFD.
std::u16string Utf8ToWide(std::string_view utf8);

// 16-bit text to UTF-8, for texts for people (error descriptions): every character is kept.
// Half a surrogate pair becomes U+FFFD.
std::string WideToUtf8(std::u16string_view text);

// UTF-8 (what Qt and the terminal speak) to and from the code page, for the GUI layer.
std::string Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(std::string_view ansi);

}  // namespace ole
