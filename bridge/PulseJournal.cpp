/*
 * Keeps the running pulses in a text file, so that after a crash the next run can find those that
 * never ended. Adding or removing a pulse changes the map in memory under the mutex and then
 * rewrites the whole file from it. Left() reads the file and not the map, so it must come before
 * the first Add(), which overwrites what an earlier run left. With an empty path nothing is read
 * or written.
 */
#include "bridge/PulseJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bridge/Config.h"

namespace bridge {

// One pulse a line: "BOARD SELECTED BEFORE PULSED", the outputs as four digits, output 1 first.
std::vector<RunningPulse> PulseJournal::Left() const {
  std::vector<RunningPulse> left;
  if (path_.empty()) return left;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string board, selected, before, pulsed;
    // A line that does not parse is skipped, and the ones after it still count.
    if (!(fields >> board >> selected >> before >> pulsed) || !IsBoardName(board)) continue;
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
  // An unknown id erases nothing, so the file is left as it is.
  if (running_.erase(id)) WriteLocked();
}

std::string PulseJournal::Problem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

void PulseJournal::WriteLocked() {
  if (path_.empty()) return;
  problem_.clear();
  // No running pulse means no file; one already gone (ENOENT) is no problem.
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
  // Written new, flushed and renamed over the old: a crash leaves one or the other, whole.
  const std::string fresh = path_ + ".new";
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    problem_ = fresh + ": " + std::strerror(errno);
    return;
  }
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  // Kept because close() may change errno before the message is built.
  const int error = errno;
  close(fd);
  if (!written || rename(fresh.c_str(), path_.c_str()) != 0) {
    problem_ = path_ + ": " + std::strerror(written ? errno : error);
    unlink(fresh.c_str());
  }
}

}  // namespace bridge
