#pragma once

// Shared pieces of the benchmarks: a pseudo-terminal line, a report that sets each figure
// beside its baseline from the same run, and process memory readings.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Runs a program (found on PATH when the name has no slash) with this process's environment and
// waits for it: its exit status, or -1 when it did not start or did not exit normally.
inline int Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Whole processes take times that drift with the machine's load: the median stands for them.
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The value below which the share `p` (0 to 1) of the values lie.
inline double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

// Collects the runs while printing them as usual, then prints one line per figure: its value,
// its baseline's, the ratio and the goal.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Row {
    std::string figure, measured, baseline, unit;
    double goal;
    bool counter = false;  // compare a counter of `measured` instead of its time
    std::string counterName = {}, baselineCounter = {};
  };

  explicit RatioReporter(std::vector<Row> rows) : rows_(std::move(rows)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      times_[name] = run.GetAdjustedRealTime();
      for (const auto& [key, counter] : run.counters) counters_[name + "/" + key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // A counter of a run, or 0 when it was not measured.
  double Counter(const std::string& run, const std::string& name) const {
    return Find(counters_, run + name);
  }
  bool Has(const std::string& key) const { return counters_.count(key) != 0; }

  // Prints the table; returns whether every figure met its goal.
  bool PrintTable() const {
    bool all = true;
    std::printf("\n%-40s %12s %12s %7s %6s\n", "figure", "measured", "baseline", "ratio", "goal");
    for (const Row& row : rows_) {
      double value, base;
      if (row.counter) {
        value = Find(counters_, row.measured + "/" + row.counterName);
        base = Find(counters_, row.baseline + "/" + row.baselineCounter);
      } else {
        value = Find(times_, row.measured);
        base = Find(times_, row.baseline);
      }
      // A figure that was not measured (its benchmark failed or was left out) meets no goal.
      const bool measured = value > 0 && base > 0;
      const double ratio = measured ? value / base : 0;
      const bool met = measured && ratio <= row.goal;
      all = all && met;
      std::printf("%-40s %10.1f%-2s %10.1f%-2s %7.2f %6.2f %s\n", row.figure.c_str(), value,
                  row.unit.c_str(), base, row.unit.c_str(), ratio, row.goal,
                  met        ? ""
                  : measured ? "MISSED"
                             : "NOT MEASURED");
    }
    return all;
  }

 private:
  static double Find(const std::map<std::string, double>& m, const std::string& key) {
    const auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }

  std::vector<Row> rows_;
  std::map<std::string, double> times_;
  std::map<std::string, double> counters_;
};

}  // namespace bench
