// Start-up of the program, from the moment it is spawned to the first paint of its window, and
// the peak memory of the process by then, against a baseline program that makes the same nine
// controls directly with Qt Widgets. Both are real programs started afresh each time, so what
// the dynamic linker loads and resolves counts too; a small library preloaded into both reports
// the first paint and ends the process there. The two are started in turns, so that a busy
// moment of a shared machine falls on both alike, and the medians are compared. The display is
// whatever QT_QPA_PLATFORM names (offscreen unless set).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/support/BuildFiles.h"

namespace {

struct Run {
  double milliseconds = 0;
  long peakKilobytes = 0;
};

std::int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Spawns `program` with the probe and waits for its first paint; false when it never paints.
bool StartOnce(const char* program, Run& run) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  const std::int64_t spawned = Now();
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    setenv("LD_PRELOAD", VOSTEM_BENCH_PROBE, 1);
    setenv("VOSTEM_BENCH_PAINT_FD", std::to_string(pipeFds[1]).c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);  // Qt's notes about the session are not figures
    execl(program, program, nullptr);
    _exit(127);
  }
  close(pipeFds[1]);
  std::int64_t painted = 0;
  const bool got = child > 0 && read(pipeFds[0], &painted, sizeof painted) == sizeof painted;
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  if (child > 0) wait4(child, &status, 0, &usage);
  run.milliseconds = static_cast<double>(painted - spawned) / 1e6;
  run.peakKilobytes = usage.ru_maxrss;
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class T>
double Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 ? static_cast<double>(values[n / 2])
               : (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) / 2;
}

void BM_Startup(benchmark::State& state) {
  std::vector<double> programTimes, baselineTimes;
  std::vector<long> programPeaks, baselinePeaks;
  for (auto _ : state) {
    Run program, baseline;
    if (!StartOnce(VOSTEM_PROGRAM, program) || !StartOnce(VOSTEM_BASELINE, baseline)) {
      state.SkipWithError("a program did not start or did not paint");
      return;
    }
    programTimes.push_back(program.milliseconds);
    baselineTimes.push_back(baseline.milliseconds);
    programPeaks.push_back(program.peakKilobytes);
    baselinePeaks.push_back(baseline.peakKilobytes);
  }
  state.counters["program_ms"] = Median(programTimes);
  state.counters["baseline_ms"] = Median(baselineTimes);
  state.counters["program_peak_kb"] = Median(programPeaks);
  state.counters["baseline_peak_kb"] = Median(baselinePeaks);
}
BENCHMARK(BM_Startup)->Iterations(150)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (!platform || !*platform) setenv("QT_QPA_PLATFORM", platform = "offscreen", 1);
  const std::string name = std::strcmp(platform, "xcb") == 0       ? "X11"
                           : std::strcmp(platform, "wayland") == 0 ? "Wayland"
                                                                   : platform;
  benchmark::Initialize(&argc, argv);
  const char* run = "BM_Startup/iterations:150";
  bench::RatioReporter reporter({
      {"start-up to first paint (" + name + ")", run, run, "ms", 1.05, true, "program_ms",
       "baseline_ms"},
      {"peak memory at start-up (" + name + ")", run, run, "kB", 1.05, true, "program_peak_kb",
       "baseline_peak_kb"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return reporter.PrintTable() ? 0 : 1;
}
