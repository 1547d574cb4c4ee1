// One press of the button against the bare minimum a program must do to put two bytes on a
// line, and the memory of many presses.

#include <sys/stat.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "action/LinePort.h"
#include "action/Record.h"
#include "action/RecordedPress.h"
#include "action/Rules.h"
#include "app/Unit1.h"
#include "bench/BareMinimum.h"
#include "bench/BenchSupport.h"
#include "platform/ole/Registry.h"
#include "registry/BoardJson.h"
#include "registry/LiveRegistry.h"
#include "registry/Registry.h"
#include "relay/Frame.h"
#include "state/Store.h"
#include "tests/support/Process.h"
#include "tests/support/Pty.h"
#include "tests/support/TempFolder.h"

namespace {

testing_support::PortFolder* folder;
testing_support::Pty* pty;
TFrmMain* form;

void BM_Press(benchmark::State& state) {
  for (auto _ : state) {
    form->Button1Click(form->Button1);
    benchmark::DoNotOptimize(pty->ReadExactly(2));
  }
}
BENCHMARK(BM_Press)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_PressBaseline(benchmark::State& state) {
  const state::Store store;
  const std::string lockFile = store.LockFile(pty->SlavePath());
  const std::string stateFile = store.BoardFile(pty->SlavePath(), 12);
  for (auto _ : state) {
    bench::BareMinimumPress(pty->SlavePath().c_str(), "\x0C\xA0");
    bench::BareMinimumRecordLookup(lockFile, stateFile);
    benchmark::DoNotOptimize(pty->ReadExactly(2));
  }
}
BENCHMARK(BM_PressBaseline)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The same press with a registry that has the board, against the press without one: the window
// follows the registry's rules at every press, and one that did not change is not read again.
void BM_PressRegistered(benchmark::State& state) {
  const testing_support::TempFolder boards("vostem-boards");
  chmod(boards.Path().c_str(), 0700);
  const std::string file = boards.Path() + "/boards.toml";
  std::ofstream(file) << "[[board]]\nid = \"bench\"\nport = 1\naddress = 13\n"
                         "outputs = [\"a\", \"b\", \"c\", \"d\"]\ninterlocks = [[\"b\", \"d\"]]\n";
  chmod(file.c_str(), 0600);
  const testing_support::ScopedEnv registry("VOSTEM_BOARDS", file);
  // A registry is written long before the presses it rules; one written a moment ago is read at
  // each press until it has settled.
  std::this_thread::sleep_for(registry::LiveRegistry::kSettle + std::chrono::milliseconds(100));
  // A board of its own: the presses measured after this one find board 12 as the presses
  // without a registry left it.
  form->TxtAddress->SetText("13");
  for (auto _ : state) {
    form->Button1Click(form->Button1);
    benchmark::DoNotOptimize(pty->ReadExactly(2));
  }
  form->TxtAddress->SetText("12");
}
BENCHMARK(BM_PressRegistered)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The recorded press as every program makes it, with its record in the switch log, against the
// same steps without the log: the lock, the state read, the frame, the state recorded. The
// outputs alternate, so every press records a change.
void BM_PressLogged(benchmark::State& state) {
  const state::Store store;
  action::LinePort port(1);
  bool odd = false;
  for (auto _ : state) {
    odd = !odd;
    const relay::Outputs outputs = *relay::Outputs::Parse(odd ? "1010" : "0101");
    action::RecordedPress press;
    press.address = 12;
    press.store = &store;
    press.origin = {state::Face::kCli, "bench"};
    press.compute = [outputs](const state::Recalled&) { return std::optional(outputs); };
    benchmark::DoNotOptimize(action::PressRecorded(port, press));
    benchmark::DoNotOptimize(pty->ReadExactly(2));
  }
}
BENCHMARK(BM_PressLogged)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_PressUnlogged(benchmark::State& state) {
  const state::Store store;
  action::LinePort port(1);
  bool odd = false;
  for (auto _ : state) {
    odd = !odd;
    const portmap::PortLocation where = port.Locate();
    const state::LineLock lock(store, action::LineOf(where));
    const state::Recalled now = store.Read(lock.Line(), 12);
    state::BoardState board;
    board.line = lock.Line();
    board.address = 12;
    board.outputs = *relay::Outputs::Parse(odd ? "1010" : "0101");
    action::PressFrame(port, where, relay::BuildFrame(12, board.outputs));
    board.confirmed = true;
    board.changed = std::chrono::system_clock::now();
    board.by = state::Origin{state::Face::kCli, "bench"};
    benchmark::DoNotOptimize(action::RecordFrame(store, lock, board, now));
    benchmark::DoNotOptimize(pty->ReadExactly(2));
  }
}
BENCHMARK(BM_PressUnlogged)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The same recorded press on a board with rules (an interlock, a kept output, an auto-off)
// against one on a board without: the rules are checked on every frame under the lock, so their
// cost is in every press of every program. The values obey the rules and never wait a dead time:
// "down" is never on, so "up" may go on at once. A board of its own (the other presses leave
// board 12 with down on, which would make the first press here two frames).
constexpr int kRuledAddress = 14;

registry::Board RuledBoard() {
  registry::Board board = registry::UnnamedBoard(kRuledAddress);
  board.id = "shutter";
  const char* ids[] = {"up", "down", "heater", "fridge"};
  for (int n = 1; n <= 4; ++n) board.outputs[n - 1].id = ids[n - 1];
  board.outputs[2].autoOff = std::chrono::hours(2);
  board.outputs[3].keep = true;
  board.interlocks = {*relay::Outputs::Parse("1100")};
  board.deadTime = std::chrono::milliseconds(500);
  return board;
}

// One press of either kind, its outputs alternating so that every press records a change.
void PressOnce(benchmark::State& state, const state::Store& store, action::LinePort& port,
               const registry::Board* rules, bool odd) {
  const relay::Outputs outputs = *relay::Outputs::Parse(odd ? "1001" : "0011");
  action::RecordedPress press;
  press.address = kRuledAddress;
  press.store = &store;
  press.origin = {state::Face::kCli, "bench"};
  press.rules = rules;
  press.compute = [outputs](const state::Recalled&) { return std::optional(outputs); };
  const action::Pressed pressed = action::PressRecorded(port, press);
  if (pressed.outcome != action::Pressed::Outcome::Sent || pressed.brokeFirst) {
    state.SkipWithError("the press did not send one frame");
  }
  benchmark::DoNotOptimize(pty->ReadExactly(2));
}

// The two kinds of press in turns within one run, each timed on its own, and the median of
// each reported: the state's flush dominates a press and varies with the machine's other work
// far more than the rules cost, so two runs one after the other would compare the machine.
void BM_PressRules(benchmark::State& state) {
  const state::Store store;
  action::LinePort port(1);
  const registry::Board board = RuledBoard();
  // The board known, with neither of its set on, and the dead time since passed: what a board
  // nobody knew gets at its first press, the wait for up after it, is not what is measured.
  PressOnce(state, store, port, &board, false);
  std::this_thread::sleep_for(board.deadTime + std::chrono::milliseconds(50));
  std::vector<double> ruled, unruled;
  bool odd = false;
  bool rulesFirst = false;
  for (auto _ : state) {
    // Which goes first changes every turn: the first of a pair may find the caches colder.
    rulesFirst = !rulesFirst;
    for (const bool withRules : {rulesFirst, !rulesFirst}) {
      odd = !odd;
      const auto start = std::chrono::steady_clock::now();
      PressOnce(state, store, port, withRules ? &board : nullptr, odd);
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      (withRules ? ruled : unruled).push_back(took.count());
    }
  }
  const auto median = [](std::vector<double>& times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  if (ruled.empty()) return;
  state.counters["ruled_us"] = median(ruled);
  state.counters["unruled_us"] = median(unruled);
}
BENCHMARK(BM_PressRules)->MinTime(4.0)->Unit(benchmark::kMicrosecond);

// Memory after 10,000 presses against memory after 100.
void BM_PressMemory(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      form->Button1Click(form->Button1);
      pty->ReadExactly(2);
    }
    state.counters["rss_after_100_kb"] = static_cast<double>(testing_support::ResidentKilobytes());
    for (int i = 100; i < 10000; ++i) {
      form->Button1Click(form->Button1);
      pty->ReadExactly(2);
    }
    state.counters["rss_after_10000_kb"] =
        static_cast<double>(testing_support::ResidentKilobytes());
  }
}
BENCHMARK(BM_PressMemory)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  Application = new TApplication("/usr/bin/vostem");
  ole::CoInitialize();
  folder = new testing_support::PortFolder;
  pty = new testing_support::Pty;
  folder->Link(1, pty->SlavePath());
  form = new TFrmMain(nullptr);
  form->TxtPort->SetText("1");
  form->TxtAddress->SetText("12");
  form->ChkOutput_1->SetChecked(true);
  form->ChkOutput_3->SetChecked(true);

  bench::RatioReporter reporter({
      {"press (time)", "BM_Press/min_time:2.000", "BM_PressBaseline/min_time:2.000", "us", 1.5},
      {"press with a registry (time)", "BM_PressRegistered/min_time:2.000",
       "BM_Press/min_time:2.000", "us", 1.05},
      {"press with the switch log (time)", "BM_PressLogged/min_time:2.000",
       "BM_PressUnlogged/min_time:2.000", "us", 1.1},
      {"press on a board with rules (time)", "BM_PressRules/min_time:4.000",
       "BM_PressRules/min_time:4.000", "us", 1.05, true, "ruled_us", "unruled_us"},
      {"memory after 10,000 presses", "BM_PressMemory/iterations:1", "BM_PressMemory/iterations:1",
       "kB", 1.02, true, "rss_after_10000_kb", "rss_after_100_kb"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = reporter.PrintTable();
  delete form;
  delete pty;
  delete folder;
  delete Application;
  return met ? 0 : 1;
}
