/*
 * Translates between MQTT text and the bridge's own types: a topic and payload become a Command or
 * a refusal, and board states and configurations become topics and JSON. ParseCommand checks the
 * base topic, board name, payload size and UTF-8 in that order before it looks at what the payload
 * says. Once the board name has passed, refusals carry it, so that the caller can publish the
 * reason on that board's error topic. Nothing is remembered between calls.
 */
#include "bridge/Commands.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "relay/Frame.h"
#include "state/Duration.h"

namespace bridge {
namespace {

// Empty levels are kept: "a//set" gives "a", "" and "set", and an empty topic gives one empty
// level, so the result always has a front. The views point into `topic` and must not outlive its
// text.
std::vector<std::string_view> Levels(std::string_view topic) {
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  for (;;) {
    const auto slash = topic.find('/', start);
    // At the last level `slash` is npos; the count is then still at least what remains, so substr
    // takes the rest.
    levels.push_back(topic.substr(start, slash - start));
    if (slash == std::string_view::npos) return levels;
    start = slash + 1;
  }
}

std::string_view Trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Ignores surrounding blanks and the case of ASCII letters, whatever the locale: " on" is read as
// ON.
std::optional<relay::Change> ParseSwitch(std::string_view text) {
  std::string upper;
  for (char c : Trim(text)) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper == "ON") return relay::Change::kOn;
  if (upper == "OFF") return relay::Change::kOff;
  if (upper == "TOGGLE") return relay::Change::kToggle;
  return std::nullopt;
}

// Text of a payload for a log line: short, and nothing that could forge another line.
std::string Quote(std::string_view payload) {
  std::string text = "\"";
  // The limit counts payload bytes, not characters written: 40 bytes that all need escaping give
  // 160 characters. A non-ASCII character is escaped byte by byte.
  for (std::size_t i = 0; i < payload.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(payload[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  return text + (payload.size() > 40 ? "\"..." : "\"");
}

// Leaving `board` empty means that the reason is only logged, as Bridge::Refused has no error
// topic to send it to.
Parsed Refuse(std::string why, std::string board = {}) {
  Parsed p;
  p.refusal = std::move(why);
  p.board = std::move(board);
  return p;
}

// BASE/BOARD/set: "1010" or {"1":"ON","3":"TOGGLE"}.
std::optional<Changes> ParseBoardSet(std::string_view payload, std::string& why) {
  const std::string_view text = Trim(payload);
  Changes changes;
  // The first digit is output 1: "1010" switches 1 and 3 on, 2 and 4 off. All four outputs are
  // given, so this form works even when the board's state is not known.
  if (text.size() == 4 && text.find_first_not_of("01") == std::string_view::npos) {
    for (int i = 0; i < 4; ++i)
      changes[i] = text[i] == '1' ? relay::Change::kOn : relay::Change::kOff;
    return changes;
  }
  if (text.empty() || text.front() != '{') {
    why = "payload " + Quote(payload) + " is neither four digits 0/1 nor a JSON object";
    return std::nullopt;
  }
  // The `false` turns exceptions off: bad JSON comes back as a discarded value, tested next.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    why = "payload " + Quote(payload) + " is not a valid JSON object";
    return std::nullopt;
  }
  // One bad key or value refuses the whole object, so a command is never carried out in part.
  // Outputs that are not named stay empty in `changes` and keep their state.
  for (const auto& [key, value] : json.items()) {
    if (key.size() != 1 || key[0] < '1' || key[0] > '4') {
      why = "key " + Quote(key) + " is not an output 1 to 4";
      return std::nullopt;
    }
    const int output = key[0] - '1';
    std::optional<relay::Change> change;
    if (value.is_string()) change = ParseSwitch(value.get<std::string>());
    if (!change) {
      why = "output " + key + ": " + Quote(value.dump()) + " is not ON, OFF or TOGGLE";
      return std::nullopt;
    }
    changes[output] = change;
  }
  // "{}" passes the loop without an error, but would make a command that changes nothing.
  if (json.empty()) {
    why = "the JSON object names no output";
    return std::nullopt;
  }
  return changes;
}

}  // namespace

// The lead byte gives the sequence length and the top bits of the code point; each following byte
// must look like 10xxxxxx and adds six bits. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t value;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, value = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. It rejects overlong forms: C0
    // 80 decodes to 0, below the 0x80 that two bytes require.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  text = Trim(text);
  // vostemctl's durations, except that a bare number counts milliseconds here, as home
  // automation systems send them.
  if (!text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos) {
    // "500" becomes "500ms". The test above only picks the unit: "1.2.3" passes it too, and
    // ParsePulseDuration decides whether the number is valid.
    return state::ParsePulseDuration(std::string(text) + "ms");
  }
  return state::ParsePulseDuration(text);
}

Parsed ParseCommand(const std::string& base, std::string_view topic, std::string_view payload) {
  // The length test comes first, so that the character after the base exists when it is read.
  // Requiring a slash there keeps base "home" from matching "homes/x/set".
  if (topic.size() <= base.size() + 1 || topic.substr(0, base.size()) != base ||
      topic[base.size()] != '/') {
    return Refuse("topic is not under " + base);
  }
  const std::vector<std::string_view> levels = Levels(topic.substr(base.size() + 1));
  const std::string board(levels.front());
  // The board is left out of this refusal, so no error topic is built from a name that failed the
  // check.
  if (!IsBoardName(board)) return Refuse("board name " + Quote(board) + " is not a board name");
  if (payload.size() > kMaxPayload) {
    return Refuse("payload of " + std::to_string(payload.size()) + " bytes is over " +
                      std::to_string(kMaxPayload),
                  board);
  }
  if (!IsUtf8(payload)) return Refuse("payload is not valid UTF-8", board);

  Command command;
  command.board = board;
  if (levels.size() == 2 && levels[1] == "set") {
    std::string why;
    const auto changes = ParseBoardSet(payload, why);
    if (!changes) return Refuse(why, board);
    command.changes = *changes;
  } else if (levels.size() == 3 && levels[1].size() == 1 && levels[1][0] >= '1' &&
             levels[1][0] <= '4' && (levels[2] == "set" || levels[2] == "pulse")) {
    const int output = levels[1][0] - '1';
    if (levels[2] == "set") {
      const auto change = ParseSwitch(payload);
      if (!change) return Refuse("payload " + Quote(payload) + " is not ON, OFF or TOGGLE", board);
      command.changes[output] = change;
    } else {
      const auto duration = ParseDuration(payload);
      if (!duration) {
        return Refuse("payload " + Quote(payload) +
                          " is not a duration from 10ms to 24h (500, 500ms, 2s, 1.5s, 1m)",
                      board);
      }
      command.kind = Command::Kind::Pulse;
      // A pulse is an On with a duration; the worker switches the output back when the time is
      // over.
      command.changes[output] = relay::Change::kOn;
      command.duration = *duration;
    }
  } else {
    return Refuse("topic " + Quote(topic) + " is not a command topic", board);
  }
  Parsed parsed;
  parsed.command = std::move(command);
  parsed.board = board;
  return parsed;
}

std::string BoardJson(const BoardView& view) {
  // Written by hand to keep the key order people read: outputs first, then the frame.
  std::string json = "{";
  // Each entry ends with a comma, which is right even for output 4 because "frame" follows.
  for (int i = 0; i < 4; ++i) {
    json +=
        "\"" + std::to_string(i + 1) + "\":\"" + (view.outputs.IsOn(i + 1) ? "ON" : "OFF") + "\",";
  }
  json += "\"frame\":\"" + relay::FrameText(view.frame) + "\",\"confirmed\":";
  json += view.confirmed ? "true}" : "false}";
  return json;
}

namespace topics {
// The bridge's last will, its "online" message and the availability topic in discovery all use
// this topic, so they must stay the same.
std::string BridgeState(const BrokerConfig& broker) { return broker.baseTopic + "/bridge/state"; }
std::string Board(const BrokerConfig& broker, const std::string& board) {
  return broker.baseTopic + "/" + board;
}
std::string Output(const BrokerConfig& broker, const std::string& board, int output) {
  return Board(broker, board) + "/" + std::to_string(output);
}
std::string Error(const BrokerConfig& broker, const std::string& board) {
  return Board(broker, board) + "/error";
}
std::string DiscoveryStatus(const BrokerConfig& broker) {
  return broker.discoveryPrefix + "/status";
}
}  // namespace topics

// `output` runs from 1 to 4, as in the topics, while `board.outputs` is indexed from 0.
Discovery DiscoveryFor(const BrokerConfig& broker, const BoardConfig& board, int output) {
  const std::string object = board.name + "_" + std::to_string(output);
  nlohmann::ordered_json json;
  json["unique_id"] = broker.clientId + "_" + object;
  json["object_id"] = object;
  json["name"] = board.outputs[output - 1];
  json["command_topic"] = topics::Output(broker, board.name, output) + "/set";
  json["state_topic"] = topics::Output(broker, board.name, output);
  // These must match the texts that PublishView sends and ParseSwitch accepts.
  json["payload_on"] = "ON";
  json["payload_off"] = "OFF";
  json["availability_topic"] = topics::BridgeState(broker);
  json["payload_available"] = "online";
  json["payload_not_available"] = "offline";
  json["qos"] = 1;
  // Commands have to come unretained, since Bridge::OnMessage drops retained ones.
  json["retain"] = false;
  // The identifier leaves out the output number, so a board's four switches are grouped as one
  // device.
  json["device"] = {{"identifiers", nlohmann::json::array({broker.clientId + "_" + board.name})},
                    {"name", board.name},
                    {"manufacturer", "Vostem"},
                    {"model", "four-output relay board, port " + std::to_string(board.port) +
                                  ", address " + std::to_string(board.address)}};
  return {broker.discoveryPrefix + "/switch/" + broker.clientId + "/" + object + "/config",
          json.dump()};
}

}  // namespace bridge
