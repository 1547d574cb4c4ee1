#include "state/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "state/FolderTrust.h"

namespace state {

namespace {

constexpr char kSharedFolder[] = "/var/lib/vostem";
constexpr char kMagic[] = "vostem-state";
constexpr char kBoardSuffix[] = ".state";
constexpr char kNewSuffix[] = ".new";
constexpr char kLockSuffix[] = ".lock";
// A state file is a few hundred bytes; anything much larger was never written by us, and
// reading it whole would let a planted file take memory.
constexpr off_t kLargestFile = 16 * 1024;
// File names stay far below the 255 bytes most file systems allow, with room for the address
// and the suffixes.
constexpr std::size_t kLongestKey = 160;
constexpr std::size_t kKeptOfLongKey = 140;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool IsPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Line texts come from links anyone in the folder's group may make: in files and messages their
// control characters are written as escapes, so they can neither break the file's lines nor
// reach a terminal raw.
std::string Escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool Unescape(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i == text.size()) return false;
    if (text[i] == '\\') {
      out += '\\';
    } else if (text[i] == 'n') {
      out += '\n';
    } else if (text[i] == 'x' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

std::string Board(std::string_view line, int address) {
  return "board " + std::to_string(address) + " on " + Escaped(line);
}

constexpr char kRemedy[] =
    "Switch all four outputs of the board once with \"vostemctl set\" to record a fresh state.";

std::string UnknownMessage(const std::string& path, const std::string& what,
                           const char* remedy = kRemedy) {
  return "The remembered state in " + Escaped(path) + " cannot be used: " + what + ". " + remedy;
}

// Opens a file descriptor on `path` for a state file or a lock file: never through a symbolic
// link, never blocking on a FIFO someone put there. -1 with errno on failure.
int OpenNoFollow(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something else";
}

// The mode of new files: a folder its group may write is shared, so its files are too.
mode_t FileMode(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWGRP)) return 0660;
  return 0600;
}

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throw StateError("Cannot open the state folder " + Escaped(folder) +
                     " to flush it: " + SystemReason(errno) + ".");
  const int result = fsync(fd);
  const int error = errno;
  close(fd);
  // Some file systems cannot flush a folder (EINVAL); the rename is then as durable as it gets.
  if (result != 0 && error != EINVAL) {
    throw StateError("Cannot flush the state folder " + Escaped(folder) + ": " +
                     SystemReason(error) + ".");
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The time as the file writes it; false unless `text` is exactly such a time of a real day.
bool ParseIsoTime(std::string_view text, std::chrono::system_clock::time_point& time) {
  static constexpr char kPattern[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof kPattern - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return false;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  // The clock counts nanoseconds in 64 bits, which reach the year 2262: a time far beyond
  // any file's change is no time this program wrote.
  if (number(0, 4) < 1970 || number(0, 4) > 2200) return false;
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  const std::tm asked = tm;
  const std::time_t seconds = timegm(&tm);
  // timegm moves 30 February on to March: a date that does not come back unchanged is not one.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec) {
    return false;
  }
  time = std::chrono::system_clock::from_time_t(seconds);
  return true;
}

bool ParseAddress(std::string_view text, int& address) {
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (text.size() > 1 && text[0] == '0') return false;
  if (value > kLastAddress) return false;
  address = value;
  return true;
}

// The line and address a board file's name stands for, as far as the name tells: a long line's
// name keeps only its beginning. False for a name that is no board file's.
bool SplitBoardName(std::string_view name, std::string& line, int& address, bool& whole) {
  if (name.size() <= sizeof kBoardSuffix - 1 ||
      name.substr(name.size() - (sizeof kBoardSuffix - 1)) != kBoardSuffix) {
    return false;
  }
  name.remove_suffix(sizeof kBoardSuffix - 1);
  const std::size_t at = name.rfind('@');
  if (at == std::string_view::npos || !ParseAddress(name.substr(at + 1), address)) return false;
  std::string_view key = name.substr(0, at);
  whole = key.find('~') == std::string_view::npos;
  if (!whole) key = key.substr(0, key.find('~'));
  line.clear();
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '%' && i + 2 < key.size() && HexValue(key[i + 1]) >= 0 &&
        HexValue(key[i + 2]) >= 0) {
      line += static_cast<char>(HexValue(key[i + 1]) * 16 + HexValue(key[i + 2]));
      i += 2;
    } else {
      line += key[i];
    }
  }
  return true;
}

void MakeFolders(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      throw StateError("The state folder " + Escaped(path) + " is " + KindOf(st.st_mode) +
                       ", not a folder. Remove it, or set VOSTEM_STATE_DIR to another folder.");
    }
    return;
  }
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeFolders(path.substr(0, slash));
  // 0700 whatever the umask: states of someone's boards are theirs alone. The shared folder is
  // never made here; the package makes it with the group's rights.
  if (mkdir(path.c_str(), 0700) == 0) {
    chmod(path.c_str(), 0700);
  } else if (errno != EEXIST) {
    throw StateError("Cannot create the state folder " + Escaped(path) + ": " +
                     SystemReason(errno) + ". Set VOSTEM_STATE_DIR to a folder you may write.");
  }
}

}  // namespace

std::string SystemReason(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which may or may not be in the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text;
}

std::string StateFolder() {
  std::string folder = Env("VOSTEM_STATE_DIR");
  if (!folder.empty()) {
    if (folder[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) folder = std::string(cwd) + "/" + folder;
    }
    return folder;
  }
  struct stat st {};
  if (stat(kSharedFolder, &st) == 0 && S_ISDIR(st.st_mode) &&
      access(kSharedFolder, W_OK | X_OK) == 0) {
    return kSharedFolder;
  }
  // The XDG Base Directory rules: a relative path in XDG_STATE_HOME is invalid and ignored.
  std::string base = Env("XDG_STATE_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = Env("HOME");
    if (home.empty() || home[0] != '/') {
      const passwd* user = getpwuid(getuid());
      home = user && user->pw_dir ? user->pw_dir : "";
    }
    if (home.empty() || home[0] != '/') {
      throw StateError(
          "There is no folder for the boards' remembered states: HOME is not set. Set "
          "VOSTEM_STATE_DIR to a folder you may write.");
    }
    base = home + "/.local/state";
  }
  return base + "/vostem";
}

std::string LineKey(std::string_view line) {
  std::string key;
  for (unsigned char c : line) {
    // A leading dot would hide the file or make "." and "..": escaped like any other byte
    // that is not a letter, a digit, '-' or '_'.
    if (IsPlain(c) && !(c == '.' && key.empty())) {
      key += static_cast<char>(c);
    } else {
      key += '%';
      key += kHex[c >> 4];
      key += kHex[c & 0xF];
    }
  }
  if (key.empty()) key = "%";  // never a line's escape: those are three characters
  if (key.size() > kLongestKey) {
    // The beginning stays readable; the hash of the whole text keeps two long lines apart, and
    // the file names its line in full, so even a collision is caught when it is read.
    std::size_t keep = kKeptOfLongKey;
    while (keep > 0 && (key[keep - 1] == '%' || (keep > 1 && key[keep - 2] == '%'))) --keep;
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(line)));
    key = key.substr(0, keep) + "~" + hash;
  }
  return key;
}

std::string IsoTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string FormatStateFile(const BoardState& board) {
  std::string text;
  text += "# The remembered state of one relay board, written whole by vostem; see vostemctl(1).\n";
  text += "# outputs: output 1 first, 1 on and 0 off; confirmed: no when the last press failed.\n";
  text += std::string(kMagic) + " " + std::to_string(kFormatVersion) + "\n";
  text += "line " + Escaped(board.line) + "\n";
  text += "address " + std::to_string(board.address) + "\n";
  text += "outputs " + OutputsText(board.outputs) + "\n";
  text += std::string("confirmed ") + (board.confirmed ? "yes" : "no") + "\n";
  text += "changed " + IsoTime(board.changed) + "\n";
  return text;
}

std::string ParseStateFile(std::string_view text, BoardState& board) {
  if (text.empty()) return "it is empty";
  if (text.back() != '\n') return "its last line is cut off";
  enum Key { kLine, kAddress, kOutputs, kConfirmed, kChanged, kKeyCount };
  static constexpr std::string_view kNames[kKeyCount] = {"line", "address", "outputs", "confirmed",
                                                         "changed"};
  bool seen[kKeyCount] = {};
  bool versioned = false;
  BoardState read;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string at = "line " + std::to_string(number) + ": ";
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (!versioned) {
      if (name != kMagic) return at + "it does not begin with \"" + kMagic + " VERSION\"";
      if (value != std::to_string(kFormatVersion)) {
        return "it is of format version " + Escaped(value.substr(0, 20)) +
               " and this program reads version " + std::to_string(kFormatVersion);
      }
      versioned = true;
      continue;
    }
    const auto key = std::find(std::begin(kNames), std::end(kNames), name);
    if (key == std::end(kNames)) {
      return at + "\"" + Escaped(name.substr(0, 40)) + "\" is not a field of a state file";
    }
    const int index = static_cast<int>(key - std::begin(kNames));
    if (seen[index]) return at + "\"" + std::string(name) + "\" is given twice";
    seen[index] = true;
    bool good = true;
    switch (index) {
      case kLine:
        good = Unescape(value, read.line);
        break;
      case kAddress:
        good = ParseAddress(value, read.address);
        break;
      case kOutputs: {
        const std::optional<Outputs> outputs = ParseOutputsText(value);
        good = outputs.has_value();
        if (good) read.outputs = *outputs;
        break;
      }
      case kConfirmed:
        good = value == "yes" || value == "no";
        read.confirmed = value == "yes";
        break;
      case kChanged:
        good = ParseIsoTime(value, read.changed);
        break;
    }
    if (!good) return at + "the value of \"" + std::string(name) + "\" is not valid";
  }
  if (!versioned) return "it holds no \"" + std::string(kMagic) + "\" line";
  for (int index = 0; index < kKeyCount; ++index) {
    if (!seen[index]) return "the field \"" + std::string(kNames[index]) + "\" is missing";
  }
  board = read;
  return {};
}

// --- LineLock ---

LineLock::LineLock(const Store& store, std::string line, std::chrono::milliseconds patience)
    : store_(&store), line_(std::move(line)) {
  if (std::string loose = LooseFolderProblem(store.Folder(), "The state folder",
                                             "change what a board is remembered to have");
      !loose.empty()) {
    throw LooseFolderError(loose);
  }
  const std::string path = store.LockFile(line_);
  // Mostly the lock file is there already: one call then. flock needs no write access, so a
  // lock file another member of the group made will do.
  fd_ = OpenNoFollow(path, O_RDONLY);
  if (fd_ < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    store.MakeFolder();
    const mode_t mode = FileMode(store.Folder());
    fd_ = OpenNoFollow(path, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd_ >= 0) {
      fchmod(fd_, mode);  // the umask must not keep the group out of a shared folder's lock
    } else if (errno == EEXIST) {
      fd_ = OpenNoFollow(path, O_RDONLY);  // another program made it meanwhile
    }
  }
  if (fd_ < 0) {
    const int error = errno;
    throw StateError("Cannot open the lock file " + Escaped(path) + " of the remembered states: " +
                     (error == ELOOP ? std::string("it is a symbolic link") : SystemReason(error)) +
                     ". Remove it if it is not a plain file, or set VOSTEM_STATE_DIR to a folder "
                     "you may write.");
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd_);
    throw StateError("The lock file " + Escaped(path) + " is " + KindOf(st.st_mode) +
                     ", not a plain file. Remove it.");
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::microseconds(500);
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) {
      close(fd_);
      throw StateError("Cannot lock " + Escaped(path) + ": " + SystemReason(error) + ".");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd_);
      throw StateError("Another program has held the lock " + Escaped(path) + " for more than " +
                       std::to_string(patience.count() / 1000) +
                       " seconds. Find it with \"fuser -v " + Escaped(path) + "\".");
    }
    // Short pauses first: a frame on a pseudo-terminal or a fast adapter takes a millisecond or
    // two, and several programs switching one board at once should follow each other closely.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

LineLock::~LineLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor releases the flock
}

// --- Store ---

Store::Store() : folder_(StateFolder()) {}

Store::Store(std::string folder) : folder_(std::move(folder)) {
  if (!folder_.empty() && folder_[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) folder_ = std::string(cwd) + "/" + folder_;
  }
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

std::string Store::BoardFile(std::string_view line, int address) const {
  return folder_ + "/" + LineKey(line) + "@" + std::to_string(address) + kBoardSuffix;
}

std::string Store::LockFile(std::string_view line) const {
  return folder_ + "/" + LineKey(line) + kLockSuffix;
}

void Store::MakeFolder() const { MakeFolders(folder_); }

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
      return unknown("it cannot be read (" + SystemReason(error) + ")",
                     "Let this user read it, or switch all four outputs of the board once with "
                     "\"vostemctl set\" to record a fresh state.");
    }
    return unknown("it cannot be opened (" + SystemReason(error) + ")");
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
      return unknown("it cannot be read (" + SystemReason(error) + ")");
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
  const std::string problem = ParseStateFile(text, board);
  if (!problem.empty()) {
    const bool version = problem.rfind("it is of format version", 0) == 0;
    return unknown(version ? problem : "it is damaged (" + problem + ")");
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
  const std::string fresh = path + kNewSuffix;
  const auto fail = [&](const std::string& what, int error) {
    unlink(fresh.c_str());
    throw StateError("Cannot record the state of " + Board(board.line, board.address) + " in " +
                     Escaped(path) + ": " + what + " (" + SystemReason(error) + ").");
  };
  if (unlink(fresh.c_str()) != 0 && errno != ENOENT)
    fail("the unfinished file is in the way", errno);
  const mode_t mode = FileMode(folder_);
  const int fd = OpenNoFollow(fresh, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) fail("the new file cannot be created", errno);
  fchmod(fd, mode);
  if (!WriteAll(fd, FormatStateFile(board))) {
    const int error = errno;
    close(fd);
    fail("the new file cannot be written", error);
  }
  if (fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    fail("the new file cannot be flushed to disk", error);
  }
  if (close(fd) != 0) fail("the new file cannot be written", errno);
  if (rename(fresh.c_str(), path.c_str()) != 0) fail("the new file cannot replace the old", errno);
  SyncFolder(folder_);
}

int Store::Forget(const LineLock& lock, int address) const {
  if (lock.store_->Folder() != folder_) {
    throw StateError("Cannot forget board " + std::to_string(address) + ": the lock is not held.");
  }
  const std::string path = BoardFile(lock.Line(), address);
  unlink((path + kNewSuffix).c_str());
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return 0;
    throw StateError("Cannot forget " + Board(lock.Line(), address) + ": " + Escaped(path) +
                     " cannot be removed (" + SystemReason(errno) + ").");
  }
  SyncFolder(folder_);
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
