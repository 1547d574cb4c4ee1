#include <gtest/gtest.h>

#include <string>

#include "state/Duration.h"
#include "state/Outputs.h"

namespace {

using state::Change;
using state::Outputs;

Outputs Bits(const char* text) { return *state::ParseOutputsText(text); }

struct ApplyCase {
  Change change;
  const char* current;
  const char* selected;
  const char* sent;
};

class ApplyTest : public testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, ChangesTheNamedOutputsAndKeepsTheOthers) {
  const ApplyCase& c = GetParam();
  EXPECT_EQ(state::OutputsText(state::Apply(c.change, Bits(c.current), Bits(c.selected))), c.sent);
}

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
  for (Outputs current = 0; current < 0x40; ++current) {
    for (Change change : {Change::kOn, Change::kOff, Change::kToggle}) {
      EXPECT_EQ(state::Apply(change, current, 0xF3) & ~state::kAllOutputs, 0) << int(current);
    }
  }
}

struct SwitchBackCase {
  const char* selected;
  const char* before;  // the state the pulse started from
  const char* pulsed;  // what its first frame carried
  const char* now;     // the state at the end of its wait
  const char* back;    // what it sends then
  const char* why;
};

class SwitchBackTest : public testing::TestWithParam<SwitchBackCase> {};

TEST_P(SwitchBackTest, RestoresOnlyWhatNobodyChangedMeanwhile) {
  const SwitchBackCase& c = GetParam();
  EXPECT_EQ(state::OutputsText(
                state::SwitchBack(Bits(c.selected), Bits(c.before), Bits(c.pulsed), Bits(c.now))),
            c.back)
      << c.why;
}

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

TEST(OutputsText, OutputOneComesFirstAndRoundTrips) {
  EXPECT_EQ(state::OutputsText(state::OutputBit(1)), "1000");
  EXPECT_EQ(state::OutputsText(state::OutputBit(4)), "0001");
  for (Outputs outputs = 0; outputs <= state::kAllOutputs; ++outputs) {
    EXPECT_EQ(state::ParseOutputsText(state::OutputsText(outputs)), outputs);
  }
  for (const char* bad : {"", "101", "10100", "1012", " 101", "abcd", "1O10"}) {
    EXPECT_FALSE(state::ParseOutputsText(bad).has_value()) << bad;
  }
}

struct DurationCase {
  const char* text;
  long long milliseconds;  // -1: refused
};

class DurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, ReadsTheUnitsPeopleType) {
  const auto duration = state::ParsePulseDuration(GetParam().text);
  if (GetParam().milliseconds < 0) {
    EXPECT_FALSE(duration.has_value()) << GetParam().text << " gave " << duration->count();
  } else {
    ASSERT_TRUE(duration.has_value()) << GetParam().text;
    EXPECT_EQ(duration->count(), GetParam().milliseconds) << GetParam().text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DurationTest,
    testing::Values(DurationCase{"250ms", 250}, DurationCase{"2s", 2000},
                    DurationCase{"1.5s", 1500}, DurationCase{"1m", 60000}, DurationCase{"3", 3000},
                    DurationCase{"0.25", 250}, DurationCase{"10ms", 10}, DurationCase{"0.01s", 10},
                    DurationCase{"24h", 86'400'000}, DurationCase{"1440m", 86'400'000},
                    DurationCase{"86400", 86'400'000}, DurationCase{"1.5h", 5'400'000},
                    DurationCase{"0002s", 2000}, DurationCase{".5s", 500},
                    // outside 10 ms to 24 h
                    DurationCase{"9ms", -1}, DurationCase{"0", -1}, DurationCase{"0.009", -1},
                    DurationCase{"86401", -1}, DurationCase{"24.001h", -1}, DurationCase{"25h", -1},
                    DurationCase{"999999999999999999999h", -1}, DurationCase{"99999999999999", -1},
                    // finer than a millisecond, or not a duration at all
                    DurationCase{"10.5ms", -1}, DurationCase{"1.0005s", -1}, DurationCase{"", -1},
                    DurationCase{"s", -1}, DurationCase{".s", -1}, DurationCase{"1.", -1},
                    DurationCase{"-1s", -1}, DurationCase{"+1s", -1}, DurationCase{"1 s", -1},
                    DurationCase{" 1s", -1}, DurationCase{"1s ", -1}, DurationCase{"1sec", -1},
                    DurationCase{"1S", -1}, DurationCase{"1d", -1}, DurationCase{"1e3ms", -1},
                    DurationCase{"0x10s", -1}, DurationCase{"1.2.3s", -1}));

TEST(DurationText, SaysADurationInItsLargestExactUnits) {
  using std::chrono::milliseconds;
  EXPECT_EQ(state::DurationText(milliseconds(250)), "250ms");
  EXPECT_EQ(state::DurationText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(state::DurationText(milliseconds(1000)), "1s");
  EXPECT_EQ(state::DurationText(milliseconds(60'000)), "1m");
  EXPECT_EQ(state::DurationText(milliseconds(90'000)), "1m 30s");
  EXPECT_EQ(state::DurationText(milliseconds(86'400'000)), "24h");
  EXPECT_EQ(state::DurationText(milliseconds(61'005)), "61.005s");
}

}  // namespace
