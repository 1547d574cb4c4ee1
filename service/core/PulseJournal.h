#pragma once

// The pulses that are running, on disk: a service killed during a pulse (SIGKILL, a crash, a
// power cut) leaves relays on that should have gone back, and ends those pulses when it starts
// again. One small file, replaced whole at every change, removed when no pulse runs.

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

  // The pulses a previous run left, read once at start; an unreadable line is skipped.
  std::vector<RunningPulse> Left() const;

  std::uint64_t Add(const RunningPulse& pulse);
  void Remove(std::uint64_t id);

  // Why the last write failed, or empty.
  std::string Problem() const;

 private:
  void WriteLocked();

  std::string path_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, RunningPulse> running_;
  std::uint64_t next_ = 1;
  std::string problem_;
};

}  // namespace core
