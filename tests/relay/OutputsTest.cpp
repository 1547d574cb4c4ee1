// The four outputs as one value: its bit orders and its text in one table, and the per-output
// changes and a pulse's switch-back each as a table of cases.

#include <gtest/gtest.h>

#include "relay/Frame.h"
#include "relay/Outputs.h"

namespace {

using relay::Change;
using relay::Outputs;

// Dereferences the parse result unchecked, so the text must be exactly four characters of 0 or 1.
Outputs Of(const char* text) { return *Outputs::Parse(text); }

// The leftmost digit is output 1, which is the lowest bit of Bits but the highest of Mask. "1010"
// has outputs 1 and 3 on: bits 1 + 4 = 0x5, mask 0x80 + 0x20 = 0xA0.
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
    // The low half is filled with ones to show that FromMask ignores it: 0xAF reads the same as
    // 0xA0.
    EXPECT_EQ(Outputs::FromMask(static_cast<std::uint8_t>(r.mask | 0x0F)), o) << r.text;
    EXPECT_EQ(relay::OutputMask(o.IsOn(1), o.IsOn(2), o.IsOn(3), o.IsOn(4)), r.mask) << r.text;
    // The braces build the string from two characters, so a zero mask byte stays part of it.
    EXPECT_EQ(relay::BuildFrame(12, o), std::string({'\x0C', static_cast<char>(r.mask)}));
  }
  EXPECT_EQ(Outputs::FromBits(0xF3), Of("1100")) << "bits above output 4 are dropped";
  // The text must have exactly four digits, without blanks; the last entry has a letter O in
  // second place.
  for (const char* bad : {"", "101", "10100", "1012", " 101", "abcd", "1O10"}) {
    EXPECT_FALSE(Outputs::Parse(bad).has_value()) << bad;
  }
}

// States and selections use the four-digit text, output 1 first. The outputs marked in selected
// are the ones the change applies to.
struct ApplyCase {
  Change change;
  const char* current;
  const char* selected;
  const char* sent;
};

class ApplyTest : public testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, ChangesTheNamedOutputsAndKeepsTheOthers) {
  const ApplyCase& c = GetParam();
  EXPECT_EQ(relay::Apply(c.change, Of(c.current), Of(c.selected)).Text(), c.sent);
}

// On adds the selected outputs to the current ones, off removes them, and toggle flips them: 1010
// toggled by 1100 gives 0110. An empty selection leaves the state as it was.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyTest,
    testing::Values(ApplyCase{Change::kOn, "0000", "0100", "0100"},
                    ApplyCase{Change::kOn, "1001", "0100", "1101"},
                    ApplyCase{Change::kOn, "0100", "0100", "0100"},  // already on stays on
                    ApplyCase{Change::kOn, "0010", "1111", "1111"},
                    ApplyCase{Change::kOn, "1010", "0000", "1010"},
                    ApplyCase{Change::kOff, "1111", "0100", "1011"},
                    ApplyCase{Change::kOff, "1011", "0100", "1011"},  // already off stays off
                    ApplyCase{Change::kOff, "1101", "1001", "0100"},
                    ApplyCase{Change::kOff, "0110", "1111", "0000"},
                    ApplyCase{Change::kToggle, "1010", "1100", "0110"},
                    ApplyCase{Change::kToggle, "0000", "1111", "1111"},
                    ApplyCase{Change::kToggle, "1111", "0001", "1110"}));

TEST(Apply, NeverSetsBitsAboveOutputFour) {
  // Counting to 0x3F sets two bits above output 4 in the current value, and the selection 0xF3
  // sets four more, so a stray bit from either side would show.
  for (unsigned current = 0; current < 0x40; ++current) {
    for (Change change : {Change::kOn, Change::kOff, Change::kToggle}) {
      EXPECT_EQ(
          relay::Apply(change, Outputs::FromBits(current), Outputs::FromBits(0xF3)).Bits() & ~0x0Fu,
          0u)
          << current;
    }
  }
}

struct SwitchBackCase {
  const char* selected;
  const char* before;  // the state the pulse started from
  const char* pulsed;  // what its first frame carried
  const char* now;     // the state at the end of its wait
  const char* back;    // what it sends then
  // Printed when the case fails.
  const char* why;
};

class SwitchBackTest : public testing::TestWithParam<SwitchBackCase> {};

TEST_P(SwitchBackTest, RestoresOnlyWhatNobodyChangedMeanwhile) {
  const SwitchBackCase& c = GetParam();
  EXPECT_EQ(relay::SwitchBack(Of(c.selected), Of(c.before), Of(c.pulsed), Of(c.now)).Text(), c.back)
      << c.why;
}

// A selected output goes back to its value in before only if it still has the value in pulsed;
// otherwise someone changed it, and its value in now stands. Outputs not selected keep now as
// well. For 1100, started from 0000 and now 1000, output 1 still has its pulsed value and goes
// off, while output 2 was already switched off and stays so. Restoring the whole of before would
// undo other commands: in the fourth case outputs 1 and 4 would go off.
INSTANTIATE_TEST_SUITE_P(
    Table, SwitchBackTest,
    testing::Values(
        SwitchBackCase{"0100", "0000", "0100", "0100", "0000", "a plain pulse on"},
        SwitchBackCase{"0100", "1111", "1011", "1011", "1111", "a plain pulse off"},
        SwitchBackCase{"0100", "0100", "0100", "0100", "0100", "already on before: stays on"},
        SwitchBackCase{"0100", "0000", "0100", "1101", "1001",
                       "outputs 1 and 4 switched by another command meanwhile stay on"},
        SwitchBackCase{"0100", "0000", "0100", "0000", "0000",
                       "another command switched the pulsed output off already"},
        SwitchBackCase{"1100", "0000", "1100", "1000", "0000",
                       "output 2 switched off meanwhile; output 1 goes back"},
        SwitchBackCase{"1100", "0011", "0011", "1111", "1111",
                       "a pulse off whose outputs were switched on meanwhile leaves them on"},
        SwitchBackCase{"1111", "1010", "1111", "1111", "1010", "all four back"}));

}  // namespace
