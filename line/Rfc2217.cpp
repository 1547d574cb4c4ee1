#include "line/Rfc2217.h"

namespace line {

namespace {

constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t SE = 240;

constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPort = 44;

// Com-port commands from the client; the server answers each with its code plus 100.
constexpr std::uint8_t kSetBaudRate = 1;
constexpr std::uint8_t kSetDataSize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopSize = 4;
constexpr std::uint8_t kServerReplyOffset = 100;

// A longer subnegotiation is not one this client reads; only its start is kept.
constexpr std::size_t kMaxSubnegotiation = 64;

// What this client agrees to do itself, and what it lets the server do.
bool WeDo(std::uint8_t option) {
  return option == kComPort || option == kBinary || option == kSuppressGoAhead;
}
bool HeMayDo(std::uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

std::uint8_t ParityCode(char parity) {
  switch (parity) {
    case 'O':
      return 2;
    case 'E':
      return 3;
    case 'M':
      return 4;
    case 'S':
      return 5;
    default:
      return 1;  // none
  }
}

std::uint8_t StopSizeCode(StopBits stop) {
  switch (stop) {
    case StopBits::Two:
      return 2;
    case StopBits::OneAndHalf:
      return 3;
    default:
      return 1;
  }
}

}  // namespace

// The settings in the words of a message, each code that has no name shown as a number.
std::string Rfc2217Session::SettingsWords(const Reported& r) {
  static const char* const kParities[] = {"no", "odd", "even", "mark", "space"};
  static const char* const kStopSizes[] = {"1 stop bit", "2 stop bits", "1.5 stop bits"};
  const ComPortSettings& v = r.values;
  std::string words;
  const auto add = [&words](const std::string& part) {
    words += (words.empty() ? "" : ", ") + part;
  };
  add(r.baud ? std::to_string(v.baud) + " baud" : "no answer for the baud rate");
  add(r.dataSize ? std::to_string(v.dataSize) + " data bits" : "no answer for the data bits");
  if (!r.parity) {
    add("no answer for the parity");
  } else if (v.parity >= 1 && v.parity <= 5) {
    add(std::string(kParities[v.parity - 1]) + " parity");
  } else {
    add("parity code " + std::to_string(v.parity));
  }
  if (!r.stopSize) {
    add("no answer for the stop bits");
  } else if (v.stopSize >= 1 && v.stopSize <= 3) {
    add(kStopSizes[v.stopSize - 1]);
  } else {
    add("stop size code " + std::to_string(v.stopSize));
  }
  return words;
}

namespace {

void AppendCommand(std::string& out, std::uint8_t verb, std::uint8_t option) {
  out += static_cast<char>(IAC);
  out += static_cast<char>(verb);
  out += static_cast<char>(option);
}

// IAC SB COM-PORT-OPTION code value... IAC SE, with 0xFF in the value doubled.
void AppendComPort(std::string& out, std::uint8_t code, std::string_view value) {
  out += static_cast<char>(IAC);
  out += static_cast<char>(SB);
  out += static_cast<char>(kComPort);
  out += static_cast<char>(code);
  out += Rfc2217Session::EscapeData(value);
  out += static_cast<char>(IAC);
  out += static_cast<char>(SE);
}

}  // namespace

std::string Rfc2217Session::OpeningRequest(const LineSettings& settings) {
  std::string out;
  AskUs(kComPort);
  AskUs(kBinary);
  AskHim(kBinary);
  out += TakeReplies();
  out += SettingsRequest(settings);
  return out;
}

std::string Rfc2217Session::SettingsRequest(const LineSettings& settings) {
  std::string out;
  const auto baud = static_cast<std::uint32_t>(settings.baud);
  const char baudBytes[4] = {static_cast<char>(baud >> 24), static_cast<char>(baud >> 16),
                             static_cast<char>(baud >> 8), static_cast<char>(baud)};
  AppendComPort(out, kSetBaudRate, std::string_view(baudBytes, 4));
  AppendComPort(out, kSetDataSize, std::string(1, static_cast<char>(settings.dataBits)));
  AppendComPort(out, kSetParity, std::string(1, static_cast<char>(ParityCode(settings.parity))));
  AppendComPort(out, kSetStopSize,
                std::string(1, static_cast<char>(StopSizeCode(settings.stopBits))));
  asked_ = {baud, static_cast<std::uint8_t>(settings.dataBits), ParityCode(settings.parity),
            StopSizeCode(settings.stopBits)};
  reported_ = {};
  settingsAnswered_ = false;
  ++settingsPending_;
  baudAsked_.push_back(false);
  return out;
}

std::string Rfc2217Session::HandOverQuery() {
  std::string out;
  AppendComPort(out, kSetBaudRate, std::string(4, '\0'));
  baudAsked_.push_back(true);
  ++queriesPending_;
  return out;
}

std::string Rfc2217Session::EscapeData(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  for (char c : bytes) {
    out += c;
    if (static_cast<std::uint8_t>(c) == IAC) out += c;
  }
  return out;
}

bool Rfc2217Session::BinaryToServer() const { return options_[kBinary].usEnabled; }

std::size_t Rfc2217Session::FirstByteNotPlainText(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<std::uint8_t>(bytes[i]) > 0x7F) return i;
  }
  return std::string_view::npos;
}

std::string Rfc2217Session::EncodeData(std::string_view bytes) const {
  if (BinaryToServer()) return EscapeData(bytes);
  // The network virtual terminal reads CR with the byte after it: CR NUL is a CR alone, so
  // every CR gets its NUL and the byte after it is never taken as part of a line ending.
  std::string out;
  out.reserve(bytes.size() + 2);
  for (char c : bytes) {
    out += c;
    if (c == '\r') out += '\0';
    if (static_cast<std::uint8_t>(c) == IAC) out += c;
  }
  return out;
}

void Rfc2217Session::Receive(std::string_view bytes) {
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    switch (state_) {
      case State::Data:
        if (b == IAC) {
          state_ = State::Command;
        } else if (serverText_.size() < kMaxServerText) {
          serverText_ += c;
        }
        break;
      case State::Command:
        if (b == IAC) {  // an escaped 0xFF of data
          if (serverText_.size() < kMaxServerText) serverText_ += c;
          state_ = State::Data;
        } else if (b >= WILL && b <= DONT) {
          verb_ = b;
          state_ = State::Option;
        } else if (b == SB) {
          sub_.clear();
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // go-ahead, no-operation and the like carry nothing for us
        }
        break;
      case State::Option:
        Command(verb_, b);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == IAC) {
          state_ = State::SubCommand;
        } else if (sub_.size() < kMaxSubnegotiation) {
          sub_ += c;
        }
        break;
      case State::SubCommand:
        if (b == IAC) {
          if (sub_.size() < kMaxSubnegotiation) sub_ += c;
          state_ = State::Sub;
        } else if (b == SE) {
          SubnegotiationEnded();
          state_ = State::Data;
        } else {
          // A command inside a subnegotiation ends it unread; the command itself counts.
          state_ = State::Command;
          Receive(std::string_view(&c, 1));
        }
        break;
    }
  }
}

void Rfc2217Session::SubnegotiationEnded() {
  if (sub_.size() < 2 || static_cast<std::uint8_t>(sub_[0]) != kComPort) return;
  const auto code = static_cast<std::uint8_t>(sub_[1]);
  const std::string_view value = std::string_view(sub_).substr(2);
  if (code == kSetBaudRate + kServerReplyOffset && !baudAsked_.empty()) {
    const bool query = baudAsked_.front();
    baudAsked_.pop_front();
    // The answer to a query says only that the server got this far; the rate it names is
    // not the answer to a setting.
    if (query) {
      --queriesPending_;
      return;
    }
  }
  // Only the answers to the last request count: an earlier one's are overtaken by it.
  if (settingsPending_ == 1 &&
      value.size() == (code == kSetBaudRate + kServerReplyOffset ? 4 : 1)) {
    const auto first = static_cast<std::uint8_t>(value[0]);
    switch (code) {
      case kSetBaudRate + kServerReplyOffset:
        reported_.baud = true;
        reported_.values.baud = 0;
        for (char c : value)
          reported_.values.baud = reported_.values.baud << 8 | static_cast<std::uint8_t>(c);
        break;
      case kSetDataSize + kServerReplyOffset:
        reported_.dataSize = true;
        reported_.values.dataSize = first;
        break;
      case kSetParity + kServerReplyOffset:
        reported_.parity = true;
        reported_.values.parity = first;
        break;
      case kSetStopSize + kServerReplyOffset:
        reported_.stopSize = true;
        reported_.values.stopSize = first;
        break;
      default:
        break;
    }
  }
  if (code == kSetStopSize + kServerReplyOffset && settingsPending_ > 0) {
    settingsAnswered_ = --settingsPending_ == 0;
    if (!settingsAnswered_) reported_ = {};
  }
}

std::string Rfc2217Session::SettingsMismatch() const {
  const Reported& r = reported_;
  const ComPortSettings& v = r.values;
  if (r.baud && r.dataSize && r.parity && r.stopSize && v.baud == asked_.baud &&
      v.dataSize == asked_.dataSize && v.parity == asked_.parity && v.stopSize == asked_.stopSize) {
    return "";
  }
  return SettingsWords(r) + " instead of " + SettingsWords({true, true, true, true, asked_});
}

bool Rfc2217Session::CountChange() {
  if (!protocolError_.empty()) return false;
  if (++optionChanges_ <= kMaxOptionChanges) return true;
  protocolError_ = "the server asked for more than " + std::to_string(kMaxOptionChanges) +
                   " changes of telnet options, which no serial server needs";
  return false;
}

void Rfc2217Session::Command(std::uint8_t verb, std::uint8_t option) {
  OptionState& o = options_[option];
  // Every change of state is counted before it is made, so a server that flips options without
  // end is stopped at the bound with no answer queued past it.
  switch (verb) {
    case DO:
      if (!WeDo(option)) {
        if (o.usRefused || !CountChange()) return;
        Reply(WONT, option);
        o.usRefused = true;
      } else if (!o.usEnabled) {
        if (!CountChange()) return;
        o.usEnabled = true;
        if (!o.usAsked) Reply(WILL, option);
        o.usAsked = false;
      }
      break;
    case DONT:
      if (option == kComPort && (o.usEnabled || o.usAsked)) comPortRefused_ = true;
      if (!o.usEnabled && !o.usAsked) return;
      if (!CountChange()) return;
      if (o.usEnabled) Reply(WONT, option);
      o.usEnabled = false;
      o.usAsked = false;
      break;
    case WILL:
      if (!HeMayDo(option)) {
        if (o.himRefused || !CountChange()) return;
        Reply(DONT, option);
        o.himRefused = true;
      } else if (!o.himEnabled) {
        if (!CountChange()) return;
        o.himEnabled = true;
        if (!o.himAsked) Reply(DO, option);
        o.himAsked = false;
      }
      break;
    default:  // WONT
      if (!o.himEnabled && !o.himAsked) return;
      if (!CountChange()) return;
      if (o.himEnabled) Reply(DONT, option);
      o.himEnabled = false;
      o.himAsked = false;
      break;
  }
}

void Rfc2217Session::Reply(std::uint8_t verb, std::uint8_t option) {
  AppendCommand(replies_, verb, option);
}

void Rfc2217Session::AskUs(std::uint8_t option) {
  OptionState& o = options_[option];
  if (o.usEnabled || o.usAsked) return;
  o.usAsked = true;
  Reply(WILL, option);
}

void Rfc2217Session::AskHim(std::uint8_t option) {
  OptionState& o = options_[option];
  if (o.himEnabled || o.himAsked) return;
  o.himAsked = true;
  Reply(DO, option);
}

std::string Rfc2217Session::TakeReplies() {
  std::string out;
  out.swap(replies_);
  return out;
}

}  // namespace line
