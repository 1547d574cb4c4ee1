#pragma once

// The pulses that are running, on disk: a service killed during a pulse (SIGKILL, a crash, a
// power cut) leaves relays on that should have gone back, and ends those pulses when it starts
// again. At most one entry per output (a board's outputs on one line of the file), so the file
// is bounded by the served outputs, never by the commands sent; it is replaced whole only when
// an entry comes, changes or goes, and removed when no pulse runs.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "relay/Outputs.h"

namespace core {

struct RunningPulse {
  std::string board;
  relay::Outputs selected;  // the outputs it named
  relay::Outputs before;    // the remembered outputs before its first frame
  relay::Outputs pulsed;    // what its first frame carried
};

class PulseJournal {
 public:
  // `path` empty: keep nothing.
  explicit PulseJournal(std::string path) : path_(std::move(path)) {}

  // The pulses a previous run left, read once at start; they stay in the journal until Ended,
  // so a run killed before it ended them still finds them. The file is opened as the board
  // states are: never through a link, never blocking on something that is not a plain file, and
  // only in a folder that no one else may change. `problem`: why nothing could be read, else
  // empty; after a loose folder the journal keeps nothing there.
  std::vector<RunningPulse> Left(std::string& problem);

  // The board's running pulses are now `entry` (nothing selected: none runs on it): its line is
  // replaced, and the file written only when that changed it, so a pulse extended or tapped
  // again costs no write.
  void Set(const RunningPulse& entry);

  // What the journal keeps now, a board's pulses as one.
  std::vector<RunningPulse> Entries() const;

  // Why the last write failed, or empty.
  std::string Problem() const;

 private:
  struct Entry {
    relay::Outputs selected, before, pulsed;  // only the selected bits of the last two count
  };
  void WriteLocked();

  std::string path_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> running_;  // by board
  std::string problem_;
};

}  // namespace core
