#include "platform/commctl/LineSettings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace commctl {
namespace {

constexpr std::array<int, 20> kBaudRates = {50,    75,    110,    134,    150,    200,   300,
                                            600,   1200,  1800,   2400,   4800,   9600,  19200,
                                            38400, 57600, 115200, 230400, 460800, 921600};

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
  for (int b : kBaudRates) list += (list.empty() ? "" : ", ") + std::to_string(b);
  return list;
}

// The limit of nine digits keeps std::stoi within int, so it cannot throw here; signs and spaces,
// which it would accept, are rejected too.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const int* SupportedBaudRates(std::size_t& count) {
  count = kBaudRates.size();
  return kBaudRates.data();
}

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
  // Guards the division below; a rate of zero or less yields no wait at all.
  if (s.baud <= 0) return std::chrono::microseconds::zero();
  // In long double: a byte count near the size of memory must not wrap into a short wait.
  const long double halfBits = static_cast<long double>(bytes) * HalfBitsPerCharacter(s);
  const long double micros = halfBits * 1e6L / (2.0L * s.baud);
  constexpr long double kLongest = 1e15L;  // some thirty years: as good as forever here
  // Capping comes before the cast, since converting a value too large for int64 is undefined.
  // Adding just under one makes truncation round up: 2 bytes at 2400,N,8,1 are 40 half bits,
  // 8333.3 microseconds, returned as 8334.
  return std::chrono::microseconds(
      static_cast<std::int64_t>(std::min(kLongest, micros) + 0.999999L));
}

std::variant<LineSettings, std::string> ParseLineSettings(std::string_view text) {
  const std::string prefix = "The line settings " + Quoted(text) + " are not valid: ";
  std::array<std::string_view, 4> fields;
  std::size_t count = 0;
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
  if (std::find(kBaudRates.begin(), kBaudRates.end(), s.baud) == kBaudRates.end()) {
    return prefix + "the baud rate " + std::to_string(s.baud) + " is not supported; use one of " +
           BaudList() + ".";
  }

  const std::string_view parity = fields[1];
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

}  // namespace commctl
