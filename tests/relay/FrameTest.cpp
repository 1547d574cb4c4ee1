/*
 * Checks the two bytes sent to a relay board and their display as hex text. OutputMask packs four
 * on/off values into the high half of a byte, BuildFrame puts the low byte of the address before
 * that mask, and FrameText prints the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "relay/Frame.h"

namespace {

TEST(OutputMask, EachBoxOwnsOneHighBit) {
  EXPECT_EQ(relay::OutputMask(false, false, false, false), 0x00);
  EXPECT_EQ(relay::OutputMask(true, false, false, false), 0x80);
  EXPECT_EQ(relay::OutputMask(false, true, false, false), 0x40);
  EXPECT_EQ(relay::OutputMask(false, false, true, false), 0x20);
  EXPECT_EQ(relay::OutputMask(false, false, false, true), 0x10);
  EXPECT_EQ(relay::OutputMask(true, true, true, true), 0xF0);
}

TEST(OutputMask, LowNibbleIsAlwaysZeroAndBitsAreIndependent) {
  for (int boxes = 0; boxes < 16; ++boxes) {
    // The first box takes the highest bit of the counter, matching the mask's order, so shifting
    // the mask down gives the counter back: 10 means boxes 1 and 3, mask 0xA0, and 0xA0 >> 4 is
    // 10.
    const bool b1 = boxes & 8, b2 = boxes & 4, b3 = boxes & 2, b4 = boxes & 1;
    const std::uint8_t mask = relay::OutputMask(b1, b2, b3, b4);
    EXPECT_EQ(mask & 0x0F, 0) << boxes;
    EXPECT_EQ(mask >> 4, boxes) << boxes;
  }
}

struct FrameCase {
  std::int32_t address;
  std::uint8_t mask;
  // Built with an explicit length in the table, because a zero address or mask would end a plain
  // string literal early.
  std::string bytes;
};

class FrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, IsAddressLowByteThenMask) {
  const std::string frame = relay::BuildFrame(GetParam().address, GetParam().mask);
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_EQ(frame, GetParam().bytes);
}

// An address outside 0 to 255 is cut to its low byte, not refused: 300 is 0x12C and is sent as
// 0x2C, 256 as 0x00 and -1 as 0xFF.
INSTANTIATE_TEST_SUITE_P(Layout, FrameTest,
                         testing::Values(FrameCase{1, 0xA0, std::string("\x01\xA0", 2)},
                                         FrameCase{12, 0x00, std::string("\x0C\x00", 2)},
                                         FrameCase{0, 0xF0, std::string("\x00\xF0", 2)},
                                         FrameCase{0, 0x00, std::string("\x00\x00", 2)},
                                         FrameCase{255, 0x10, std::string("\xFF\x10", 2)},
                                         FrameCase{256, 0x80, std::string("\x00\x80", 2)},
                                         FrameCase{300, 0x40, std::string("\x2C\x40", 2)},
                                         FrameCase{-1, 0x20, std::string("\xFF\x20", 2)},
                                         FrameCase{-2147483647 - 1, 0xF0,
                                                   std::string("\x00\xF0", 2)},
                                         FrameCase{2147483647, 0x00, std::string("\xFF\x00", 2)}));

TEST(FrameText, IsEachByteAsTwoUpperCaseHexDigitsZeroBytesIncluded) {
  EXPECT_EQ(relay::FrameText(std::string("\x0C\xA0", 2)), "0C A0");
  EXPECT_EQ(relay::FrameText(std::string("\x00\x00", 2)), "00 00");
  EXPECT_EQ(relay::FrameText(std::string("\xFF\xF0", 2)), "FF F0");
  EXPECT_EQ(relay::FrameText(""), "");
}

}  // namespace
