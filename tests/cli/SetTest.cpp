// vostemctl set, the real program on pseudo-terminals: what arrives on the line, the line
// settings, and the exit status and message of every way it can go wrong.

#include <fcntl.h>
#include <sys/file.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "tests/cli/Cli.h"
#include "tests/support/Pty.h"

using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::RunResult;

namespace {

// Starts the real program as `vostemctl set` with port 1 linked to a pseudo-terminal, then checks
// the exit status, the messages and the bytes that come out at the other end. A frame is two
// bytes: the board address, then the four outputs in the upper half of the second byte. Bytes that
// are not read stay on the line and would turn up in a later check, so tests take each expected
// frame off it, and several end by checking that nothing else came. Two parameterised fixtures
// build on this one, for bad arguments and for folder permissions.
class SetTest : public testing_support::CliTest {
 protected:
  // The body runs once the members are constructed, so `folder` and `line` can be used here
  // although they are declared further down.
  SetTest() { folder.Link(1, line.SlavePath()); }

  // The arguments are taken by value, so putting the command name in front leaves the caller's
  // list, such as a test parameter, unchanged.
  RunResult Set(std::vector<std::string> args) {
    args.insert(args.begin(), "set");
    return Vostemctl(args);
  }

  // Where the messages say port 1 leads.
  std::string Port1() const {
    return "port 1 (" + folder.Path() + "/com1 -> " + line.SlavePath() + ")";
  }

  PortFolder folder;
  Pty line;
};

TEST_F(SetTest, EveryMaskArrivesAsTheSecondByte) {
  for (int outputs = 0; outputs < 16; ++outputs) {
    std::string text;
    // The highest bit is written first, so 10 becomes "1010" and its expected second byte is 10 <<
    // 4, or A0.
    for (int bit = 3; bit >= 0; --bit) text += (outputs >> bit) & 1 ? '1' : '0';
    const RunResult r = Set({"-p", "1", "-a", "12", text});
    EXPECT_EQ(r.status, 0) << text << ": " << r.err;
    EXPECT_EQ(r.out + r.err, "") << "success prints nothing";
    const char expected[2] = {0x0C, static_cast<char>(outputs << 4)};
    // The length is given because outputs 0 makes the second byte 00, which would end a plain C
    // string after one character.
    EXPECT_EQ(line.ReadExactly(2), std::string(expected, 2)) << text;
  }
  EXPECT_EQ(line.Read(65536, 20), "") << "nothing beyond the frames";
}

TEST_F(SetTest, AddressesAtTheEndsOfTheRangeAndInEveryFormArriveAsTheFirstByte) {
  // $ marks hexadecimal in either case. Leading spaces, a plus sign, leading zeros and -0 are
  // accepted; a trailing space is not, as the failure cases below show.
  const std::pair<const char*, char> rows[] = {
      {"0", '\x00'},    {"255", '\xFF'}, {"$FF", '\xFF'},    {"$0c", '\x0C'},
      {"  +7", '\x07'}, {"-0", '\x00'},  {"000255", '\xFF'},
  };
  for (const auto& [address, byte] : rows) {
    const RunResult r = Set({"--port=1", "--address", address, "1010"});
    EXPECT_EQ(r.status, 0) << address << ": " << r.err;
    EXPECT_EQ(line.ReadExactly(2), std::string({byte, '\xA0'})) << address;
  }
}

// The settings while the frame is on its way, and as they were once the program is done: the
// line's output is stopped beforehand (as XOFF would), so the program waits in its write, with
// its settings in place, until the test has looked at them and lets the data through.
TEST_F(SetTest, TheLineIs2400Baud8N1Raw) {
  const termios before = line.LineSettings();
  // O_NOCTTY keeps the line from becoming this process's controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of the program under test.
  const int stopper = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stopper, 0);
  ASSERT_EQ(tcflow(stopper, TCOOFF), 0);
  RunResult result;
  // From here to the join, checks must be EXPECT and not ASSERT: an early return would destroy a
  // thread that is still joinable, which ends the whole test process.
  std::thread press([&] { result = Set({"-p1", "-a12", "1010"}); });
  termios t{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Each pass overwrites t, so after the loop it holds the settings seen during the write. If
    // 2400 baud does not appear within ten seconds the loop gives up, and the speed check below
    // fails.
    t = line.LineSettings();
  } while (cfgetospeed(&t) != B2400 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(line.Read(65536, 20), "") << "nothing while the output is stopped";
  // Output has to be let through before the join, or the program would go on waiting in its write
  // and the join with it.
  EXPECT_EQ(tcflow(stopper, TCOON), 0);
  EXPECT_EQ(line.ReadExactly(2, 5000), "\x0C\xA0");
  press.join();
  close(stopper);
  EXPECT_EQ(result.status, 0) << result.err;
  const termios after = line.LineSettings();
  // Comparing the whole structure catches a change in flags, control characters or speeds alike.
  EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0) << "put back as they were";
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB));
  // With output processing on, a terminal may turn a line feed into two bytes, and address 10 is
  // the byte 0A.
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
}

// One bad call: the arguments after `set`, and the status and message it must end with.
struct Failure {
  std::vector<std::string> args;
  int status;
  std::string message;  // all of standard error, or a part of it when `exact` is false
  bool exact = true;
};

// GoogleTest finds this by its name and parameter types and uses it to describe a failing case.
// The quotes make blanks visible, as in '1 '.
void PrintTo(const Failure& f, std::ostream* os) {
  for (const std::string& a : f.args) *os << "'" << a << "' ";
}

class SetFailureTest : public SetTest, public testing::WithParamInterface<Failure> {};

TEST_P(SetFailureTest, EndsWithItsStatusAndMessageAndSendsNothing) {
  const Failure& f = GetParam();
  const RunResult r = Set(f.args);
  EXPECT_EQ(r.status, f.status) << r.err;
  if (f.exact) {
    EXPECT_EQ(r.err, f.message);
  } else {
    EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
    // rfind with position 0 can match only at the start, so this is a test for the prefix. It
    // makes sure that a partial match is still one of the program's own messages.
    EXPECT_EQ(r.err.rfind("vostemctl: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(line.Read(65536, 20), "");
}

const std::string kBadPort = "vostemctl: Invalid communications port\n";
const std::string kBadAddress = "vostemctl: Invalid board address\n";

// Text that cannot be taken as a number of the right size, such as 65536, ends with status 2; 0
// and 256 are read and then refused as ports with status 1. The port is judged first: "x" with
// "y", and 256 with "x", both give the port's message.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SetFailureTest,
    testing::Values(
        Failure{{"-p", "x", "-a", "12", "1010"}, 2, kBadPort},
        Failure{{"-p", "1 ", "-a", "12", "1010"}, 2, kBadPort},
        Failure{{"-p", "", "-a", "12", "1010"}, 2, kBadPort},
        Failure{{"-p", "65536", "-a", "12", "1010"}, 2, kBadPort},
        Failure{{"-p", "-$1", "-a", "12", "1010"}, 2, kBadPort},
        Failure{{"-p", "x", "-a", "y", "1010"}, 2, kBadPort},
        Failure{{"-p", "1", "-a", "256", "1010"}, 2, kBadAddress},
        Failure{{"-p", "1", "-a", "-1", "1010"}, 2, kBadAddress},
        Failure{{"-p", "1", "-a", "12 ", "1010"}, 2, kBadAddress},
        Failure{{"-p", "1", "-a", "$80000000", "1010"}, 2, kBadAddress},
        Failure{{"-p", "0", "-a", "12", "1010"},
                1,
                "vostemctl: Port number 0 is not valid. Use a port number from 1 to 255.\n"},
        Failure{{"-p", "256", "-a", "x", "1010"},
                1,
                "vostemctl: Port number 256 is not valid. Use a port number from 1 to 255.\n"}));

// OUTPUTS must be exactly four digits, each 0 or 1, so 101, 10101, 1020 and an empty text all
// fail. Only a part of each message is compared here.
INSTANTIATE_TEST_SUITE_P(
    Usage, SetFailureTest,
    testing::Values(
        Failure{{"-p", "1", "-a", "12", "101"}, 2, "OUTPUTS must be four", false},
        Failure{{"-p", "1", "-a", "12", "10101"}, 2, "OUTPUTS must be four", false},
        Failure{{"-p", "1", "-a", "12", "1020"}, 2, "OUTPUTS must be four", false},
        Failure{{"-p", "1", "-a", "12", ""}, 2, "OUTPUTS must be four", false},
        Failure{{"-p", "1", "-a", "12"}, 2, "OUTPUTS is missing", false},
        Failure{{"-p", "1", "-a", "12", "1010", "1010"}, 2, "give OUTPUTS once", false},
        Failure{{"-a", "12", "1010"}, 2, "the port is missing", false},
        Failure{{"-p", "1", "1010"}, 2, "the board address is missing", false},
        Failure{{"-p", "1", "-a", "12", "-x", "1010"}, 2, "'-x' is not known", false},
        Failure{{"-p", "1", "-a", "12", "1010", "-p"}, 2, "'-p' needs a value", false},
        Failure{{"-p", "1", "-a", "12", "--dry-run=1", "1010"}, 2, "takes no value", false}));

// A folder that decides where frames go or what a board has must not be open to others: each
// such folder is refused, naming it and the remedy, and nothing reaches the line. A folder
// shared on purpose (set-group-ID, closed to others) and the usual private modes still work.
struct FolderMode {
  bool portFolder;  // else the state folder
  mode_t mode;
  bool refused;
};

// Octal, as for chmod: 0777 would otherwise be printed as 511.
void PrintTo(const FolderMode& f, std::ostream* os) {
  *os << (f.portFolder ? "port folder " : "state folder ") << std::oct << f.mode;
}

class LooseFolderTest : public SetTest, public testing::WithParamInterface<FolderMode> {};

TEST_P(LooseFolderTest, IsRefusedWithItsRemedyAndNothingIsSent) {
  const FolderMode& f = GetParam();
  const std::string path = f.portFolder ? folder.Path() : states.Path();
  // A known state first, so that a per-output change has something to build on.
  ASSERT_EQ(Set({"-p", "1", "-a", "12", "0000"}).status, 0);
  // Takes the first frame off the line, so that the reads below see only what the loop sends.
  ASSERT_EQ(line.ReadExactly(2, 5000).size(), 2u);
  // chmod sets exactly these bits, the special ones included; a mode given when a folder is made
  // would be cut down by the umask.
  ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
  // `set` gives all four outputs, while `on` changes one and has to build on the stored state, so
  // both ways of sending are held to the same rule.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"set", "-p", "1", "-a", "12", "1010"},
        std::vector<std::string>{"on", "-p", "1", "-a", "12", "2"}}) {
    const RunResult r = Vostemctl(args);
    if (!f.refused) {
      EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
      EXPECT_EQ(line.ReadExactly(2, 5000).size(), 2u) << args[0];
      continue;
    }
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(path + " may be written by every"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("chmod go-w " + path + "."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Nothing was sent."), std::string::npos) << r.err;
    EXPECT_EQ(line.Read(65536, 20), "") << args[0];
  }
  chmod(path.c_str(), 0700);
}

// Writing by others is refused whatever else is set: 0702, 01777 with the sticky bit and 02777 all
// fail. Writing by the group passes only with set-group-ID, so 0770 is refused and 02770 is
// accepted. 0755 passes because only the owner can write.
INSTANTIATE_TEST_SUITE_P(
    Modes, LooseFolderTest,
    testing::Values(FolderMode{true, 0777, true}, FolderMode{true, 0770, true},
                    FolderMode{true, 0702, true}, FolderMode{true, 01777, true},
                    FolderMode{true, 02775, false}, FolderMode{true, 02770, false},
                    FolderMode{true, 0755, false}, FolderMode{false, 0777, true},
                    FolderMode{false, 0770, true}, FolderMode{false, 02777, true},
                    FolderMode{false, 02770, false}, FolderMode{false, 0700, false}));

TEST_F(SetTest, AMissingDeviceIsTheSerialControlsError) {
  // Port 8 has an entry that leads nowhere; port 7 has no entry, so it falls back to a built-in
  // port. Both are well-formed calls, hence status 1 and not 2.
  folder.Link(8, "/nonexistent/ttyUSB9");
  for (const char* port : {"8", "7"}) {  // a link to nothing, and a built-in port not there
    const RunResult r = Set({"-p", port, "-a", "12", "1010"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("vostemctl: Port " + std::string(port) + " (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("has no device"), std::string::npos) << r.err;
  }
}

TEST_F(SetTest, ABusyPortIsReportedAndGetsNothing) {
  const int other = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The lock belongs to this open descriptor and ends when it is closed, so it must stay open
  // until the program has finished.
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  const RunResult r = Set({"-p", "1", "-a", "12", "1010"});
  close(other);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
  EXPECT_EQ(line.Read(65536, 20), "");
}

TEST_F(SetTest, APathThatIsNotASerialDeviceIsRefusedUntouched) {
  const std::string file = folder.Path() + "/not-a-device";
  std::ofstream(file) << "";
  folder.Link(4, file);
  const RunResult r = Set({"-p", "4", "-a", "12", "1010"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not a serial device, so nothing was written to it"), std::string::npos)
      << r.err;
  // The file starts out empty, so a size of 0 shows that no frame was written to it.
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(SetTest, ADryRunPrintsTheFrameAndTheDeviceAndOpensNothing) {
  const termios before = line.LineSettings();
  // Held by another program: a dry run that opened the port would fail.
  const int other = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  const RunResult r = Set({"-p", "1", "-a", "12", "--dry-run", "1010"});
  close(other);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "would send 0C A0 to " + Port1() + "\n");
  EXPECT_EQ(line.Read(65536, 20), "");
  const termios after = line.LineSettings();
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));

  // Without an entry, port 9 means the ninth built-in port, ttyS8, because those count from 0. A
  // missing device does not stop a dry run: it still prints the frame, FF for $FF and F0 for 1111.
  const RunResult missing = Set({"-n", "-p", "9", "-a", "$FF", "1111"});
  EXPECT_EQ(missing.out, "would send FF F0 to port 9 (" + machine.Path() +
                             "/dev/ttyS8), where there is no device now\n");
}

TEST_F(SetTest, VerbosePrintsTheDeviceAndTheFrameAfterSending) {
  const RunResult r = Set({"-v", "-p", "1", "-a", "1", "1111"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent 01 F0 to " + Port1() + "\n");
  EXPECT_EQ(line.ReadExactly(2), "\x01\xF0");
}

// -n and -v name the port exactly as the serial control's messages do, quotes and all: a
// folder with a space in its name reads the same in both.
TEST_F(SetTest, TheDeviceIsNamedAsTheSerialControlNamesIt) {
  const std::string spaced = folder.Path() + "/my ports";
  ASSERT_TRUE(std::filesystem::create_directory(spaced));
  ASSERT_EQ(symlink("/nonexistent/ttyUSB9", (spaced + "/com2").c_str()), 0);
  testing_support::ScopedEnv dir{"VOSTEM_PORT_DIR", spaced};
  const RunResult failed = Set({"-p", "2", "-a", "12", "1010"});
  // Only the entry's path has a space, so only it is quoted. The text begins after the opening
  // bracket because one message says "Port 2" and the other "port 2".
  const std::string place = "'" + spaced + "/com2' -> /nonexistent/ttyUSB9)";
  EXPECT_EQ(failed.err.rfind("vostemctl: Port 2 (" + place, 0), 0u) << failed.err;
  const RunResult dry = Set({"-n", "-p", "2", "-a", "12", "1010"});
  EXPECT_EQ(dry.out, "would send 0C A0 to port 2 (" + place + ", where there is no device now\n");
}

TEST_F(SetTest, HelpVersionAndUsage) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // parts of each
  };
  const Row rows[] = {
      {{"--help"}, 0, "Usage: vostemctl COMMAND", ""},
      {{"set", "--help"}, 0, "Usage: vostemctl set -p PORT -a ADDRESS", ""},
      {{"ports", "-h"}, 0, "Usage: vostemctl ports", ""},
      {{"link", "--help"}, 0, "Usage: vostemctl link", ""},
      {{"unlink", "--help"}, 0, "Usage: vostemctl unlink", ""},
      {{"--version"}, 0, "vostemctl (Vostem) ", ""},
      {{}, 2, "", "vostemctl: no command given\nTry 'vostemctl --help'"},
      {{"switch"}, 2, "", "vostemctl: unknown command 'switch'"},
      {{"--bogus", "set"}, 2, "", "vostemctl: option '--bogus' is not known here"},
  };
  // An empty expected part is found in any text, so it checks nothing. That is why success also
  // demands an empty standard error below.
  for (const Row& row : rows) {
    const RunResult r = Vostemctl(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    if (row.status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
