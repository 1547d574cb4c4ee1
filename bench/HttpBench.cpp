// The HTTP face measured as it runs, on pseudo-terminal lines: http-press-server (the face over
// the recorded press every program shares) against bare-http-press (libmicrohttpd and the bare
// termios cycle, nothing else).
//  - Latency from sending POST /api/boards/b0/outputs/1 to its frame on the line, median and
//    95th percentile of 500 requests each on a kept-open connection; the two alternate request
//    by request, so the machine's load falls on both alike.
//  - Resident memory growth over 10,000 API requests (each on its own connection, half of them
//    switching an output), from the 1,000th to the 10,000th.
//  - Resident memory with 16 event streams open, from four loopback addresses (the face takes
//    at most 8 connections from one address).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/HttpConnection.h"
#include "relay/Frame.h"
#include "state/Store.h"
#include "tests/http/Client.h"
#include "tests/support/BuildFiles.h"
#include "tests/support/Process.h"
#include "tests/support/Pty.h"
#include "tests/support/TempFolder.h"

namespace {

using bench::Child;
using bench::Connection;
using bench::Launch;
using bench::Stop;
using testing_support::Pty;
using namespace std::chrono_literals;

constexpr int kBoards = 16;
const std::string kFace = testing_support::BuildFile(HTTP_PRESS_SERVER_IN_BUILD);
const std::string kBare = testing_support::BuildFile(BARE_HTTP_PRESS_IN_BUILD);

struct Setup {
  testing_support::PortFolder ports;
  testing_support::TempFolder states{"vostem-http-bench"};
  std::vector<std::unique_ptr<Pty>> lines;
  Pty bareLine;
  Child face, bare;
};
Setup* setup;

std::string Frame(unsigned bits) { return relay::BuildFrame(12, relay::Outputs::FromBits(bits)); }

double Microseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since)
      .count();
}

void BM_Latency(benchmark::State& state) {
  std::vector<double> face, bare;
  Connection toFace(setup->face.port), toBare(setup->bare.port);
  // One request; false when its frame or its answer did not come right.
  const auto once = [](Connection& to, Pty& line, bool on, std::vector<double>& times) {
    const auto start = std::chrono::steady_clock::now();
    to.Send("POST", "/api/boards/b0/outputs/1", on ? "ON" : "OFF");
    if (line.ReadExactly(2, 5000) != Frame(on ? 1 : 0)) return false;
    times.push_back(Microseconds(start));
    return to.Answer() == 200;
  };
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      const bool on = i % 2 == 0;
      const bool ok =
          i % 2
              ? once(toFace, *setup->lines[0], on, face) && once(toBare, setup->bareLine, on, bare)
              : once(toBare, setup->bareLine, on, bare) && once(toFace, *setup->lines[0], on, face);
      if (!ok) {
        state.SkipWithError("a frame or an answer did not come");
        return;
      }
    }
  }
  state.counters["median_us"] = bench::Median(face);
  state.counters["bare_median_us"] = bench::Median(bare);
  state.counters["p95_us"] = bench::Percentile(face, 0.95);
  state.counters["bare_p95_us"] = bench::Percentile(bare, 0.95);
}
BENCHMARK(BM_Latency)->Iterations(1)->Unit(benchmark::kMillisecond);

// `count` API requests, each on its own connection: a board read, then an output switched.
bool Requests(int from, int count) {
  for (int i = from; i < from + count; ++i) {
    Connection c(setup->face.port);
    if (i % 2 == 0) {
      c.Send("GET", "/api/boards", {}, true);
      if (c.Answer() != 200) return false;
    } else {
      const bool on = i % 4 == 1;
      c.Send("POST", "/api/boards/b1/outputs/2", on ? "ON" : "OFF", true);
      if (setup->lines[1]->ReadExactly(2, 5000) != Frame(on ? 2 : 0) || c.Answer() != 200) {
        return false;
      }
    }
  }
  return true;
}

void BM_Memory(benchmark::State& state) {
  for (auto _ : state) {
    if (!Requests(0, 1000)) {
      state.SkipWithError("a request failed");
      return;
    }
    const long at1000 = testing_support::ResidentKilobytes(setup->face.pid);
    if (!Requests(1000, 9000)) {
      state.SkipWithError("a request failed");
      return;
    }
    const long at10000 = testing_support::ResidentKilobytes(setup->face.pid);
    state.counters["rss_kb"] = static_cast<double>(at10000);
    state.counters["growth_kb"] = static_cast<double>(at10000 - at1000);
  }
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Streams(benchmark::State& state) {
  for (auto _ : state) {
    const long before = testing_support::ResidentKilobytes(setup->face.pid);
    static const char* const kFrom[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
    std::vector<std::unique_ptr<Connection>> streams;
    for (int i = 0; i < 16; ++i) {
      streams.push_back(std::make_unique<Connection>(setup->face.port, kFrom[i % 4]));
      streams.back()->Send("GET", "/api/events");
      if (!streams.back()->Await("event: boards")) {
        state.SkipWithError("an event stream did not open");
        return;
      }
    }
    // Every stream follows a change.
    Connection c(setup->face.port);
    c.Send("POST", "/api/boards/b2/outputs/3", "ON", true);
    setup->lines[2]->ReadExactly(2, 5000);
    if (c.Answer() != 200) {
      state.SkipWithError("the change failed");
      return;
    }
    for (auto& stream : streams) {
      if (!stream->Await("event: board\n")) {
        state.SkipWithError("a stream missed the change");
        return;
      }
    }
    const long with = testing_support::ResidentKilobytes(setup->face.pid);
    state.counters["streams_rss_kb"] = static_cast<double>(with);
    state.counters["streams_added_kb"] = static_cast<double>(with - before);
    state.counters["bare_rss_kb"] =
        static_cast<double>(testing_support::ResidentKilobytes(setup->bare.pid));
  }
}
BENCHMARK(BM_Streams)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintLine(const char* figure, double value, const char* unit, double base, double goal,
               bool met) {
  std::printf("%-40s %10.1f%-2s %10.1f%-2s %7s %6.0f %s\n", figure, value, unit, base, unit, "",
              goal, met ? "" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  signal(SIGPIPE, SIG_IGN);
  Setup s;
  setup = &s;
  setenv("VOSTEM_STATE_DIR", s.states.Path().c_str(), 1);
  for (int b = 0; b < kBoards; ++b) {
    s.lines.push_back(std::make_unique<Pty>());
    s.ports.Link(b + 1, s.lines[b]->SlavePath());
  }
  s.face = Launch({kFace, std::to_string(kBoards)});
  if (!s.face.port) {
    std::fprintf(stderr, "http-press-server did not start\n");
    return 1;
  }
  // Every board's state known, as after the first whole-board command.
  for (int b = 0; b < kBoards; ++b) {
    Connection c(s.face.port);
    c.Send("PUT", "/api/boards/b" + std::to_string(b), "0000", true);
    s.lines[b]->ReadExactly(2, 5000);
    if (c.Answer() != 200) {
      std::fprintf(stderr, "board b%d could not be set\n", b);
      return 1;
    }
  }
  // The bare program reads board b0's remembered state, as the face does before each frame.
  const state::Store store;
  const std::string line0 = s.lines[0]->SlavePath();
  s.bare =
      Launch({kBare, s.bareLine.SlavePath(), store.LockFile(line0), store.BoardFile(line0, 12)});
  if (!s.bare.port) {
    std::fprintf(stderr, "bare-http-press did not start\n");
    return 1;
  }

  bench::RatioReporter reporter({
      {"HTTP POST to frame, median", "BM_Latency/iterations:1", "BM_Latency/iterations:1", "us",
       1.5, true, "median_us", "bare_median_us"},
      {"HTTP POST to frame, 95th percentile", "BM_Latency/iterations:1", "BM_Latency/iterations:1",
       "us", 1.5, true, "p95_us", "bare_p95_us"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = reporter.PrintTable();
  const double rss = reporter.Counter("BM_Streams/iterations:1/", "streams_rss_kb");
  const double growth = reporter.Counter("BM_Memory/iterations:1/", "growth_kb");
  const bool rssMet = rss > 0 && rss <= 10 * 1024;
  const bool growthMet = reporter.Has("BM_Memory/iterations:1/growth_kb") && growth <= 256;
  PrintLine("HTTP face with 16 event streams, kB", rss, "kB",
            reporter.Counter("BM_Streams/iterations:1/", "bare_rss_kb"), 10240, rssMet);
  PrintLine("growth 1,000th to 10,000th request, kB", growth, "kB", 0, 256, growthMet);
  Stop(s.face);
  Stop(s.bare);
  return met && rssMet && growthMet ? 0 : 1;
}
