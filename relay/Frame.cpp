#include "relay/Frame.h"

#include "base/Hex.h"

namespace relay {

std::uint8_t OutputMask(bool output1, bool output2, bool output3, bool output4) {
  return Outputs::Of(output1, output2, output3, output4).Mask();
}

std::string BuildFrame(std::int32_t address, Outputs outputs) {
  return BuildFrame(address, outputs.Mask());
}

std::string BuildFrame(std::int32_t address, std::uint8_t mask) {
  // The constructor with an explicit length keeps zero bytes; a C string would stop at them.
  const char bytes[2] = {static_cast<char>(static_cast<std::uint32_t>(address) & 0xFF),
                         static_cast<char>(mask)};
  return std::string(bytes, sizeof bytes);
}

std::string FrameText(std::string_view bytes) {
  std::string text;
  for (unsigned char b : bytes) {
    if (!text.empty()) text += ' ';
    text += base::HexDigit(b >> 4);
    text += base::HexDigit(b);
  }
  return text;
}

}  // namespace relay
