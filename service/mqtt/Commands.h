#pragma once

// What arrives on the command topics, read strictly: every payload either becomes one command
// or is refused with the reason, never guessed at. The topics the face publishes are made here
// too, so the two directions cannot disagree about a topic's shape.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/Registry.h"
#include "service/Payload.h"
#include "service/core/Boards.h"
#include "service/core/Service.h"
#include "service/mqtt/BrokerConfig.h"

namespace mqtt {

// The payloads themselves are read as every face of the service reads them.
using service::Changes;
using service::IsUtf8;
using service::ParseDuration;

// A command as the service's core carries it out.
using core::BoardView;
using core::Command;

// Payloads larger than this are refused unread: no command needs more.
inline constexpr std::size_t kMaxPayload = 1024;

struct Parsed {
  std::optional<Command> command;
  std::string refusal;  // why there is no command; empty when there is one
  std::string board;    // the board the topic names, when it names one that may be a board name
};

// The output number a board's output id names, or 0 when the board has no such output.
using OutputOf = std::function<int(const std::string& board, std::string_view output)>;

// Reads a message on one of the command topics under `base`:
//   BASE/BOARD/N/set     ON, OFF or TOGGLE
//   BASE/BOARD/N/pulse   a duration: 500 (milliseconds), 500ms, 1.5s, 2m, 1h
//   BASE/BOARD/set       four digits 0/1, output 1 first, or a JSON object {"1":"ON","3":"TOGGLE"}
// N is 1 to 4, or an output's id in the registry (BASE/greenhouse/pump/set) as `outputOf` reads
// it. Whether the board exists is the caller's to check.
Parsed ParseCommand(const std::string& base, std::string_view topic, std::string_view payload,
                    const OutputOf& outputOf = {});

// The board in the one JSON form every face writes (registry/BoardJson.h), with the keys this
// topic carried before it for the Home Assistant attributes that read them: "1" to "4" (ON or
// OFF), "device" for a line the registry names by its path, and "error", the last error of its
// line (empty once a frame got through again).
std::string BoardJson(const BoardView& view, const registry::Board& board,
                      const std::string& error);

// A Home Assistant discovery record for one output of a board: a switch, or for a kept output a
// binary sensor of its value (nothing to command). `version`: the service's own,
// so Home Assistant shows which release published the record.
struct Discovery {
  std::string topic;
  std::string json;
};
Discovery DiscoveryFor(const BrokerConfig& broker, const registry::Board& board, int output,
                       const std::string& version = {});

// The records an output of the board had before a reload changed whether it is kept (a
// switch that became a sensor, or back): emptied, so Home Assistant drops the old entity.
std::vector<std::string> FormerDiscoveries(const BrokerConfig& broker,
                                           const registry::Board& board);

// A board's "All off" button: a press publishes 0000 on BASE/BOARD/set (a kept output at its
// kept value), the whole-board change that works whether or not the board's state is known.
Discovery AllOffFor(const BrokerConfig& broker, const registry::Board& board,
                    const std::string& version = {});

// Every record of one board: its four switches, then its "All off" button.
std::vector<Discovery> DiscoveriesFor(const BrokerConfig& broker, const registry::Board& board,
                                      const std::string& version = {});

// The filters of every record the service may have published under its own discovery nodes
// (PREFIX/switch/CLIENT_ID/+/config, PREFIX/binary_sensor/..., PREFIX/button/...); other nodes
// are other programs'.
std::vector<std::string> DiscoveryNodes(const BrokerConfig& broker);

// Whether `topic` is under one of the service's own discovery nodes.
bool InDiscoveryNode(const BrokerConfig& broker, std::string_view topic);

namespace topics {
std::string BridgeState(const BrokerConfig& broker);                      // BASE/bridge/state
std::string Board(const BrokerConfig& broker, const std::string& board);  // BASE/BOARD
std::string Output(const BrokerConfig& broker, const std::string& board, int output);
std::string Error(const BrokerConfig& broker, const std::string& board);
// BASE/BOARD/availability: "online" while the board's line answers, "offline" after a frame failed
std::string Availability(const BrokerConfig& broker, const std::string& board);
std::string DiscoveryStatus(const BrokerConfig& broker);  // PREFIX/status
}  // namespace topics

}  // namespace mqtt
