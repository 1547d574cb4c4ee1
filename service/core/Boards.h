#pragma once

// What the service's core needs of the boards, and nothing more: switch some outputs of a board
// in one frame on its remembered state, read that state, and hear when the state may have
// changed elsewhere. The real boards are the shared press and state directory; tests may put a
// recording stand-in behind the same calls.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/Registry.h"
#include "relay/Outputs.h"
#include "service/Payload.h"
#include "state/Origin.h"

namespace core {

// A board of the registry held where the service already keeps it: a watch that follows every
// board holds a pointer each, not a copy of the whole registry.
using SharedBoard = std::shared_ptr<const registry::Board>;

// What a board's remembered state says, as the service's faces publish it.
struct BoardView {
  relay::Outputs outputs;
  std::string frame;  // the two bytes last sent
  bool confirmed = false;
  std::optional<std::chrono::system_clock::time_point> changed;  // when known
  std::optional<state::Origin> by;                               // who made the change, when known
  // When each output went on, where the state says: with the registry's auto_off, when it goes
  // off (registry/AutoOff.h).
  std::array<std::optional<std::chrono::system_clock::time_point>, 4> wentOn;
};

class Boards {
 public:
  virtual ~Boards() = default;

  // Which line a board is on. Boards on one line get one worker, so their frames go out one
  // at a time.
  virtual std::string LineOf(const registry::Board& board) = 0;

  // The outputs of the next frame from the remembered state, as read under the line's lock
  // (nothing when the board's state is not known). Returns nothing to send nothing, with the
  // reason in `refusal` (empty when there is simply nothing to do).
  using Compute = std::function<std::optional<relay::Outputs>(
      const std::optional<BoardView>& remembered, std::string& refusal)>;

  // How a press waits, without the line's lock, before an output of an interlock may go on
  // (the dead time): the service's worker goes on with what may not wait meanwhile (an
  // auto-off). Without it the press sleeps.
  using Wait = std::function<void(std::chrono::milliseconds)>;

  struct Result {
    std::optional<BoardView> view;         // the state after the frame, when one was sent
    std::optional<relay::Outputs> before;  // the remembered outputs `compute` was given
    std::string error;                     // why nothing was sent, or what went wrong sending it
    // The press itself refused, before anything reached the line: its lock could not be taken,
    // or the port was linked elsewhere while the frame waited. `error` says why.
    bool refused = false;
    // The frame would break a rule of the board (an interlock, a keep): `error` names the
    // outputs and the rule. Nothing was sent.
    bool broken = false;
  };

  // How long a frame waits for its line's lock while another program holds it.
  static constexpr std::chrono::milliseconds kPatience{10000};

  // One frame: locks the line's state (waiting at most `patience` for it: past that, refused),
  // reads it, computes, sends, records (with `origin`, also in the switch log), unlocks.
  // `named`: the outputs the change names, for the board's interlocks (action::RecordedPress).
  virtual Result Apply(const registry::Board& board, const Compute& compute,
                       const state::Origin& origin, std::chrono::milliseconds patience = kPatience,
                       relay::Outputs named = relay::Outputs::All(), const Wait& wait = {}) = 0;

  // The board's remembered state; nothing when it is not known.
  virtual std::optional<BoardView> Read(const registry::Board& board) = 0;

  // Calls `changed` (from a thread of its own) with each of `boards` whose state may have
  // changed by another program, soon after, until StopWatching. Returns an error text when
  // watching cannot start.
  virtual std::string Watch(const std::vector<SharedBoard>& boards,
                            std::function<void(const registry::Board&)> changed) = 0;
  virtual void StopWatching() = 0;

  // Whether a board's line is there: a serial line's device node, through its comN link, is.
  // `paths`: the entries whose coming or going may change that (every comN that could name the
  // port, the device itself), for the service to watch. A network line is always there, and
  // has nothing to watch: whether it answers is only known by using it.
  struct Presence {
    bool present = true;
    std::vector<std::string> paths;
  };
  virtual Presence PresenceOf(const registry::Board&) { return {}; }
};

// What ChangeOutputs puts in `refusal` when a change needs the board's state and none is known.
// The boards may add in brackets what the state folder said of the board.
inline constexpr const char* kStateNotKnown = "the board's state is not known";

// The frame a board gets for `changes`: needs the remembered outputs unless all four are set.
Boards::Compute ChangeOutputs(const service::Changes& changes);

// Whether `changes` set all four outputs, none by toggling: such a change needs no remembered
// state, and leaves nothing of what came before it.
bool IsWhole(const service::Changes& changes);

}  // namespace core
