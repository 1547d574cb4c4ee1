#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace line {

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

// A baud rate the serial line offers and the termios speed that sets it.
struct BaudRate {
  int baud;
  speed_t speed;
};

// The baud rates the serial line offers, lowest first.
std::span<const BaudRate> SupportedBaudRates();

// The termios speed of a supported rate; B0 for any other.
speed_t TermiosSpeed(int baud);

// The settings as the text that sets them, for example "2400,N,8,1".
std::string SettingsText(const LineSettings& s);

// The bits one character takes on the line (start, data, parity and stop bits), counted in
// half bits so that 1.5 stop bits come out exact: 20 for 8N1, 22 for 8E1, 15 for 5N1.5.
int HalfBitsPerCharacter(const LineSettings& s);

// How long `bytes` characters take on the line at these settings, rounded up.
std::chrono::microseconds TransmitTime(std::size_t bytes, const LineSettings& s);

}  // namespace line
