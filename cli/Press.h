#pragma once

// The press as every switching command of vostemctl makes it: the one recorded press of
// action/ on the typed line entry, its frame recorded in the boards' remembered states, and
// signals held back from the open until the frame is recorded. Also the texts that name a port.

#include <optional>
#include <string>

#include "action/RecordedPress.h"
#include "portmap/PortMap.h"
#include "relay/Outputs.h"

namespace vostemctl {

struct PressRequest {
  std::string portText, addressText;
  // A board named by the registry's id: its place, instead of the texts above.
  std::optional<int> port, address;
  std::optional<portmap::PortLocation> where;
  std::string id;  // the registry's id of a board named by it, for the switch log
  // The registry's rules for the board, also when it was named by its place (RulesAt).
  std::optional<registry::Board> rules;
  relay::Outputs outputs;
  bool dryRun = false;
  bool verbose = false;
};

// What a recorded press did besides its exit status.
struct PressReport {
  int status = 0;
  bool reachedLine = false;  // the frame was, or may have been, written: it was recorded
};

// One recorded press on port `port` (a number the lines take, or portmap::kNamedLine for a
// line the registry names by path or address, at `press.where`), printed as `set` prints it: the
// frame (-v), a lock that could not be taken, the error of the line, a state that could not be
// recorded (one line on standard error; the exit status stays the press's). `pressed` tells
// the caller what was remembered and computed, also when the press was refused.
PressReport PressRecorded(int port, const action::RecordedPress& press, bool verbose,
                          action::Pressed& pressed);

// `set`: the inputs read in the window's order and with its messages, then the press, recorded;
// a whole-board frame goes out also when its line's lock cannot be taken.
int SetRecorded(const PressRequest& request);

// After a frame that left `named` outputs on: each of them with an auto_off is switched off by
// vostemd alone, so when no vostemd holds its mark on `store`'s folder (state/ServiceLock.h)
// one line on standard error says that it stays on, and how to start vostemd. The exit status
// is not changed: the frame did what was asked.
void WarnWithoutAutoOff(const registry::Board* rules, const action::Pressed& pressed,
                        relay::Outputs named, const state::Store* store);

// The registry's board at `line` and `address`, for its rules: a board named by its place is
// no less interlocked. Nothing when the registry has none there or cannot be read (reading it
// reports its own errors where a command names boards by id).
std::optional<registry::Board> RulesAt(const std::string& line, int address);

// The port number a port text names, checked as the serial control checks it: returns kDone
// and fills `port`, or prints the message and returns the exit status.
int ReadPort(const std::string& text, int& port);

// "port 1 (/home/ann/.config/vostem/ports/com1 -> /dev/ttyUSB0)", with what is odd about it.
std::string Reach(int port);
std::string Reach(int port, const portmap::PortLocation& where);

}  // namespace vostemctl
