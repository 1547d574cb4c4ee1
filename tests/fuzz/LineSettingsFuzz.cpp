// Any text given as line settings is either refused with a reason or read into values the
// serial line can take, and reading them back as text gives the same settings again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "line/LineSettings.h"

using namespace line;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseLineSettings(text);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    if (error->empty()) std::abort();
    return 0;
  }
  const LineSettings& s = std::get<LineSettings>(parsed);
  bool known = false;
  for (const BaudRate& rate : SupportedBaudRates()) known = known || rate.baud == s.baud;
  if (!known || s.dataBits < 5 || s.dataBits > 8) std::abort();
  if (std::string("NEOMS").find(s.parity) == std::string::npos) std::abort();
  if (s.stopBits == StopBits::OneAndHalf && s.dataBits != 5) std::abort();
  const char* stop = s.stopBits == StopBits::One ? "1" : s.stopBits == StopBits::Two ? "2" : "1.5";
  const std::string again =
      std::to_string(s.baud) + "," + s.parity + "," + std::to_string(s.dataBits) + "," + stop;
  auto reparsed = ParseLineSettings(again);
  if (!std::holds_alternative<LineSettings>(reparsed) || std::get<LineSettings>(reparsed) != s)
    std::abort();
  return 0;
}
