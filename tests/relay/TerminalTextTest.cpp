/*
 * Feeds TerminalText strings with control characters, direction overrides and broken UTF-8, and
 * checks that these come out as visible escapes while ordinary text in any script stays as it is.
 * The table covers single inputs; two separate tests cover the line-break option and a second pass
 * over text already shown.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/TerminalText.h"

using base::LineBreaks;
using base::TerminalText;

namespace {

struct ShownText {
  const char* name;
  // A std::string rather than a C string, because one row contains a NUL and gives its length
  // explicitly.
  std::string in;
  std::string shown;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ShownText. Failures then name the row.
void PrintTo(const ShownText& c, std::ostream* out) { *out << c.name; }

class TerminalTextTest : public testing::TestWithParam<ShownText> {};

TEST_P(TerminalTextTest, ShowsEveryControlAndKeepsTheRest) {
  EXPECT_EQ(base::TerminalText(GetParam().in), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, TerminalTextTest,
    testing::Values(
        ShownText{"Plain", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        ShownText{"OtherScripts", "Çelik Rölesi — Плата 继电器 🔌", "Çelik Rölesi — Плата 继电器 🔌"},
        ShownText{"Empty", "", ""},
        // A link target that sets the window title and clears the screen.
        ShownText{"TitleAndClear", "/tmp/\x1B]0;owned\x07\x1B[2J",
                  "/tmp/\\x1B]0;owned\\x07\\x1B[2J"},
        ShownText{"EveryC0AndDel", std::string("\x00\x01\t\n\r\x1F\x7F", 7),
                  "\\x00\\x01\\x09\\x0A\\x0D\\x1F\\x7F"},
        // C1 controls as characters: CSI (U+009B) starts an escape sequence on many terminals.
        ShownText{"C1AsUtf8",
                  "a\xC2\x80"
                  "b\xC2\x9B"
                  "2J\xC2\x9F",
                  "a\\u0080b\\u009B2J\\u009F"},
        ShownText{"C1AsRawBytes",
                  "a\x9B"
                  "2J\x85",
                  "a\\x9B2J\\x85"},
        ShownText{"NextToC1IsKept", "\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
        ShownText{"BidiOverrides",
                  "abc\xE2\x80\xAE"
                  "fdp.exe\xE2\x80\xAC",
                  "abc\\u202Efdp.exe\\u202C"},
        ShownText{"BidiEmbeddings", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAD",
                  "\\u202A\\u202B\\u202D"},
        ShownText{"BidiIsolates", "\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9",
                  "\\u2066x\\u2067y\\u2068z\\u2069"},
        ShownText{"NextToBidiIsKept", "\xE2\x80\xA9\xE2\x81\xA5\xE2\x81\xAA",
                  "\xE2\x80\xA9\xE2\x81\xA5\xE2\x81\xAA"},
        ShownText{"Latin1Bytes", "Caf\xE9 \xFF", "Caf\\xE9 \\xFF"},
        ShownText{"Overlong", "\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF"},
        ShownText{"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        ShownText{"PastTheLastCodePoint", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        ShownText{"CutShort", "ok\xE2\x82", "ok\\xE2\\x82"},
        // An overlong ESC must not come out as ESC.
        ShownText{"OverlongEscape", "\xC0\x9B", "\\xC0\\x9B"}),
    [](const testing::TestParamInfo<ShownText>& info) { return info.param.name; });

TEST(TerminalText, KeepsLineBreaksOnlyWhenAsked) {
  // Kept lets only the line feed through. The carriage return is still escaped, since it would let
  // later text overwrite the line.
  EXPECT_EQ(base::TerminalText("one\ntwo\r\n", base::LineBreaks::Kept), "one\ntwo\\x0D\n");
  EXPECT_EQ(base::TerminalText("one\ntwo", base::LineBreaks::Shown), "one\\x0Atwo");
}

// What was shown once is safe already: showing it again changes nothing.
TEST(TerminalText, IsStableWhenAppliedTwice) {
  // The input also holds a literal backslash followed by x1B. Backslashes pass unchanged, and that
  // is what makes the second pass harmless.
  const std::string once = base::TerminalText("\x1B[31m\xC2\x9B\x9B\xE2\x80\xAE\\x1B \xC3");
  EXPECT_EQ(once, "\\x1B[31m\\u009B\\x9B\\u202E\\x1B \\xC3");
  EXPECT_EQ(base::TerminalText(once), once);
}

}  // namespace
