#include <gtest/gtest.h>

#include <string>

#include "state/Outputs.h"

namespace {

using state::Outputs;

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

}  // namespace
