/*
 * Runs ParseIntField over two tables, one of texts it must read and one it must refuse with an
 * empty optional. Both go through the same parameterised test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/IntField.h"

namespace {

struct Case {
  std::string text;
  std::optional<std::int32_t> expected;
};

// gtest finds this by the argument's type, so it must stay in the same namespace as Case.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IntFieldTest : public testing::TestWithParam<Case> {};

TEST_P(IntFieldTest, ReadsTheTextAsTheFieldSyntaxSays) {
  EXPECT_EQ(relay::ParseIntField(GetParam().text), GetParam().expected);
}

// Hexadecimal fills all 32 bits and is read as two's complement, so "$80000000" is the lowest int
// and "$FFFFFFFF" is -1. Leading zeros do not count towards overflow.
const Case kAccepted[] = {
    {"0", 0},
    {"3", 3},
    {"  3", 3},
    {"+7", 7},
    {"-7", -7},
    {"-0", 0},
    {"00012", 12},
    {"2147483647", 2147483647},
    {"-2147483647", -2147483647},
    {"0000000000002147483647", 2147483647},
    {"$10", 16},
    {"$ff", 255},
    {"$Ff", 255},
    {"  $A", 10},
    {"$7FFFFFFF", 2147483647},
    {"$80000000", -2147483647 - 1},
    {"$FFFFFFFF", -1},
    {"$000000000FFFFFFFF", -1},
};
INSTANTIATE_TEST_SUITE_P(Accepted, IntFieldTest, testing::ValuesIn(kAccepted));

// Decimal "-2147483648" is refused although an int could hold it; only the hexadecimal form
// reaches that value.
const Case kRejected[] = {
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"$", std::nullopt},
    {"3 ", std::nullopt},
    {"3a", std::nullopt},
    {"\t3", std::nullopt},
    {"- 3", std::nullopt},
    {"+-3", std::nullopt},
    {"-$10", std::nullopt},
    {"+$10", std::nullopt},
    {"$ 10", std::nullopt},
    {"0x10", std::nullopt},
    {"$G", std::nullopt},
    {"2147483648", std::nullopt},
    {"-2147483648", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"$100000000", std::nullopt},
    {"1e3", std::nullopt},
    {"3.0", std::nullopt},
    {std::string("3\0", 2), std::nullopt},
    {"\xB3", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Rejected, IntFieldTest, testing::ValuesIn(kRejected));

}  // namespace
