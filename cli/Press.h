#pragma once

// The press as every switching command of vostemctl makes it: the window's serial control and
// the one press of action/, its frame recorded in the boards' remembered states, and signals
// held back until the port is closed and the frame recorded. Also the texts that name a port.

#include <string>

#include "action/Press.h"
#include "state/Outputs.h"
#include "state/Store.h"

namespace vostemctl {

struct PressRequest {
  std::string portText, addressText;
  action::Outputs outputs{};
  bool dryRun = false;
  bool verbose = false;
};

// What a recorded press did besides its exit status.
struct PressReport {
  int status = 0;
  bool reachedLine = false;  // the frame was, or may have been, written: it was recorded
};

// One press, printed as `set` prints it: the frame's outcome (-n, -v), the message of an input
// error or of the serial control. With `held`, the frame is recorded in `store` under that lock
// of its line (the press checks that the port still reaches that line); a state that cannot be
// recorded is one line on standard error, and the exit status stays the press's. Signals wait
// from the open to the record.
PressReport PressRecorded(const PressRequest& request, const state::Store* store = nullptr,
                          const state::LineLock* held = nullptr);

// `set`: the line's lock taken (while a signal may still end the program: nothing is open),
// then the press, recorded. Input errors are the press's to report, in its order.
int SetRecorded(const PressRequest& request);

// The four outputs as the press takes them, and back.
action::Outputs PressOutputs(state::Outputs outputs);
state::Outputs StateOutputs(const action::Outputs& outputs);

// The serial control's own words for a port number it does not take.
std::string PortNumberProblem(int port);

// "port 1 (/home/ann/.config/vostem/ports/com1 -> /dev/ttyUSB0)", with what is odd about it.
std::string Reach(int port);

// The frame the press builds for a board.
std::string FrameOf(int address, state::Outputs outputs);

}  // namespace vostemctl
