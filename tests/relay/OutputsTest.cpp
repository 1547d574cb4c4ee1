// The four outputs as one value: its bit orders, its text, and the per-output changes, as one
// table of operations.

#include <gtest/gtest.h>

#include "relay/Frame.h"
#include "relay/Outputs.h"

namespace {

using relay::Change;
using relay::Outputs;

Outputs Of(const char* text) { return *Outputs::Parse(text); }

TEST(Outputs, OneBitOrderForTheStateTheTextAndTheFrame) {
  struct Row {
    const char* text;
    unsigned bits;  // output 1 in bit 0
    unsigned mask;  // the frame's: output 1 in bit 7
  };
  for (const Row& r : {Row{"0000", 0x0, 0x00}, Row{"1000", 0x1, 0x80}, Row{"0100", 0x2, 0x40},
                       Row{"0010", 0x4, 0x20}, Row{"0001", 0x8, 0x10}, Row{"1010", 0x5, 0xA0},
                       Row{"0101", 0xA, 0x50}, Row{"1111", 0xF, 0xF0}}) {
    const Outputs o = Of(r.text);
    EXPECT_EQ(o.Bits(), r.bits) << r.text;
    EXPECT_EQ(o.Mask(), r.mask) << r.text;
    EXPECT_EQ(o.Text(), r.text);
    EXPECT_EQ(Outputs::FromBits(r.bits), o) << r.text;
    EXPECT_EQ(Outputs::FromMask(static_cast<std::uint8_t>(r.mask | 0x0F)), o) << r.text;
    EXPECT_EQ(relay::OutputMask(o.IsOn(1), o.IsOn(2), o.IsOn(3), o.IsOn(4)), r.mask) << r.text;
    EXPECT_EQ(relay::BuildFrame(12, o), std::string({'\x0C', static_cast<char>(r.mask)}));
  }
  EXPECT_EQ(Outputs::FromBits(0xF3), Of("1100")) << "bits above output 4 are dropped";
  for (const char* bad : {"", "101", "10100", "1012", " 101", "abcd", "1O10"}) {
    EXPECT_FALSE(Outputs::Parse(bad).has_value()) << bad;
  }
}

// Each row: an operation on outputs given as text, and its result.
struct OperationRow {
  const char* what;
  Outputs result;
  const char* expected;
};

class OperationTest : public testing::TestWithParam<OperationRow> {};

TEST_P(OperationTest, GivesItsResult) {
  EXPECT_EQ(GetParam().result.Text(), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OperationTest,
    testing::Values(
        OperationRow{"on 2 from none", relay::Apply(Change::kOn, Of("0000"), Of("0100")), "0100"},
        OperationRow{"on 2 keeps 1 and 4", relay::Apply(Change::kOn, Of("1001"), Of("0100")),
                     "1101"},
        OperationRow{"on an output already on", relay::Apply(Change::kOn, Of("0100"), Of("0100")),
                     "0100"},
        OperationRow{"on nothing", relay::Apply(Change::kOn, Of("1010"), Of("0000")), "1010"},
        OperationRow{"off 2", relay::Apply(Change::kOff, Of("1111"), Of("0100")), "1011"},
        OperationRow{"off 1 and 4", relay::Apply(Change::kOff, Of("1101"), Of("1001")), "0100"},
        OperationRow{"off all", relay::Apply(Change::kOff, Of("0110"), Outputs::All()), "0000"},
        OperationRow{"toggle 1 and 2", relay::Apply(Change::kToggle, Of("1010"), Of("1100")),
                     "0110"},
        OperationRow{"toggle 4", relay::Apply(Change::kToggle, Of("1111"), Outputs::Only(4)),
                     "1110"},
        OperationRow{"a plain pulse on goes back",
                     relay::SwitchBack(Of("0100"), Of("0000"), Of("0100"), Of("0100")), "0000"},
        OperationRow{"a plain pulse off goes back",
                     relay::SwitchBack(Of("0100"), Of("1111"), Of("1011"), Of("1011")), "1111"},
        OperationRow{"outputs switched by another command meanwhile stay",
                     relay::SwitchBack(Of("0100"), Of("0000"), Of("0100"), Of("1101")), "1001"},
        OperationRow{"a pulsed output switched back meanwhile stays",
                     relay::SwitchBack(Of("1100"), Of("0000"), Of("1100"), Of("1000")), "0000"},
        OperationRow{"a pulse off switched on meanwhile stays on",
                     relay::SwitchBack(Of("1100"), Of("0011"), Of("0011"), Of("1111")), "1111"},
        OperationRow{"all four back",
                     relay::SwitchBack(Outputs::All(), Of("1010"), Of("1111"), Of("1111")),
                     "1010"}));

}  // namespace
