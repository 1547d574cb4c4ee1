/*
 * Checks the OLE support layer by calling it directly and comparing plain values: GUID text,
 * conversion between the ANSI code page, UTF-16 and UTF-8, the initialise count behind object
 * creation, and the turning of failed statuses into exceptions. The tests are independent, but
 * CoInitialize state belongs to more than one call, so the test that raises the count must bring
 * it back down. The error tests follow a status through OleCheck or DispatchCheck into the
 * exception it raises, then read its message, source, help file, code and raise address.
 */
#include <gtest/gtest.h>

#include "platform/ole/CodePage.h"
#include "platform/ole/Errors.h"
#include "platform/ole/Guid.h"
#include "platform/ole/Registry.h"
#include "tests/support/CodeAddress.h"

using namespace ole;
using testing_support::SourceLine;
using testing_support::SourceLineOf;

namespace {

// The input is lower case and the printed form upper case, so the case of the digits is not kept.
// ParseGuid also takes the form without braces.
TEST(Guid, ReadsAndPrintsTheRegistryForm) {
  const GUID g = GuidFromString("{648a5600-2c6e-101b-82b6-000000000014}");
  EXPECT_EQ(g.Data1, 0x648A5600u);
  EXPECT_EQ(g.Data4[0], 0x82);
  EXPECT_EQ(g.Data4[7], 0x14);
  EXPECT_EQ(GuidToString(g), "{648A5600-2C6E-101B-82B6-000000000014}");
  EXPECT_EQ(ParseGuid("648A5600-2C6E-101B-82B6-000000000014"), g);
  // In order after the two empty forms: a last group one digit short, one digit long, missing
  // altogether, no closing brace, a space for a hyphen, and a digit that is not hexadecimal. An
  // opening brace therefore needs its partner, though both may be left out.
  for (const char* bad :
       {"", "{}", "{648A5600-2C6E-101B-82B6-00000000001}",
        "{648A5600-2C6E-101B-82B6-0000000000144}", "648A5600-2C6E-101B-82B6",
        "{648A5600-2C6E-101B-82B6-000000000014", "{648A5600 2C6E-101B-82B6-000000000014}",
        "{G48A5600-2C6E-101B-82B6-000000000014}"}) {
    EXPECT_FALSE(ParseGuid(bad).has_value()) << bad;
  }
}

TEST(CodePage, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  // The counter is an int because a char could not reach 256 to end the loop. Byte 0 is among the
  // values, so the conversions must go by length and not stop at a zero.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::u16string wide = AnsiToWide(all);
  ASSERT_EQ(wide.size(), 256u);
  EXPECT_EQ(wide[0x80], u'\u20AC');
  EXPECT_EQ(wide[0x81], u'\u0081');
  EXPECT_EQ(wide[0xA0], u'\u00A0');
  EXPECT_EQ(WideToAnsiExact(wide), all);
  EXPECT_EQ(WideToAnsi(wide), all);
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
}

TEST(CodePage, CharactersWithoutAByteAreRefusedOrReplaced) {
  // One character without a byte makes the exact conversion refuse the whole string, the
  // convertible "a" included; WideToAnsi replaces just that character.
  EXPECT_FALSE(WideToAnsiExact(u"a\u0100").has_value());
  EXPECT_EQ(WideToAnsi(u"a\u0100"), "a?");
  // The four-byte emoji gives one question mark, not one per byte or per surrogate, and the stray
  // 0xFF gives the second. The first two sequences become the single bytes 0xE9 and 0x80.
  EXPECT_EQ(Utf8ToAnsi("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF"), "\xE9\x80??");
}

TEST(CodePage, TextForPeopleKeepsEveryCharacterInUtf8) {
  const std::u16string text = u"\u041f\u043e\u0440\u0442 \u00e9\u20ac \U0001F600";
  EXPECT_EQ(WideToUtf8(text), "\u041f\u043e\u0440\u0442 \u00e9\u20ac \U0001F600");
  EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
  // Half a surrogate pair and the forms UTF-8 forbids are no characters: each becomes U+FFFD.
  EXPECT_EQ(WideToUtf8(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)}),
            "a\uFFFDb\uFFFD");
  // Each byte of a malformed sequence gives its own U+FFFD: two for the overlong slash, three for
  // the encoded surrogate, four for the value past U+10FFFF and two for the cut-off sequence.
  EXPECT_EQ(Utf8ToWide("\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82"),
            u"\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD");
}

TEST(Registry, CreatesOnlyWhatIsRegisteredAfterStart) {
  const GUID clsid = GuidFromString("{00000001-0000-0000-0000-000000000001}");
  std::shared_ptr<IUnknown> out;
  // Holds only while nothing else in the process has an initialise call outstanding.
  EXPECT_EQ(CoCreateInstance(clsid, IUnknown::IID, out), CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitialize(), S_OK);
  // The second call succeeds with S_FALSE but still counts. After one CoUninitialize the library
  // is therefore still started, and creation gets as far as looking for the class; the last
  // CoUninitialize brings the count back to zero.
  EXPECT_EQ(CoInitialize(), S_FALSE);
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(clsid, IUnknown::IID, out), REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

TEST(Errors, OleCheckRaisesForEveryStatusButSOk) {
  EXPECT_NO_THROW(OleCheck(S_OK));
  // S_FALSE is a success code by its sign bit, yet OleCheck raises for it, so a call that may
  // return S_FALSE cannot simply be wrapped in OleCheck.
  EXPECT_THROW(OleCheck(S_FALSE), EOleSysError);
  try {
    OleCheck(REGDB_E_CLASSNOTREG);
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.Message(), "Class not registered");
    EXPECT_STREQ(e.ClassName(), "EOleSysError");
    EXPECT_NE(e.RaiseAddress(), nullptr);
  }
}

struct DescriptionCase {
  const char* name;
  // UTF-16 as the object hands it over; the expected message is UTF-8.
  std::u16string description;
  std::string message;
};

class DispatchErrorTest : public testing::TestWithParam<DescriptionCase> {};

// The object's description is text for people: every character reaches the message as UTF-8,
// trimmed of trailing blanks and full stops whatever characters come before them.
TEST_P(DispatchErrorTest, TheDescriptionBecomesAUtf8Message) {
  ExcepInfo info;
  info.description = WideString(GetParam().description);
  info.source = WideString(u"\u0420\u0435\u043b\u0435");
  info.helpFile = WideString(u"/usr/share/help/\u00e7\u0131k\u0131\u015f.html");
  // 8002 is 0x1F42, which with the failure bit and the control facility makes 0x800A1F42, the code
  // the blank description falls back to.
  info.scode = MakeHResult(true, kFacilityControl, 8002);
  try {
    // DISP_E_EXCEPTION says that the details are in the ExcepInfo, so the error carries info.scode
    // and not this status.
    DispatchCheck(DISP_E_EXCEPTION, info);
    FAIL() << "no error raised";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), GetParam().message);
    EXPECT_STREQ(e.what(), GetParam().message.c_str());
    EXPECT_EQ(e.Source(), "\u0420\u0435\u043b\u0435");
    EXPECT_EQ(e.HelpFile(), "/usr/share/help/\u00e7\u0131k\u0131\u015f.html");
    EXPECT_EQ(e.ErrorCode(), info.scode);
  }
}

// Trimming takes blanks and full stops in any mixture, so ". . " goes entirely, while the full
// stops and spaces inside a text stay. When nothing is left, the message is built from the code.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, DispatchErrorTest,
    testing::Values(
        DescriptionCase{"CyrillicPathAndTranslatedReason",
                        u"\u041f\u043e\u0440\u0442 1 (/home/\u043c\u0430\u0448\u0430/com1): "
                        u"\u041e\u0442\u043a\u0430\u0437\u0430\u043d\u043e \u0432 "
                        u"\u0434\u043e\u0441\u0442\u0443\u043f\u0435.\r\n",
                        "\u041f\u043e\u0440\u0442 1 (/home/\u043c\u0430\u0448\u0430/com1): "
                        "\u041e\u0442\u043a\u0430\u0437\u0430\u043d\u043e \u0432 "
                        "\u0434\u043e\u0441\u0442\u0443\u043f\u0435"},
        DescriptionCase{"EndsInALetterOutsideAscii", u"\u00c7IKI\u015e. . ", "\u00c7IKI\u015e"},
        DescriptionCase{"EndsInAnEmoji", u"Done \U0001F600.", "Done \U0001F600"},
        DescriptionCase{"OnlyBlanksGiveTheCode", u" .\t", "OLE error 800A1F42"}),
    [](const testing::TestParamInfo<DescriptionCase>& info) { return info.param.name; });

// The address an error carries names the line that raised it, not a line inside the error's
// own constructor or inside the check that found the failure.
TEST(Errors, TheRaiseAddressNamesTheLineThatRaised) {
  if (!testing_support::HasLineInformation()) GTEST_SKIP() << "built without line information";
  const void* fromCheck = nullptr;
  const void* fromDispatch = nullptr;
  const void* fromConstructor = nullptr;
  int checkLine = 0, dispatchLine = 0, constructorLine = 0;
  try {
    // The call must stay on the line directly below, since that is the line number recorded here.
    // The same holds for the two blocks that follow.
    checkLine = __LINE__ + 1;
    OleCheck(E_FAIL);
  } catch (const Exception& e) {
    fromCheck = e.RaiseAddress();
  }
  try {
    dispatchLine = __LINE__ + 1;
    DispatchCheck(DISP_E_EXCEPTION, ExcepInfo{});
  } catch (const Exception& e) {
    fromDispatch = e.RaiseAddress();
  }
  try {
    constructorLine = __LINE__ + 1;
    throw EOleError("made here");
  } catch (const Exception& e) {
    fromConstructor = e.RaiseAddress();
  }
  EXPECT_EQ(SourceLineOf(fromCheck), SourceLine(__FILE__, checkLine));
  EXPECT_EQ(SourceLineOf(fromDispatch), SourceLine(__FILE__, dispatchLine));
  EXPECT_EQ(SourceLineOf(fromConstructor), SourceLine(__FILE__, constructorLine));
}

}  // namespace
