/*
 * Replaces files whole, makes private folders and reads private files, reporting each failed step
 * by exception. A replacement runs in a fixed order: clear, create, write, flush, rename, then
 * flush the folder that holds the name. Nothing is shared between calls but the file system
 * itself, so two writers of one path would meet at the same new file.
 */
#include "state/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/SystemError.h"

namespace state {
namespace {

// One write may take only part of the data, so the rest is offered again until none is left; a
// signal's interruption just repeats the call.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The base class is built first, so the message copies `path` before it is moved into `path_`.
FileError::FileError(FileStep step, std::string path, int error)
    : std::runtime_error(path + ": " + base::SystemReason(error)),
      step_(step),
      path_(std::move(path)),
      error_(error) {}

std::string NewFileOf(const std::string& path) { return path + ".new"; }

void ReplaceFile(const std::string& path, std::string_view text, mode_t mode) {
  const std::string fresh = NewFileOf(path);
  // The error number arrives by value, so the unlink here cannot change what is reported.
  const auto fail = [&](FileStep step, int error) {
    unlink(fresh.c_str());
    throw FileError(step, step == FileStep::kRenaming ? path : fresh, error);
  };
  if (unlink(fresh.c_str()) != 0 && errno != ENOENT) fail(FileStep::kClearing, errno);
  int fd;
  do {
    fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
              mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(FileStep::kCreating, errno);
  // The umask may have cut the mode given to open; this sets it in full.
  fchmod(fd, mode);
  if (!WriteAll(fd, text)) {
    const int error = errno;
    close(fd);
    fail(FileStep::kWriting, error);
  }
  // Flushed before the rename, or a power cut could leave the final name on content that never
  // reached the disk.
  if (fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    fail(FileStep::kFlushing, error);
  }
  if (close(fd) != 0) fail(FileStep::kWriting, errno);
  if (rename(fresh.c_str(), path.c_str()) != 0) fail(FileStep::kRenaming, errno);
  // "a" flushes ".", "/a" flushes "/", and "/x/a" flushes "/x".
  const std::size_t slash = path.rfind('/');
  SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

void MakePrivateFolders(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw FileError(FileStep::kNotAFolder, folder, ENOTDIR);
    return;
  }
  const std::size_t slash = folder.find_last_of('/');
  // Parents come first; the recursion stops at an existing folder, or where no parent is left to
  // name.
  if (slash != std::string::npos && slash > 0) MakePrivateFolders(folder.substr(0, slash));
  if (mkdir(folder.c_str(), 0700) == 0) {
    chmod(folder.c_str(), 0700);
  } else if (errno != EEXIST) {
    // EEXIST is accepted because another process may have made the folder since the stat.
    throw FileError(FileStep::kMakingFolder, folder, errno);
  }
}

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FileError(FileStep::kOpeningFolder, folder, errno);
  const int result = fsync(fd);
  const int error = errno;
  close(fd);
  if (result != 0 && error != EINVAL) {
    throw FileError(FileStep::kFlushingFolder, folder, error);
  }
}

std::string ReadPrivateFile(const std::string& path, const std::string& shownAs,
                            std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw PrivateFileError(shownAs + ": " + base::SystemReason(errno));
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = std::string(": ") + base::SystemReason(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = " is not a regular file";
  } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    problem = " may be read by its group or others; make it private with chmod 600 " + path;
  }
  std::string content;
  char buf[4096];
  while (problem.empty() && content.size() < limit) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::string(": ") + base::SystemReason(errno);
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!problem.empty()) throw PrivateFileError(shownAs + problem);
  // The last read may overshoot: with a limit of 5000, two full reads give 8192 bytes, cut here to
  // 5000.
  if (content.size() > limit) content.resize(limit);
  return content;
}

}  // namespace state
