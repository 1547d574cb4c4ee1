#pragma once

// A kernel that plays a device this machine does not have, over a real pseudo-terminal: the
// answers a USB adapter or a built-in UART would give (modem lines, a queue that takes time or
// never empties, no line status register, a hang-up, a close that blocks) are laid over the
// pseudo-terminal's own. Whatever a test does not set is the kernel's real answer.

#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "line/TtyKernel.h"

namespace testing_support {

class AdapterKernel : public line::SystemTtyKernel {
 public:
  // The device number that counts as the system console, if any.
  std::optional<dev_t> console;
  // 0: the device has modem lines (they are recorded, as a pseudo-terminal has none); else the
  // error number with which the driver says it has none or fails.
  int modemLines = 0;
  // TIOCOUTQ's answer; the kernel's own (always 0 on a pseudo-terminal) when unset. Gets how
  // many times it was asked before, from 0.
  std::function<int(int asked, int& bytes)> outputQueue;
  // TIOCSERGETLSR's answer; unset, the driver has none (ENOTTY), as on a USB adapter.
  std::function<int(int asked, unsigned& status)> lineStatus;
  // tcdrain's answer instead of the kernel's (at once on a pseudo-terminal). While drainBlocks
  // is true it waits first, as a driver whose device never says it is empty, until Unblock().
  std::function<int(int asked)> drain;
  bool drainBlocks = false;
  // Extra events poll() reports, as a hang-up.
  std::function<short()> pollEvents;
  // write()'s answer instead of the kernel's, and what happens after a write went through.
  std::function<int(std::string_view bytes, std::size_t& written)> write;
  std::function<void()> afterWrite;
  // tcsetattr's answer instead of the kernel's; a change to what tcgetattr found.
  std::function<int(const termios&)> setAttributes;
  std::function<void(int asked, termios&)> settingsFound;
  // While true, close() waits (as the kernel's closing wait does) until Unblock().
  bool closeBlocks = false;

  // What the line asked for, in order: "open", "read settings", "settings", "DTR on",
  // "RTS off", "write", "queue", "line status", "drain", "flush", "close".
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int Count(const std::string& call) {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
  }
  void Unblock() {
    {
      std::lock_guard lock(mutex_);
      closeBlocks = false;
      drainBlocks = false;
    }
    unblocked_.notify_all();
  }
  // Whether a close is waiting in Close() right now.
  bool CloseWaiting() {
    std::lock_guard lock(mutex_);
    return closeWaiting_;
  }
  // Whether a drain is waiting in DrainOutput() right now.
  bool DrainWaiting() {
    std::lock_guard lock(mutex_);
    return drainWaiting_;
  }

  bool IsConsole(dev_t device) override { return console && *console == device; }
  // The device it plays is a real one, not the pseudo-terminal under it.
  bool IsPseudoTerminal(dev_t) override { return false; }

  // Runs between the look at the path and its opening: a link changed in that moment.
  std::function<void()> beforeOpen;

  int Open(const std::string& path, int& fd) override {
    Record("open");
    if (beforeOpen) beforeOpen();
    return SystemTtyKernel::Open(path, fd);
  }
  int GetAttributes(int fd, termios& t) override {
    const int asked = Record("read settings");
    const int error = SystemTtyKernel::GetAttributes(fd, t);
    if (error == 0 && settingsFound) settingsFound(asked, t);
    return error;
  }
  int SetAttributes(int fd, const termios& t) override {
    Record("settings");
    return setAttributes ? setAttributes(t) : SystemTtyKernel::SetAttributes(fd, t);
  }
  int SetModemLines(int fd, int lines, bool on) override {
    if (modemLines != 0) return modemLines;
    if (lines & TIOCM_DTR) Record(on ? "DTR on" : "DTR off");
    if (lines & TIOCM_RTS) Record(on ? "RTS on" : "RTS off");
    (void)fd;
    return 0;
  }
  int Write(int fd, std::string_view bytes, std::size_t& written) override {
    Record("write");
    const int error = write ? write(bytes, written) : SystemTtyKernel::Write(fd, bytes, written);
    if (error == 0 && afterWrite) afterWrite();
    return error;
  }
  int Poll(int fd, short events, int timeoutMs, short& revents) override {
    const int error = SystemTtyKernel::Poll(fd, events, timeoutMs, revents);
    if (pollEvents) revents |= pollEvents();
    return error;
  }
  int OutputQueue(int fd, int& bytes) override {
    const int asked = Record("queue");
    return outputQueue ? outputQueue(asked, bytes) : SystemTtyKernel::OutputQueue(fd, bytes);
  }
  int LineStatus(int, unsigned& status) override {
    const int asked = Record("line status");
    return lineStatus ? lineStatus(asked, status) : ENOTTY;
  }
  int DrainOutput(int fd) override {
    const int asked = Record("drain");
    {
      std::unique_lock lock(mutex_);
      drainWaiting_ = drainBlocks;
      // Bounded, so that a test that forgets to unblock fails instead of hanging.
      unblocked_.wait_for(lock, std::chrono::seconds(60), [this] { return !drainBlocks; });
      drainWaiting_ = false;
    }
    return drain ? drain(asked) : SystemTtyKernel::DrainOutput(fd);
  }
  int FlushOutput(int fd) override {
    Record("flush");
    return SystemTtyKernel::FlushOutput(fd);
  }
  int Close(int fd) override {
    Record("close");
    {
      std::unique_lock lock(mutex_);
      closeWaiting_ = closeBlocks;
      // Bounded, so that a test that forgets to unblock fails instead of hanging.
      unblocked_.wait_for(lock, std::chrono::seconds(60), [this] { return !closeBlocks; });
      closeWaiting_ = false;
    }
    return SystemTtyKernel::Close(fd);
  }

 private:
  // Records a call; returns how many of its kind came before.
  int Record(const std::string& call) {
    std::lock_guard lock(mutex_);
    if (calls_.size() < 100000) calls_.push_back(call);
    return counts_[call]++;
  }

  std::mutex mutex_;
  std::condition_variable unblocked_;
  bool closeWaiting_ = false;
  bool drainWaiting_ = false;
  std::vector<std::string> calls_;
  std::map<std::string, int> counts_;
};

}  // namespace testing_support
