// A press over the network, as a script makes it: vostemctl set, the whole process from exec to
// exit, to a board behind ser2net on loopback. The telnet (RFC 2217) port is measured against
// the raw TCP port of the same server: the difference is what setting the line from here and
// waiting for the server's word costs. The two runs alternate and each figure is the median of
// many runs, since starting processes drifts with the load of these shared machines.
//
// Also counted, from a system-call trace: the round trips before the frame is sent on the telnet
// port, the connection and every batch sent to the server and answered before the frame.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/support/BuildFiles.h"
#include "tests/support/Pty.h"
#include "tests/support/Ser2net.h"

namespace {

testing_support::Pty* rfcLine;
testing_support::Pty* rawLine;

// One press on `port`, until its two bytes arrived on `line`; microseconds.
double RunOnce(benchmark::State& state, const char* port, testing_support::Pty& line) {
  const auto start = std::chrono::steady_clock::now();
  if (bench::Spawn({VOSTEMCTL, "set", "-p", port, "-a", "12", "1010"}) != 0) {
    state.SkipWithError("vostemctl failed");
    return 0;
  }
  if (line.ReadExactly(2).size() != 2) state.SkipWithError("the frame did not arrive");
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_NetPress(benchmark::State& state) {
  std::vector<double> telnet, raw;
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      telnet.push_back(RunOnce(state, "5", *rfcLine));
      raw.push_back(RunOnce(state, "6", *rawLine));
    }
  }
  state.counters["rfc2217_us"] = bench::Median(telnet);
  state.counters["raw_us"] = bench::Median(raw);
}
BENCHMARK(BM_NetPress)->Iterations(1)->Unit(benchmark::kMillisecond);

// Round trips before the frame: the connection, then each send on the socket that the program
// waited to have answered (a wait for input follows it) before the send that carries the frame.
int RoundTripsBeforeFrame(const std::string& trace) {
  std::ifstream in(trace);
  std::string fd, line;
  int trips = 0;
  bool sent = false;
  while (std::getline(in, line)) {
    if (fd.empty()) {
      // "connect(3, {sa_family=AF_INET, ...}, 16) = -1 EINPROGRESS (...)", after a process id.
      const std::size_t call = line.find("connect(");
      if (call == std::string::npos || (line.find("EINPROGRESS") == std::string::npos &&
                                        line.find(") = 0") == std::string::npos)) {
        continue;
      }
      fd = line.substr(call + 8, line.find(',', call) - call - 8);
      trips = 1;
      continue;
    }
    const bool send = line.find("sendto(" + fd + ",") != std::string::npos;
    const bool wait = line.find("poll([{fd=" + fd + ", events=POLLIN") != std::string::npos;
    // The frame 0C A0 is "\f\240" in strace's writing.
    if (send && line.find(R"(\f\240)") != std::string::npos) return trips;
    if (send) sent = true;
    if (wait && sent) ++trips, sent = false;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testing_support::PortFolder folder;  // vostemctl finds com5 and com6 through VOSTEM_PORT_DIR
  testing_support::Pty telnetPty, rawPty;
  rfcLine = &telnetPty;
  rawLine = &rawPty;
  testing_support::Ser2net server{{{true, telnetPty.SlavePath()}, {false, rawPty.SlavePath()}}};
  folder.Link(5, server.Url(0));
  folder.Link(6, server.Url(1));

  bench::RatioReporter reporter({
      {"vostemctl set, RFC 2217 against raw TCP", "BM_NetPress/iterations:1",
       "BM_NetPress/iterations:1", "us", 1.5, true, "rfc2217_us", "raw_us"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool met = reporter.PrintTable();

  char trace[] = "/tmp/vostem-net-trace-XXXXXX";
  const int fd = mkstemp(trace);
  if (fd >= 0) close(fd);
  const int traced =
      bench::Spawn({"strace", "-f", "-qq", "-o", trace, "-e", "trace=connect,sendto,poll,ppoll",
                    VOSTEMCTL, "set", "-p", "5", "-a", "12", "1010"});
  rfcLine->ReadExactly(2);
  const int trips = traced == 0 ? RoundTripsBeforeFrame(trace) : -1;
  unlink(trace);
  const bool tripsMet = trips > 0 && trips <= 2;
  std::printf("%-40s %12d %12s %7s %6d %s\n", "round trips before the frame (RFC 2217)", trips, "",
              "", 2, tripsMet ? "" : "MISSED");
  return met && tripsMet ? 0 : 1;
}
