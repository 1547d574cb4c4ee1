// Loaded into a program with LD_PRELOAD by the start-up benchmarks, so that the program itself
// carries nothing for them. When the first painting of the program's window is done (its
// widgets are painted one after another in one pass; the pass ends before the event loop takes
// the next event), it writes the monotonic clock's time (nanoseconds) to the descriptor named
// by VOSTEM_BENCH_PAINT_FD and ends the process on the spot, so that what is measured, time,
// memory or instructions, is the start-up and nothing after it.

#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <cstdint>
#include <cstdlib>

namespace {

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(int fd) : fd_(fd) {}

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      QTimer::singleShot(0, [fd = fd_] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t ns = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
        [[maybe_unused]] const ssize_t written = write(fd, &ns, sizeof ns);
        _exit(0);
      });
    }
    return false;
  }

 private:
  int fd_;
  bool seen_ = false;
};

void Install() {
  const char* fd = std::getenv("VOSTEM_BENCH_PAINT_FD");
  if (fd) qApp->installEventFilter(new FirstPaint(std::atoi(fd)));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Install)
