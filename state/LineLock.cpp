// The lock of one line's states.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/SystemError.h"
#include "state/Files.h"
#include "state/FolderTrust.h"
#include "state/Store.h"
#include "state/StoreParts.h"

namespace state {

using namespace detail;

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
    throw StateError(
        "Cannot open the lock file " + Escaped(path) + " of the remembered states: " +
        (error == ELOOP ? std::string("it is a symbolic link") : base::SystemReason(error)) +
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
      throw StateError("Cannot lock " + Escaped(path) + ": " + base::SystemReason(error) + ".");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd_);
      throw StateError("Another program has held the lock " + Escaped(path) + " for more than " +
                       std::to_string(patience.count() / 1000) +
                       " seconds. Find it with \"fuser -v " + Escaped(path) + "\".");
    }
    waited_ = true;
    // Short pauses first: a frame on a pseudo-terminal or a fast adapter takes a millisecond or
    // two, and several programs switching one board at once should follow each other closely.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

LineLock::~LineLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor releases the flock
}

}  // namespace state
