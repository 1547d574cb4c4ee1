#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace relay {

// How the two number boxes are read, by the window and by vostemctl alike: the text syntax,
// the range each value must fall in, and the message when it does not. One place, so that the
// two can never disagree about what a text means.

inline constexpr char kInvalidPortMessage[] = "Invalid communications port";
inline constexpr char kInvalidAddressMessage[] = "Invalid board address";

// The port number in a port text, or nothing when the text is not a number or the number does
// not fit the serial control's 16-bit port property (65537 would otherwise arrive as port 1).
// Which of the numbers that fit name a port is the serial control's to say.
std::optional<std::int32_t> ReadPortNumber(std::string_view text);

// The board address in an address text, or nothing when the text is not a number or the
// number is not 0 to 255: a larger or negative number would switch the relays of another board
// (300 would reach board 44).
std::optional<std::int32_t> ReadBoardAddress(std::string_view text);

}  // namespace relay
