#pragma once

// A board as JSON: the one form every face writes (vostemctl boards --json and state --json,
// the HTTP API and its event stream, the MQTT attributes topic), so that a script reads the
// same keys and forms whichever face it asks:
//
//   {"id":"shutter","label":"Shutter","port":1,"address":7,
//    "outputs":[{"number":1,"id":"up","label":"up","on":true,"pulse":null,"keep":null,
//                "auto_off":null},...,
//               {"number":3,"id":"heater",...,"keep":null,"auto_off":"2h",
//                "auto_off_at":"2027-01-02T20:54:01.123Z"},
//               {"number":4,"id":"fridge",...,"keep":"on","auto_off":null}],
//    "interlocks":[[1,2]],"dead_time":"500ms","start":"off",
//    "frame":"07 90","confirmed":true,"changed":"2027-01-02T18:54:01.123Z",
//    "changed_by":"ada","changed_through":"http","problem":null,"error":null}
//
// id, label and port are null for a board the registry does not name; an output's id is null
// where the registry gives none; port is a number, or the device path or URL as the registry
// writes it; durations are relay/Duration.h's text; times are ISO 8601 UTC to the
// millisecond. The registry's rules come with every form: an output's keep ("on" or "off", the
// value no face switches it away from) and auto_off (how long vostemd lets it stay on), null
// where it has none; the board's interlocks (each set as its output numbers, [] when there are
// none), dead_time (null without interlocks) and start ("off", "restore", four digits, or null
// when vostemd leaves the board as it is at start). changed_by and changed_through say who made
// the last change and through which face (state/Origin.h: window, vostemctl, mqtt, http,
// pulse-end, auto-off, start, restore); null when the state does not say (it was recorded before
// it kept them). An output's auto_off_at is when vostemd switches it off (registry/AutoOff.h): a
// time while it is on in a known state and has an auto_off, else null. Without a remembered state
// (the registry alone) the keys on, auto_off_at, frame, confirmed, changed, problem and error are
// left out; with one that is not known they are null and problem says why. error is the last
// failure of the board's line, null once a frame got through again (and where the face asking
// cannot know: vostemctl reads the state alone).

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "registry/Registry.h"
#include "relay/Outputs.h"
#include "state/Origin.h"

namespace state {
struct Recalled;
}

namespace registry {

// What is remembered of a board, as the faces show it.
struct Remembered {
  std::optional<relay::Outputs> outputs;  // nothing while the state is not known
  bool confirmed = false;
  std::optional<std::chrono::system_clock::time_point> changed;
  std::optional<state::Origin> by;  // who made the last change, when the state says
  // When each output went on, where the state says (state::BoardState::wentOn).
  std::array<std::optional<std::chrono::system_clock::time_point>, 4> wentOn;
  std::string problem;  // why the state is not known; empty when it is known
  std::string error;    // the line's last failure; empty when the last frame got through
};

// The state folder's record of a board as the faces show it.
Remembered RememberedOf(const state::Recalled& recalled);

// The board as the registry has it.
nlohmann::ordered_json BoardJson(const Board& board);
// The board with its remembered state.
nlohmann::ordered_json BoardJson(const Board& board, const Remembered& state);

// A board the registry does not name, at `address`: no id, label or place, outputs numbered
// only, so that it is written in the same form as the named ones.
Board UnnamedBoard(int address);

// JSON as text: `indent` spaces a level, or one line with -1. Labels and problems are outside
// text: bytes that are not UTF-8 are replaced rather than refused.
std::string JsonText(const nlohmann::ordered_json& json, int indent = -1);

}  // namespace registry
