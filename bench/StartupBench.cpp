// Start-up to the first paint of the window, and the peak memory of a process that shows it,
// against the same nine controls made directly with Qt Widgets in a few lines.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstring>

#include "app/Unit1.h"
#include "bench/BenchSupport.h"
#include "platform/ole/Registry.h"

namespace {

std::string self;

// Quits the event loop at the first paint of the watched widget.
class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) QTimer::singleShot(0, qApp, &QApplication::quit);
    return false;
  }
};

QWidget* BuildBaseline() {
  auto* window = new QWidget;
  window->setWindowTitle("Vostem");
  window->setGeometry(203, 107, 112, 209);
  const char* outputs[] = {"Output 1", "Output 2", "Output 3", "Output 4"};
  for (int i = 0; i < 4; ++i)
    (new QCheckBox(outputs[i], window))->setGeometry(8, 8 + 24 * i, 65, 17);
  (new QLabel("Port", window))->setGeometry(8, 104, 19, 13);
  (new QLabel("Address", window))->setGeometry(56, 104, 38, 13);
  (new QLineEdit(window))->setGeometry(8, 120, 41, 21);
  (new QLineEdit(window))->setGeometry(56, 120, 41, 21);
  (new QPushButton("&Set Outputs", window))->setGeometry(8, 152, 89, 25);
  return window;
}

// The child: starts, shows one window, and exits at its first paint.
int OneShot(const char* mode, int argc, char** argv) {
  QApplication qt(argc, argv);
  FirstPaint watcher;
  if (std::strcmp(mode, "vostem") == 0) {
    Application = new TApplication(self);
    ole::CoInitialize();
    TFrmMain* form = new TFrmMain(nullptr);
    form->Window()->installEventFilter(&watcher);
    form->ClientArea()->installEventFilter(&watcher);
    form->Show();
  } else {
    QWidget* window = BuildBaseline();
    window->installEventFilter(&watcher);
    window->show();
  }
  return QApplication::exec();
}

void RunChild(benchmark::State& state, const char* mode) {
  long peak = 0;
  for (auto _ : state) {
    const pid_t child = fork();
    if (child == 0) {
      freopen("/dev/null", "w", stderr);  // Qt's notes about the session are not figures
      execl(self.c_str(), self.c_str(), "--one-shot", mode, nullptr);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("child failed");
    peak = std::max(peak, usage.ru_maxrss);
  }
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

void BM_StartupVostem(benchmark::State& state) { RunChild(state, "vostem"); }
void BM_StartupBaseline(benchmark::State& state) { RunChild(state, "baseline"); }
BENCHMARK(BM_StartupVostem)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_StartupBaseline)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  self = argv[0];
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc == 3 && std::strcmp(argv[1], "--one-shot") == 0) return OneShot(argv[2], argc, argv);
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter({
      {"start-up to first paint", "BM_StartupVostem/min_time:3.000",
       "BM_StartupBaseline/min_time:3.000", "ms", 1.15},
      {"peak memory", "BM_StartupVostem/min_time:3.000", "BM_StartupBaseline/min_time:3.000", "kB",
       1.10, true, "peak_rss_kb", "peak_rss_kb"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return reporter.PrintTable() ? 0 : 1;
}
