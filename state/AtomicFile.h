#pragma once

// A file replaced whole: a new file beside it, written, flushed to disk, renamed over the old
// one and the folder flushed, so that a process killed at any instant leaves the old file or
// the new one, never a torn one. The boards' states and the bridge's running pulses are kept so.

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace state {

// A clear message for people from the system's error number: "Permission denied".
std::string SystemReason(int error);

// The steps of a replacement, for a caller that tells people what failed in its own words.
enum class ReplaceStep {
  kClearing,        // a new file left by a killed writer is in the way
  kCreating,        // the new file cannot be made
  kWriting,         // the new file cannot be written (or closed)
  kFlushing,        // the new file cannot be flushed to disk
  kRenaming,        // the new file cannot replace the old
  kOpeningFolder,   // the folder cannot be opened to flush it
  kFlushingFolder,  // the folder cannot be flushed
};

// A replacement that failed: which step, on which file or folder, and the system's reason
// (errno). what() is "PATH: REASON". The old file is left as it was; the new one is removed,
// unless only the folder's flush failed, when the new file is already in place.
class ReplaceError : public std::runtime_error {
 public:
  ReplaceError(ReplaceStep step, std::string path, int error);
  ReplaceStep Step() const { return step_; }
  const std::string& Path() const { return path_; }
  int Error() const { return error_; }

 private:
  ReplaceStep step_;
  std::string path_;
  int error_;
};

// Replaces the file at `path` with `text`. The new file is `path` + ".new", made afresh with
// `mode` whatever the umask (one left there is removed first, never written through: it might
// be a link someone put there). The caller makes sure no one else replaces the same file at
// the same time. Throws ReplaceError.
void ReplaceFile(const std::string& path, std::string_view text, mode_t mode);

// The name of the new file ReplaceFile writes beside `path`.
std::string NewFileOf(const std::string& path);

// Flushes a folder's entries to disk (after a rename or an unlink in it). Some file systems
// cannot flush a folder (EINVAL); that counts as done. Throws ReplaceError (kOpeningFolder or
// kFlushingFolder).
void SyncFolder(const std::string& folder);

}  // namespace state
