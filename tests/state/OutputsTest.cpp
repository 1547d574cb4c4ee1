/*
 * Checks the two directions between text and a pulse duration. A table feeds text to
 * ParsePulseDuration, which answers with an optional: a count of milliseconds for text it accepts,
 * nothing for text it refuses. A separate test gives DurationText exact millisecond counts and
 * compares the wording it returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "state/Duration.h"

namespace {

struct DurationCase {
  const char* text;
  long long milliseconds;  // -1: refused
};

class DurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, ReadsTheUnitsPeopleType) {
  const auto duration = state::ParsePulseDuration(GetParam().text);
  if (GetParam().milliseconds < 0) {
    // The streamed count() is evaluated only when the expectation fails, which is when the
    // optional does hold a value.
    EXPECT_FALSE(duration.has_value()) << GetParam().text << " gave " << duration->count();
  } else {
    // ASSERT leaves the test here, so the next line never dereferences an empty optional.
    ASSERT_TRUE(duration.has_value()) << GetParam().text;
    EXPECT_EQ(duration->count(), GetParam().milliseconds) << GetParam().text;
  }
}

// A number without a unit counts as seconds, so "3" is 3000. Both ends of the range are accepted:
// "0.01s" is 10 ms and "86400" is 24 h.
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
  // Minutes are split off only when whole seconds remain: 90'000 gives "1m 30s", but 61'005 stays
  // in seconds with its fraction.
  EXPECT_EQ(state::DurationText(milliseconds(61'005)), "61.005s");
}

}  // namespace
