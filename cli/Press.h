#pragma once

// What the commands that change a board's remembered state share with `set`: one whole frame
// through the press, recorded under the line's lock, and the texts that name a port.

#include <string>

#include "state/Outputs.h"
#include "state/Store.h"

namespace vostemctl {

// The line a port number reaches now: its comN entry's target as written, or the built-in
// device. Boards are remembered per line. Only for port numbers 1 to 255.
std::string LineOf(int port);

// "port 1 (/home/ann/.config/vostem/ports/com1 -> /dev/ttyUSB0)", with what is odd about it.
std::string Reach(int port);

// The serial control's own words for a port number it does not take.
std::string PortNumberProblem(int port);

// "0C A0".
std::string Hex(const std::string& bytes);

// The frame for a board as the press builds it.
std::string FrameOf(int address, state::Outputs outputs);

// Sends one frame carrying all four outputs through the press and records it while the caller
// holds the line's lock: confirmed when the press succeeded, unconfirmed when it failed after
// it had begun to write, not at all when it failed before. Returns the exit status, with the
// message printed as `set` prints it. Signals wait until the frame is recorded.
int PressAndRecord(const std::string& portText, int address, state::Outputs outputs,
                   const state::Store& store, const state::LineLock& lock, bool verbose);

// Records the state a frame carried, under the line's lock. A frame that only confirms the
// remembered outputs writes nothing. When the state cannot be written, the board's file is
// removed (its state becomes unknown, never stale) and one line on standard error says so.
void RecordFrame(const state::Store& store, const state::LineLock& lock,
                 const state::BoardState& board);

// `set`'s frame: the port and address texts checked as every switching command checks them,
// then the four outputs sent and recorded under the line's lock.
int SetAndRecord(const std::string& portText, const std::string& addressText,
                 state::Outputs outputs, bool verbose);

}  // namespace vostemctl
