#include "state/ServiceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/SystemError.h"
#include "state/FolderTrust.h"
#include "state/StoreParts.h"

namespace state {

using namespace detail;

std::string ServiceLockFile(const Store& store) { return store.Folder() + "/vostemd.running"; }

ServiceLock::ServiceLock(const Store& store) {
  if (std::string loose = LooseFolderProblem(store.Folder(), "The state folder",
                                             "change what a board is remembered to have");
      !loose.empty()) {
    throw LooseFolderError(loose);
  }
  store.MakeFolder();
  const std::string path = ServiceLockFile(store);
  const mode_t mode = FileMode(store.Folder());
  fd_ = OpenNoFollow(path, O_RDWR | O_CREAT, mode);
  // flock needs no write access: a mark another member of the group made will do.
  if (fd_ < 0 && errno == EACCES) fd_ = OpenNoFollow(path, O_RDONLY);
  if (fd_ < 0) {
    const int error = errno;
    throw StateError(
        "Cannot open " + Escaped(path) + ": " +
        (error == ELOOP ? std::string("it is a symbolic link") : base::SystemReason(error)) +
        ". Remove it if it is not a plain file.");
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd_);
    throw StateError("The file " + Escaped(path) + " is " + KindOf(st.st_mode) +
                     ", not a plain file. Remove it.");
  }
  // A vostemctl testing the mark holds it shared for a moment: a few short tries get past that,
  // where a running vostemd holds it for good.
  int tries = 0;
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR) &&
         ++tries < 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    char pid[32] = {};
    const ssize_t n = pread(fd_, pid, sizeof pid - 1, 0);
    std::string who = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string();
    while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
    close(fd_);
    if (error == EWOULDBLOCK) {
      throw StateError("Another vostemd" + (who.empty() ? "" : " (process " + Escaped(who) + ")") +
                       " already runs for the state folder " + Escaped(store.Folder()) +
                       ". Stop it first, or give this one a folder of its own with "
                       "VOSTEM_STATE_DIR.");
    }
    throw StateError("Cannot lock " + Escaped(path) + ": " + base::SystemReason(error) + ".");
  }
  // The umask must not keep the group from reading a shared folder's mark; the owner of a file
  // another member made may not change it, which does not matter: the lock is what counts.
  if (st.st_uid == geteuid()) fchmod(fd_, mode);
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd_, 0) == 0 && pwrite(fd_, text.data(), text.size(), 0) < 0) {
    // Only for people: the lock is held all the same.
  }
}

ServiceLock::~ServiceLock() {
  if (fd_ >= 0) close(fd_);
}

bool ServiceRuns(const Store& store) {
  const int fd = OpenNoFollow(ServiceLockFile(store), O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  bool held = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  }
  close(fd);  // releases the shared lock when it was taken
  return held;
}

}  // namespace state
