#include "service/core/PulseJournal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "registry/Registry.h"
#include "state/Files.h"

namespace core {

// One pulse a line: "BOARD SELECTED BEFORE PULSED", the outputs as four digits, output 1 first.
std::vector<RunningPulse> PulseJournal::Left() const {
  std::vector<RunningPulse> left;
  if (path_.empty()) return left;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string board, selected, before, pulsed;
    if (!(fields >> board >> selected >> before >> pulsed) || !registry::IsId(board)) continue;
    const auto s = relay::Outputs::Parse(selected), b = relay::Outputs::Parse(before),
               p = relay::Outputs::Parse(pulsed);
    if (!s || !b || !p) continue;
    left.push_back({board, *s, *b, *p});
  }
  return left;
}

std::uint64_t PulseJournal::Add(const RunningPulse& pulse) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t id = next_++;
  running_[id] = pulse;
  WriteLocked();
  return id;
}

void PulseJournal::Remove(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_.erase(id)) WriteLocked();
}

std::string PulseJournal::Problem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

void PulseJournal::WriteLocked() {
  if (path_.empty()) return;
  problem_.clear();
  if (running_.empty()) {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      problem_ = path_ + ": " + std::strerror(errno);
    }
    return;
  }
  std::string text;
  for (const auto& [id, p] : running_) {
    text +=
        p.board + " " + p.selected.Text() + " " + p.before.Text() + " " + p.pulsed.Text() + "\n";
  }
  // Replaced whole, as the boards' states are: a crash leaves one or the other.
  try {
    state::ReplaceFile(path_, text, 0600);
  } catch (const state::FileError& e) {
    // Named as ever: the new file when it could not be made, else the journal itself.
    const bool atNewFile = e.Step() == state::FileStep::kCreating;
    problem_ = (atNewFile ? e.Path() : path_) + ": " + std::strerror(e.Error());
  }
}

}  // namespace core
