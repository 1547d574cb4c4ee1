#pragma once

// The registry of boards (boards.toml): every face's one list of boards by id and label, with
// each board's place (a port number, a device path or a network serial server, and an address)
// and its outputs' ids, labels and pulse lengths. Ids are what commands and topics use and
// never change when a label does; labels are outside text, escaped wherever they are shown.

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "portmap/PortMap.h"
#include "relay/Outputs.h"

namespace registry {

struct Output {
  int number = 0;                                  // 1 to 4
  std::string id;                                  // empty when the registry names no id for it
  std::string label;                               // the id, or "Output N" when there is none
  std::optional<std::chrono::milliseconds> pulse;  // a pulse's length when none is given
  // `keep = "on"|"off"`: the value no face may ever switch it away from (a fridge, a pump that
  // must never stop); nothing when it may be switched.
  std::optional<bool> keep = std::nullopt;
  // `auto_off`: how long vostemd lets it stay on, whoever switched it on.
  std::optional<std::chrono::milliseconds> autoOff = std::nullopt;
};

// What vostemd sends a board when it starts.
enum class Start {
  kNothing,  // no `start`: the board is left as it is
  kOff,      // every output off, but those kept on
  kRestore,  // the remembered state
  kOutputs,  // the four outputs `start` gives
};

// A dead time when the registry gives interlocks but none: long enough for a relay's contact to
// open before the next one closes.
inline constexpr std::chrono::milliseconds kDefaultDeadTime{100};

struct Board {
  std::string id;
  std::string label;   // the id when none is given
  int port = 0;        // a port number (comN), or 0 when `device` names the line
  std::string device;  // a device path or an rfc2217:// or tcp:// URL, when `port` is 0
  int address = 0;
  std::array<Output, 4> outputs;  // outputs[n - 1] is output n
  int line = 0;                   // where the board's table starts in the file, for messages
  // Sets of outputs of which at most one may be on (the up and down of a shutter); sets may
  // overlap. Each has at least two outputs.
  std::vector<relay::Outputs> interlocks;
  // How long an output of a set stays off before another of its set goes on: 0 without sets.
  std::chrono::milliseconds deadTime{0};
  Start start = Start::kNothing;
  relay::Outputs startOutputs;  // when start is kOutputs

  // The outputs with a keep, and of those the ones kept on.
  relay::Outputs Kept() const;
  relay::Outputs KeptOn() const;
  // The frame vostemd's start sends when `remembered` is what the board holds: nothing when
  // the board has no start, or when it restores and nothing is remembered.
  std::optional<relay::Outputs> StartFrame(std::optional<relay::Outputs> remembered) const;
  // What is wrong with `outputs` on this board, as a sentence naming the outputs and the set or
  // the keep ("up and down are both on: at most one of up, down may be on"); empty when nothing
  // is. It checks only the rules a single frame can break: interlocks and keeps.
  std::string RuleProblem(relay::Outputs outputs) const;
  // "up" or "output 3", for messages.
  std::string OutputName(int number) const;
  // "up, down", the outputs of `set` by their names.
  std::string SetText(relay::Outputs set) const;

  // The output an operand names: its id, or its number 1 to 4; nothing otherwise.
  const Output* FindOutput(std::string_view idOrNumber) const;
  // The output ids, "pump, fan, lamp" ("none" when there are none), for messages.
  std::string OutputIds() const;
  // The place as a person writes it: "port 3" or the device path or URL.
  std::string PlaceText() const;
};

struct Registry {
  std::string file;  // empty when no registry exists
  std::vector<Board> boards;

  const Board* Find(std::string_view id) const;
  // "greenhouse, cellar" ("none" when there are none), for messages.
  std::string Ids() const;
};

// What is wrong with a registry: "FILE:LINE: what is wrong. What to do." (or "FILE: ..." when
// the problem has no line).
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The files searched, in order: $VOSTEM_BOARDS, ${XDG_CONFIG_HOME:-~/.config}/vostem/boards.toml,
// /etc/vostem/boards.toml.
std::vector<std::string> RegistryCandidates();

// The first of RegistryCandidates that exists, or empty when none does.
std::string FindRegistry();

// The folder whose trust LoadRegistry checks for `path`: the one it is written in.
std::string RegistryFolder(const std::string& path);

// Reads and checks the file; throws RegistryError. A file or folder that others may write is
// refused: whoever may change it decides where frames go.
Registry LoadRegistry(const std::string& path);

// The registry in `text`, read as the content of `file` (for messages): every rule but the
// file's own checks. Throws RegistryError.
Registry ReadRegistry(std::string_view text, const std::string& file);

// The registry FindRegistry names, or an empty one (file empty) when there is none.
Registry LoadRegistry();

// Where a board's port leads: the one place that turns a registry board into a location for
// the lines. A port number goes through the port map (portmap::LocatePort); a device path or a
// URL is taken as written.
portmap::PortLocation Locate(const Board& board);

// Whether a text may stand as an id: 1 to 64 letters, digits, '_' and '-'.
bool IsId(std::string_view text);

}  // namespace registry
