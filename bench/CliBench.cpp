// vostemctl set as a script runs it, the whole process from exec to exit, against a program
// that does only the termios cycle, started the same way. Starting a process takes a few
// milliseconds on these shared machines and drifts with their load, so the two runs alternate
// and each figure is the median of many runs.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/support/BuildFiles.h"
#include "tests/support/Pty.h"

namespace {

testing_support::Pty* line;

// Starts the program and waits for it to end and for its two bytes to arrive; microseconds.
double RunOnce(benchmark::State& state, const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  if (bench::Spawn(args) != 0) {
    state.SkipWithError(("failed: " + args[0]).c_str());
    return 0;
  }
  if (line->ReadExactly(2).size() != 2) state.SkipWithError("the frame did not arrive");
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_VostemctlSet(benchmark::State& state) {
  const std::vector<std::string> vostemctl = {VOSTEMCTL, "set", "-p", "1", "-a", "12", "1010"};
  const std::vector<std::string> baseline = {BARE_PRESS, line->SlavePath()};
  std::vector<double> measured, base;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      measured.push_back(RunOnce(state, vostemctl));
      base.push_back(RunOnce(state, baseline));
    }
  }
  state.counters["vostemctl_us"] = bench::Median(measured);
  state.counters["baseline_us"] = bench::Median(base);
}
BENCHMARK(BM_VostemctlSet)->Iterations(1)->Unit(benchmark::kMillisecond);

// A per-output change against a whole-board set, both whole processes: the toggle adds the
// line's lock, reading the board's state and recording the new one (a new file flushed to disk,
// renamed, the folder flushed). The set goes to another board on the same line whose state it
// only confirms, so it records nothing: the figure is the price of remembering.
void BM_VostemctlToggle(benchmark::State& state) {
  const std::vector<std::string> toggle = {VOSTEMCTL, "toggle", "-p", "1", "-a", "12", "1"};
  const std::vector<std::string> set = {VOSTEMCTL, "set", "-p", "1", "-a", "13", "1010"};
  RunOnce(state, {VOSTEMCTL, "set", "-p", "1", "-a", "12", "0000"});
  std::vector<double> measured, base;
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      measured.push_back(RunOnce(state, toggle));
      base.push_back(RunOnce(state, set));
    }
  }
  state.counters["toggle_us"] = bench::Median(measured);
  state.counters["set_us"] = bench::Median(base);
}
BENCHMARK(BM_VostemctlToggle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testing_support::PortFolder folder;  // vostemctl finds com1 through VOSTEM_PORT_DIR
  // The boards' states of the run stay in its own folder (on the disk the user's states are on,
  // so that flushing costs what it costs them), removed at the end.
  const char* home = std::getenv("HOME");
  std::string states = std::string(home && *home ? home : "/tmp") + "/.vostem-bench-states";
  std::filesystem::remove_all(states);
  setenv("VOSTEM_STATE_DIR", states.c_str(), 1);
  testing_support::Pty pty;
  line = &pty;
  folder.Link(1, pty.SlavePath());

  bench::RatioReporter reporter({
      {"vostemctl set, exec to exit", "BM_VostemctlSet/iterations:1",
       "BM_VostemctlSet/iterations:1", "us", 1.3, true, "vostemctl_us", "baseline_us"},
      {"vostemctl toggle against set", "BM_VostemctlToggle/iterations:1",
       "BM_VostemctlToggle/iterations:1", "us", 1.6, true, "toggle_us", "set_us"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::filesystem::remove_all(states);
  return reporter.PrintTable() ? 0 : 1;
}
