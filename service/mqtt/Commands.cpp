/*
 * Turns an MQTT topic and payload into one command or a refusal, and builds what goes the other
 * way: topic names, a board's JSON state and the Home Assistant discovery records. Nothing here
 * keeps state or talks to the broker; results come from the arguments, and Face subscribes,
 * submits and publishes. Incoming messages pass through ParseCommand, which cuts the topic into
 * levels and leaves the payload to the service's shared readers. Outgoing records take their
 * topics from the same helpers that Face publishes states and availability with, so a record
 * points at topics that are really fed.
 */
#include "service/mqtt/Commands.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "registry/BoardJson.h"
#include "relay/Frame.h"

namespace mqtt {
namespace {

// Splits at every slash and keeps empty levels: "a//set" gives "a", "" and "set", and an empty
// topic gives one empty level, so the result always has a front(). The views point into the
// caller's topic and must not outlive it.
std::vector<std::string_view> Levels(std::string_view topic) {
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  for (;;) {
    const auto slash = topic.find('/', start);
    // Without a further slash the count is npos - start, still at least what remains, and substr
    // cuts it to the end.
    levels.push_back(topic.substr(start, slash - start));
    if (slash == std::string_view::npos) return levels;
    start = slash + 1;
  }
}

using service::ParseSwitch;
std::string Quote(std::string_view payload) { return service::QuotePayload(payload); }

// Leaves `command` empty, which is how the caller tells a refusal. With no `board` given, Face
// only logs the reason, having no error topic to publish it on.
Parsed Refuse(std::string why, std::string board = {}) {
  Parsed p;
  p.refusal = std::move(why);
  p.board = std::move(board);
  return p;
}

}  // namespace

// The checks run from the topic's prefix to the payload's meaning. Refusals before the board name
// has proved well formed carry no board; later ones do, so that the sender sees the reason on that
// board's error topic.
Parsed ParseCommand(const std::string& base, std::string_view topic, std::string_view payload,
                    const OutputOf& outputOf) {
  // The length test comes first so that topic[base.size()] is in range and something follows the
  // slash. With base "vostem", "vostem/" is refused for its length and "vostem2/a/set" for the
  // missing slash.
  if (topic.size() <= base.size() + 1 || topic.substr(0, base.size()) != base ||
      topic[base.size()] != '/') {
    return Refuse("topic is not under " + base);
  }
  const std::vector<std::string_view> levels = Levels(topic.substr(base.size() + 1));
  const std::string board(levels.front());
  if (!registry::IsId(board)) return Refuse("board name " + Quote(board) + " is not a board name");
  // Measured before the UTF-8 check, so an oversized payload is never scanned.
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
    const auto changes = service::ParseBoardPayload(payload, why);
    if (!changes) return Refuse(why, board);
    command.changes = *changes;
  } else if (levels.size() == 3 && (levels[2] == "set" || levels[2] == "pulse") &&
             ((levels[1].size() == 1 && levels[1][0] >= '1' && levels[1][0] <= '4') ||
              (outputOf && registry::IsId(levels[1])))) {
    // An index from 0: "3" gives 2. For an output id the value means nothing and is replaced
    // below.
    int output = levels[1][0] - '1';
    if (levels[1].size() != 1 || levels[1][0] < '1' || levels[1][0] > '4') {
      // `outputOf` counts from 1 and returns 0 for no such output, which becomes -1 here. Face's
      // lookup returns 1 for an unknown board, so that the command gets through to Submit and is
      // refused there for its board.
      output = outputOf(board, levels[1]) - 1;
      if (output < 0) {
        return Refuse("output " + Quote(levels[1]) + " is not an output of board " + board +
                          ": use its id in the registry of boards or 1 to 4",
                      board);
      }
    }
    if (levels[2] == "set") {
      const auto change = ParseSwitch(payload);
      if (!change) return Refuse("payload " + Quote(payload) + " is not ON, OFF or TOGGLE", board);
      command.changes[output] = change;
    } else {
      std::string why;
      const auto duration = ParseDuration(payload, why);
      if (!duration) return Refuse("payload: " + why, board);
      command.kind = Command::Kind::Pulse;
      command.changes[output] = relay::Change::kOn;
      command.duration = *duration;
    }
  } else {
    // An output id in place of N also ends here when no `outputOf` was given.
    return Refuse("topic " + Quote(topic) + " is not a command topic", board);
  }
  Parsed parsed;
  parsed.command = std::move(command);
  parsed.board = board;
  return parsed;
}

std::string BoardJson(const BoardView& view, const registry::Board& board,
                      const std::string& error) {
  registry::Remembered remembered;
  remembered.outputs = view.outputs;
  remembered.confirmed = view.confirmed;
  remembered.changed = view.changed;
  remembered.by = view.by;
  remembered.wentOn = view.wentOn;
  // An ordered_json keeps the order of insertion, so keys added below follow those of the common
  // form.
  nlohmann::ordered_json json = registry::BoardJson(board, remembered);
  // The keys this topic had before the one form, which automations read as Home Assistant
  // attributes: each output's ON or OFF, the line's path, and the line's last error.
  for (int i = 1; i <= 4; ++i) json[std::to_string(i)] = view.outputs.IsOn(i) ? "ON" : "OFF";
  if (!board.device.empty()) json["device"] = board.device;
  json["error"] = error;
  return registry::JsonText(json);
}

namespace topics {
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
std::string Availability(const BrokerConfig& broker, const std::string& board) {
  return Board(broker, board) + "/availability";
}
std::string DiscoveryStatus(const BrokerConfig& broker) {
  return broker.discoveryPrefix + "/status";
}
}  // namespace topics

namespace {

// Available while the service is connected and the board's line is there and answers.
nlohmann::ordered_json Availability(const BrokerConfig& broker, const registry::Board& board) {
  // Both entries are needed: the first turns offline through the broker's will message when the
  // service dies, the second when only this board's line fails. The records combine them with
  // availability_mode "all".
  return nlohmann::ordered_json::array({{{"topic", topics::BridgeState(broker)},
                                         {"payload_available", "online"},
                                         {"payload_not_available", "offline"}},
                                        {{"topic", topics::Availability(broker, board.id)},
                                         {"payload_available", "online"},
                                         {"payload_not_available", "offline"}}});
}

// What every record of one board shares: one device per board, and who published it.
void DeviceAndOrigin(nlohmann::ordered_json& json, const BrokerConfig& broker,
                     const registry::Board& board, const std::string& version) {
  nlohmann::ordered_json device;
  // The same in all five records of a board, which is what makes Home Assistant group them as one
  // device.
  device["identifiers"] = nlohmann::json::array({broker.clientId + "_" + board.id});
  device["name"] = board.label.empty() ? board.id : board.label;
  device["manufacturer"] = "Vostem";
  device["model"] = "4-output relay board";
  if (!version.empty()) device["sw_version"] = version;
  json["device"] = device;
  nlohmann::ordered_json origin;
  origin["name"] = "vostemd";
  if (!version.empty()) origin["sw_version"] = version;
  json["origin"] = origin;
}

std::string Text(const nlohmann::ordered_json& json) { return registry::JsonText(json); }

}  // namespace

namespace {

// A kept output is never switched by any face: Home Assistant shows it as a sensor of its
// value, not as a switch whose every tap is refused.
const char* ComponentOf(const registry::Board& board, int output) {
  return board.outputs[output - 1].keep ? "binary_sensor" : "switch";
}

// The shape must stay in step with DiscoveryNodes and InDiscoveryNode, or the sweep would not find
// stale records.
std::string DiscoveryTopic(const BrokerConfig& broker, const char* component,
                           const std::string& object) {
  return broker.discoveryPrefix + "/" + component + "/" + broker.clientId + "/" + object +
         "/config";
}

}  // namespace

// The topic depends on whether the output is kept but not on `version`, so callers that need only
// topics, to clear or compare records, leave the version out.
Discovery DiscoveryFor(const BrokerConfig& broker, const registry::Board& board, int output,
                       const std::string& version) {
  const std::string object = board.id + "_" + std::to_string(output);
  const char* component = ComponentOf(board, output);
  const bool kept = board.outputs[output - 1].keep.has_value();
  nlohmann::ordered_json json;
  json["unique_id"] = broker.clientId + "_" + object;
  // The entity id from the board's name and the output's number, never from the labels, so
  // relabelling keeps the entity; object_id for releases before default_entity_id.
  json["default_entity_id"] = std::string(component) + "." + object;
  json["object_id"] = object;
  json["name"] = board.outputs[output - 1].label;
  if (!kept) json["command_topic"] = topics::Output(broker, board.id, output) + "/set";
  // Face::PublishView publishes exactly these two payloads on this topic.
  json["state_topic"] = topics::Output(broker, board.id, output);
  json["payload_on"] = "ON";
  json["payload_off"] = "OFF";
  json["availability"] = Availability(broker, board);
  json["availability_mode"] = "all";
  // Where the board is, its last frame and the last error of its line.
  json["json_attributes_topic"] = topics::Board(broker, board.id);
  // Exactly once: a duplicated TOGGLE would undo itself.
  json["qos"] = 2;
  // A retained command would be delivered again to later subscribers.
  if (!kept) json["retain"] = false;
  DeviceAndOrigin(json, broker, board, version);
  return {DiscoveryTopic(broker, component, object), Text(json)};
}

// Works from the board as it is now: each output gives the topic of the component it does not use,
// whether or not a record was ever there. If output 2 is kept now, its topic here is the one under
// "switch".
std::vector<std::string> FormerDiscoveries(const BrokerConfig& broker,
                                           const registry::Board& board) {
  std::vector<std::string> topics;
  for (int output = 1; output <= 4; ++output) {
    const char* now = ComponentOf(board, output);
    // Compared as a string_view, since == on two char pointers would compare addresses.
    const char* other = std::string_view(now) == "switch" ? "binary_sensor" : "switch";
    topics.push_back(DiscoveryTopic(broker, other, board.id + "_" + std::to_string(output)));
  }
  return topics;
}

Discovery AllOffFor(const BrokerConfig& broker, const registry::Board& board,
                    const std::string& version) {
  const std::string object = board.id + "_all_off";
  nlohmann::ordered_json json;
  json["unique_id"] = broker.clientId + "_" + object;
  json["default_entity_id"] = "button." + object;
  json["object_id"] = object;
  json["name"] = "All off";
  // A whole-board frame needs no remembered state: the one way out of an unknown one, and a
  // known one's quickest way to safe. A kept output keeps its value, or the press refuses it.
  json["command_topic"] = topics::Board(broker, board.id) + "/set";
  // Arrives back at ParseCommand as a whole-board payload, so it must stay in a form
  // ParseBoardPayload reads.
  json["payload_press"] = board.KeptOn().Text();
  json["availability"] = Availability(broker, board);
  json["availability_mode"] = "all";
  json["json_attributes_topic"] = topics::Board(broker, board.id);
  json["qos"] = 2;
  json["retain"] = false;
  DeviceAndOrigin(json, broker, board, version);
  return {broker.discoveryPrefix + "/button/" + broker.clientId + "/" + object + "/config",
          Text(json)};
}

// Face publishes this list, empties it for removed boards and clears as stale whatever is not in
// it, so a new kind of record belongs here and in the two node functions below.
std::vector<Discovery> DiscoveriesFor(const BrokerConfig& broker, const registry::Board& board,
                                      const std::string& version) {
  std::vector<Discovery> all;
  for (int output = 1; output <= 4; ++output) {
    all.push_back(DiscoveryFor(broker, board, output, version));
  }
  all.push_back(AllOffFor(broker, board, version));
  return all;
}

// The + stands for exactly one level, the object name.
std::vector<std::string> DiscoveryNodes(const BrokerConfig& broker) {
  return {broker.discoveryPrefix + "/switch/" + broker.clientId + "/+/config",
          broker.discoveryPrefix + "/binary_sensor/" + broker.clientId + "/+/config",
          broker.discoveryPrefix + "/button/" + broker.clientId + "/+/config"};
}

// The node's closing slash keeps client "svc" from matching topics of "svc2". A topic shorter than
// the node compares unequal.
bool InDiscoveryNode(const BrokerConfig& broker, std::string_view topic) {
  for (const char* kind : {"/switch/", "/binary_sensor/", "/button/"}) {
    const std::string node = broker.discoveryPrefix + kind + broker.clientId + "/";
    if (topic.compare(0, node.size(), node) == 0) return true;
  }
  return false;
}

}  // namespace mqtt
