// vostemd as it runs with both faces (a private mosquitto, the web face on loopback), on
// pseudo-terminal lines:
//  - Resident memory with 1,000 boards of the registry on 8 lines, every board's state known,
//    once the faces have published what they publish at start.
//  - GET /api/boards for those 1,000 boards, median and 95th percentile of 200 requests on a
//    kept-open connection, against bare-http-body (libmicrohttpd answering the same bytes from
//    memory); the two alternate request by request, so the machine's load falls on both alike.
//  - Resident memory with 16 boards and 16 event streams open, from four loopback addresses
//    (the web face takes at most 8 connections from one address).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/HttpConnection.h"
#include "relay/Outputs.h"
#include "state/Store.h"
#include "tests/support/BuildFiles.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/Pty.h"
#include "tests/support/Ser2net.h"

namespace {

using bench::Connection;
using testing_support::Mosquitto;
using testing_support::MqttProbe;
using testing_support::Pty;

constexpr int kLines = 8;
constexpr int kManyBoards = 1000;
constexpr int kFewBoards = 16;

struct Service {
  pid_t pid = -1;
  int port = 0;
};

// vostemd with both faces on `boards` boards, spread over the lines; every board's state is
// recorded first, as after its first whole-board command. Returns once both faces answer.
// `name` is the registry's, the MQTT client's and its topics' (so two services on one broker keep
// apart); the lines are ports `firstPort` on.
Service Start(const std::string& folder, Mosquitto& broker,
              std::vector<std::unique_ptr<Pty>>& lines, int boards, const std::string& name,
              int firstPort = 1) {
  const std::string registry = folder + "/" + name + ".toml";
  const std::string config = folder + "/" + name + "-vostemd.toml";
  Service service;
  service.port = testing_support::FreeTcpPort();
  {
    std::ofstream out(registry);
    for (int b = 0; b < boards; ++b) {
      out << "[[board]]\nid = \"b" << b << "\"\nlabel = \"Board " << b
          << "\"\nport = " << b % lines.size() + firstPort
          << "\naddress = " << b / lines.size() % 256
          << "\noutputs = [\"pump\", \"fan\", \"lamp\", \"door\"]\n";
    }
    std::ofstream(config) << "[mqtt]\nurl = \"" << broker.Url() << "\"\nclient_id = \"" << name
                          << "\"\nbase_topic = \"" << name
                          << "\"\n[http]\nlisten = \"127.0.0.1:" << service.port << "\"\n";
  }
  const state::Store store;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const state::LineLock lock(store, lines[l]->SlavePath());
    for (int b = static_cast<int>(l); b < boards; b += static_cast<int>(lines.size())) {
      state::BoardState board;
      board.line = lines[l]->SlavePath();
      board.address = b / static_cast<int>(lines.size()) % 256;
      board.outputs = relay::Outputs::FromBits(static_cast<unsigned>(b % 16));
      board.confirmed = true;
      board.changed = std::chrono::system_clock::now();
      store.Write(lock, board);
    }
  }
  MqttProbe probe(broker.Port(), name + "-probe");
  const std::string last = name + "/b" + std::to_string(boards - 1) + "/availability";
  probe.Subscribe(last);
  setenv("VOSTEM_BOARDS", registry.c_str(), 1);
  service.pid = fork();
  if (service.pid == 0) {
    freopen("/dev/null", "w", stderr);
    execl(VOSTEMD, VOSTEMD, "--config", config.c_str(), nullptr);
    _exit(127);
  }
  // The last board's availability is among the last records the MQTT face publishes at start.
  if (!probe.WaitFor(last, {}, 20000)) {
    return service;
  }
  for (int i = 0; i < 500; ++i) {
    try {
      Connection c(service.port);
      c.Send("GET", "/api/boards", {}, true);
      if (c.Answer() == 200) break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what was sent is acknowledged
  return service;
}

void Stop(Service& service) {
  if (service.pid > 0) {
    kill(service.pid, SIGTERM);
    waitpid(service.pid, nullptr, 0);
  }
  service = {};
}

struct Setup {
  Mosquitto broker;
  testing_support::PortFolder ports;
  std::string folder;
  std::vector<std::unique_ptr<Pty>> lines;
  Service many;
  bench::Child bare;
};
Setup* setup;

double Microseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since)
      .count();
}

void BM_Boards(benchmark::State& state) {
  std::vector<double> face, bare;
  Connection toFace(setup->many.port), toBare(setup->bare.port);
  std::size_t faceSize = 0, bareSize = 0;
  const auto once = [](Connection& to, std::vector<double>& times, std::size_t& size) {
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    to.Send("GET", "/api/boards");
    if (to.Answer(&body) != 200) return false;
    times.push_back(Microseconds(start));
    size = body.size();
    return true;
  };
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      const bool ok = i % 2 ? once(toFace, face, faceSize) && once(toBare, bare, bareSize)
                            : once(toBare, bare, bareSize) && once(toFace, face, faceSize);
      if (!ok) {
        std::fprintf(stderr, "request %d: face %zu answers, bare %zu\n", i, face.size(),
                     bare.size());
        state.SkipWithError("an answer did not come");
        return;
      }
    }
  }
  state.counters["median_us"] = bench::Median(face);
  state.counters["bare_median_us"] = bench::Median(bare);
  state.counters["p95_us"] = bench::Percentile(face, 0.95);
  state.counters["bare_p95_us"] = bench::Percentile(bare, 0.95);
  state.counters["body_kb"] = static_cast<double>(faceSize) / 1024;
  state.counters["bare_body_kb"] = static_cast<double>(bareSize) / 1024;
}
BENCHMARK(BM_Boards)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Streams(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<Pty>> one;
    one.push_back(std::make_unique<Pty>());
    setup->ports.Link(kLines + 1, one[0]->SlavePath());
    Service few = Start(setup->folder, setup->broker, one, kFewBoards, "few", kLines + 1);
    if (few.pid <= 0 || !few.port) {
      state.SkipWithError("vostemd with 16 boards did not start");
      return;
    }
    static const char* const kFrom[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
    std::vector<std::unique_ptr<Connection>> streams;
    for (int i = 0; i < 16; ++i) {
      streams.push_back(std::make_unique<Connection>(few.port, kFrom[i % 4]));
      streams.back()->Send("GET", "/api/events");
      if (!streams.back()->Await("event: boards")) {
        state.SkipWithError("an event stream did not open");
        Stop(few);
        return;
      }
    }
    // Every stream follows a change.
    Connection c(few.port);
    c.Send("POST", "/api/boards/b2/outputs/3", "ON", true);
    one[0]->ReadExactly(2, 5000);
    if (c.Answer() != 200) {
      state.SkipWithError("the change failed");
      Stop(few);
      return;
    }
    for (auto& stream : streams) {
      if (!stream->Await("event: board\n")) {
        state.SkipWithError("a stream missed the change");
        Stop(few);
        return;
      }
    }
    state.counters["streams_rss_kb"] =
        static_cast<double>(testing_support::ResidentKilobytes(few.pid));
    Stop(few);
  }
}
BENCHMARK(BM_Streams)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintLine(const char* figure, double value, const char* unit, double goal, bool met) {
  std::printf("%-40s %10.1f%-2s %12s %7s %6.0f %s\n", figure, value, unit, "", "", goal,
              met ? "" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  signal(SIGPIPE, SIG_IGN);
  Setup s;
  setup = &s;
  char tmpl[] = "/tmp/vostemd-service-bench-XXXXXX";
  s.folder = mkdtemp(tmpl);
  setenv("VOSTEM_STATE_DIR", (s.folder + "/state").c_str(), 1);
  for (int l = 0; l < kLines; ++l) {
    s.lines.push_back(std::make_unique<Pty>());
    s.ports.Link(l + 1, s.lines[l]->SlavePath());
  }
  s.many = Start(s.folder, s.broker, s.lines, kManyBoards, "many");
  if (s.many.pid <= 0 || !s.many.port) {
    std::fprintf(stderr, "vostemd with 1,000 boards did not start\n");
    return 1;
  }
  const long manyRss = testing_support::ResidentKilobytes(s.many.pid);
  // The baseline answers with the very bytes the face answers.
  {
    Connection c(s.many.port);
    std::string body;
    c.Send("GET", "/api/boards", {}, true);
    if (c.Answer(&body) != 200) {
      std::fprintf(stderr, "GET /api/boards failed\n");
      return 1;
    }
    std::ofstream(s.folder + "/boards.json", std::ios::binary) << body;
  }
  s.bare = bench::Launch(
      {testing_support::BuildFile(BARE_HTTP_BODY_IN_BUILD), s.folder + "/boards.json"});
  if (!s.bare.port) {
    std::fprintf(stderr, "bare-http-body did not start\n");
    return 1;
  }

  bench::RatioReporter reporter({
      {"GET /api/boards, 1,000 boards, median", "BM_Boards/iterations:1", "BM_Boards/iterations:1",
       "us", 3, true, "median_us", "bare_median_us"},
      {"GET /api/boards, 1,000 boards, 95th pct", "BM_Boards/iterations:1",
       "BM_Boards/iterations:1", "us", 3, true, "p95_us", "bare_p95_us"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = reporter.PrintTable();
  const double streamsRss = reporter.Counter("BM_Streams/iterations:1/", "streams_rss_kb");
  const bool manyMet = manyRss > 0 && manyRss <= 16 * 1024;
  const bool streamsMet = streamsRss > 0 && streamsRss <= 10 * 1024;
  PrintLine("vostemd, 1,000 boards on 8 lines, kB", static_cast<double>(manyRss), "kB", 16384,
            manyMet);
  PrintLine("vostemd, 16 boards, 16 event streams, kB", streamsRss, "kB", 10240, streamsMet);
  Stop(s.many);
  bench::Stop(s.bare);
  std::filesystem::remove_all(s.folder);
  return met && manyMet && streamsMet ? 0 : 1;
}
