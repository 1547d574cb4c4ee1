#pragma once

// The file system as the store uses it, for every program that keeps files of its own: a file
// replaced whole (a new file beside it, written, flushed to disk, renamed over the old one and
// the folder flushed, so that a process killed at any instant leaves the old file or the new
// one, never a torn one), and folders private to their user.

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace state {

// The steps that can fail, for a caller that tells people what failed in its own words.
enum class FileStep {
  kNotAFolder,      // something that is not a folder is where a folder should be (ENOTDIR)
  kMakingFolder,    // a folder cannot be made
  kClearing,        // a new file left by a killed writer is in the way
  kCreating,        // the new file cannot be made
  kWriting,         // the new file cannot be written (or closed)
  kFlushing,        // the new file cannot be flushed to disk
  kRenaming,        // the new file cannot replace the old
  kOpeningFolder,   // the folder cannot be opened to flush it
  kFlushingFolder,  // the folder cannot be flushed
};

// A step on a file or folder that failed: which step, on which path, and the system's reason
// (errno). what() is "PATH: REASON". A failed replacement leaves the old file as it was and
// removes the new one, unless only the folder's flush failed, when the new file is in place.
class FileError : public std::runtime_error {
 public:
  FileError(FileStep step, std::string path, int error);
  FileStep Step() const { return step_; }
  const std::string& Path() const { return path_; }
  int Error() const { return error_; }

 private:
  FileStep step_;
  std::string path_;
  int error_;
};

// Replaces the file at `path` with `text`. The new file is `path` + ".new", made afresh with
// `mode` whatever the umask (one left there is removed first, never written through: it might
// be a link someone put there). The caller makes sure no one else replaces the same file at
// the same time. Throws FileError.
void ReplaceFile(const std::string& path, std::string_view text, mode_t mode);

// The name of the new file ReplaceFile writes beside `path`.
std::string NewFileOf(const std::string& path);

// Makes `folder` and every missing folder above it, each readable and writable by the user
// alone (0700 whatever the umask): what is kept there decides where frames go, or what a board
// is remembered to have. Throws FileError (kNotAFolder, kMakingFolder) naming the path at fault.
void MakePrivateFolders(const std::string& folder);

// A secret's file (a password, the users' hashes) refused when it is not a regular file or when
// its group or others may read it: checked on the open descriptor, so the file that is read is
// the file that was checked.
class PrivateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first `limit` bytes of the private file at `path`. Raises PrivateFileError with `shownAs`
// followed by what is wrong ("FILE is not a regular file", "FILE: Permission denied").
std::string ReadPrivateFile(const std::string& path, const std::string& shownAs, std::size_t limit);

// Flushes a folder's entries to disk (after a rename or an unlink in it). Some file systems
// cannot flush a folder (EINVAL); that counts as done. Throws FileError (kOpeningFolder or
// kFlushingFolder).
void SyncFolder(const std::string& folder);

}  // namespace state
