// The rules both the window and vostemctl read the two number boxes by: syntax, then range.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/Inputs.h"

namespace {

struct Row {
  // Leading blanks are accepted and trailing ones are not, for both fields.
  const char* text;
  std::optional<std::int32_t> port, address;
};

// A port may be any signed 16-bit value and an address 0 to 255. Values beyond that are refused,
// not wrapped: 65537 does not become port 1. "$FFFFFFFF" reads as -1, which passes as a port but
// not as an address.
TEST(Inputs, EachValueIsReadInTheFieldSyntaxThenCheckedAgainstItsRange) {
  const Row rows[] = {
      {"0", 0, 0},
      {"  12", 12, 12},
      {"$FF", 255, 255},
      {"255", 255, 255},
      {"256", 256, std::nullopt},
      {"-1", -1, std::nullopt},
      {"$7FFF", 32767, std::nullopt},
      {"32768", std::nullopt, std::nullopt},
      {"-32768", -32768, std::nullopt},
      {"-32769", std::nullopt, std::nullopt},
      {"$FFFFFFFF", -1, std::nullopt},
      {"65537", std::nullopt, std::nullopt},
      {"12 ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(relay::ReadPortNumber(row.text), row.port) << '"' << row.text << '"';
    EXPECT_EQ(relay::ReadBoardAddress(row.text), row.address) << '"' << row.text << '"';
  }
}

}  // namespace
