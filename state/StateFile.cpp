// The file format of a board's state: its text, written and read with every check.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/Hex.h"
#include "state/Store.h"
#include "state/StoreParts.h"

namespace state {

namespace {

// FormatStateFile writes this word before the version, and ParseStateFile demands it on the first
// line that is neither blank nor a comment.
constexpr char kMagic[] = "vostem-state";

}  // namespace

namespace detail {

// Line texts come from links anyone in the folder's group may make: in files and messages their
// control characters are written as escapes, so they can neither break the file's lines nor
// reach a terminal raw.
std::string Escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += base::HexDigit(c >> 4);
      out += base::HexDigit(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Accepts one spelling per address: "7" but not "07", "+7" or " 7". `address` is left alone when
// the result is false.
bool ParseAddress(std::string_view text, int& address) {
  // Three digits give at most 999, so the sum below cannot overflow.
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (text.size() > 1 && text[0] == '0') return false;
  if (value > kLastAddress) return false;
  address = value;
  return true;
}

}  // namespace detail

using namespace detail;

namespace {

bool Unescape(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i == text.size()) return false;
    if (text[i] == '\\') {
      out += '\\';
    } else if (text[i] == 'n') {
      out += '\n';
    } else if (text[i] == 'x' && i + 2 < text.size() && base::HexDigitValue(text[i + 1]) >= 0 &&
               base::HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(base::HexDigitValue(text[i + 1]) * 16 +
                               base::HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// The time as the file writes it, to the millisecond, or to the second as files before
// milliseconds have it; false unless `text` is exactly such a time of a real day.
bool ParseIsoTime(std::string_view text, std::chrono::system_clock::time_point& time) {
  static constexpr std::string_view kSeconds = "dddd-dd-ddTdd:dd:ddZ";
  static constexpr std::string_view kMilliseconds = "dddd-dd-ddTdd:dd:dd.dddZ";
  const std::string_view pattern = text.size() == kMilliseconds.size() ? kMilliseconds : kSeconds;
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  // The clock counts nanoseconds in 64 bits, which reach the year 2262: a time far beyond
  // any file's change is no time this program wrote.
  if (number(0, 4) < 1970 || number(0, 4) > 2200) return false;
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  const std::tm asked = tm;
  const std::time_t seconds = timegm(&tm);
  // timegm moves 30 February on to March: a date that does not come back unchanged is not one.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec) {
    return false;
  }
  time = std::chrono::system_clock::from_time_t(seconds);
  if (pattern == kMilliseconds) time += std::chrono::milliseconds(number(20, 3));
  return true;
}

}  // namespace

std::string IsoTime(std::chrono::system_clock::time_point time) {
  // Floored to the millisecond, as the file keeps it: a time shown before it was recorded
  // and read back after must be the same text.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::string FormatStateFile(const BoardState& board) {
  std::string text;
  text += "# The remembered state of one relay board, written whole by vostem; see vostemctl(1).\n";
  text += "# outputs: output 1 first, 1 on and 0 off; confirmed: no when the last press failed.\n";
  text += std::string(kMagic) + " " + std::to_string(kFormatVersion) + "\n";
  text += "line " + Escaped(board.line) + "\n";
  text += "address " + std::to_string(board.address) + "\n";
  text += "outputs " + board.outputs.Text() + "\n";
  text += std::string("confirmed ") + (board.confirmed ? "yes" : "no") + "\n";
  text += "changed " + IsoTime(board.changed) + "\n";
  if (board.by) {
    text += "by " + std::string(FaceName(board.by->face)) + " " + Escaped(board.by->who) + "\n";
  }
  const auto times = [&text](const char* key, const auto& when) {
    if (std::none_of(when.begin(), when.end(), [](auto t) { return t.has_value(); })) return;
    text += key;
    for (const auto& time : when) text += " " + (time ? IsoTime(*time) : "-");
    text += "\n";
  };
  times("off", board.wentOff);
  times("on", board.wentOn);
  return text;
}

StateFileProblem ParseStateFile(std::string_view text, BoardState& board) {
  if (text.empty()) return {"it is empty"};
  if (text.back() != '\n') return {"its last line is cut off"};
  // "by", "off" and "on" came later: a file without them is whole, what they say simply not
  // known.
  enum Key { kLine, kAddress, kOutputs, kConfirmed, kChanged, kBy, kOff, kOn, kKeyCount };
  static constexpr std::string_view kNames[kKeyCount] = {
      "line", "address", "outputs", "confirmed", "changed", "by", "off", "on"};
  bool seen[kKeyCount] = {};
  bool versioned = false;
  BoardState read;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string at = "line " + std::to_string(number) + ": ";
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (!versioned) {
      if (name != kMagic) return {at + "it does not begin with \"" + kMagic + " VERSION\""};
      if (value != std::to_string(kFormatVersion)) {
        return {"it is of format version " + Escaped(value.substr(0, 20)) +
                    " and this program reads version " + std::to_string(kFormatVersion),
                true};
      }
      versioned = true;
      continue;
    }
    const auto key = std::find(std::begin(kNames), std::end(kNames), name);
    if (key == std::end(kNames)) {
      return {at + "\"" + Escaped(name.substr(0, 40)) + "\" is not a field of a state file"};
    }
    const int index = static_cast<int>(key - std::begin(kNames));
    if (seen[index]) return {at + "\"" + std::string(name) + "\" is given twice"};
    seen[index] = true;
    bool good = true;
    switch (index) {
      case kLine:
        good = Unescape(value, read.line);
        break;
      case kAddress:
        good = ParseAddress(value, read.address);
        break;
      case kOutputs: {
        const std::optional<relay::Outputs> outputs = relay::Outputs::Parse(value);
        good = outputs.has_value();
        if (good) read.outputs = *outputs;
        break;
      }
      case kConfirmed:
        good = value == "yes" || value == "no";
        read.confirmed = value == "yes";
        break;
      case kChanged:
        good = ParseIsoTime(value, read.changed);
        break;
      case kBy: {
        const std::size_t gap = value.find(' ');
        const std::optional<Face> face = ParseFace(value.substr(0, gap));
        Origin by;
        good = face && gap != std::string_view::npos && Unescape(value.substr(gap + 1), by.who);
        if (good) {
          by.face = *face;
          read.by = std::move(by);
        }
        break;
      }
      case kOff:
      case kOn: {
        // Four times, output 1 first, each "-" when not known.
        auto& when = index == kOff ? read.wentOff : read.wentOn;
        std::string_view rest = value;
        for (int i = 0; i < 4 && good; ++i) {
          const std::size_t gap = rest.find(' ');
          good = (i < 3) == (gap != std::string_view::npos);
          const std::string_view item = rest.substr(0, gap);
          rest = gap == std::string_view::npos ? std::string_view() : rest.substr(gap + 1);
          std::chrono::system_clock::time_point time;
          if (good && item != "-") {
            good = ParseIsoTime(item, time);
            when[i] = time;
          }
        }
        break;
      }
    }
    if (!good) return {at + "the value of \"" + std::string(name) + "\" is not valid"};
  }
  if (!versioned) return {"it holds no \"" + std::string(kMagic) + "\" line"};
  for (int index = 0; index < kKeyCount; ++index) {
    if (!seen[index] && index != kBy && index != kOff && index != kOn)
      return {"the field \"" + std::string(kNames[index]) + "\" is missing"};
  }
  board = read;
  return {};
}

}  // namespace state
