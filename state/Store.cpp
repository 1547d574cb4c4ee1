// The store: the boards' states read, listed, written and forgotten, each under its line's lock.

#include "state/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/SystemError.h"
#include "state/Files.h"
#include "state/StoreParts.h"

namespace state {

using namespace detail;

namespace {

// A state file is a few hundred bytes; anything much larger was never written by us, and
// reading it whole would let a planted file take memory.
constexpr off_t kLargestFile = 16 * 1024;

std::string Board(std::string_view line, int address) {
  return "board " + std::to_string(address) + " on " + Escaped(line);
}

constexpr char kRemedy[] =
    "Switch all four outputs of the board once with \"vostemctl set\" to record a fresh state.";

std::string UnknownMessage(const std::string& path, const std::string& what,
                           const char* remedy = kRemedy) {
  return "The remembered state in " + Escaped(path) + " cannot be used: " + what + ". " + remedy;
}

// The store's words for a state folder that could not be flushed.
StateError FolderNotFlushed(const std::string& folder, const FileError& e) {
  if (e.Step() == FileStep::kOpeningFolder) {
    return StateError("Cannot open the state folder " + Escaped(folder) +
                      " to flush it: " + base::SystemReason(e.Error()) + ".");
  }
  return StateError("Cannot flush the state folder " + Escaped(folder) + ": " +
                    base::SystemReason(e.Error()) + ".");
}

// Flushes the state folder after a change of its entries, or says why it cannot.
void SyncStateFolder(const std::string& folder) {
  try {
    SyncFolder(folder);
  } catch (const FileError& e) {
    throw FolderNotFlushed(folder, e);
  }
}

// What a replacement's step failing means for a state file.
const char* FailedStep(FileStep step) {
  switch (step) {
    case FileStep::kClearing:
      return "the unfinished file is in the way";
    case FileStep::kCreating:
      return "the new file cannot be created";
    case FileStep::kWriting:
      return "the new file cannot be written";
    case FileStep::kFlushing:
      return "the new file cannot be flushed to disk";
    case FileStep::kNotAFolder:
    case FileStep::kMakingFolder:
    case FileStep::kRenaming:
    case FileStep::kOpeningFolder:
    case FileStep::kFlushingFolder:
      break;
  }
  return "the new file cannot replace the old";
}

}  // namespace

Store::Store() : folder_(StateFolder()) {}

Store::Store(std::string folder) : folder_(std::move(folder)) {
  if (!folder_.empty() && folder_[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) folder_ = std::string(cwd) + "/" + folder_;
  }
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

namespace {

// Reads and checks one board file. `board` comes in with the line and address the caller
// expects (from its question or the file's name) and leaves with the file's state when known.
Recalled ReadBoardFile(const std::string& path, BoardState expected, bool lineKnown) {
  Recalled recalled;
  recalled.path = path;
  recalled.board = expected;
  const auto unknown = [&](const std::string& what, const char* remedy = kRemedy) {
    recalled.status = Recalled::Status::kUnknown;
    recalled.problem = UnknownMessage(path, what, remedy);
    return recalled;
  };
  const int fd = OpenNoFollow(path, O_RDONLY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return recalled;  // kNone
    if (error == ELOOP) {
      return unknown("it is a symbolic link, not a plain file",
                     "Remove it, then switch all four outputs of the board once with "
                     "\"vostemctl set\" to record a fresh state.");
    }
    if (error == EACCES) {
      return unknown("it cannot be read (" + base::SystemReason(error) + ")",
                     "Let this user read it, or switch all four outputs of the board once with "
                     "\"vostemctl set\" to record a fresh state.");
    }
    return unknown("it cannot be opened (" + base::SystemReason(error) + ")");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return unknown("it is " + KindOf(st.st_mode) + ", not a plain file",
                   "Remove it, then switch all four outputs of the board once with "
                   "\"vostemctl set\" to record a fresh state.");
  }
  if (st.st_size > kLargestFile) {
    close(fd);
    return unknown("it is damaged (far larger than a state file)");
  }
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return unknown("it cannot be read (" + base::SystemReason(error) + ")");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A regular file reads whole in one call: less than asked for is its end.
    if (got < text.size() && got == static_cast<std::size_t>(st.st_size)) break;
    if (got == text.size()) {
      close(fd);
      return unknown("it is damaged (it grows while it is read)");
    }
  }
  close(fd);
  text.resize(got);
  BoardState board;
  if (const StateFileProblem problem = ParseStateFile(text, board); !problem.empty()) {
    return unknown(problem.otherVersion ? problem.what : "it is damaged (" + problem.what + ")");
  }
  if (board.address != expected.address || (lineKnown && board.line != expected.line)) {
    return unknown("it is damaged (it names board " + std::to_string(board.address) + " on " +
                   Escaped(board.line) + ", which belongs in another file)");
  }
  recalled.status = Recalled::Status::kKnown;
  recalled.board = board;
  return recalled;
}

}  // namespace

Recalled Store::Read(std::string_view line, int address) const {
  BoardState expected;
  expected.line = std::string(line);
  expected.address = address;
  return ReadBoardFile(BoardFile(line, address), expected, true);
}

std::vector<Recalled> Store::List() const {
  std::vector<Recalled> boards;
  DIR* dir = opendir(folder_.c_str());
  if (!dir) return boards;
  while (const dirent* entry = readdir(dir)) {
    BoardState expected;
    bool whole = false;
    if (!SplitBoardName(entry->d_name, expected.line, expected.address, whole)) continue;
    const std::string path = folder_ + "/" + entry->d_name;
    Recalled recalled = ReadBoardFile(path, expected, false);
    // The file's own line must lead to this very file name, or it is another board's copy.
    if (recalled.status == Recalled::Status::kKnown &&
        BoardFile(recalled.board.line, recalled.board.address) != path) {
      recalled.status = Recalled::Status::kUnknown;
      recalled.problem =
          UnknownMessage(path, "it is damaged (it names board " +
                                   Board(recalled.board.line, recalled.board.address) +
                                   ", which belongs in another file)");
      recalled.board = expected;
    }
    boards.push_back(std::move(recalled));
  }
  closedir(dir);
  std::sort(boards.begin(), boards.end(), [](const Recalled& a, const Recalled& b) {
    if (a.board.line != b.board.line) return a.board.line < b.board.line;
    if (a.board.address != b.board.address) return a.board.address < b.board.address;
    return a.path < b.path;
  });
  return boards;
}

void Store::Write(const LineLock& lock, const BoardState& board) const {
  const std::string path = BoardFile(board.line, board.address);
  if (lock.store_->Folder() != folder_ || lock.Line() != board.line) {
    throw StateError("Cannot record the state of " + Board(board.line, board.address) +
                     ": its line's lock is not held.");
  }
  if (board.address < kFirstAddress || board.address > kLastAddress) {
    throw StateError("Cannot record the state of board " + std::to_string(board.address) +
                     ": addresses are " + std::to_string(kFirstAddress) + " to " +
                     std::to_string(kLastAddress) + ".");
  }
  // Under the lock no one else writes this board, so a new file left here is a killed
  // writer's: it is removed and made afresh, never written through (it might be a link).
  const mode_t mode = FileMode(folder_);
  try {
    ReplaceFile(path, FormatStateFile(board), mode);
  } catch (const FileError& e) {
    if (e.Step() == FileStep::kOpeningFolder || e.Step() == FileStep::kFlushingFolder) {
      throw FolderNotFlushed(folder_, e);
    }
    throw StateError("Cannot record the state of " + Board(board.line, board.address) + " in " +
                     Escaped(path) + ": " + FailedStep(e.Step()) + " (" +
                     base::SystemReason(e.Error()) + ").");
  }
}

int Store::Forget(const LineLock& lock, int address) const {
  if (lock.store_->Folder() != folder_) {
    throw StateError("Cannot forget board " + std::to_string(address) + ": the lock is not held.");
  }
  const std::string path = BoardFile(lock.Line(), address);
  unlink(NewFileOf(path).c_str());
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return 0;
    throw StateError("Cannot forget " + Board(lock.Line(), address) + ": " + Escaped(path) +
                     " cannot be removed (" + base::SystemReason(errno) + ").");
  }
  SyncStateFolder(folder_);
  return 1;
}

int Store::ForgetLine(const LineLock& lock) const {
  int forgotten = 0;
  std::vector<int> addresses;
  if (DIR* dir = opendir(folder_.c_str())) {
    const std::string prefix = LineKey(lock.Line()) + "@";
    while (const dirent* entry = readdir(dir)) {
      std::string line;
      int address = 0;
      bool whole = false;
      const std::string_view name = entry->d_name;
      if (name.rfind(prefix, 0) == 0 && SplitBoardName(name, line, address, whole)) {
        addresses.push_back(address);
      }
    }
    closedir(dir);
  }
  for (int address : addresses) forgotten += Forget(lock, address);
  return forgotten;
}

}  // namespace state
