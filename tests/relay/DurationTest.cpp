// The one duration grammar: what it reads, what it refuses and with which words, and that what
// it writes reads back as the same time.

#include <gtest/gtest.h>

#include <string>

#include "relay/Duration.h"

namespace {

using std::chrono::milliseconds;

struct DurationCase {
  const char* text;
  long long milliseconds;  // -1: refused
  // Left empty, it matches whatever reason is given, so such a row checks only that the text is
  // refused.
  const char* says = "";   // a refusal's words, when the row checks them
};

class DurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, ReadsTheUnitsPeopleTypeAndNothingElse) {
  std::string why;
  // The reason for a refusal comes back through why; the duration itself is an optional, empty
  // when the text is refused.
  const auto duration = relay::ParseDuration(GetParam().text, why);
  if (GetParam().milliseconds < 0) {
    // The streamed part is evaluated only when the assertion fails, which is when there is a
    // duration to count.
    ASSERT_FALSE(duration.has_value()) << GetParam().text << " gave " << duration->count();
    EXPECT_NE(why.find(GetParam().says), std::string::npos) << GetParam().text << ": " << why;
    // A refusal quotes the typed text, so control characters in it must arrive escaped: the ESC in
    // the last row is expected as the four characters \x1B.
    EXPECT_EQ(why.find_first_of("\n\r\x1b"), std::string::npos) << why;
  } else {
    ASSERT_TRUE(duration.has_value()) << GetParam().text << ": " << why;
    EXPECT_EQ(duration->count(), GetParam().milliseconds) << GetParam().text;
  }
}

// Both limits are allowed: 10ms and 24h are read, 9ms and 86401s are refused. For a bare number
// only readings within the limits are offered. 500 fits as 500ms and as 500s; 5 gets only 5s,
// because 5ms is too short; 100000 gets only ms, because that many seconds exceed 86400; 0 fits
// neither and gets a general example.
INSTANTIATE_TEST_SUITE_P(
    Table, DurationTest,
    testing::Values(
        DurationCase{"250ms", 250}, DurationCase{"2s", 2000}, DurationCase{"1.5s", 1500},
        DurationCase{"1m", 60000}, DurationCase{"2h", 7'200'000}, DurationCase{"10ms", 10},
        DurationCase{"0.01s", 10}, DurationCase{"24h", 86'400'000},
        DurationCase{"1440m", 86'400'000}, DurationCase{"86400s", 86'400'000},
        DurationCase{"1.5h", 5'400'000}, DurationCase{"0002s", 2000}, DurationCase{".5s", 500},
        // a number without a unit, read neither way, with both readings offered
        DurationCase{"500", -1, "500 has no unit: write 500ms or 500s"},
        DurationCase{"3", -1, "3 has no unit: write 3s"},
        DurationCase{"0.25", -1, "0.25 has no unit: write 0.25s"},
        DurationCase{"100000", -1, "100000 has no unit: write 100000ms"},
        DurationCase{"5", -1, "5 has no unit: write 5s"},
        DurationCase{"0", -1, "0 has no unit: write it as 250ms"},
        DurationCase{"99999999999999", -1, "has no unit"},
        // outside 10 ms to 24 h
        DurationCase{"9ms", -1, "\"9ms\" is not from 10ms to 24h"},
        DurationCase{"86401s", -1, "is not from 10ms to 24h"},
        DurationCase{"24.001h", -1, "is not from 10ms to 24h"},
        DurationCase{"25h", -1, "is not from 10ms to 24h"},
        DurationCase{"999999999999999999999h", -1, "is not from 10ms to 24h"},
        // finer than a millisecond
        DurationCase{"10.5ms", -1, "finer than a millisecond"},
        DurationCase{"1.0005s", -1, "finer than a millisecond"},
        DurationCase{"1.00000001s", -1, "finer than a millisecond"},
        // not a duration at all
        DurationCase{"", -1, "no duration is given"}, DurationCase{"s", -1, "is not a duration"},
        DurationCase{".s", -1, "is not a duration"}, DurationCase{"1.", -1, "is not a duration"},
        DurationCase{"-1s", -1, "is not a duration"}, DurationCase{"+1s", -1},
        DurationCase{"1 s", -1}, DurationCase{" 1s", -1}, DurationCase{"1s ", -1},
        DurationCase{"1sec", -1}, DurationCase{"1S", -1}, DurationCase{"1d", -1},
        DurationCase{"1e3ms", -1}, DurationCase{"0x10s", -1}, DurationCase{"1.2.3s", -1},
        DurationCase{"1m 30s", -1, "\"1m 30s\" is not a duration: write it as 250ms"},
        DurationCase{"5\x1b[2Js", -1, "\"5\\x1B[2Js\" is not a duration"}));

TEST(DurationText, SaysADurationInOneUnitThatReadsBackAsTheSameTime) {
  // Minutes and hours are used only for whole numbers: 90,000 ms is "90s" rather than 1.5m, and
  // 5,400,000 ms is "90m" rather than 1.5h. Seconds may carry decimals, as in "61.005s".
  const std::pair<long long, const char*> rows[] = {
      {250, "250ms"},    {1500, "1.5s"},      {1000, "1s"},        {60'000, "1m"},
      {90'000, "90s"},   {86'400'000, "24h"}, {61'005, "61.005s"}, {5'400'000, "90m"},
      {7'200'000, "2h"}, {10, "10ms"}};
  for (const auto& [ms, text] : rows) EXPECT_EQ(relay::DurationText(milliseconds(ms)), text);
  // Every pulse length, written and read again, is itself: sampled across the whole range.
  for (long long ms = relay::kShortestPulse.count(); ms <= relay::kLongestPulse.count();
       ms = ms * 3 + 7) {
    std::string why;
    EXPECT_EQ(relay::ParseDuration(relay::DurationText(milliseconds(ms)), why), milliseconds(ms))
        << ms << ": " << why;
  }
}

}  // namespace
