// vostem-board: a relay board in software. It opens a pseudo-terminal, links it as comN in a
// port folder, and shows the relay states each command frame sets, so the program can be tried
// and tested without hardware.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;
void RequestStop(int) { stopRequested = 1; }

struct Options {
  int port = 1;
  std::string portDir;
  long frames = -1;
  bool quiet = false;
};

void PrintHelp() {
  std::printf(
      "Usage: vostem-board [OPTION]...\n"
      "Plays a four-output relay board on a pseudo-terminal, linked as comN in a port folder,\n"
      "and shows the relay states after every command frame it receives.\n"
      "\n"
      "  -p, --port=N          link the line as comN (default 1)\n"
      "  -d, --port-dir=DIR    the port folder to link in (default: a new temporary folder,\n"
      "                        removed again at exit)\n"
      "  -n, --frames=COUNT    stop after COUNT frames (default: run until Ctrl+C)\n"
      "  -q, --quiet           print only the frames, no start-up lines\n"
      "      --help            show this help and exit\n"
      "\n"
      "Point the program at the board with VOSTEM_PORT_DIR=DIR, then use port N.\n");
}

bool ParseOptions(int argc, char** argv, Options& options) {
  static const option longOptions[] = {
      {"port", required_argument, nullptr, 'p'},   {"port-dir", required_argument, nullptr, 'd'},
      {"frames", required_argument, nullptr, 'n'}, {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
  for (;;) {
    const int c = getopt_long(argc, argv, "p:d:n:q", longOptions, nullptr);
    if (c == -1) break;
    char* end = nullptr;
    switch (c) {
      case 'p':
        options.port = static_cast<int>(std::strtol(optarg, &end, 10));
        if (*end || options.port < 1 || options.port > 255) {
          std::fprintf(stderr, "vostem-board: the port must be a number from 1 to 255\n");
          return false;
        }
        break;
      case 'd':
        options.portDir = optarg;
        break;
      case 'n':
        options.frames = std::strtol(optarg, &end, 10);
        if (*end || options.frames < 1) {
          std::fprintf(stderr, "vostem-board: --frames needs a positive number\n");
          return false;
        }
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'h':
        PrintHelp();
        std::exit(0);
      default:
        std::fprintf(stderr, "Try 'vostem-board --help' for more information.\n");
        return false;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "vostem-board: unexpected argument '%s'\n", argv[optind]);
    return false;
  }
  return true;
}

// Describes the line as the program left it, or empty when it is 2400 baud 8N1 raw.
std::string LineProblem(int master) {
  termios t{};
  if (tcgetattr(master, &t) != 0)
    return std::string("cannot read the line settings: ") + std::strerror(errno);
  std::string problems;
  auto add = [&](const std::string& p) { problems += (problems.empty() ? "" : ", ") + p; };
  if (cfgetospeed(&t) != B2400) add("speed is not 2400 baud");
  if ((t.c_cflag & CSIZE) != CS8) add("not 8 data bits");
  if (t.c_cflag & PARENB) add("parity is on");
  if (t.c_cflag & CSTOPB) add("2 stop bits");
  if (t.c_oflag & OPOST) add("output processing is on (not raw)");
  if (t.c_lflag & (ICANON | ECHO)) add("line editing or echo is on (not raw)");
  return problems;
}

void ShowFrame(unsigned char address, unsigned char mask) {
  std::printf("board %3u:", address);
  for (int output = 0; output < 4; ++output) {
    std::printf("  %d %s", output + 1, (mask & (0x80 >> output)) ? "ON " : "off");
  }
  std::printf("   [%02X %02X]", address, mask);
  if (mask & 0x0F) std::printf("  (warning: the low four bits should be 0)");
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::fprintf(stderr, "vostem-board: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string slave = ptsname(master);
  // Holding the other end open keeps the line up while the program opens and closes it.
  const int keepOpen = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

  bool madeFolder = false;
  if (options.portDir.empty()) {
    char tmpl[] = "/tmp/vostem-board-XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::fprintf(stderr, "vostem-board: cannot make a port folder: %s\n", std::strerror(errno));
      return 1;
    }
    options.portDir = tmpl;
    madeFolder = true;
  } else {
    std::error_code ignored;
    std::filesystem::create_directories(options.portDir, ignored);
  }
  const std::string link = options.portDir + "/com" + std::to_string(options.port);
  std::error_code linkError;
  std::filesystem::remove(link, linkError);
  if (symlink(slave.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "vostem-board: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
    return 1;
  }

  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  if (!options.quiet) {
    std::printf("Relay board on %s, linked as %s\n", slave.c_str(), link.c_str());
    std::printf("Start the program with: VOSTEM_PORT_DIR=%s vostem   (then use port %d)\n",
                options.portDir.c_str(), options.port);
    std::printf("Press Ctrl+C to stop.\n");
    std::fflush(stdout);
  }

  using Clock = std::chrono::steady_clock;
  std::string pending;
  Clock::time_point pendingSince;
  std::string lastProblem;
  long frames = 0;
  int status = 0;
  while (!stopRequested && (options.frames < 0 || frames < options.frames)) {
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (p.revents & POLLIN)) {
      unsigned char buf[256];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        if (pending.empty()) pendingSince = Clock::now();
        pending.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
        std::fprintf(stderr, "vostem-board: the line failed: %s\n", std::strerror(errno));
        status = 1;
        break;
      }
    }
    while (pending.size() >= 2 && (options.frames < 0 || frames < options.frames)) {
      const std::string problem = LineProblem(master);
      if (problem != lastProblem && !problem.empty()) {
        std::printf("warning: the line is not 2400 baud, 8N1, raw: %s\n", problem.c_str());
      }
      lastProblem = problem;
      ShowFrame(static_cast<unsigned char>(pending[0]), static_cast<unsigned char>(pending[1]));
      pending.erase(0, 2);
      pendingSince = Clock::now();
      ++frames;
    }
    // A frame's two bytes arrive together; a lone byte that waits is a broken frame.
    if (pending.size() == 1 && Clock::now() - pendingSince > std::chrono::milliseconds(500)) {
      std::printf("warning: incomplete frame [%02X] dropped\n",
                  static_cast<unsigned char>(pending[0]));
      std::fflush(stdout);
      pending.clear();
    }
  }

  std::filesystem::remove(link, linkError);
  if (madeFolder) std::filesystem::remove(options.portDir, linkError);
  if (keepOpen >= 0) close(keepOpen);
  close(master);
  return status;
}
