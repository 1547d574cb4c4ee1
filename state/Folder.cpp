// The folder rules: which folder holds the states, what its files are named, what may be
// opened there and with which mode.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/Hex.h"
#include "base/SystemError.h"
#include "state/Files.h"
#include "state/Store.h"
#include "state/StoreParts.h"

namespace state {

namespace {

constexpr char kSharedFolder[] = "/var/lib/vostem";
constexpr char kBoardSuffix[] = ".state";
constexpr char kLockSuffix[] = ".lock";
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

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

namespace detail {

// Opens a file descriptor on `path` for a state file or a lock file: never through a symbolic
// link, never blocking on a FIFO someone put there. -1 with errno on failure.
int OpenNoFollow(const std::string& path, int flags, mode_t mode) {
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
    if (key[i] == '%' && i + 2 < key.size() && base::HexDigitValue(key[i + 1]) >= 0 &&
        base::HexDigitValue(key[i + 2]) >= 0) {
      line +=
          static_cast<char>(base::HexDigitValue(key[i + 1]) * 16 + base::HexDigitValue(key[i + 2]));
      i += 2;
    } else {
      line += key[i];
    }
  }
  return true;
}

// 0700 whatever the umask: states of someone's boards are theirs alone. The shared folder is
// never made here; the package makes it with the group's rights.
void MakeFolders(const std::string& path) {
  try {
    MakePrivateFolders(path);
  } catch (const FileError& e) {
    if (e.Step() == FileStep::kNotAFolder) {
      struct stat st {};
      stat(e.Path().c_str(), &st);
      throw StateError("The state folder " + Escaped(e.Path()) + " is " + KindOf(st.st_mode) +
                       ", not a folder. Remove it, or set VOSTEM_STATE_DIR to another folder.");
    }
    throw StateError("Cannot create the state folder " + Escaped(e.Path()) + ": " +
                     base::SystemReason(e.Error()) +
                     ". Set VOSTEM_STATE_DIR to a folder you may write.");
  }
}

}  // namespace detail

using namespace detail;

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
      key += base::HexDigit(c >> 4);
      key += base::HexDigit(c);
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

std::string Store::BoardFile(std::string_view line, int address) const {
  return folder_ + "/" + LineKey(line) + "@" + std::to_string(address) + kBoardSuffix;
}

std::string Store::LockFile(std::string_view line) const {
  return folder_ + "/" + LineKey(line) + kLockSuffix;
}

void Store::MakeFolder() const { MakeFolders(folder_); }

}  // namespace state
