// One press of the button against the bare minimum a program must do to put two bytes on a
// line, and the memory of many presses.

#include <QApplication>

#include "app/Unit1.h"
#include "bench/BareMinimum.h"
#include "bench/BenchSupport.h"
#include "platform/ole/Registry.h"
#include "state/Store.h"
#include "tests/support/Process.h"
#include "tests/support/Pty.h"

namespace {

// Times a click on the real form against a hand-written press, both over one pseudo-terminal, and
// compares the process's memory early and late in a long run of clicks. main fills these globals
// before the benchmarks run, and each press is followed by a read of its two bytes, so no output
// piles up on the line. The exit status is 0 only if the ratios are met.
testing_support::PortFolder* folder;
testing_support::Pty* line;
TFrmMain* form;

void BM_Press(benchmark::State& state) {
  for (auto _ : state) {
    form->Button1Click(form->Button1);
    benchmark::DoNotOptimize(line->ReadExactly(2));
  }
}
BENCHMARK(BM_Press)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_PressBaseline(benchmark::State& state) {
  // The paths are worked out once, outside the timed loop, so the baseline is not charged for
  // them.
  const state::Store store;
  const std::string lockFile = store.LockFile(line->SlavePath());
  const std::string stateFile = store.BoardFile(line->SlavePath(), 12);
  for (auto _ : state) {
    // 0C is address 12 and A0 is outputs 1 and 3, the same frame main sets up on the form.
    bench::BareMinimumPress(line->SlavePath().c_str(), "\x0C\xA0");
    bench::BareMinimumRecordLookup(lockFile, stateFile);
    benchmark::DoNotOptimize(line->ReadExactly(2));
  }
}
BENCHMARK(BM_PressBaseline)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// Memory after 10,000 presses against memory after 100.
void BM_PressMemory(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      form->Button1Click(form->Button1);
      line->ReadExactly(2);
    }
    state.counters["rss_after_100_kb"] = static_cast<double>(testing_support::ResidentKilobytes());
    // Starts at 100 so that the total is 10,000, not 10,100.
    for (int i = 100; i < 10000; ++i) {
      form->Button1Click(form->Button1);
      line->ReadExactly(2);
    }
    state.counters["rss_after_10000_kb"] =
        static_cast<double>(testing_support::ResidentKilobytes());
  }
}
// A second iteration would take its early figure after 10,000 presses already made.
BENCHMARK(BM_PressMemory)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Must come before QApplication, which reads it; the 0 keeps a platform the caller has chosen.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  Application = new TApplication("/usr/bin/vostem");
  ole::CoInitialize();
  folder = new testing_support::PortFolder;
  line = new testing_support::Pty;
  folder->Link(1, line->SlavePath());
  form = new TFrmMain(nullptr);
  form->TxtPort->SetText("1");
  form->TxtAddress->SetText("12");
  form->ChkOutput_1->SetChecked(true);
  form->ChkOutput_3->SetChecked(true);

  // The names include the registered settings, so a changed MinTime or Iterations must be changed
  // here too. The memory row compares two counters of one run: 50,000 kB early allows 51,000 late.
  bench::RatioReporter reporter({
      {"press (time)", "BM_Press/min_time:2.000", "BM_PressBaseline/min_time:2.000", "us", 1.5},
      {"memory after 10,000 presses", "BM_PressMemory/iterations:1", "BM_PressMemory/iterations:1",
       "kB", 1.02, true, "rss_after_10000_kb", "rss_after_100_kb"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = reporter.PrintTable();
  delete form;
  delete line;
  delete folder;
  delete Application;
  return met ? 0 : 1;
}
