/*
 * Checks the text form of line settings and what is worked out from it. A text goes through the
 * parser, which yields either settings or an error sentence in one variant, and the tests look at
 * which of the two came back. Parsed settings then feed the character length and the transmit
 * time, and are printed and parsed again to show that nothing is lost. The last test ties the
 * table of accepted baud rates to the termios speeds. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "line/LineSettings.h"

using line::HalfBitsPerCharacter;
using line::LineSettings;
using line::ParseLineSettings;
using line::SettingsText;
using line::StopBits;
using line::TransmitTime;

namespace {

TEST(LineSettings, ReadsEveryPartOfTheText) {
  struct Row {
    const char* text;
    LineSettings expected;
  };
  // Lower-case parity letters come back in upper case, and a leading zero in the rate is dropped,
  // so "02400" equals 2400. The 1.5 stop bits are paired with 5 data bits because other sizes
  // refuse them.
  const Row rows[] = {
      {"2400,N,8,1", {2400, 'N', 8, StopBits::One}},
      {"9600,e,7,2", {9600, 'E', 7, StopBits::Two}},
      {"110,O,5,1.5", {110, 'O', 5, StopBits::OneAndHalf}},
      {"115200,M,6,1", {115200, 'M', 6, StopBits::One}},
      {"300,s,8,2", {300, 'S', 8, StopBits::Two}},
      {"02400,N,8,1", {2400, 'N', 8, StopBits::One}},
  };
  for (const Row& row : rows) {
    auto parsed = ParseLineSettings(row.text);
    ASSERT_TRUE(std::holds_alternative<LineSettings>(parsed)) << row.text;
    EXPECT_EQ(std::get<LineSettings>(parsed), row.expected) << row.text;
  }
}

TEST(LineSettings, RefusesWithAReasonThatNamesThePart) {
  struct Row {
    const char* text;
    const char* reason;
  };
  // Blanks are not trimmed, and a rate too large to hold is reported as no number rather than cut
  // down. The 1.5 row has valid parts that do not go together.
  const Row rows[] = {
      {"", "baud,parity,data bits,stop bits"},
      {"2400,N,8", "baud,parity,data bits,stop bits"},
      {"2400,N,8,1,", "baud,parity,data bits,stop bits"},
      {"2400 ,N,8,1", "baud rate must be a number"},
      {"-2400,N,8,1", "baud rate must be a number"},
      {"99999999999,N,8,1", "baud rate must be a number"},
      {"2401,N,8,1", "2401 is not supported; use one of 50, 75"},
      {"14400,N,8,1", "14400 is not supported"},
      {"2400,X,8,1", "parity must be N (none)"},
      {"2400,,8,1", "parity must be"},
      {"2400,NN,8,1", "parity must be"},
      {"2400,N,9,1", "data bits must be 5, 6, 7 or 8"},
      {"2400,N,4,1", "data bits must be"},
      {"2400,N,8,3", "stop bits must be 1, 1.5 or 2"},
      {"2400,N,8,1.5", "1.5 stop bits need 5 data bits"},
      {"2400,N,8,1 ", "stop bits must be"},
  };
  for (const Row& row : rows) {
    auto parsed = ParseLineSettings(row.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << row.text;
    const std::string& error = std::get<std::string>(parsed);
    EXPECT_NE(error.find(row.reason), std::string::npos) << row.text << ": " << error;
    // The message must quote the whole text as it was given, even when that is empty and the
    // quotes stand alone.
    EXPECT_NE(error.find(std::string("\"") + row.text + "\""), std::string::npos) << error;
  }
}

TEST(LineSettings, KnowHowLongACharacterTakesOnTheLine) {
  struct Row {
    const char* text;
    int halfBits;                 // start + data + parity + stop, in half bits
    std::int64_t twoBytesMicros;  // rounded up
  };
  // With 110,M,5,1.5 a character is 1 + 5 + 1 + 1.5 = 8.5 bits, or 17 half bits. Two of them are
  // 17 bits, which at 110 baud last 154545.45 microseconds, rounded up to 154546.
  const Row rows[] = {
      {"2400,N,8,1", 20, 8334},    {"2400,E,8,1", 22, 9167}, {"9600,O,7,2", 22, 2292},
      {"110,M,5,1.5", 17, 154546}, {"921600,N,8,1", 20, 22},
  };
  for (const Row& row : rows) {
    const LineSettings s = std::get<LineSettings>(ParseLineSettings(row.text));
    EXPECT_EQ(HalfBitsPerCharacter(s), row.halfBits) << row.text;
    EXPECT_EQ(TransmitTime(2, s).count(), row.twoBytesMicros) << row.text;
    EXPECT_EQ(TransmitTime(0, s).count(), 0) << row.text;
    auto again = ParseLineSettings(SettingsText(s));
    ASSERT_TRUE(std::holds_alternative<LineSettings>(again)) << SettingsText(s);
    EXPECT_EQ(std::get<LineSettings>(again), s);
  }
  // A byte count near the size of memory is a very long time, not one that wrapped around.
  const LineSettings slow = std::get<LineSettings>(ParseLineSettings("50,N,8,2"));
  // At 11 bits a byte, the bit count of the largest size_t does not fit in 64 bits, so a plain
  // product would wrap and could give a short time.
  EXPECT_GT(TransmitTime(~std::size_t{0}, slow), std::chrono::hours(24 * 365));
}

}  // namespace

namespace {

// One table gives the rates the settings accept and the speeds the line sets: every rate the
// text takes has a termios speed, and a rate it refuses has none.
TEST(LineSettings, EveryAcceptedRateHasTheSpeedThatSetsIt) {
  for (const line::BaudRate& rate : line::SupportedBaudRates()) {
    // The other three parts are fixed and valid, so a refusal here can only come from the rate.
    const std::string text = std::to_string(rate.baud) + ",N,8,1";
    EXPECT_TRUE(std::holds_alternative<line::LineSettings>(line::ParseLineSettings(text)))
        << text;
    // B0 is a termios constant but not a usable rate, so it serves as the answer for "no such
    // speed", as 2401 shows below.
    EXPECT_NE(line::TermiosSpeed(rate.baud), speed_t(B0)) << rate.baud;
  }
  EXPECT_EQ(line::TermiosSpeed(2400), speed_t(B2400));
  EXPECT_EQ(line::TermiosSpeed(921600), speed_t(B921600));
  EXPECT_EQ(line::TermiosSpeed(2401), speed_t(B0));
  EXPECT_TRUE(std::holds_alternative<std::string>(line::ParseLineSettings("2401,N,8,1")));
}

}  // namespace
