// Durations come from command lines, MQTT payloads, HTTP bodies and boards.toml: any bytes must
// give a pulse length within the bounds or a reason that is safe to show anywhere, and a length
// read must write back to a text that reads as the same length.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "relay/Duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (const auto duration = relay::ParseDuration(text, why)) {
    if (*duration < relay::kShortestPulse || *duration > relay::kLongestPulse) std::abort();
    std::string again;
    if (relay::ParseDuration(relay::DurationText(*duration), again) != duration) std::abort();
  } else {
    if (why.empty()) std::abort();
    for (unsigned char c : why) {
      if (c < 0x20 || c >= 0x7F) std::abort();  // a reason shows no byte of the input raw
    }
  }
  return 0;
}
