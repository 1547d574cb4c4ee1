#include <gtest/gtest.h>

#include "platform/ole/CodePage.h"
#include "platform/ole/Errors.h"
#include "platform/ole/Guid.h"
#include "platform/ole/Registry.h"

using namespace ole;

namespace {

TEST(Guid, ReadsAndPrintsTheRegistryForm) {
  const GUID g = GuidFromString("{648a5600-2c6e-101b-82b6-000000000014}");
  EXPECT_EQ(g.Data1, 0x648A5600u);
  EXPECT_EQ(g.Data4[0], 0x82);
  EXPECT_EQ(g.Data4[7], 0x14);
  EXPECT_EQ(GuidToString(g), "{648A5600-2C6E-101B-82B6-000000000014}");
  EXPECT_EQ(ParseGuid("648A5600-2C6E-101B-82B6-000000000014"), g);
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
  EXPECT_FALSE(WideToAnsiExact(u"a\u0100").has_value());
  EXPECT_EQ(WideToAnsi(u"a\u0100"), "a?");
  EXPECT_EQ(Utf8ToAnsi("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF"), "\xE9\x80??");
}

TEST(Registry, CreatesOnlyWhatIsRegisteredAfterStart) {
  const GUID clsid = GuidFromString("{00000001-0000-0000-0000-000000000001}");
  std::shared_ptr<IUnknown> out;
  EXPECT_EQ(CoCreateInstance(clsid, IUnknown::IID, out), CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitialize(), S_OK);
  EXPECT_EQ(CoInitialize(), S_FALSE);
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(clsid, IUnknown::IID, out), REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

TEST(Errors, OleCheckRaisesForEveryStatusButSOk) {
  EXPECT_NO_THROW(OleCheck(S_OK));
  EXPECT_THROW(OleCheck(S_FALSE), EOleSysError);
  try {
    OleCheck(REGDB_E_CLASSNOTREG);
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.Message(), "Class not registered");
    EXPECT_STREQ(e.ClassName(), "EOleSysError");
    EXPECT_NE(e.RaiseAddress(), nullptr);
  }
}

}  // namespace
