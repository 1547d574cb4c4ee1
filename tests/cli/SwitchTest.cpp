// vostemctl on, off, toggle, pulse, cycle, state and forget: the real program on pseudo-terminals,
// several at once, interrupted and killed, with the frames on the line checked in order.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "tests/cli/Cli.h"
#include "tests/support/Pty.h"

using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::RunResult;

namespace {

// A vostemctl started in the background, its output in a file, ended by the test or by itself.
class Background {
 public:
  // Starts the program with no input and with both its output streams in outFile. If it throws,
  // the object was never completed and its destructor does not run, so pid_ must not be relied on
  // by anything else.
  explicit Background(const std::vector<std::string>& args, const std::string& outFile)
      : outFile_(outFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC matters where a test reuses one file name in a loop: Output() then shows the latest
    // run, not the text of an earlier one.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The actions run in the order they were added, so descriptor 1 is already the file here.
    // Duplicating it lets both streams share one file offset, and neither overwrites the other's
    // text.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // argv holds pointers into this copy, so they are taken after the insert, which moves the
    // strings, and the copy has to live until posix_spawn returns.
    std::vector<std::string> all = args;
    all.insert(all.begin(), VOSTEMCTL);
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, VOSTEMCTL, &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start vostemctl");
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // A failed ASSERT leaves a test early, perhaps with a pulse of a minute still running. The child
  // is then killed and reaped here; after Wait() there is nothing left to do.
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Call it before Wait(), not after: pid_ is -1 from then on, and kill with -1 addresses all
  // processes the caller may signal.
  void Signal(int signal) const { kill(pid_, signal); }
  // The raw wait status.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Once reaped, the process number may be given to another process, so the destructor must not
    // find it here.
    pid_ = -1;
    return status;
  }
  // Holds standard output and standard error together. The text is complete once Wait() has
  // returned; before that it is what the program has written so far.
  std::string Output() const {
    std::ifstream in(outFile_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Above 0 while there is a child to kill and reap, otherwise -1.
  pid_t pid_ = -1;
  std::string outFile_;
};

// Puts a pseudo-terminal behind port 1 of a port folder of its own. The program opens the slave
// side through the port number and the test reads the frames from `line`, so commands, frames and
// the remembered state can be compared step by step.
class SwitchTest : public testing_support::CliTest {
 protected:
  SwitchTest() { folder.Link(1, line.SlavePath()); }

  RunResult Ctl(std::vector<std::string> args) { return Vostemctl(std::move(args)); }

  // Sets the board's four outputs and takes its frame off the line.
  void SetAll(const char* outputs, const char* address = "12") {
    // Naming all four outputs needs no earlier state, so this is how a test makes a board known
    // before commands that build on what is remembered.
    const RunResult r = Ctl({"set", "-p", "1", "-a", address, outputs});
    // A failed ASSERT returns from this helper alone; the test that called it goes on, with the
    // failure recorded.
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(line.ReadExactly(2).size(), 2u);
  }

  // The remembered state of board 12 as `state --json` tells it: "1010", or "" when unknown.
  nlohmann::json StateOf(int address = 12) {
    const RunResult r = Ctl({"state", "-p", "1", "-a", std::to_string(address), "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json list = nlohmann::json::parse(r.out);
    // A null value stands for a board with no entry, which lets a test compare the result with an
    // empty nlohmann::json().
    return list.empty() ? nlohmann::json() : list[0];
  }
  std::string OutputsOf(int address = 12) {
    const nlohmann::json board = StateOf(address);
    // Two cases give "": the board has no entry, or it has one whose frame is null. The null test
    // comes first because there is no "frame" to look up in the first case.
    if (board.is_null() || board["frame"].is_null()) return "";
    std::string text;
    for (const auto& output : board["outputs"]) text += output["on"].get<bool>() ? '1' : '0';
    return text;
  }

  // The outputs' on or off, output 1 first, of a board as state --json writes it.
  static nlohmann::json OnOf(const nlohmann::json& board) {
    nlohmann::json on = nlohmann::json::array();
    for (const auto& output : board["outputs"]) on.push_back(output["on"]);
    return on;
  }

  // The address is the first byte and the outputs fill the upper half of the second: address 12
  // with 0b1010 gives 0C A0. The braces build the string from two characters, so a zero byte, as
  // in 0C 00, is kept rather than ending the text.
  static std::string Frame(int address, int outputs) {
    return std::string({static_cast<char>(address), static_cast<char>(outputs << 4)});
  }

  std::string OutFile(const std::string& name) const { return home.Path() + "/" + name; }

  PortFolder folder;
  Pty line;
};

// Each row: the state before, a command, the frame it sends (outputs 1 to 4 as four bits, output
// 1 the highest) and so the state after.
struct ChangeRow {
  const char* before;
  // Written without port and address, which the test puts in after the first word.
  std::vector<std::string> command;
  int sent;
};

class ChangeTest : public SwitchTest, public testing::WithParamInterface<ChangeRow> {};

TEST_P(ChangeTest, SendsTheNamedOutputsAndTheRestAsRememberedThenRecordsIt) {
  SetAll(GetParam().before);
  std::vector<std::string> args = GetParam().command;
  // Inserted right after the command's name so the row with "--" still works: it becomes on -p 1
  // -a 12 -- 4, with the options ahead of the mark that ends them.
  args.insert(args.begin() + 1, {"-p", "1", "-a", "12"});
  const RunResult r = Ctl(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "") << "success prints nothing";
  EXPECT_EQ(line.ReadExactly(2), Frame(12, GetParam().sent));
  EXPECT_EQ(line.Read(65536, 20), "") << "one frame only";
  std::string expected;
  // Goes from bit 3 down because output 1 is the highest bit: 0b1101 becomes "1101", the form
  // OutputsOf() returns.
  for (int bit = 3; bit >= 0; --bit) expected += (GetParam().sent >> bit) & 1 ? '1' : '0';
  EXPECT_EQ(OutputsOf(), expected);
  EXPECT_TRUE(StateOf()["confirmed"].get<bool>());
}

// The rows include commands that change nothing, such as "on 2" from 0100, which still send their
// frame, and an output named twice, which counts once. Toggling 1 and 2 from 1010 flips just those
// two and gives 0110.
INSTANTIATE_TEST_SUITE_P(Commands, ChangeTest,
                         testing::Values(ChangeRow{"0000", {"on", "2"}, 0b0100},
                                         ChangeRow{"1001", {"on", "2"}, 0b1101},
                                         ChangeRow{"0100", {"on", "2"}, 0b0100},
                                         ChangeRow{"0000", {"on", "1", "3"}, 0b1010},
                                         ChangeRow{"0000", {"on", "3", "3", "1"}, 0b1010},
                                         ChangeRow{"0010", {"on", "all"}, 0b1111},
                                         ChangeRow{"1111", {"off", "4"}, 0b1110},
                                         ChangeRow{"1111", {"off", "all"}, 0b0000},
                                         ChangeRow{"0110", {"off", "1"}, 0b0110},
                                         ChangeRow{"1010", {"toggle", "1", "2"}, 0b0110},
                                         ChangeRow{"0101", {"toggle", "all"}, 0b1010},
                                         ChangeRow{"0000", {"on", "--", "4"}, 0b0001}));

struct RefusalRow {
  // The whole command line, unlike in ChangeRow, since some rows leave out the port or the address
  // on purpose.
  std::vector<std::string> args;
  int status;
  // A part of the message, searched for in standard error, not the full text.
  std::string says;
};

class RefusalTest : public SwitchTest, public testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusalTest, EndsWithItsStatusAndMessageAndSendsNothing) {
  // Board 12 is made known first, so a row for it is refused for the reason it names and not for
  // want of a state. Board 13 is left unset for the rows that need an unknown board.
  SetAll("1010");
  const RunResult r = Ctl(GetParam().args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(line.Read(65536, 30), "");
  EXPECT_EQ(OutputsOf(), "1010") << "the state stays";
}

// Status 2 is for what the command itself refuses; port 0 is a well-formed number that fails
// later, with status 1. The durations lie on both sides of 10ms to 24h. For a bare 500 both
// readings fit that range, while 2ms would be below it, so 2 is answered with 2s.
INSTANTIATE_TEST_SUITE_P(
    Usage, RefusalTest,
    testing::Values(
        RefusalRow{{"on", "-p", "1", "-a", "12"}, 2, "name the outputs"},
        RefusalRow{{"on", "-p", "1", "-a", "12", "5"}, 2, "'5' is not an output"},
        RefusalRow{{"on", "-p", "1", "-a", "12", "0"}, 2, "'0' is not an output"},
        RefusalRow{{"off", "-p", "1", "-a", "12", "1,2"}, 2, "'1,2' is not an output"},
        RefusalRow{{"toggle", "-p", "1", "-a", "12", "ALL"}, 2, "'ALL' is not an output"},
        RefusalRow{{"on", "-p", "1", "-a", "12", ""}, 2, "'' is not an output"},
        RefusalRow{{"on", "-a", "12", "1"}, 2, "the port is missing"},
        RefusalRow{{"on", "-p", "1", "1"}, 2, "the board address is missing"},
        RefusalRow{{"on", "-p", "x", "-a", "12", "1"}, 2, "Invalid communications port"},
        RefusalRow{{"on", "-p", "1", "-a", "256", "1"}, 2, "Invalid board address"},
        RefusalRow{{"on", "-p", "0", "-a", "12", "1"}, 1, "Port number 0 is not valid"},
        RefusalRow{{"on", "-p", "1", "-a", "12", "--for=2s", "1"}, 2, "'--for' is not known"},
        RefusalRow{{"toggle", "-p", "1", "-a", "12", "--off", "1"}, 2, "'--off' is not known"},
        RefusalRow{{"pulse", "-p", "1", "-a", "12", "--for", "5ms", "1"},
                   2,
                   "\"5ms\" is not from 10ms to 24h"},
        RefusalRow{
            {"pulse", "-p", "1", "-a", "12", "--for", "25h", "1"}, 2, "is not from 10ms to 24h"},
        // A number without a unit is read neither way: both readings are offered.
        RefusalRow{{"pulse", "-p", "1", "-a", "12", "--for", "500", "1"},
                   2,
                   "--for: 500 has no unit: write 500ms or 500s"},
        RefusalRow{
            {"pulse", "-p", "1", "-a", "12", "--for=2", "1"}, 2, "--for: 2 has no unit: write 2s"},
        RefusalRow{{"pulse", "-p", "1", "-a", "12", "--for", "1x", "1"}, 2, "not a duration"},
        RefusalRow{{"pulse", "-p", "1", "-a", "12", "--for"}, 2, "needs a value"},
        RefusalRow{{"cycle", "-p", "1", "-a", "12", "--off", "5", "1"}, 2, "--off: 5 has no unit"},
        RefusalRow{{"cycle", "-p", "1", "-a", "13", "1"}, 2, "is not known"},
        RefusalRow{{"state", "-a", "12"}, 2, "-p PORT"},
        RefusalRow{{"forget", "-a", "12"}, 2, "the port is missing"},
        // A board never switched whole: refused under its own status, with the remedy.
        RefusalRow{{"on", "-p", "1", "-a", "13", "1"}, 2, "vostemctl set -p 1 -a 13"},
        RefusalRow{{"pulse", "-p", "1", "-a", "13", "1"}, 2, "is not known"},
        RefusalRow{{"toggle", "-n", "-p", "1", "-a", "13", "1"}, 2, "is not known"}));

TEST_F(SwitchTest, EachCommandHasItsHelpAndTheProgramsHelpNamesThem) {
  const RunResult all = Ctl({"--help"});
  for (const char* command : {"on", "off", "toggle", "pulse", "cycle", "state", "forget"}) {
    const RunResult r = Ctl({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    // rfind with position 0 tests for a prefix: the help has to begin with this text, not merely
    // contain it.
    EXPECT_EQ(r.out.rfind(std::string("Usage: vostemctl ") + command + " ", 0), 0u) << r.out;
    // The line break, the two spaces and the space after the name keep a short name such as "on"
    // from matching inside another word.
    EXPECT_NE(all.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
  EXPECT_NE(Ctl({"pulse", "--help"}).out.find("--for"), std::string::npos);
  EXPECT_NE(Ctl({"cycle", "--help"}).out.find("--off=DURATION"), std::string::npos);
  EXPECT_EQ(line.Read(65536, 20), "");
}

TEST_F(SwitchTest, SetAndTheWindowsRulesAgreeOnTheOrderOfInputChecks) {
  // The port number is the serial control's to refuse, before the address is read: as `set`.
  for (const char* command : {"set", "on"}) {
    // Port and address are both wrong, so the message tells which is checked first. The last
    // argument is valid for its command, four digits for set and one output for on, and cannot be
    // the cause.
    const RunResult r = Ctl({command, "-p", "256", "-a", "x", command[0] == 's' ? "1010" : "1"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "vostemctl: Port number 256 is not valid. Use a port number from 1 to 255.\n")
        << command;
  }
}

TEST_F(SwitchTest, ADamagedStateIsRefusedNamingTheFileUntilSetWritesAFreshOne) {
  SetAll("1010");
  // The board's file: the only state file in the folder.
  std::string path;
  // The folder also holds a lock file, so the state file is picked by its extension.
  for (const auto& entry : std::filesystem::directory_iterator(states.Path())) {
    if (entry.path().extension() == ".state") path = entry.path();
  }
  ASSERT_FALSE(path.empty());
  std::ofstream(path, std::ios::trunc) << "vostem-state 1\nline garbage\n";

  const RunResult refused = Ctl({"on", "-p", "1", "-a", "12", "2"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find(path), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("damaged"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("vostemctl set -p 1 -a 12"), std::string::npos) << refused.err;
  EXPECT_EQ(line.Read(65536, 30), "") << "nothing is sent on a guess";

  // Listing still succeeds with a damaged file: the board is shown as unknown with the file's
  // path, while a command that has to build on the state is refused.
  const RunResult shown = Ctl({"state"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("unknown"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(path), std::string::npos) << shown.out;

  // set takes nothing from the damaged file. The next command then builds on the fresh 0001:
  // output 2 on gives 0101.
  SetAll("0001");
  ASSERT_EQ(Ctl({"on", "-p", "1", "-a", "12", "2"}).status, 0);
  EXPECT_EQ(line.ReadExactly(2), Frame(12, 0b0101));
}

TEST_F(SwitchTest, AFrameThatCannotBeRecordedMakesTheBoardUnknownNotStale) {
  SetAll("1010");
  std::string path;
  for (const auto& entry : std::filesystem::directory_iterator(states.Path())) {
    if (entry.path().extension() == ".state") path = entry.path();
  }
  ASSERT_FALSE(path.empty());
  // Something in the way of the new file that the writer will not remove.
  ASSERT_EQ(mkdir((path + ".new").c_str(), 0700), 0);
  // With an entry inside, the directory can be neither removed by unlink or rmdir nor replaced by
  // renaming a file over it, so the new state cannot be written there.
  ASSERT_EQ(mkdir((path + ".new/x").c_str(), 0700), 0);

  const RunResult r = Ctl({"set", "-p", "1", "-a", "12", "0101"});
  // The status tells whether the frame was sent. The lost record is reported in a single line on
  // standard error instead.
  EXPECT_EQ(r.status, 0) << "the frame went out: " << r.err;
  EXPECT_EQ(line.ReadExactly(2), Frame(12, 0b0101));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unknown"), std::string::npos) << r.err;
  // The old 1010 is gone rather than left to build on.
  EXPECT_EQ(Ctl({"on", "-p", "1", "-a", "12", "1"}).status, 2);
  EXPECT_EQ(line.Read(65536, 30), "");
}

// A press that had to wait for its line's lock looks at the port again: a port linked to another
// device meanwhile would get outputs computed from, and recorded as, another board's state.
TEST_F(SwitchTest, APortRelinkedWhileThePressWaitedForItsLineIsRefused) {
  SetAll("1010");
  // The first set has already created the lock file, so the test can find it and hold it before
  // the program asks for it.
  std::string lockFile;
  for (const auto& entry : std::filesystem::directory_iterator(states.Path())) {
    if (entry.path().extension() == ".lock") lockFile = entry.path();
  }
  ASSERT_FALSE(lockFile.empty());
  Pty other;
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"toggle", "-p", "1", "-a", "12", "2"},
        std::vector<std::string>{"set", "-p", "1", "-a", "12", "0101"}}) {
    // The pass before left port 1 on the other device, so each command has to start from the
    // original link.
    folder.Link(1, line.SlavePath());
    // O_CLOEXEC is essential: the lock belongs to the open file, and a child that inherited the
    // descriptor would keep it locked after the test closes its own. The press would then wait for
    // a lock it holds open itself.
    const int held = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Background press(command, OutFile("press"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it waits for the lock now
    // The order is the point of the test: the link changes while the press is still waiting, and
    // the lock is released afterwards. The other way round, the press could finish on the old
    // line.
    folder.Link(1, other.SlavePath());
    close(held);
    const int status = press.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << command[0] << ": " << press.Output();
    EXPECT_EQ(WEXITSTATUS(status), 1) << command[0] << ": " << press.Output();
    EXPECT_EQ(press.Output(),
              "vostemctl: Port 1 was linked to another line while its board's state was read. "
              "Nothing was sent; try again.\n")
        << command[0];
    EXPECT_EQ(line.Read(65536, 30), "") << command[0];
    EXPECT_EQ(other.Read(65536, 30), "") << command[0];
  }
  // State is looked up through the line behind the port, so port 1 must lead back to the first
  // line before board 12 can be asked about.
  folder.Link(1, line.SlavePath());
  EXPECT_EQ(OutputsOf(), "1010");
}

TEST_F(SwitchTest, ADryRunPrintsTheFrameAndRecordsNothing) {
  SetAll("1000");
  RunResult r = Ctl({"on", "-n", "-p", "1", "-a", "12", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Output 4 added to the remembered 1000 gives 1001, which is 90 in the second byte.
  EXPECT_EQ(r.out, "would send 0C 90 to port 1 (" + folder.Path() + "/com1 -> " + line.SlavePath() +
                       ")\n");
  // With --off the pulse goes the other way: output 1 goes off, giving 00, and comes back as 80.
  // Had the dry run before this one been recorded, the frames would be 10 and 90.
  r = Ctl({"pulse", "--dry-run", "--for", "1.5s", "--off", "-p", "1", "-a", "12", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("would send 0C 00 to port 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("then, 1.5s later, 0C 80"), std::string::npos) << r.out;
  EXPECT_EQ(line.Read(65536, 30), "");
  EXPECT_EQ(OutputsOf(), "1000");
}

TEST_F(SwitchTest, StateShowsEveryBoardWithThePortsThatReachItsLine) {
  folder.Link(7, line.SlavePath());  // two port numbers, one line
  SetAll("1010", "12");
  SetAll("0001", "3");
  const RunResult r = Ctl({"state", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json list = nlohmann::json::parse(r.out);
  // The size is asserted before the entries are indexed. Board 3 was set after board 12 and still
  // comes first, so the list is in order of address, not of time.
  ASSERT_EQ(list.size(), 2u) << r.out;
  EXPECT_EQ(list[0]["address"], 3);
  EXPECT_EQ(list[1]["address"], 12);
  EXPECT_EQ(list[1]["ports"], nlohmann::json({1, 7}));
  EXPECT_EQ(list[1]["line"], line.SlavePath());
  EXPECT_EQ(OnOf(list[1]), nlohmann::json({true, false, true, false}));
  EXPECT_EQ(list[1]["frame"], "0C A0");
  EXPECT_EQ(list[1]["confirmed"], true);
  // A board the registry does not name: in the same form, with nothing the registry would say.
  EXPECT_TRUE(list[1]["id"].is_null() && list[1]["port"].is_null()) << list[1].dump();
  EXPECT_TRUE(list[1]["outputs"][0]["id"].is_null()) << list[1].dump();
  EXPECT_TRUE(list[1]["problem"].is_null()) << list[1].dump();
  // ISO 8601 in UTC, to the millisecond: 2026-12-15T15:43:39.123Z.
  const std::string changed = list[1]["changed"].get<std::string>();
  // Asserted, not just expected, because the loop indexes a pattern of the same 24 characters.
  ASSERT_EQ(changed.size(), 24u) << changed;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    // A d in the pattern stands for a digit; other characters have to match as they are.
    const char pattern = "dddd-dd-ddTdd:dd:dd.dddZ"[i];
    if (pattern == 'd') {
      EXPECT_TRUE(changed[i] >= '0' && changed[i] <= '9') << changed;
    } else {
      EXPECT_EQ(changed[i], pattern) << changed;
    }
  }

  // The board was set through port 1 and is asked for through port 7: both reach the same line and
  // so the same state.
  const RunResult text = Ctl({"state", "-p", "7", "-a", "12"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("1,7"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("1010"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("0001"), std::string::npos) << text.out;

  // Port 1 relinked to another device: its old line's boards are not port 1's any more.
  Pty other;
  folder.Link(1, other.SlavePath());
  EXPECT_EQ(StateOf(12), nlohmann::json()) << "port 1 reaches a line with no state";
  // Without a port the listing still has both boards, now reached through port 7 alone. The link
  // moved, and the state stayed with the line.
  const nlohmann::json after = nlohmann::json::parse(Ctl({"state", "--json"}).out);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["ports"], nlohmann::json({7}));
}

TEST_F(SwitchTest, ForgetMakesABoardUnknownAndLeavesItsOutputs) {
  SetAll("1111", "12");
  SetAll("1111", "13");
  ASSERT_EQ(Ctl({"forget", "-p", "1", "-a", "12"}).status, 0);
  EXPECT_EQ(OutputsOf(12), "");
  EXPECT_EQ(OutputsOf(13), "1111");
  EXPECT_EQ(Ctl({"off", "-p", "1", "-a", "12", "1"}).status, 2);
  // Without an address the command covers the boards of the port's line, here board 13, as board
  // 12 is already forgotten.
  ASSERT_EQ(Ctl({"forget", "-p", "1"}).status, 0);
  EXPECT_EQ(OutputsOf(13), "");
  EXPECT_EQ(line.Read(65536, 30), "") << "forgetting sends nothing";
}

// The frames on the line, as they came, two bytes each.
std::vector<int> MasksOf(const std::string& bytes) {
  std::vector<int> masks;
  // A last byte without a partner is left out. The pairs are counted from the start, so the bytes
  // must begin at a frame's first byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The cast keeps the upper half positive where char is signed: A0 would otherwise be -96 and
    // shift to -6 instead of 10.
    masks.push_back(static_cast<unsigned char>(bytes[i + 1]) >> 4);
  }
  return masks;
}

TEST_F(SwitchTest, FourProgramsSwitchingFourOutputsAtOnceAllTakeEffect) {
  for (int round = 0; round < 5; ++round) {
    SetAll("0000");
    {
      // Held by pointer so that a growing vector moves the pointers and not the Background
      // objects, whose destructor kills the child.
      std::vector<std::unique_ptr<Background>> programs;
      for (int output = 1; output <= 4; ++output) {
        programs.push_back(std::make_unique<Background>(
            std::vector<std::string>{"on", "-p", "1", "-a", "12", std::to_string(output)},
            OutFile("on" + std::to_string(output))));
      }
      for (auto& program : programs) {
        const int status = program->Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program->Output();
      }
    }
    // Each frame builds on the one before: one more output on each time, none lost.
    const std::vector<int> masks = MasksOf(line.ReadExactly(8));
    ASSERT_EQ(masks.size(), 4u) << "round " << round;
    for (std::size_t i = 0; i < masks.size(); ++i) {
      // A possible run is 0100, 0101, 1101, 1111: the count goes 1, 2, 3, 4. Two programs that
      // started from the same state would both send a single bit, such as 0100 then 0001, and the
      // second would fail here.
      EXPECT_EQ(__builtin_popcount(masks[i]), static_cast<int>(i + 1)) << "round " << round;
      if (i > 0) {
        // The earlier outputs must all be among the later ones, which the count alone does not
        // prove: 0011 then 1101 has the right counts and loses output 2's neighbour.
        EXPECT_EQ(masks[i] & masks[i - 1], masks[i - 1]) << "round " << round;
      }
    }
    EXPECT_EQ(masks.back(), 0xF);
    EXPECT_EQ(OutputsOf(), "1111");
  }
}

TEST_F(SwitchTest, APulseSwitchesBackAndLeavesWhatAnotherCommandChangedMeanwhile) {
  SetAll("0000");
  // The pulse has to be long enough for two more commands to run inside it. They can do so only if
  // the pulse does not keep the line to itself while it waits.
  Background pulse({"pulse", "-p", "1", "-a", "12", "--for", "700ms", "1", "2"}, OutFile("pulse"));
  EXPECT_EQ(line.ReadExactly(2, 5000), Frame(12, 0b1100));
  // During the wait: output 4 on, output 2 off.
  ASSERT_EQ(Ctl({"on", "-p", "1", "-a", "12", "4"}).status, 0);
  EXPECT_EQ(line.ReadExactly(2), Frame(12, 0b1101));
  ASSERT_EQ(Ctl({"off", "-p", "1", "-a", "12", "2"}).status, 0);
  EXPECT_EQ(line.ReadExactly(2), Frame(12, 0b1001));
  const int status = pulse.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pulse.Output();
  // Output 1 goes back; output 2 stays off as the other command left it; output 4 stays on.
  EXPECT_EQ(line.ReadExactly(2), Frame(12, 0b0001));
  EXPECT_EQ(OutputsOf(), "0001");
}

class PulseSignalTest : public SwitchTest, public testing::WithParamInterface<int> {};

TEST_P(PulseSignalTest, SwitchesBackFirstThenEndsWith128PlusTheSignal) {
  SetAll("0010");
  // A minute is far longer than the read below waits, so the frame that switches back can come
  // only from the signal.
  Background pulse({"pulse", "-p", "1", "-a", "12", "--for", "1m", "2"}, OutFile("pulse"));
  // Waiting for the first frame before signalling makes sure the output was already switched when
  // the signal arrives.
  ASSERT_EQ(line.ReadExactly(2, 5000), Frame(12, 0b0110));
  pulse.Signal(GetParam());
  EXPECT_EQ(line.ReadExactly(2, 5000), Frame(12, 0b0010)) << "switched back at once";
  const int status = pulse.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
  // The program has to catch the signal and exit by itself: SIGINT, number 2, gives 130.
  EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam());
  EXPECT_EQ(OutputsOf(), "0010");
}

INSTANTIATE_TEST_SUITE_P(Signals, PulseSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP));

// A power cycle ends with the outputs on, whatever they were before: off first, then on.
struct CycleRow {
  const char* before;
  const char* output;
  // The two frames expected, in the order they are sent, with output 1 as the highest bit.
  int off, on;
};

class CycleTest : public SwitchTest, public testing::WithParamInterface<CycleRow> {};

TEST_P(CycleTest, SwitchesOffWaitsThenSwitchesOnAndRecordsIt) {
  SetAll(GetParam().before);
  const RunResult r = Ctl({"cycle", "-p", "1", "-a", "12", "--off", "50ms", GetParam().output});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line.ReadExactly(2), Frame(12, GetParam().off));
  EXPECT_EQ(line.ReadExactly(2), Frame(12, GetParam().on));
  EXPECT_EQ(line.Read(65536, 20), "") << "two frames, no more";
}

// In the second row output 1 is off beforehand: the off frame repeats 0010, and the cycle still
// ends with it on, at 1010.
INSTANTIATE_TEST_SUITE_P(Cycles, CycleTest,
                         testing::Values(CycleRow{"1010", "1", 0b0010, 0b1010},
                                         CycleRow{"0010", "1", 0b0010, 0b1010},
                                         CycleRow{"0101", "4", 0b0100, 0b0101},
                                         CycleRow{"1111", "all", 0b0000, 0b1111}));

class CycleSignalTest : public SwitchTest, public testing::WithParamInterface<int> {};

TEST_P(CycleSignalTest, SwitchesOnFirstThenEndsWith128PlusTheSignal) {
  SetAll("0010");
  // Output 2 was off and output 3 on, so the end tells a cycle from a pulse: both come on, 0110,
  // where going back would give 0010.
  Background cycle({"cycle", "-p", "1", "-a", "12", "--off", "1m", "2", "3"}, OutFile("cycle"));
  ASSERT_EQ(line.ReadExactly(2, 5000), Frame(12, 0b0000));
  cycle.Signal(GetParam());
  EXPECT_EQ(line.ReadExactly(2, 5000), Frame(12, 0b0110)) << "switched on at once";
  const int status = cycle.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
  EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam());
  EXPECT_EQ(OutputsOf(), "0110");
}

INSTANTIATE_TEST_SUITE_P(Signals, CycleSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP));

// A press that cannot hand its frame over (the line's output is stopped, as after XOFF) takes up
// to its bound; a signal in that time must not leave the port exclusive, which on a
// pseudo-terminal would keep everyone but root out after the program is gone.
class PressSignalTest : public SwitchTest, public testing::WithParamInterface<int> {};

TEST_P(PressSignalTest, ThePressFinishesAndReleasesThePortBeforeTheProgramEnds) {
  SetAll("0000");
  // Opened before any press and kept open, so the test can stop the line and look at its exclusive
  // flag even if a press left that flag set. O_NOCTTY keeps the terminal from becoming the test's
  // controlling one.
  const int holder = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"set", "-p", "1", "-a", "12", "1000"},
        std::vector<std::string>{"on", "-p", "1", "-a", "12", "2"}}) {
    // Stops output on the slave side, so the press cannot hand over its frame and is still trying
    // when the signal comes.
    ASSERT_EQ(tcflow(holder, TCOOFF), 0);
    Background press(command, OutFile("press"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well inside its 2 s bound
    press.Signal(GetParam());
    const int status = press.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << command[0] << ": " << press.Output();
    EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam()) << command[0] << ": " << press.Output();
    EXPECT_NE(press.Output().find("did not take the data"), std::string::npos) << press.Output();
    // Starts at -1, so the check for 0 passes only if the call has filled it in.
    int exclusive = -1;
    ASSERT_EQ(ioctl(holder, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << command[0] << " left the port exclusive";
    // Output has to run again before the next pass, which stops it anew for its own command.
    ASSERT_EQ(tcflow(holder, TCOON), 0);
    // The frame may or may not have gone out: recorded, but not as confirmed.
    EXPECT_FALSE(StateOf()["confirmed"].get<bool>()) << command[0];
  }
  // The unconfirmed record is still built on: set left 1000, and switching output 2 on made it
  // 1100.
  EXPECT_EQ(OutputsOf(), "1100");
  close(holder);
}

INSTANTIATE_TEST_SUITE_P(Signals, PressSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST_F(SwitchTest, KilledAtAnyInstantTheStateIsReadableAndOneThatWasSent) {
  SetAll("0000");
  // Starts with the 0000 that SetAll sent and took off the line, which remains a valid state if no
  // later one gets recorded.
  std::set<int> sent = {0};
  // The fixed seed repeats the same commands and delays on each run; where in its work a program
  // is hit still varies with the machine.
  std::mt19937 random(20261215);
  std::string bytes;
  for (int round = 0; round < 40; ++round) {
    const int outputs = static_cast<int>(random() % 16);
    std::string text;
    for (int bit = 3; bit >= 0; --bit) text += (outputs >> bit) & 1 ? '1' : '0';
    // Odd rounds set all four outputs, even rounds toggle one on top of the remembered state. With
    // 13, set sends 1101 and toggle takes output 2, as 1 + 13 % 4 is 2.
    const std::vector<std::string> command =
        round % 2 ? std::vector<std::string>{"set", "-p", "1", "-a", "12", text}
                  : std::vector<std::string>{"toggle", "-p", "1",
                                             "-a",     "12", std::to_string(1 + outputs % 4)};
    Background program(command, OutFile("killed"));
    // Up to 6 ms, so that the kill can fall at different stages of the program's work.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
    program.Signal(SIGKILL);
    // Reaped before the line is read, so the program can write nothing more after this round's
    // read.
    program.Wait();
    bytes += line.Read(65536, 5);
  }
  bytes += line.Read(65536, 50);
  // The bytes of all rounds are joined before being split into frames, so a frame that arrives
  // across two reads is still seen whole.
  for (int mask : MasksOf(bytes)) sent.insert(mask);
  const nlohmann::json board = StateOf();
  ASSERT_FALSE(board.is_null());
  ASSERT_FALSE(board["frame"].is_null()) << board.dump();
  int outputs = 0;
  // Output 1 comes first and ends up highest: on, off, on, off becomes 0b1010, comparable with the
  // masks from the line.
  for (const auto& on : OnOf(board)) outputs = outputs << 1 | (on.get<bool>() ? 1 : 0);
  // The state need not be the last frame, since a program may be killed between sending and
  // recording. It must be one that went out at some time.
  EXPECT_TRUE(sent.count(outputs)) << "the state " << outputs << " was never sent";
  // And the commands go on from it.
  ASSERT_EQ(Ctl({"toggle", "-p", "1", "-a", "12", "1"}).status, 0) << board.dump();
  // Flipping bit 3 is toggling output 1: a state of 0110 has to give 1110, which shows that the
  // command built on the state just read.
  EXPECT_EQ(MasksOf(line.ReadExactly(2)), std::vector<int>{outputs ^ 0b1000});
}

}  // namespace
