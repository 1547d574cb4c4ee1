#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/Outputs.h"

namespace relay {

// The mask byte of a command: Output 1 in bit 7 down to Output 4 in bit 4; bits 3 to 0 stay 0.
std::uint8_t OutputMask(bool output1, bool output2, bool output3, bool output4);

// The command frame: always exactly two bytes, the address's low byte and then the mask.
// A zero byte is an ordinary byte of the frame.
std::string BuildFrame(std::int32_t address, std::uint8_t mask);
// The frame that sets a board's four outputs.
std::string BuildFrame(std::int32_t address, Outputs outputs);

// A frame as people read it, in vostemctl's output and the bridge's messages: "0C A0".
std::string FrameText(std::string_view bytes);

}  // namespace relay
