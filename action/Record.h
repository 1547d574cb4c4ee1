#pragma once

// Every frame a press sends is recorded in the boards' remembered states (state/), whichever
// program pressed: otherwise a later per-output change would start from outputs the board no
// longer has and switch relays back that another program had switched.

#include <string>

#include "action/Port.h"
#include "state/Store.h"

namespace action {

// Records the state a frame carried while the caller holds the line's lock. A frame that only
// confirms the remembered outputs writes nothing (the file keeps when they last changed, and
// no flush to disk is spent). When the state cannot be written, the board's file is removed:
// its state becomes unknown rather than stale. Returns what went wrong, for one line to a
// person, or an empty text. `now` is the board's state as the caller read it under the lock.
std::string RecordFrame(const state::Store& store, const state::LineLock& lock,
                        const state::BoardState& board, const state::Recalled& now);

}  // namespace action
