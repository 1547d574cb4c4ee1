// vostem-board: a relay board in software. It opens a pseudo-terminal, links it as comN in a
// port folder, and shows the relay states each command frame sets, so the program can be tried
// and tested without hardware.

#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;
void RequestStop(int) { stopRequested = 1; }

// Exit codes: 1 for a failure while running, 2 for a command line that makes no sense.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Options {
  int port = 1;
  std::string portDir;
  long frames = -1;
  bool quiet = false;
  bool force = false;
  bool times = false;
};

void PrintHelp() {
  std::printf(
      "Usage: vostem-board [OPTION]...\n"
      "Plays a four-output relay board on a pseudo-terminal, linked as comN in a port folder,\n"
      "and shows the relay states after every command frame it receives.\n"
      "\n"
      "  -p, --port=N          link the line as comN (default 1)\n"
      "  -d, --port-dir=DIR    the port folder to link in (default: a new folder in $TMPDIR or\n"
      "                        /tmp); a folder the board makes is removed again at exit when\n"
      "                        it is empty\n"
      "  -n, --frames=COUNT    stop after COUNT frames (default: run until Ctrl+C)\n"
      "  -q, --quiet           print only the frames, no start-up lines\n"
      "  -t, --times           start each frame's line with the time it arrived: milliseconds\n"
      "                        on the system's monotonic clock (CLOCK_MONOTONIC), to 1 us\n"
      "      --force           take over a comN that already exists, and put it back at exit\n"
      "      --help            show this help and exit\n"
      "\n"
      "An existing comN is never replaced without --force. At exit the board removes its link\n"
      "only while it still points to the board's own line.\n"
      "\n"
      "Point the program at the board with VOSTEM_PORT_DIR=DIR, then use port N.\n");
}

void Complain(const char* format, ...) {
  std::fputs("vostem-board: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// A whole decimal number from min to max. Read at full width before the range check, so that a
// number too large for an int is refused rather than cut down to one that fits.
bool ParseNumber(const char* text, long min, long max, long& out) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < min || value > max) return false;
  out = value;
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  enum { kForce = 256, kHelp };
  static const option longOptions[] = {
      {"port", required_argument, nullptr, 'p'},   {"port-dir", required_argument, nullptr, 'd'},
      {"frames", required_argument, nullptr, 'n'}, {"quiet", no_argument, nullptr, 'q'},
      {"times", no_argument, nullptr, 't'},        {"force", no_argument, nullptr, kForce},
      {"help", no_argument, nullptr, kHelp},       {nullptr, 0, nullptr, 0}};
  for (;;) {
    const int c = getopt_long(argc, argv, "p:d:n:qt", longOptions, nullptr);
    if (c == -1) break;
    long number = 0;
    switch (c) {
      case 'p':
        if (!ParseNumber(optarg, 1, 255, number)) {
          Complain("the port must be a number from 1 to 255, not '%s'", optarg);
          return false;
        }
        options.port = static_cast<int>(number);
        break;
      case 'd':
        if (*optarg == '\0') {
          Complain("--port-dir needs a folder");
          return false;
        }
        options.portDir = optarg;
        break;
      case 'n':
        if (!ParseNumber(optarg, 1, LONG_MAX, options.frames)) {
          Complain("--frames needs a positive number, not '%s'", optarg);
          return false;
        }
        break;
      case 'q':
        options.quiet = true;
        break;
      case 't':
        options.times = true;
        break;
      case kForce:
        options.force = true;
        break;
      case kHelp:
        PrintHelp();
        std::exit(std::fflush(stdout) == 0 ? 0 : kFailed);
      default:
        std::fprintf(stderr, "Try 'vostem-board --help' for more information.\n");
        return false;
    }
  }
  if (optind < argc) {
    Complain("unexpected argument '%s'", argv[optind]);
    return false;
  }
  return true;
}

// A process started with a standard descriptor closed would hand that number to the first file
// it opens: the pseudo-terminal could become standard output, and the board's own lines would
// arrive on the line as bytes. Such descriptors lead nowhere instead.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) close(opened);
  }
}

// Standard output may be a pipe whose reader has gone. Writing then fails with EPIPE instead of
// killing the board, and the board stops as it does on Ctrl+C, tidying up behind it.
int outputError = 0;

void Say(const char* format, ...) {
  if (outputError) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    outputError = errno ? errno : EIO;
    stopRequested = 1;
  }
}

// What the board made on the file system, undone at exit on every path.
class Footprint {
 public:
  Footprint() = default;
  Footprint(const Footprint&) = delete;
  Footprint& operator=(const Footprint&) = delete;
  ~Footprint() { Undo(); }

  // Makes the folder and any missing folder above it; remembers each one it made.
  bool MakeFolders(const std::string& dir) {
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    for (std::filesystem::path p = std::filesystem::absolute(dir, error).lexically_normal();
         !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, error));
         p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (mkdir(it->c_str(), 0777) != 0) {
        Complain("cannot make the port folder %s: %s", it->c_str(), std::strerror(errno));
        return false;
      }
      folders_.push_back(it->string());
    }
    return true;
  }

  bool MakeTemporaryFolder(std::string& dir) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vostem-board-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      Complain("cannot make a port folder in %s: %s", base && *base ? base : "/tmp",
               std::strerror(errno));
      return false;
    }
    dir = pattern;
    folders_.push_back(dir);
    return true;
  }

  // Links `link` to `target`. An existing entry is left alone unless `force` is set and it is a
  // link: then it is replaced, and put back at exit.
  bool Link(const std::string& link, const std::string& target, bool force) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
      const std::optional<std::string> old = ReadLink(link);
      if (!force || !S_ISLNK(st.st_mode) || !old) {
        if (!S_ISLNK(st.st_mode) || !old) {
          Complain(
              "%s already exists and is not a link; it is left as it is. Use another port "
              "(-p) or another folder (-d).",
              link.c_str());
        } else {
          Complain(
              "%s already exists (a link to %s) and is left as it is. Use another port "
              "(-p) or another folder (-d), or --force to take it over until the board "
              "stops.",
              link.c_str(), old->c_str());
        }
        return false;
      }
      if (!Replace(link, target)) {
        Complain("cannot take over %s: %s", link.c_str(), std::strerror(errno));
        return false;
      }
      previous_ = old;
      previousTerminal_ = TerminalIdentity(*old);
    } else if (symlink(target.c_str(), link.c_str()) != 0) {
      Complain("cannot link %s: %s", link.c_str(), std::strerror(errno));
      return false;
    }
    link_ = link;
    target_ = target;
    return true;
  }

  void Undo() {
    if (!link_.empty()) UndoLink();
    link_.clear();
    // Newest first, so a folder is empty of the folders made inside it; one that holds
    // anything else stays.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) rmdir(it->c_str());
    folders_.clear();
  }

 private:
  static std::optional<std::string> ReadLink(const std::string& path) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return std::nullopt;
    return target.string();
  }

  // What tells one terminal from a later one under the same name: its device and the time the
  // kernel made its node (a pseudo-terminal's node is made anew for every terminal).
  using Identity = std::tuple<dev_t, ino_t, long long, long>;
  static std::optional<Identity> TerminalIdentity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_rdev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }

  // Points `link` at `target` in one step: a reader never finds the name missing.
  static bool Replace(const std::string& link, const std::string& target) {
    const std::string temporary = link + ".vostem-board-" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) return false;
    if (rename(temporary.c_str(), link.c_str()) != 0) {
      const int error = errno;
      unlink(temporary.c_str());
      errno = error;
      return false;
    }
    return true;
  }

  void UndoLink() {
    // Someone else's link now (a user's, another board's) is not the board's to remove.
    if (ReadLink(link_) != target_) {
      if (previous_) {
        Complain("%s was changed while the board ran; it is left as it is, not put back to %s",
                 link_.c_str(), previous_->c_str());
      }
      return;
    }
    if (!previous_) {
      unlink(link_.c_str());
      return;
    }
    // A pseudo-terminal that has gone may come back under the same name for another program:
    // a link to it would send frames there. The kernel gives a freed number to the next
    // terminal at once, so the name alone says nothing: the terminal must be the very one the
    // link pointed to, made at the same moment.
    if (previous_->rfind("/dev/pts/", 0) == 0 &&
        (!previousTerminal_ || TerminalIdentity(*previous_) != previousTerminal_)) {
      Complain(
          "%s is removed, not put back: the terminal it pointed to (%s) has closed, and that "
          "name may now be another program's terminal",
          link_.c_str(), previous_->c_str());
      unlink(link_.c_str());
      return;
    }
    if (!Replace(link_, *previous_)) {
      Complain("cannot put %s back to %s: %s", link_.c_str(), previous_->c_str(),
               std::strerror(errno));
    }
  }

  std::vector<std::string> folders_;
  std::string link_;
  std::string target_;
  std::optional<std::string> previous_;
  std::optional<Identity> previousTerminal_;
};

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

// Describes the line as the program left it, or empty when it is 2400 baud 8N1 raw. Settings
// that are still those the line had before any program opened it say nothing either way: the
// program may never have set the line, or may have set it and put it back when it closed the
// line (Vostem does that to a pseudo-terminal) before this board got round to reading its frame.
std::string LineProblem(int master, const termios& atRest) {
  termios t{};
  if (tcgetattr(master, &t) != 0)
    return std::string("cannot read the line settings: ") + std::strerror(errno);
  if (SameSettings(t, atRest)) return {};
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

// The line of one frame; with `arrived`, first the time it arrived in milliseconds of the
// monotonic clock, so that a frame log can be laid beside other programs' times of the same boot
// (Python's time.monotonic(), std::chrono::steady_clock) and the gaps between frames measured.
void ShowFrame(unsigned char address, unsigned char mask,
               std::optional<std::chrono::steady_clock::time_point> arrived) {
  char line[128];
  std::size_t n = 0;
  if (arrived) {
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(arrived->time_since_epoch()).count();
    n = static_cast<std::size_t>(
        std::snprintf(line, sizeof line, "%lld.%03lld ", us / 1000, us % 1000));
  }
  n += static_cast<std::size_t>(std::snprintf(line + n, sizeof line - n, "board %3u:", address));
  for (int output = 0; output < 4; ++output) {
    n += static_cast<std::size_t>(std::snprintf(line + n, sizeof line - n, "  %d %s", output + 1,
                                                (mask & (0x80 >> output)) ? "ON " : "off"));
  }
  std::snprintf(line + n, sizeof line - n, "   [%02X %02X]", address, mask);
  Say("%s%s\n", line, (mask & 0x0F) ? "  (warning: the low four bits should be 0)" : "");
}

// Runs the board on an open pseudo-terminal until it is told to stop; the exit code.
int Serve(int master, const Options& options) {
  using Clock = std::chrono::steady_clock;
  termios atRest{};
  if (tcgetattr(master, &atRest) != 0) {
    Complain("cannot read the line settings: %s", std::strerror(errno));
    return kFailed;
  }
  std::string pending;
  Clock::time_point pendingSince;
  // When the bytes that completed the frames in `pending` were read: a frame arrives whole
  // with its last byte.
  Clock::time_point arrived;
  std::string lastProblem;
  long frames = 0;
  while (!stopRequested && (options.frames < 0 || frames < options.frames)) {
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      Complain("cannot wait for the line: %s", std::strerror(errno));
      return kFailed;
    }
    if (ready > 0 && (p.revents & POLLIN)) {
      unsigned char buf[256];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        arrived = Clock::now();
        if (pending.empty()) pendingSince = arrived;
        pending.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
        Complain("the line failed: %s", std::strerror(errno));
        return kFailed;
      }
    }
    while (pending.size() >= 2 && (options.frames < 0 || frames < options.frames)) {
      const std::string problem = LineProblem(master, atRest);
      if (problem != lastProblem && !problem.empty()) {
        Say("warning: the line is not 2400 baud, 8N1, raw: %s\n", problem.c_str());
      }
      lastProblem = problem;
      ShowFrame(static_cast<unsigned char>(pending[0]), static_cast<unsigned char>(pending[1]),
                options.times ? std::optional(arrived) : std::nullopt);
      pending.erase(0, 2);
      pendingSince = Clock::now();
      ++frames;
    }
    // A frame's two bytes arrive together; a lone byte that waits is a broken frame.
    if (pending.size() == 1 && Clock::now() - pendingSince > std::chrono::milliseconds(500)) {
      Say("warning: incomplete frame [%02X] dropped\n", static_cast<unsigned char>(pending[0]));
      pending.clear();
    }
  }
  if (outputError) {
    Complain("cannot write to standard output (%s); stopping", std::strerror(outputError));
    return kFailed;
  }
  return 0;
}

// Owns a descriptor for the length of a scope.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int d) : fd(d) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  // A reader that goes away must not end the board before it has tidied up.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);

  Options options;
  if (!ParseOptions(argc, argv, options)) return kUsage;

  const Descriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.fd < 0 || grantpt(master.fd) != 0 || unlockpt(master.fd) != 0) {
    Complain("cannot open a pseudo-terminal: %s", std::strerror(errno));
    return kFailed;
  }
  char name[PATH_MAX];
  if (const int error = ptsname_r(master.fd, name, sizeof name); error != 0) {
    Complain("cannot name the pseudo-terminal: %s", std::strerror(error));
    return kFailed;
  }
  const std::string slave = name;
  // Holding the other end open keeps the line up while the program opens and closes it.
  const Descriptor keepOpen(open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (keepOpen.fd < 0) {
    Complain("cannot open %s: %s", slave.c_str(), std::strerror(errno));
    return kFailed;
  }

  // Signals are caught from here on, so that the footprint below is always undone.
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  Footprint footprint;
  if (options.portDir.empty() ? !footprint.MakeTemporaryFolder(options.portDir)
                              : !footprint.MakeFolders(options.portDir)) {
    return kFailed;
  }
  const std::string link = options.portDir + "/com" + std::to_string(options.port);
  if (!footprint.Link(link, slave, options.force)) return kFailed;

  if (!options.quiet) {
    Say("Relay board on %s, linked as %s\n", slave.c_str(), link.c_str());
    Say("Start the program with: VOSTEM_PORT_DIR=%s vostem   (then use port %d)\n",
        options.portDir.c_str(), options.port);
    Say("Press Ctrl+C to stop.\n");
  }
  return Serve(master.fd, options);
}
