// The pulse journal under a flood: a pulse sent again to outputs that pulse already, against
// the baseline of the journal replaced whole for every pulse (as it was written before it was
// bounded by the outputs), and a flood that changes an entry each time, which does replace it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/BenchSupport.h"
#include "service/core/PulseJournal.h"
#include "state/Files.h"

namespace {

std::string Folder() {
  std::string path = (std::filesystem::temp_directory_path() / "vostem-bench-XXXXXX").string();
  if (!mkdtemp(path.data())) throw std::runtime_error("no temporary folder");
  return path;
}

// Sixteen boards, each with a pulse on all four outputs.
void Fill(core::PulseJournal& journal) {
  for (int b = 0; b < 16; ++b) {
    journal.Set({"board" + std::to_string(b), relay::Outputs::All(), {}, relay::Outputs::All()});
  }
}

void BM_PulseSentAgain(benchmark::State& state) {
  const std::string folder = Folder();
  core::PulseJournal journal(folder + "/pulses");
  Fill(journal);
  for (auto _ : state) {
    journal.Set({"board7", relay::Outputs::All(), {}, relay::Outputs::All()});
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PulseSentAgain)->Unit(benchmark::kMicrosecond);

void BM_PulseChangingItsEntry(benchmark::State& state) {
  const std::string folder = Folder();
  core::PulseJournal journal(folder + "/pulses");
  Fill(journal);
  bool on = false;
  for (auto _ : state) {
    on = !on;  // an on pulse, then an off pulse, on the same output
    journal.Set({"board7", relay::Outputs::All(), relay::Outputs::All(),
                 on ? relay::Outputs::All() : relay::Outputs()});
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PulseChangingItsEntry)->Unit(benchmark::kMicrosecond);

// Baseline: a line per pulse, the file replaced whole for each, as the unbounded journal did
// (here at 64 pulses, a small fraction of what a flood left running).
void BM_BaselineReplacedWholeEachPulse(benchmark::State& state) {
  const std::string folder = Folder();
  std::string text;
  for (int p = 0; p < 64; ++p) text += "board" + std::to_string(p % 16) + " 1111 0000 1111\n";
  for (auto _ : state) state::ReplaceFile(folder + "/pulses", text, 0600);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_BaselineReplacedWholeEachPulse)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A pulse sent again must cost next to nothing beside a write; a changed entry costs a write
  // of a file bounded by the boards, no more than the baseline's.
  bench::RatioReporter reporter({
      {"pulse journal, pulse sent again", "BM_PulseSentAgain", "BM_BaselineReplacedWholeEachPulse",
       "us", 0.01},
      {"pulse journal, entry changed", "BM_PulseChangingItsEntry",
       "BM_BaselineReplacedWholeEachPulse", "us", 2.0},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return reporter.PrintTable() ? 0 : 1;
}
