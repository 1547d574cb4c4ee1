#pragma once

// The least a program must do to put two bytes on a line: open, lock, raw 2400 8N1, write,
// drain, unlock, close; and, since every press is remembered, the least it must do to read the
// board's remembered state under its line's lock. The baseline every press is measured against.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace bench {

// Takes the line's lock, reads the board's state file and lets the lock go: what a press that
// repeats the remembered outputs needs at the least, with no checks of what it opens.
inline void BareMinimumRecordLookup(const std::string& lockPath, const std::string& statePath) {
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  flock(lock, LOCK_EX);
  const int state = open(statePath.c_str(), O_RDONLY | O_CLOEXEC);
  char text[512];
  [[maybe_unused]] const ssize_t got = read(state, text, sizeof text);
  close(state);
  close(lock);
}

inline void BareMinimumPress(const char* path, const char frame[2]) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  flock(fd, LOCK_EX | LOCK_NB);
  ioctl(fd, TIOCEXCL);
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&t, B2400);
  cfsetospeed(&t, B2400);
  tcsetattr(fd, TCSANOW, &t);
  [[maybe_unused]] const ssize_t written = write(fd, frame, 2);
  tcdrain(fd);
  ioctl(fd, TIOCNXCL);
  close(fd);
}

}  // namespace bench
