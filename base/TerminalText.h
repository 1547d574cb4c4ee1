#pragma once

#include <string>
#include <string_view>

namespace base {

// Whether a line break in the text stays one or is shown like any other control character.
enum class LineBreaks { Shown, Kept };

// Text from outside the program (a link's target, a device's maker and product, a server's
// words, or a message that carries any of them) made safe to print on a terminal: nothing in it
// can move the cursor, clear the screen, set a title, start an escape sequence or reverse the
// order in which the rest reads. Valid UTF-8 stays as it is except for
//   the C0 controls and DEL (U+0000 to U+001F, U+007F), shown as \xNN,
//   the C1 controls (U+0080 to U+009F) and the bidirectional embeddings, overrides and
//   isolates (U+202A to U+202E, U+2066 to U+2069), shown as \uNNNN;
// every byte that is not part of valid UTF-8 (a raw 0x9B, an overlong form, a surrogate) is
// shown as \xNN. With LineBreaks::Kept a line feed stays a line feed, for a message whose
// lines are the program's own.
std::string TerminalText(std::string_view text, LineBreaks breaks = LineBreaks::Shown);

}  // namespace base
