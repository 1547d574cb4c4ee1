// The simulated board as its users run it: its options, the links and folders it makes and
// removes, and a standard output that is closed or goes away.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BuildFiles.h"
#include "tests/support/Pty.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Waits until `done` holds, checking every few milliseconds, for at most ten seconds.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string LinkTarget(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? std::string() : target.string();
}

bool IsOwnTerminal(const fs::path& link) { return LinkTarget(link).rfind("/dev/pts/", 0) == 0; }

// A fresh folder for the length of a test.
using Folder = testing_support::TempFolder;

enum class Output { Pipe, Closed, ReaderGone };

// One run of the board, its standard output and error caught in pipes.
class Board {
 public:
  explicit Board(const std::vector<std::string>& args, Output output = Output::Pipe) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("no pipe");
    if (output == Output::ReaderGone) close(out[0]);
    pid_ = fork();
    if (pid_ == 0) {
      if (output == Output::Closed)
        close(STDOUT_FILENO);
      else
        dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (int fd = 3; fd < 64; ++fd) close(fd);
      std::vector<char*> argv{const_cast<char*>(VOSTEM_BOARD)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VOSTEM_BOARD, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = output == Output::ReaderGone ? -1 : out[0];
    err_ = err[0];
  }
  ~Board() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    close(err_);
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits for the board to end by itself, at most ten seconds; false when it did not.
  bool Ended() {
    if (!ended_) {
      ended_ = WaitFor([this] { return waitpid(pid_, &status_, WNOHANG) == pid_; });
      if (ended_) Drain();
    }
    return ended_;
  }
  // Asks the board to stop, as Ctrl+C does, and waits for it.
  bool Stop() {
    kill(pid_, SIGTERM);
    return Ended();
  }
  bool Exited() const { return WIFEXITED(status_); }
  int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  int Signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

  // Waits until standard output holds `text`.
  bool Printed(const std::string& text) {
    return WaitFor([&] {
      Drain();
      return stdout_.find(text) != std::string::npos;
    });
  }
  const std::string& Errors() {
    Drain();
    return stderr_;
  }
  const std::string& Printed() {
    Drain();
    return stdout_;
  }

 private:
  void Drain() {
    for (auto [fd, text] : {std::pair{out_, &stdout_}, std::pair{err_, &stderr_}}) {
      if (fd < 0) continue;
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text->append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::string stdout_, stderr_;
};

void SendFrame(const fs::path& link, const std::string& frame) {
  std::ofstream line(link, std::ios::binary);
  line << frame;
}

TEST(BoardOptions, RefusesWhatItCannotUseBeforeTouchingAnything) {
  const Folder folder;
  const std::vector<std::vector<std::string>> rows = {
      {"-p", "4294967297"},  // would be port 1 if cut down to 32 bits first
      {"-p", "0"},
      {"-p", "256"},
      {"-p", ""},
      {"-p", "1x"},
      {"-p", "99999999999999999999"},
      {"-n", "0"},
      {"-n", "99999999999999999999"},
      {"--port-dir", ""},
      {"extra"},
  };
  for (std::vector<std::string> args : rows) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? "'" + args[1] + "'" : ""));
    args.insert(args.end(), {"-d", (folder / "ports").string()});
    Board board(args);
    ASSERT_TRUE(board.Ended());
    EXPECT_EQ(board.ExitCode(), 2);
    EXPECT_NE(board.Errors().find("vostem-board: "), std::string::npos) << board.Errors();
    EXPECT_FALSE(fs::exists(folder / "ports")) << "nothing was made";
  }
}

TEST(BoardLinks, AnExistingComNIsLeftAsItIs) {
  const Folder folder;
  fs::create_symlink("/dev/ttyUSB0", folder / "com1");
  {
    Board board({"-d", folder.Path()});
    ASSERT_TRUE(board.Ended());
    EXPECT_EQ(board.ExitCode(), 1);
    EXPECT_NE(board.Errors().find("com1 already exists (a link to /dev/ttyUSB0)"),
              std::string::npos)
        << board.Errors();
    EXPECT_NE(board.Errors().find("--force"), std::string::npos) << board.Errors();
  }
  EXPECT_EQ(LinkTarget(folder / "com1"), "/dev/ttyUSB0");

  // Not even --force replaces something that is not a link.
  std::ofstream(folder / "com2") << "notes";
  Board board({"-d", folder.Path(), "-p", "2", "--force"});
  ASSERT_TRUE(board.Ended());
  EXPECT_EQ(board.ExitCode(), 1);
  EXPECT_NE(board.Errors().find("is not a link"), std::string::npos) << board.Errors();
  EXPECT_TRUE(fs::is_regular_file(folder / "com2"));
}

TEST(BoardLinks, ForceTakesOverAndPutsTheOldLinkBack) {
  const Folder folder;
  fs::create_symlink("/dev/ttyUSB0", folder / "com1");
  Board board({"-d", folder.Path(), "--force", "-q"});
  ASSERT_TRUE(WaitFor([&] { return IsOwnTerminal(folder / "com1"); }));
  SendFrame(folder / "com1", "\x0C\xA0");
  EXPECT_TRUE(board.Printed("[0C A0]"));
  ASSERT_TRUE(board.Stop());
  EXPECT_EQ(board.ExitCode(), 0) << board.Errors();
  EXPECT_EQ(LinkTarget(folder / "com1"), "/dev/ttyUSB0");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1)
      << "nothing else is left in the folder";
}

TEST(BoardLinks, ALinkSomeoneElseMadeMeanwhileStays) {
  const Folder folder;
  Board board({"-d", folder.Path(), "-q"});
  ASSERT_TRUE(WaitFor([&] { return IsOwnTerminal(folder / "com1"); }));
  fs::remove(folder / "com1");
  fs::create_symlink("/dev/ttyUSB1", folder / "com1");
  ASSERT_TRUE(board.Stop());
  EXPECT_EQ(board.ExitCode(), 0);
  EXPECT_EQ(LinkTarget(folder / "com1"), "/dev/ttyUSB1");
}

// Two boards on one folder: the second takes the link over only when told to, and stopping
// the first does not take the second's link away.
TEST(BoardLinks, TwoBoardsOnOneFolderKeepOutOfEachOthersWay) {
  const Folder folder;
  Board first({"-d", folder.Path(), "-q"});
  ASSERT_TRUE(WaitFor([&] { return IsOwnTerminal(folder / "com1"); }));
  const std::string firstLine = LinkTarget(folder / "com1");
  {
    Board refused({"-d", folder.Path(), "-q"});
    ASSERT_TRUE(refused.Ended());
    EXPECT_EQ(refused.ExitCode(), 1);
  }
  EXPECT_EQ(LinkTarget(folder / "com1"), firstLine);

  Board second({"-d", folder.Path(), "-q", "--force"});
  ASSERT_TRUE(WaitFor([&] { return LinkTarget(folder / "com1") != firstLine; }));
  const std::string secondLine = LinkTarget(folder / "com1");
  ASSERT_TRUE(first.Stop());
  EXPECT_EQ(LinkTarget(folder / "com1"), secondLine) << "the second board's link stays";
  SendFrame(folder / "com1", std::string("\x07\x50", 2));
  EXPECT_TRUE(second.Printed("[07 50]"));
  // The first board's line has gone, and its name now belongs to another program's terminal
  // (the kernel hands the lowest free number out again at once; terminals are opened here
  // until it has, by this test or by anyone else): the old link is not put back to it.
  std::vector<std::unique_ptr<testing_support::Pty>> others;
  while (others.size() < 256 && !fs::exists(firstLine)) {
    others.push_back(std::make_unique<testing_support::Pty>());
  }
  ASSERT_TRUE(fs::exists(firstLine));
  ASSERT_TRUE(second.Stop());
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "com1")));
  EXPECT_NE(second.Errors().find("is removed, not put back"), std::string::npos) << second.Errors();
}

TEST(BoardFolders, AFolderItMadeGoesWhenItIsEmpty) {
  const Folder folder;
  {
    Board board({"-d", (folder / "a/b/ports").string(), "-q"});
    ASSERT_TRUE(WaitFor([&] { return IsOwnTerminal(folder / "a/b/ports/com1"); }));
    ASSERT_TRUE(board.Stop());
    EXPECT_EQ(board.ExitCode(), 0);
  }
  EXPECT_FALSE(fs::exists(folder / "a")) << "every folder the board made is gone";

  // One the user put something in stays, with what is in it.
  Board board({"-d", (folder / "a/ports").string(), "-q"});
  ASSERT_TRUE(WaitFor([&] { return IsOwnTerminal(folder / "a/ports/com1"); }));
  std::ofstream(folder / "a/ports/readme") << "mine";
  ASSERT_TRUE(board.Stop());
  EXPECT_TRUE(fs::exists(folder / "a/ports/readme"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "a/ports/com1")));
}

TEST(BoardFolders, TheTemporaryFolderGoesToo) {
  const Folder folder;
  setenv("TMPDIR", folder.Path().c_str(), 1);
  Board board({"-q"});
  unsetenv("TMPDIR");
  ASSERT_TRUE(WaitFor([&] { return !fs::is_empty(folder.Path()); }));
  ASSERT_TRUE(board.Stop());
  EXPECT_EQ(board.ExitCode(), 0);
  EXPECT_TRUE(fs::is_empty(folder.Path()));
}

// `vostem-board | head -n 1`: once the reader has gone, the board stops with a message and
// tidies up, instead of being killed with its link left behind.
TEST(BoardOutput, AReaderThatGoesAwayStopsTheBoardTidily) {
  const Folder folder;
  Board board({"-d", (folder / "ports").string()}, Output::ReaderGone);
  ASSERT_TRUE(board.Ended());
  EXPECT_TRUE(board.Exited()) << "ended by signal " << board.Signal();
  EXPECT_EQ(board.ExitCode(), 1);
  EXPECT_NE(board.Errors().find("cannot write to standard output"), std::string::npos)
      << board.Errors();
  EXPECT_FALSE(fs::exists(folder / "ports"));
}

// Started with standard output closed, the board's own lines must not land on the line: the
// pseudo-terminal would otherwise take the free descriptor 1.
TEST(BoardOutput, AClosedStandardOutputLeadsNowhere) {
  const Folder folder;
  Board board({"-d", folder.Path()}, Output::Closed);
  ASSERT_TRUE(WaitFor([&] { return IsOwnTerminal(folder / "com1"); }));
  const std::string fd = "/proc/" + std::to_string(board.Pid()) + "/fd/";
  EXPECT_EQ(LinkTarget(fd + "1"), "/dev/null");
  SendFrame(folder / "com1", "\x0C\xA0");
  ASSERT_TRUE(board.Stop());
  EXPECT_EQ(board.ExitCode(), 0) << board.Errors();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "com1")));
}

// With --times each frame's line starts with when it arrived, on the clock other programs of
// the machine read as steady_clock: a frame sent between two readings of it lies between them.
TEST(BoardOutput, TimesAreThoseOfTheMonotonicClockAtEachFrame) {
  const Folder folder;
  for (const bool times : {false, true}) {
    SCOPED_TRACE(times ? "--times" : "without --times");
    std::vector<std::string> args = {"-d", folder.Path(), "--quiet"};
    if (times) args.push_back("--times");
    Board board(args);
    ASSERT_TRUE(WaitFor([&] { return IsOwnTerminal(folder / "com1"); }));
    std::vector<double> sentAt;
    const auto now = [] {
      return std::chrono::duration<double, std::milli>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    for (const std::string frame : {"\x0C\xA0", "\x07\x10"}) {
      const std::size_t before = board.Printed().size();
      sentAt.push_back(now());
      SendFrame(folder / "com1", frame);
      ASSERT_TRUE(WaitFor([&] { return board.Printed().size() > before; }));
      ASSERT_TRUE(WaitFor([&] { return board.Printed().back() == '\n'; }));
      sentAt.push_back(now());
    }
    ASSERT_TRUE(board.Stop());
    const std::string out = board.Printed();
    const std::size_t second = out.find('\n') + 1;
    const std::vector<std::string> lines = {out.substr(0, second), out.substr(second)};
    const std::vector<std::string> rest = {"board  12:  1 ON   2 off  3 ON   4 off   [0C A0]\n",
                                           "board   7:  1 off  2 off  3 off  4 ON    [07 10]\n"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!times) {
        EXPECT_EQ(lines[i], rest[i]);
        continue;
      }
      const std::size_t space = lines[i].find(' ');
      ASSERT_NE(space, std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].substr(space + 1), rest[i]);
      const std::string time = lines[i].substr(0, space);
      ASSERT_EQ(time.find_first_not_of("0123456789."), std::string::npos) << time;
      ASSERT_EQ(time.size() - time.find('.'), 4u) << "three decimals: " << time;
      const double at = std::stod(time);
      EXPECT_LE(sentAt[2 * i] - 0.001, at) << "no sooner than it was sent";
      EXPECT_LE(at, sentAt[2 * i + 1] + 0.001) << "no later than it was shown";
    }
  }
}

}  // namespace
