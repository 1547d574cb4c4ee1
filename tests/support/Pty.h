#pragma once

// A pseudo-terminal pair for tests that need a serial line: the test holds the master end and
// reads what a program wrote to the slave; a temporary port folder links comN to the slave.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/TempFolder.h"

namespace testing_support {

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_ = ptsname(master_);
    // Until the first opener of the slave sets its own, the line has the kernel's defaults.
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int Master() const { return master_; }
  const std::string& SlavePath() const { return slave_; }

  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Everything that arrives within `quietMs` of the last byte, up to `max` bytes.
  std::string Read(std::size_t max = 65536, int quietMs = 50) const {
    std::string data;
    char buf[4096];
    while (data.size() < max) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0 || !(p.revents & POLLIN)) break;
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
  }

  // Reads until exactly `count` bytes came, or `timeoutMs` passed.
  std::string ReadExactly(std::size_t count, int timeoutMs = 2000) const {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (master_ < 0) return data;  // closed by the test: nothing can come
    // While no program holds the slave open, the master reports a hang-up to every poll at once.
    // A wait on that state would spin and take a core from the program it waits for; the
    // edge-triggered wait sleeps until something changes (data came, an opener came or went).
    const int changes = epoll_create1(EPOLL_CLOEXEC);
    if (changes < 0) throw std::runtime_error("no epoll");
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLET;
    if (epoll_ctl(changes, EPOLL_CTL_ADD, master_, &watch) != 0) {
      close(changes);
      throw std::runtime_error("cannot watch the pseudo-terminal");
    }
    char buf[4096];
    while (data.size() < count) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(master_, buf, std::min(sizeof buf, count - data.size()));
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      epoll_event seen{};
      epoll_wait(changes, &seen, 1, static_cast<int>(left.count()));
    }
    close(changes);
    return data;
  }

  termios LineSettings() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

// A fresh folder in VOSTEM_PORT_DIR for the length of a test, restored afterwards.
class PortFolder {
 public:
  PortFolder() : folder_("vostem-ports"), env_("VOSTEM_PORT_DIR", folder_.Path()) {}

  const std::string& Path() const { return folder_.Path(); }

  // Points comN at target, replacing an earlier link.
  void Link(int port, const std::string& target) const {
    const std::string link = Path() + "/com" + std::to_string(port);
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("cannot link");
  }

 private:
  TempFolder folder_;
  ScopedEnv env_;
};

}  // namespace testing_support
