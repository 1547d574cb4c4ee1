// vostemd measured as it runs: a real mosquitto on loopback, boards on pseudo-terminals.
//  - Latency from publish to the frame on the line, median and 95th percentile of 500 commands,
//    against a bare libmosquitto program that writes each message's frame itself; the two
//    alternate command by command, so the machine's load falls on both alike. The bare program
//    keeps no state: the bridge's record of each frame (flushed to disk) comes after the frame
//    and is waited for before the next command.
//  - Resident memory after 10,000 commands, and its growth from the 1,000th to the 10,000th,
//    each read once the service is done with every command sent before.
//  - A burst of 2,000 commands over 16 boards: every command a frame on its line, in order, or
//    told superseded by a later one; every board at its last command, published right.
//  - A flood on one board: 1,000 commands published at once, then 9,000 more at once. What
//    waits for a line is bounded by its boards (a later whole-board command replaces the one
//    waiting, which is told so on the error topic), so the resident memory after the 9,000
//    stays where it was after the first 1,000.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/support/BuildFiles.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/Pty.h"

namespace {

using testing_support::Mosquitto;
using testing_support::MqttProbe;
using testing_support::Pty;

constexpr int kBoards = 16;

pid_t StartProgram(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void StopProgram(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

struct Setup {
  Mosquitto broker;
  std::vector<std::unique_ptr<Pty>> lines;
  Pty bareLine;
  std::string folder;
  pid_t bridge = -1, bare = -1;
  std::unique_ptr<MqttProbe> probe;
};
Setup* setup;

std::string Digits(int n) {
  std::string d;
  for (int bit = 3; bit >= 0; --bit) d += (n >> bit) & 1 ? '1' : '0';
  return d;
}
std::string Frame(int n) {
  const unsigned char mask = static_cast<unsigned char>(((n >> 3 & 1) << 7) | ((n >> 2 & 1) << 6) |
                                                        ((n >> 1 & 1) << 5) | ((n & 1) << 4));
  return std::string{'\x0C', static_cast<char>(mask)};
}

// How many commands the notices on `topic` say a later command superseded.
template <typename Messages>
std::size_t Superseded(const Messages& all, const std::string& topic) {
  std::size_t n = 0;
  for (const auto& m : all) {
    if (m.topic != topic || m.payload.find("superseded by a later one") == std::string::npos) {
      continue;
    }
    n += m.payload.rfind("an earlier command", 0) == 0 ? 1 : std::stoul(m.payload);
  }
  return n;
}

// Waits until the state last published for board `board` shows the outputs of Digits(n).
bool PublishedAt(int board, int n) {
  const std::string topic = "vostem/b" + std::to_string(board);
  const nlohmann::json json = {{"1", n & 8 ? "ON" : "OFF"},
                               {"2", n & 4 ? "ON" : "OFF"},
                               {"3", n & 2 ? "ON" : "OFF"},
                               {"4", n & 1 ? "ON" : "OFF"}};
  return setup->probe->WaitUntil([&](const auto& all) {
    for (auto m = all.rbegin(); m != all.rend(); ++m) {
      if (m->topic == topic) return testing_support::JsonHas(m->payload, json);
    }
    return false;
  });
}

double Microseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since)
      .count();
}

void BM_Latency(benchmark::State& state) {
  std::vector<double> bridge, bare;
  std::size_t states = 0;
  // One command through the bridge; false when its frame or its state did not come.
  const auto throughBridge = [&](int n) {
    const auto start = std::chrono::steady_clock::now();
    setup->probe->Publish("vostem/b0/set", Digits(n), 2, false, false);
    if (setup->lines[0]->ReadExactly(2, 5000) != Frame(n)) return false;
    bridge.push_back(Microseconds(start));
    // The state is recorded (and flushed to disk) after the frame, under the line's lock:
    // the next command is sent once that is done, so each figure is one command's own.
    ++states;
    return setup->probe->WaitUntil([&](const auto& all) {
      std::size_t seen = 0;
      for (const auto& m : all) seen += m.topic == "vostem/b0";
      return seen >= states;
    });
  };
  const auto throughBare = [&](int n) {
    const auto start = std::chrono::steady_clock::now();
    setup->probe->Publish("bare/set", Frame(n), 2, false, false);
    if (setup->bareLine.ReadExactly(2, 5000) != Frame(n)) return false;
    bare.push_back(Microseconds(start));
    return true;
  };
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      const int n = (i % 2) ? 0b1010 : 0b0101;
      // Which goes first changes every time, so neither always follows the other's traffic.
      const bool ok =
          (i % 2) ? throughBridge(n) && throughBare(n) : throughBare(n) && throughBridge(n);
      if (!ok) {
        state.SkipWithError("a frame or the bridge's state did not arrive");
        return;
      }
    }
  }
  state.counters["median_us"] = bench::Median(bridge);
  state.counters["bare_median_us"] = bench::Median(bare);
  state.counters["p95_us"] = bench::Percentile(bridge, 0.95);
  state.counters["bare_p95_us"] = bench::Percentile(bare, 0.95);
}
BENCHMARK(BM_Latency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Commands in batches of 100 to one board, each waited for until the service is done with it:
// every command of the batch a frame on the line or told superseded (a whole-board command
// replaces those still waiting), the batch's last one the last frame. A batch is not taken as
// done at an earlier frame of the same outputs, so nothing of it is still on its way when the
// memory is read or when the next figure begins.
bool SendCommands(int count) {
  constexpr std::size_t kBatch = 100;
  const std::string errors = "vostem/b1/error";
  for (int done = 0; done < count; done += static_cast<int>(kBatch)) {
    const std::size_t before = Superseded(setup->probe->All(), errors);
    for (std::size_t i = 0; i < kBatch; ++i) {
      setup->probe->Publish("vostem/b1/set", Digits((done + static_cast<int>(i)) % 16), 2, false,
                            false);
    }
    const std::string last = Frame((done + static_cast<int>(kBatch) - 1) % 16);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      const std::string more = setup->lines[1]->Read(65536, 10);
      got += more;
      if (!more.empty()) continue;  // the notices are counted once the line is quiet
      const std::size_t told = got.size() / 2 + Superseded(setup->probe->All(), errors) - before;
      if (told > kBatch || got.size() % 2 != 0) return false;  // a frame the batch did not ask for
      if (told == kBatch) {
        if (got.size() < 2 || got.compare(got.size() - 2, 2, last) != 0) return false;
        break;
      }
    }
  }
  return true;
}

void BM_Memory(benchmark::State& state) {
  for (auto _ : state) {
    if (!SendCommands(1000)) {
      state.SkipWithError(
          "a command was lost or carried twice, or the board did not end at its last one");
      return;
    }
    const long at1000 = testing_support::ResidentKilobytes(setup->bridge);
    if (!SendCommands(9000)) {
      state.SkipWithError(
          "a command was lost or carried twice, or the board did not end at its last one");
      return;
    }
    const long at10000 = testing_support::ResidentKilobytes(setup->bridge);
    state.counters["rss_kb"] = static_cast<double>(at10000);
    state.counters["growth_kb"] = static_cast<double>(at10000 - at1000);
    state.counters["bare_rss_kb"] =
        static_cast<double>(testing_support::ResidentKilobytes(setup->bare));
  }
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Publishes `count` commands to board b2 at once, then waits until the service is done with
// them: every command a frame or told superseded, the last one the last frame and the board's
// published state, nothing more on the line after it. Nothing left of the flood reaches the
// figures after it. Returns how many were superseded; none when a command was lost or carried
// twice, or the board did not end at its last one.
std::optional<std::size_t> Flood(int count) {
  const std::string errors = "vostem/b2/error";
  const std::size_t before = Superseded(setup->probe->All(), errors);
  for (int i = 0; i < count; ++i) {
    setup->probe->Publish("vostem/b2/set", Digits(i % 16), 2, false, false);
  }
  setup->probe->WaitPublished();
  const std::size_t want = static_cast<std::size_t>(count);
  std::string got;
  std::size_t superseded = 0;
  // Nothing moving for two seconds: what is still missing is not coming.
  auto lastMove = std::chrono::steady_clock::now();
  while (got.size() / 2 + superseded < want &&
         std::chrono::steady_clock::now() - lastMove < std::chrono::seconds(2)) {
    const std::string more = setup->lines[2]->Read(65536, 100);
    const std::size_t told = Superseded(setup->probe->All(), errors) - before;
    if (!more.empty() || told != superseded) lastMove = std::chrono::steady_clock::now();
    got += more;
    superseded = told;
  }
  const int last = (count - 1) % 16;
  const bool published = PublishedAt(2, last);
  got += setup->lines[2]->Read(65536, 100);
  superseded = Superseded(setup->probe->All(), errors) - before;
  if (!published || got.size() % 2 != 0 || got.size() / 2 + superseded != want || got.size() < 2 ||
      got.compare(got.size() - 2, 2, Frame(last)) != 0) {
    return std::nullopt;
  }
  return superseded;
}

void BM_Flood(benchmark::State& state) {
  for (auto _ : state) {
    const std::optional<std::size_t> supersededFirst = Flood(1000);
    const long at1000 = testing_support::ResidentKilobytes(setup->bridge);
    const std::optional<std::size_t> superseded = Flood(9000);
    const long at10000 = testing_support::ResidentKilobytes(setup->bridge);
    if (!supersededFirst || !superseded) {
      state.SkipWithError(
          "a command was lost or carried twice, or the board did not end at its last one");
      return;
    }
    state.counters["flood_growth_kb"] = static_cast<double>(at10000 - at1000);
    state.counters["flood_superseded"] = static_cast<double>(*supersededFirst + *superseded);
  }
}
BENCHMARK(BM_Flood)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Burst(benchmark::State& state) {
  for (auto _ : state) {
    constexpr int kCommands = 2000;
    // The figures before end once the service is done with their commands: a frame still on a
    // line here would be counted as the burst's.
    for (int b = 0; b < kBoards; ++b) {
      if (!setup->lines[b]->Read(65536, 1).empty()) {
        state.SkipWithError("frames of an earlier figure were still coming on the lines");
        return;
      }
    }
    std::vector<std::string> expected(kBoards);
    std::vector<std::size_t> before(kBoards);
    for (int b = 0; b < kBoards; ++b) {
      before[b] = Superseded(setup->probe->All(), "vostem/b" + std::to_string(b) + "/error");
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) {
      const int board = i % kBoards, n = (i / kBoards) % 16;
      setup->probe->Publish("vostem/b" + std::to_string(board) + "/set", Digits(n), 2, false,
                            false);
      expected[board] += Frame(n);
    }
    // Each board's frames, until every command of its own is a frame or was told superseded.
    constexpr std::size_t kEach = kCommands / kBoards;
    std::vector<std::string> got(kBoards);
    std::vector<std::size_t> superseded(kBoards);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
      bool moved = false;
      for (int b = 0; b < kBoards; ++b) {
        const std::string more = setup->lines[b]->Read(65536, 1);
        moved = moved || !more.empty();
        got[b] += more;
      }
      if (moved) continue;  // the notices are counted once the lines are quiet
      done = true;
      const auto all = setup->probe->All();
      for (int b = 0; b < kBoards; ++b) {
        superseded[b] = Superseded(all, "vostem/b" + std::to_string(b) + "/error") - before[b];
        done = done && got[b].size() / 2 + superseded[b] >= kEach;
      }
    }
    state.counters["burst_ms"] = Microseconds(start) / 1000;
    // The last state of every board, as published; what comes on the lines or as notices
    // after them is extra.
    std::vector<bool> right(kBoards);
    for (int b = 0; b < kBoards; ++b) {
      right[b] = PublishedAt(b, ((kCommands - kBoards + b) / kBoards) % 16);
    }
    for (int b = 0; b < kBoards; ++b) got[b] += setup->lines[b]->Read(65536, 1);
    const auto all = setup->probe->All();
    int lost = 0;
    for (int b = 0; b < kBoards; ++b) {
      superseded[b] = Superseded(all, "vostem/b" + std::to_string(b) + "/error") - before[b];
      // In the order sent, some left out, ending at the last; nothing lost, nothing extra.
      std::size_t at = 0;
      bool inOrder = got[b].size() % 2 == 0;
      for (std::size_t i = 0; inOrder && i < got[b].size(); i += 2) {
        while (at < expected[b].size() && expected[b].compare(at, 2, got[b], i, 2) != 0) at += 2;
        inOrder = at < expected[b].size();
        at += 2;
      }
      const bool last = got[b].size() >= 2 && got[b].substr(got[b].size() - 2) ==
                                                  expected[b].substr(expected[b].size() - 2);
      lost += !right[b] || !inOrder || !last || got[b].size() / 2 + superseded[b] != kEach;
    }
    state.counters["wrong"] = lost;
  }
}
BENCHMARK(BM_Burst)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintLine(const char* figure, double value, const char* unit, double base, double goal,
               bool met) {
  std::printf("%-40s %10.1f%-2s %10.1f%-2s %7s %6.0f %s\n", figure, value, unit, base, unit, "",
              goal, met ? "" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup s;
  setup = &s;
  char tmpl[] = "/tmp/vostemd-bench-XXXXXX";
  s.folder = mkdtemp(tmpl);
  std::filesystem::create_directory(s.folder + "/ports");
  setenv("VOSTEM_PORT_DIR", (s.folder + "/ports").c_str(), 1);
  setenv("VOSTEM_STATE_DIR", (s.folder + "/state").c_str(), 1);
  std::ofstream config(s.folder + "/vostemd.toml");
  config << "[mqtt]\nurl = \"" << s.broker.Url() << "\"\nclient_id = \"bench\"\n";
  setenv("VOSTEM_BOARDS", (s.folder + "/boards.toml").c_str(), 1);
  std::ofstream registry(s.folder + "/boards.toml");
  for (int b = 0; b < kBoards; ++b) {
    s.lines.push_back(std::make_unique<Pty>());
    std::filesystem::create_symlink(s.lines[b]->SlavePath(),
                                    s.folder + "/ports/com" + std::to_string(b + 1));
    registry << "[[board]]\nid = \"b" << b << "\"\nport = " << b + 1 << "\naddress = 12\n";
  }
  config.close();
  registry.close();
  s.probe = std::make_unique<MqttProbe>(s.broker.Port(), "bench-probe");
  s.probe->Subscribe("vostem/#");
  s.bridge = StartProgram({VOSTEMD, "--config", s.folder + "/vostemd.toml"});
  s.bare = StartProgram(
      {BARE_MQTT_BRIDGE, std::to_string(s.broker.Port()), "bare/set", s.bareLine.SlavePath()});
  if (!s.probe->WaitFor("vostem/bridge/state", "online", 10000)) {
    std::fprintf(stderr, "the bridge did not come online\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the bare program subscribes

  bench::RatioReporter reporter({
      {"vostemd latency, median", "BM_Latency/iterations:1", "BM_Latency/iterations:1", "us", 1.5,
       true, "median_us", "bare_median_us"},
      {"vostemd latency, 95th percentile", "BM_Latency/iterations:1", "BM_Latency/iterations:1",
       "us", 1.5, true, "p95_us", "bare_p95_us"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool met = reporter.PrintTable();
  // The absolute figures, in the same table; the bare program's size is shown for scale.
  const auto counter = [&](const char* name) {
    return reporter.Counter("BM_Memory/iterations:1/", name);
  };
  const double rss = counter("rss_kb"), growth = counter("growth_kb");
  const double burstWrong = reporter.Counter("BM_Burst/iterations:1/", "wrong");
  const bool rssMet = rss > 0 && rss <= 8 * 1024;
  const bool growthMet = rss > 0 && growth <= 256;
  const bool burstMet = reporter.Has("BM_Burst/iterations:1/wrong") && burstWrong == 0;
  const double floodGrowth = reporter.Counter("BM_Flood/iterations:1/", "flood_growth_kb");
  const bool floodMet = reporter.Has("BM_Flood/iterations:1/flood_growth_kb") && floodGrowth <= 256;
  PrintLine("vostemd memory after 10,000, kB", rss, "kB", counter("bare_rss_kb"), 8192, rssMet);
  PrintLine("growth 1,000th to 10,000th command, kB", growth, "kB", 0, 256, growthMet);
  PrintLine("burst of 2,000 over 16: lost or wrong", burstWrong, "", 0, 0, burstMet);
  PrintLine("flood 1,000 then 9,000 at once: growth, kB", floodGrowth, "kB", 0, 256, floodMet);
  StopProgram(s.bridge);
  StopProgram(s.bare);
  std::filesystem::remove_all(s.folder);
  return met && rssMet && growthMet && burstMet && floodMet ? 0 : 1;
}
