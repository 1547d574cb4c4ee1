/*
 * Turns line settings from text into a checked struct and back, and works out how long data takes
 * to send at them. One table of rates drives the parser's check, the list in its error text and
 * the termios look-up, so a rate added there reaches all three. The character length in half bits
 * feeds the transmit time, from which the network line sets its write deadline and how long it
 * holds the connection before closing.
 */
#include "line/LineSettings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace line {

namespace {

// The one table of rates: what the settings accept and the termios speed that sets each.
constexpr std::array<BaudRate, 20> kBaudRates = {{
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
}};

bool IsSupported(int baud) {
  return std::any_of(kBaudRates.begin(), kBaudRates.end(),
                     [baud](const BaudRate& r) { return r.baud == baud; });
}

// Built by appending: GCC 12 at -O3 warns falsely of overlapping copies (-Wrestrict) in
// "literal" + std::string&&, which inserts at the front of the temporary.
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

std::string BaudList() {
  std::string list;
  for (const BaudRate& r : kBaudRates) list += (list.empty() ? "" : ", ") + std::to_string(r.baud);
  return list;
}

// The limit of nine digits keeps the value at 999999999 or below, so the std::stoi that follows
// can neither overflow an int nor throw. Signs and spaces fail too.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::span<const BaudRate> SupportedBaudRates() { return kBaudRates; }

speed_t TermiosSpeed(int baud) {
  for (const BaudRate& r : kBaudRates) {
    if (r.baud == baud) return r.speed;
  }
  // To termios B0 means hang up, so a caller must not set it as a speed.
  return B0;
}

// Text made from settings the parser accepted parses back to an equal struct.
std::string SettingsText(const LineSettings& s) {
  const char* stop = s.stopBits == StopBits::One ? "1" : s.stopBits == StopBits::Two ? "2" : "1.5";
  return std::to_string(s.baud) + "," + s.parity + "," + std::to_string(s.dataBits) + "," + stop;
}

int HalfBitsPerCharacter(const LineSettings& s) {
  const int stop = s.stopBits == StopBits::One ? 2 : s.stopBits == StopBits::Two ? 4 : 3;
  const int parity = s.parity == 'N' ? 0 : 2;
  // The leading 2 is the start bit. For 7E2 the sum is 2 + 14 + 2 + 4 = 22 half bits, or 11 bits.
  return 2 + 2 * s.dataBits + parity + stop;
}

std::chrono::microseconds TransmitTime(std::size_t bytes, const LineSettings& s) {
  // Guards the division below.
  if (s.baud <= 0) return std::chrono::microseconds::zero();
  // In long double: a byte count near the size of memory must not wrap into a short wait.
  const long double halfBits = static_cast<long double>(bytes) * HalfBitsPerCharacter(s);
  // Two bytes at 2400,N,8,1 are 40 half bits: 40 * 1e6 / 4800 = 8333.3, which the cast below turns
  // into 8334. The cap there keeps the value within 64 bits.
  const long double micros = halfBits * 1e6L / (2.0L * s.baud);
  constexpr long double kLongest = 1e15L;  // some thirty years: as good as forever here
  return std::chrono::microseconds(
      static_cast<std::int64_t>(std::min(kLongest, micros) + 0.999999L));
}

std::variant<LineSettings, std::string> ParseLineSettings(std::string_view text) {
  const std::string prefix = "The line settings " + Quoted(text) + " are not valid: ";
  std::array<std::string_view, 4> fields;
  std::size_t count = 0;
  // Counts commas, so it ends one below the number of fields. Fields past the fourth are counted
  // but not stored, which lets the check below refuse them.
  for (std::string_view rest = text;; ++count) {
    const std::size_t comma = rest.find(',');
    if (count < fields.size()) fields[count] = rest.substr(0, comma);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (count + 1 != fields.size()) {
    return prefix + "write them as baud,parity,data bits,stop bits, for example \"2400,N,8,1\".";
  }

  LineSettings s;
  if (!AllDigits(fields[0])) return prefix + "the baud rate must be a number.";
  s.baud = std::stoi(std::string(fields[0]));
  if (!IsSupported(s.baud)) {
    return prefix + "the baud rate " + std::to_string(s.baud) + " is not supported; use one of " +
           BaudList() + ".";
  }

  const std::string_view parity = fields[1];
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  // Lower case is accepted and stored as upper case.
  const char p = parity.size() == 1
                     ? static_cast<char>(std::toupper(static_cast<unsigned char>(parity[0])))
                     : '\0';
  if (std::string_view("NEOMS").find(p) == std::string_view::npos || p == '\0') {
    return prefix + "the parity must be N (none), E (even), O (odd), M (mark) or S (space).";
  }
  s.parity = p;

  const std::string_view data = fields[2];
  if (data.size() != 1 || data[0] < '5' || data[0] > '8') {
    return prefix + "the data bits must be 5, 6, 7 or 8.";
  }
  // Set before the stop bits are read, since the 1.5 case depends on it.
  s.dataBits = data[0] - '0';

  const std::string_view stop = fields[3];
  if (stop == "1") {
    s.stopBits = StopBits::One;
  } else if (stop == "1.5") {
    // A line sends one and a half stop bits only with five data bits.
    if (s.dataBits != 5) return prefix + "1.5 stop bits need 5 data bits.";
    s.stopBits = StopBits::OneAndHalf;
  } else if (stop == "2") {
    s.stopBits = StopBits::Two;
  } else {
    return prefix + "the stop bits must be 1, 1.5 or 2.";
  }
  return s;
}

}  // namespace line
