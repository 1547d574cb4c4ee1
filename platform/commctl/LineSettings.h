#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace commctl {

enum class StopBits { One, OneAndHalf, Two };

struct LineSettings {
  int baud = 9600;
  char parity = 'N';  // N, E, O, M or S
  int dataBits = 8;
  StopBits stopBits = StopBits::One;

  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// Reads "baud,parity,data,stop", for example "2400,N,8,1". On failure the text says what is
// wrong in words a user can act on.
std::variant<LineSettings, std::string> ParseLineSettings(std::string_view text);

// The baud rates the serial line offers, lowest first.
const int* SupportedBaudRates(std::size_t& count);

}  // namespace commctl
