/*
 * Checks the parser that turns text such as 2400,N,8,1 into line settings, from both sides.
 * Accepted rows compare the parsed value as a whole; refused rows look for a phrase in the error
 * and for the input quoted back. Both tests walk a table and rely on the result holding either
 * settings or a string.
 */
#include <gtest/gtest.h>

#include "platform/commctl/LineSettings.h"

using commctl::LineSettings;
using commctl::ParseLineSettings;
using commctl::StopBits;

namespace {

TEST(LineSettings, ReadsEveryPartOfTheText) {
  struct Row {
    const char* text;
    LineSettings expected;
  };
  // Lower-case parity comes back in upper case, and a leading zero is plain padding: 02400 is
  // 2400, not octal.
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
  // Blanks are not trimmed: one after 2400 spoils the baud rate, one after the last 1 spoils the
  // stop bits. 99999999999 does not fit 32 bits and must be refused, not wrapped to some other
  // rate.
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
    // For the empty text this asks for a bare pair of quotes.
    EXPECT_NE(error.find(std::string("\"") + row.text + "\""), std::string::npos) << error;
  }
}

}  // namespace
