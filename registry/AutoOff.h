#pragma once

// When an output with an `auto_off` goes off by itself: the one rule every face shows and
// vostemd keeps. The deadline follows from the remembered state alone (when the output went
// on), never from a timer of some process, so it holds across restarts of vostemd and of the
// machine.

#include <array>
#include <chrono>
#include <optional>

#include "registry/Registry.h"
#include "relay/Outputs.h"

namespace registry {

using Time = std::chrono::system_clock::time_point;
// When each output went on, outputs[0] first (state::BoardState::wentOn).
using OnTimes = std::array<std::optional<Time>, 4>;

// Output `number`'s deadline: when it went on plus its `auto_off`, while it is on in `outputs`.
// Nothing when it is off or has no `auto_off`. A state written before the on times were kept
// has none: then the state's `changed` stands in (the output was on at least since then, and
// an output switched on earlier may well be overdue: it goes off sooner rather than later).
std::optional<Time> AutoOffAt(const Board& board, int number, relay::Outputs outputs,
                              const OnTimes& wentOn, std::optional<Time> changed);

// The earliest deadline of the board's outputs; nothing when none has one.
std::optional<Time> NextAutoOff(const Board& board, relay::Outputs outputs, const OnTimes& wentOn,
                                std::optional<Time> changed);

// The outputs whose deadline is `now` or earlier: those an auto-off switches off now.
relay::Outputs AutoOffDue(const Board& board, relay::Outputs outputs, const OnTimes& wentOn,
                          std::optional<Time> changed, Time now);

}  // namespace registry
