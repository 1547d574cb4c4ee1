#pragma once

// What SIGINT, SIGTERM and SIGHUP do to vostemctl. A press must never be cut off in its middle:
// a port left with TIOCEXCL set stays closed to every other user until someone clears it by hand
// (on a pseudo-terminal the flag outlives the process), and a frame sent but not recorded would
// make the next per-output command switch from a wrong state. So:
//   - outside a press the signal ends the program at once, with status 128 + its number;
//   - during a press (a Deferral) it waits until the press has closed the port and recorded
//     its frame, then ends the program the same way;
//   - a pulse waits with WaitOrSignal and switches back first.

#include <chrono>

namespace vostemctl::signals {

// Installs the handlers. Call once, before anything is opened.
void Install();

// The first of the three signals that arrived and is waiting to end the program, or 0.
int Pending();

// Ends the program for a pending signal: flushes standard output, exits 128 + its number.
// Returns when none is pending.
void ExitIfPending();

// While one exists, the three signals are held back: the running system calls are not
// interrupted (the serial control's waits stay as they are) and the program does not end.
// Destroyed, they are let through again and only remembered (see Pending); nesting is allowed.
class Deferral {
 public:
  Deferral();
  ~Deferral();
  Deferral(const Deferral&) = delete;
  Deferral& operator=(const Deferral&) = delete;
};

// While one exists, a signal is only remembered, also between presses: a pulse keeps it until it
// has switched back.
class Remember {
 public:
  Remember();
  ~Remember();
  Remember(const Remember&) = delete;
  Remember& operator=(const Remember&) = delete;
};

// Waits for `duration` or until one of the signals arrives (under a Remember). Returns the
// signal's number, or 0 when the whole duration passed.
int WaitOrSignal(std::chrono::milliseconds duration);

}  // namespace vostemctl::signals
