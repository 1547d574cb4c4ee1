#include "cli/Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vostemctl::signals {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t pending = 0;
volatile std::sig_atomic_t remembering = 0;
int rememberers = 0;
int deferrals = 0;
sigset_t held;
// The handler writes a byte here, so that a wait in poll wakes whenever the signal comes, even
// in the instant before the wait begins.
int wake[2] = {-1, -1};

void Handle(int signal) {
  if (pending == 0) pending = signal;
  if (!remembering) _exit(128 + signal);  // nothing open, nothing half done
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = write(wake[1], &byte, 1);
  errno = saved;
}

void Remembering(int change) {
  rememberers += change;
  remembering = rememberers > 0;
}

}  // namespace

void Install() {
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  sigemptyset(&held);
  for (int signal : kSignals) sigaddset(&held, signal);
  struct sigaction action {};
  action.sa_handler = Handle;
  action.sa_mask = held;
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) {
    // A signal the shell set to be ignored (nohup, a background job's SIGINT) stays ignored.
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

int Pending() { return pending; }

void ExitIfPending() {
  if (pending == 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(128 + pending);
}

Deferral::Deferral() {
  if (deferrals++ == 0) {
    Remembering(+1);
    sigprocmask(SIG_BLOCK, &held, nullptr);
  }
}

Deferral::~Deferral() {
  if (--deferrals == 0) {
    // What came meanwhile is handled now, while it is still only remembered.
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    Remembering(-1);
  }
}

Remember::Remember() { Remembering(+1); }

Remember::~Remember() { Remembering(-1); }

int WaitOrSignal(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (pending == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{wake[0], POLLIN, 0};
    // Whole days fit an int of milliseconds many times over.
    poll(&p, wake[0] >= 0 ? 1 : 0, static_cast<int>(left.count()) + 1);
  }
  return pending;
}

}  // namespace vostemctl::signals
