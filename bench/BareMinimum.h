#pragma once

// The least a program must do to put two bytes on a line: open, lock, raw 2400 8N1, write,
// drain, unlock, close. The baseline every press is measured against.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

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
