#pragma once

#include <string>
#include <string_view>

namespace base {

// UTF-8, read and written once for every room that carries text for people (error texts,
// paths in messages, the component layer's 16-bit strings, the bridge's payloads).

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes one sequence from the front of `text` (which must not be empty) and removes it. A
// malformed one yields U+FFFD and removes one byte. Malformed includes the forms UTF-8 forbids:
// overlong sequences, surrogates and code points beyond U+10FFFF.
char32_t NextCodePoint(std::string_view& text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t c);

// Whether `text` is well-formed UTF-8 throughout.
bool IsUtf8(std::string_view text);

// The text with every malformed sequence replaced by U+FFFD: what survives a trip through
// 16-bit text.
std::string ValidUtf8(std::string_view text);

}  // namespace base
