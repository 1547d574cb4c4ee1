/*
 * Keeps a small file of the pulses now running, so that a start after a crash can learn which
 * outputs were left mid-pulse. Left reads the file into memory and returns what it held; from then
 * on Set changes the entries in memory and rewrites the file from them. Call Left before the first
 * Set, because a rewrite holds only what is in memory. An empty path turns the file off while the
 * entries in memory go on working.
 */
#include "service/core/PulseJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/SystemError.h"
#include "base/TerminalText.h"
#include "registry/Registry.h"
#include "state/Files.h"
#include "state/FolderTrust.h"

namespace core {
namespace {

// Far more than a line for every board a registry may hold: a larger file is not a journal.
constexpr off_t kLargestJournal = 1 << 20;

// `kept` with the `selected` bits taken from `fresh`.
relay::Outputs Merged(relay::Outputs kept, relay::Outputs fresh, relay::Outputs selected) {
  // With kept 1100, fresh 0011 and selected 0110, outputs 1 and 4 come from kept and 2 and 3 from
  // fresh: 1010.
  return (kept & ~selected) | (fresh & selected);
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// One board a line: "BOARD SELECTED BEFORE PULSED", the outputs as four digits, output 1 first.
// An older run may have left several lines for one board; an output's first line is its
// earliest pulse, whose "before" is where the output began.
std::vector<RunningPulse> PulseJournal::Left(std::string& problem) {
  problem.clear();
  std::vector<RunningPulse> left;
  if (path_.empty()) return left;
  const std::string shown = base::TerminalText(path_);
  const std::string loose =
      state::LooseFolderProblem(FolderOf(path_), "The folder of the pulse journal",
                                "plant a pulse that switches outputs at the next start");
  if (!loose.empty()) {
    problem = loose + " Running pulses are not kept over a crash until then.";
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing the path also stops WriteLocked, so nothing is written to that folder later either.
    path_.clear();
    return left;
  }
  // Not blocking: a FIFO put there must not hold the start (nor SIGTERM) forever.
  int fd;
  do {
    // O_NOFOLLOW makes a symbolic link in the last place fail with ELOOP, which gets its own
    // wording below.
    fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // No file means no pulse was running, which is not a problem to report.
    if (errno == ENOENT) return left;
    problem = "cannot read the pulse journal " + shown + " (" +
              (errno == ELOOP ? std::string("it is a symbolic link") : base::SystemReason(errno)) +
              "): pulses a crash cut short are not ended; remove it if it is not a plain file";
    return left;
  }
  struct stat st {};
  std::string text;
  // Asked of the open descriptor and not of the path, so the file checked is the very one read.
  if (fstat(fd, &st) != 0) {
    problem = "cannot read the pulse journal " + shown + " (" + base::SystemReason(errno) + ")";
  } else if (!S_ISREG(st.st_mode)) {
    problem = "the pulse journal " + shown + " is " + KindOf(st.st_mode) +
              ", not a plain file: it was not read, and is replaced at the next pulse; remove "
              "it to make sure";
  } else if (st.st_size > kLargestJournal) {
    problem = "the pulse journal " + shown +
              " is damaged (far larger than a journal): it was "
              "not read";
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = "cannot read the pulse journal " + shown + " (" + base::SystemReason(errno) + ")";
        // Half a journal is not used: with the text empty, the parsing below finds no lines.
        text.clear();
      }
      // The file may grow after fstat gave its size, so the loop has a limit of its own.
      if (n <= 0 || text.size() > static_cast<std::size_t>(kLargestJournal)) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);

  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> order;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string board, selected, before, pulsed;
    // A line cut short, or with a bad id or outputs, is skipped alone; the other lines still
    // count.
    if (!(fields >> board >> selected >> before >> pulsed) || !registry::IsId(board)) continue;
    const auto s = relay::Outputs::Parse(selected), b = relay::Outputs::Parse(before),
               p = relay::Outputs::Parse(pulsed);
    if (!s || !b || !p) continue;
    auto [at, fresh] = running_.try_emplace(board);
    if (fresh) order.push_back(board);
    Entry& entry = at->second;
    // Only outputs that no earlier line named are taken. After "b 1000 0000 1000", the line "b
    // 1100 1100 0100" adds just output 2: before becomes 0100 and pulsed 1100, so output 1 keeps
    // its first "before" of off.
    const relay::Outputs added = *s & ~entry.selected;
    entry.before = Merged(entry.before, *b, added) & (entry.selected | added);
    entry.pulsed = Merged(entry.pulsed, *p, added) & (entry.selected | added);
    entry.selected |= added;
  }
  // Returned in the order the boards first appeared in the file.
  for (const std::string& board : order) {
    const Entry& entry = running_[board];
    left.push_back({board, entry.selected, entry.before, entry.pulsed});
  }
  return left;
}

// Replaces the board's whole entry, without merging as Left does; an entry with no outputs
// selected removes the board. When nothing changes, the file is not touched.
void PulseJournal::Set(const RunningPulse& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = running_.find(entry.board);
  // Bits outside the selection are cleared, so they cannot make two equal entries look different
  // below.
  const Entry fresh{entry.selected, entry.before & entry.selected, entry.pulsed & entry.selected};
  if (at == running_.end()) {
    if (fresh.selected.None()) return;
    running_.emplace(entry.board, fresh);
  } else if (fresh.selected.None()) {
    running_.erase(at);
  } else if (at->second.selected == fresh.selected && at->second.before == fresh.before &&
             at->second.pulsed == fresh.pulsed) {
    return;
  } else {
    at->second = fresh;
  }
  WriteLocked();
}

std::vector<RunningPulse> PulseJournal::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RunningPulse> entries;
  for (const auto& [board, e] : running_)
    entries.push_back({board, e.selected, e.before, e.pulsed});
  return entries;
}

// Tells of the last write only, and is empty when that went well; what went wrong in reading is
// given by Left through its own argument.
std::string PulseJournal::Problem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

// Call with mutex_ held. A failed write is noted in problem_ and the entries stay in memory, so
// the next Set that changes something tries again with all of them.
void PulseJournal::WriteLocked() {
  if (path_.empty()) return;
  problem_.clear();
  if (running_.empty()) {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      problem_ = path_ + ": " + std::strerror(errno);
    } else {
      try {
        // Without the sync, a power cut could bring the removed file back, and pulses already
        // ended would be read as still running.
        state::SyncFolder(FolderOf(path_));
      } catch (const state::FileError& e) {
        problem_ = e.what();
      }
    }
    return;
  }
  std::string text;
  for (const auto& [board, e] : running_) {
    text += board + " " + e.selected.Text() + " " + e.before.Text() + " " + e.pulsed.Text() + "\n";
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
