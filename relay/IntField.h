#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace relay {

// Reads the text of a number box. Accepted forms, with nothing else before or after:
//   spaces, then an optional + or - and decimal digits (magnitude at most 2147483647), or
//   spaces, then $ and hexadecimal digits (up to 32 bits, the bit pattern read as signed).
// Leading zeros never count towards the limits. Anything else gives no value.
std::optional<std::int32_t> ParseIntField(std::string_view text);

}  // namespace relay
