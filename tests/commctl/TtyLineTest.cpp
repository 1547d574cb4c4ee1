// The tty line against what real devices answer: modem lines, queues that take time or never
// empty, transmitters, hang-ups, closes that block, the console. A pseudo-terminal carries the
// bytes; the answers it cannot give come from AdapterKernel.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/portmap/PortTexts.h"
#include "platform/commctl/TtyLine.h"
#include "tests/commctl/AdapterKernel.h"
#include "tests/support/Pty.h"

using namespace commctl;
using namespace std::chrono_literals;
using testing_support::AdapterKernel;
using testing_support::PortFolder;
using testing_support::Pty;

namespace {

using Clock = std::chrono::steady_clock;

// For text that does not parse, std::get throws, so a typing error in a test fails it instead of
// passing on odd settings.
LineSettings Settings(const char* text) { return std::get<LineSettings>(ParseLineSettings(text)); }

// The error text a call raised, or "" when it raised none.
template <class Call>
std::string ErrorOf(Call&& call) {
  // Only PortError is turned into text. Any other exception goes on to the test framework and
  // fails the test, so a fault of the wrong type is not taken for "no error".
  try {
    call();
  } catch (const PortError& e) {
    return e.what();
  }
  return "";
}

// Waits for a condition another thread makes true; false when it did not come within `limit`.
template <class Condition>
bool WaitFor(Condition&& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  // The condition is looked at before the time, so one that is already true succeeds even with no
  // time left.
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Lines made by Open() share the fixture's kernel, so a test can change a device's answers while
// the line is open and read afterwards what was called.
class TtyLineTest : public testing::Test {
 protected:
  PortFolder folder;
  Pty pty;
  std::shared_ptr<AdapterKernel> kernel = std::make_shared<AdapterKernel>();
  const std::string frame = std::string("\x0C\xA0", 2);

  TtyLineTest() { folder.Link(1, pty.SlavePath()); }
  ~TtyLineTest() override {
    // Blocked calls are released before the wait, or it would run out. The wait comes before the
    // members are destroyed, so no line is still closing when the terminal and the folder go.
    kernel->Unblock();
    EXPECT_TRUE(WaitUntilTtyLinesClosed(10s)) << "a line is still being closed";
  }

  std::unique_ptr<TtyLine> Open(const char* settings = "2400,N,8,1") {
    // The port is located anew for each line, and the constructor opens the device, so this call
    // raises when the device is refused.
    return std::make_unique<TtyLine>(1, LocatePort(1), Settings(settings), kernel);
  }

  // Nobody holds the device any more: another program can lock it.
  bool Released() {
    // A failed open counts as still held, as the exclusive mode of a terminal can refuse it before
    // the lock is even tried.
    const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) return false;
    const bool free = flock(other, LOCK_EX | LOCK_NB) == 0;
    // Closing also gives up the lock just taken, so asking does not keep the device from the next
    // open.
    close(other);
    return free;
  }
};

TEST_F(TtyLineTest, WhileOpenDtrIsOnAndRtsOffFromRightAfterOpening) {
  auto line = Open();
  // The order matters: the old settings are read first, and the modem lines are set before the new
  // settings, so that they are right as early as possible. The settings are read once more at the
  // end.
  EXPECT_EQ(kernel->Calls(), (std::vector<std::string>{"open", "read settings", "DTR on", "RTS off",
                                                       "settings", "read settings"}));
  line->Write(frame);
  line->Close();
  EXPECT_EQ(pty.ReadExactly(2), frame);
  EXPECT_EQ(kernel->Count("DTR off") + kernel->Count("RTS on"), 0)
      << "closing leaves dropping the lines to the device's hang-up on close";
}

TEST_F(TtyLineTest, ADeviceLeftAtZeroBaudGetsItsLinesSetAgainAfterTheSettings) {
  // Leaving 0 baud raises DTR and RTS on some drivers.
  kernel->settingsFound = [](int asked, termios& t) {
    // Changes just the first reading, the one made before the new settings go in; the later
    // reading is the kernel's own.
    if (asked == 0) cfsetospeed(&t, B0);
  };
  auto line = Open();
  EXPECT_EQ(kernel->Calls(),
            (std::vector<std::string>{"open", "read settings", "DTR on", "RTS off", "settings",
                                      "read settings", "DTR on", "RTS off"}));
}

TEST_F(TtyLineTest, ADeviceWithoutModemLinesIsUsedWithout) {
  for (const int answer : {ENOTTY, EINVAL}) {
    kernel->modemLines = answer;
    auto line = Open();
    line->Write(frame);
    line->Close();
    EXPECT_EQ(pty.ReadExactly(2), frame) << "answer " << answer;
  }
  // Counts over both rounds, since the kernel records calls for the whole test.
  EXPECT_EQ(kernel->Count("line status"), 0) << "a device without modem lines is no UART";
}

TEST_F(TtyLineTest, ModemLinesThatFailAreReportedAndTheDeviceLetGo) {
  struct Row {
    int error;
    const char* phrase;
  };
  const Row rows[] = {
      {EIO, "went away while setting its modem lines: Input/output error"},
      {ENODEV, "went away while setting its modem lines"},
      {EPERM,
       "setting its modem lines to DTR on and RTS off (TIOCMBIS, TIOCMBIC) failed: Operation "
       "not permitted"},
  };
  for (const Row& row : rows) {
    kernel->modemLines = row.error;
    // The constructor raises, so no line exists to close the device; it must let go of what it
    // opened by itself, which the check below confirms.
    const std::string error = ErrorOf([&] { Open(); });
    EXPECT_NE(error.find(row.phrase), std::string::npos) << error;
    EXPECT_TRUE(Released());
  }
  EXPECT_EQ(pty.Read(), "");
}

// How a close ends for each way a device may answer while its data leaves.
struct CloseCase {
  const char* name;
  std::function<void(AdapterKernel&)> play;
  const char* error;  // "" when the close succeeds
};

// Takes the fixture's helpers and adds the table's row as the parameter.
class TtyLineCloseTest : public TtyLineTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(TtyLineCloseTest, EndsAsTheDeviceAnswers) {
  // The answers are set before the line is opened, so they are in force from the first call on.
  GetParam().play(*kernel);
  auto line = Open();
  line->Write(frame);
  const std::string error = ErrorOf([&] { line->Close(); });
  if (*GetParam().error == '\0') {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
    EXPECT_NE(error.find("Port 1 ("), std::string::npos) << error;
  }
  // The line is destroyed and any close on another thread awaited before the lock is tried;
  // otherwise the check could run while the device is still rightly held.
  line.reset();
  EXPECT_TRUE(WaitUntilTtyLinesClosed(10s));
  EXPECT_TRUE(Released()) << "closed even when the close raised";
}

// The first rows are devices that take their time or answer oddly but do finish, so the close
// succeeds. The others fail at the queue, at the poll or at the drain. An answer that means the
// device is gone says "went away"; one that means it could not be asked says that the outcome is
// not known.
const CloseCase kCloseCases[] = {
    {"QueueEmptiesAfterAFewLooks",
     [](AdapterKernel& k) {
       k.outputQueue = [](int asked, int& bytes) {
         // Looks 0, 1 and 2 find 2, 1 and 0 bytes, so the line has to ask again rather than give
         // up or go on after the first answer.
         bytes = std::max(0, 2 - asked);
         return 0;
       };
     },
     ""},
    {"TransmitterEmptiesLater",
     [](AdapterKernel& k) {
       k.drain = [](int) {
         // The queue is already empty here; the close still has to wait for the drain before it
         // may call the data sent.
         std::this_thread::sleep_for(20ms);
         return 0;
       };
     },
     ""},
    // ftdi_sio answers TIOCSERGETLSR from the chip's last status packet, which an adapter may
    // never send: the driver's drain, which asks the chip, is what counts.
    {"LineStatusNeverShowsTheTransmitterEmpty",
     [](AdapterKernel& k) {
       k.lineStatus = [](int, unsigned& status) {
         status = 0;
         return 0;
       };
     },
     ""},
    {"DrainInterruptedIsAskedAgain",
     [](AdapterKernel& k) { k.drain = [](int asked) { return asked == 0 ? EINTR : 0; }; }, ""},
    {"QueueAnswersEioAfterTheWrite",
     [](AdapterKernel& k) { k.outputQueue = [](int, int&) { return EIO; }; },
     "went away before its data had left (Input/output error), so the data may not have "
     "arrived"},
    {"QueueAnswersEnxio", [](AdapterKernel& k) { k.outputQueue = [](int, int&) { return ENXIO; }; },
     "may not have arrived"},
    {"QueueAnswersEnodev",
     [](AdapterKernel& k) { k.outputQueue = [](int, int&) { return ENODEV; }; },
     "may not have arrived"},
    {"HangUpWhileQueued",
     [](AdapterKernel& k) {
       k.outputQueue = [](int, int& bytes) {
         // The queue never gets shorter, so the hang-up from poll is what ends the wait, well
         // before the drain bound.
         bytes = 2;
         return 0;
       };
       k.pollEvents = [] { return static_cast<short>(POLLHUP); };
     },
     "went away before its data had left (it hung up)"},
    {"TransmitterDrainAnswersEio", [](AdapterKernel& k) { k.drain = [](int) { return EIO; }; },
     "went away before its data had left (Input/output error), so the data may not have "
     "arrived"},
    {"GoneWhenTheDrainReturned",
     [](AdapterKernel& k) {
       // The queue is empty at the first look and the drain returns without error, yet the device
       // is gone at the next look. A drain that returns is therefore not enough: the queue must be
       // asked once more after it.
       k.outputQueue = [](int asked, int& bytes) {
         bytes = 0;
         return asked == 0 ? 0 : ENODEV;
       };
     },
     "went away before its data had left (No such device), so the data may not have arrived"},
    {"DrainCannotBeAsked", [](AdapterKernel& k) { k.drain = [](int) { return EPERM; }; },
     "whether its data left is not known: waiting for the data to leave (tcdrain) failed: "
     "Operation not permitted. The data may not have arrived"},
    {"QueueCannotBeAsked",
     [](AdapterKernel& k) { k.outputQueue = [](int, int&) { return EPERM; }; },
     "whether its data left is not known: asking how much data is still queued (TIOCOUTQ) "
     "failed: Operation not permitted. The data may not have arrived"},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Devices, TtyLineCloseTest, testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TtyLineTest, AVanishedPseudoTerminalIsNoSuccessWithTheRealKernel) {
  // No kernel is passed, so the line uses the system's own answers.
  TtyLine line(1, LocatePort(1), Settings("2400,N,8,1"));
  line.Write(frame);
  pty.CloseMaster();
  const std::string error = ErrorOf([&] { line.Close(); });
  EXPECT_NE(error.find("went away before its data had left"), std::string::npos) << error;
}

// A USB adapter that stopped sending: its queue never empties, tcflush does not empty it, and
// close() then waits for the driver's closing wait. The caller is let go after the drain bound,
// which grows with the data; the device stays locked until the close has really happened.
TEST_F(TtyLineTest, AnUndrainedLineLetsTheCallerGoAndClosesOnAThreadOfItsOwn) {
  // The queue reports 240 bytes at every look, whatever the terminal has really passed on.
  kernel->outputQueue = [](int, int& bytes) {
    bytes = 240;
    return 0;
  };
  kernel->closeBlocks = true;
  auto line = Open("1200,N,8,1");
  line->Write(std::string(240, 'x'));
  // Takes the bytes off the terminal, so that what remains queued is the played answer alone.
  pty.Read(240);
  const auto bound = TtyLine::DrainBound(240, Settings("1200,N,8,1"));
  ASSERT_EQ(bound, 5000ms) << "3 s, and 240 bytes of 10 bits at 1200 baud";

  const auto start = Clock::now();
  const std::string error = ErrorOf([&] { line->Close(); });
  const auto took = Clock::now() - start;
  EXPECT_NE(error.find("did not send its data within 5 seconds; the rest was dropped"),
            std::string::npos)
      << error;
  EXPECT_GE(took, bound) << "gave up before the data could have left";
  EXPECT_LT(took, bound + 3s) << "held the caller past its bound";
  EXPECT_GT(kernel->Count("flush"), 0);

  // The close runs on another thread and may start a little after the caller was let go, hence a
  // wait rather than a single look.
  ASSERT_TRUE(WaitFor([&] { return kernel->CloseWaiting(); })) << "the close did not start";
  EXPECT_EQ(TtyLinesStillClosing(), 1u);
  EXPECT_FALSE(Released()) << "the device stays locked until it is closed";
  // The message must say that the port's own last use is still ending, not that another program
  // holds the device.
  const std::string again = ErrorOf([&] { Open(); });
  EXPECT_NE(again.find("Port 1 ("), std::string::npos) << again;
  EXPECT_NE(again.find("is still being closed after its last use"), std::string::npos) << again;

  kernel->Unblock();
  ASSERT_TRUE(WaitUntilTtyLinesClosed(10s));
  EXPECT_TRUE(Released());
  // Changed only after the closing thread has ended, as the kernel reads this member without its
  // lock. With the real answer back, the next close finds an empty queue.
  kernel->outputQueue = nullptr;
  auto next = Open();
  next->Write(frame);
  next->Close();
  EXPECT_EQ(pty.ReadExactly(2), frame);
}

// A device whose queue empties but which never says its own buffer has: the driver's drain does
// not return. The caller is let go after the drain bound with "may not have arrived"; the
// descriptor stays open, and the device locked, until the drain does return.
TEST_F(TtyLineTest, ADrainThatNeverReturnsLetsTheCallerGoAndKeepsTheDeviceUntilItDoes) {
  kernel->drainBlocks = true;
  auto line = Open();
  line->Write(frame);
  const auto bound = TtyLine::DrainBound(2, Settings("2400,N,8,1"));

  const auto start = Clock::now();
  const std::string error = ErrorOf([&] { line->Close(); });
  const auto took = Clock::now() - start;
  // The bound is 3009 ms, 3 s and 8.3 ms for two bytes rounded up; the message gives it in whole
  // seconds.
  EXPECT_NE(error.find("did not send its data within 3 seconds; the rest was dropped and the "
                       "port is closed, so the data may not have arrived"),
            std::string::npos)
      << error;
  EXPECT_GE(took, bound) << "gave up before the data could have left";
  EXPECT_LT(took, bound + 3s) << "held the caller past its bound";
  // The bytes did arrive here, which is why the error says "may not have arrived" and not that
  // they were lost.
  EXPECT_EQ(pty.ReadExactly(2), frame);

  // One look is enough: the caller was let go because the drain had not returned, so it must be
  // waiting now.
  ASSERT_TRUE(kernel->DrainWaiting());
  EXPECT_EQ(kernel->Count("close"), 0) << "closed under a drain that still uses the descriptor";
  EXPECT_FALSE(Released()) << "the device stays locked until it is closed";
  const std::string again = ErrorOf([&] { Open(); });
  EXPECT_NE(again.find("is still being closed after its last use"), std::string::npos) << again;

  // The drain returns first and the close follows it, so waiting for the closing lines covers
  // both.
  kernel->Unblock();
  ASSERT_TRUE(WaitUntilTtyLinesClosed(10s));
  EXPECT_TRUE(Released());
  auto next = Open();
  next->Write(frame);
  next->Close();
  EXPECT_EQ(pty.ReadExactly(2), frame);
}

TEST_F(TtyLineTest, AStoppedLineLetsTheWriteGoAfterABoundThatGrowsWithTheData) {
  // Uses the system's kernel, since a stopped terminal is something a pseudo-terminal can really
  // do.
  auto line = TtyLine(1, LocatePort(1), Settings("1200,N,8,1"));
  // A second descriptor on the same terminal, needed to stop and restart its output from outside
  // the line.
  const int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_EQ(tcflow(holder, TCOOFF), 0);
  const auto bound = TtyLine::WriteBound(240, Settings("1200,N,8,1"));
  // 240 bytes of 10 bits at 1200 baud take 2 s, added to the 2 s a write gets for no data at all.
  ASSERT_EQ(bound, 4000ms);
  const auto start = Clock::now();
  const std::string error = ErrorOf([&] { line.Write(std::string(240, 'x')); });
  const auto took = Clock::now() - start;
  EXPECT_NE(error.find("did not take the data within 4 seconds (0 of 240 bytes sent)"),
            std::string::npos)
      << error;
  EXPECT_GE(took, bound);
  EXPECT_LT(took, bound + 3s);
  // The write has already told of the loss and dropped the rest, so closing has nothing left to
  // wait for.
  EXPECT_EQ(ErrorOf([&] { line.Close(); }), "");
  ASSERT_EQ(tcflow(holder, TCOON), 0);
  close(holder);
  EXPECT_EQ(pty.Read(), "");
}

TEST_F(TtyLineTest, AWriteThatFailsDropsWhatWentAndTheCloseAddsNoError) {
  // The first call takes one byte and succeeds, the second takes none and fails. The counter lives
  // in the lambda, which is why it is mutable.
  kernel->write = [calls = 0](std::string_view, std::size_t& written) mutable {
    written = calls++ == 0 ? 1 : 0;
    return written ? 0 : EIO;
  };
  auto line = Open();
  const std::string error = ErrorOf([&] { line->Write(frame); });
  EXPECT_NE(error.find("went away while writing: Input/output error. 1 of 2 bytes were sent"),
            std::string::npos)
      << error;
  // The flush comes after the failed write and drops the byte that did go in, so half a frame is
  // not left waiting in the queue.
  EXPECT_EQ(kernel->Calls().back(), "flush");
  EXPECT_EQ(ErrorOf([&] { line->Close(); }), "");
  EXPECT_EQ(kernel->Count("queue"), 0) << "nothing the user was not told about is waited for";
}

TEST_F(TtyLineTest, SettingsFailuresAreToldApartFromSettingsTheDeviceRefuses) {
  struct Row {
    int error;
    const char* phrase;
    bool refused;
  };
  // EINVAL alone means that the device refuses these settings, which the user can change. The
  // other errors must not give that advice.
  const Row rows[] = {
      {EIO, "went away while taking its settings: Input/output error", false},
      {ENXIO, "went away while taking its settings", false},
      {EPERM, "setting its line settings (tcsetattr) failed: Operation not permitted", false},
      {EINVAL, "does not support the line settings \"2400,N,8,1\"", true},
  };
  for (const Row& row : rows) {
    kernel->setAttributes = [&](const termios&) { return row.error; };
    const std::string error = ErrorOf([&] { Open(); });
    EXPECT_NE(error.find(row.phrase), std::string::npos) << error;
    // Compares two truths, so the phrase must be there for a refusal and missing for the other
    // rows.
    EXPECT_EQ(error.find("does not support") != std::string::npos, row.refused) << error;
    EXPECT_TRUE(Released());
  }
  // The same on a line that is already open.
  kernel->setAttributes = nullptr;
  auto line = Open();
  // Set after the line was opened with the kernel's real answer, so that the failure falls on
  // Apply.
  kernel->setAttributes = [](const termios&) { return EIO; };
  const std::string error = ErrorOf([&] { line->Apply(Settings("9600,N,8,1")); });
  EXPECT_NE(error.find("went away while taking its settings"), std::string::npos) << error;
  EXPECT_EQ(pty.Read(), "");
}

TEST_F(TtyLineTest, TheConsoleIsNeitherWrittenNorSet) {
  struct stat st {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &st), 0);
  kernel->console = st.st_rdev;
  const termios before = pty.LineSettings();
  const std::string error = ErrorOf([&] { Open(); });
  EXPECT_NE(error.find("Port 1 (" + folder.Path() + "/com1 -> " + pty.SlavePath() +
                       ") is the system console, so nothing was written to it and its settings "
                       "were left alone. Link a device to port 1 with: vostemctl link 1 "),
            std::string::npos)
      << error;
  EXPECT_EQ(kernel->Count("open"), 0) << "not even opened";
  const termios after = pty.LineSettings();
  // The control flags and the speed are what opening a line would have changed on this terminal.
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(pty.Read(), "");
}

TEST(TtyLineBounds, GrowWithTheDataAtTheLinesSpeed) {
  struct Row {
    std::size_t bytes;
    const char* settings;
    std::chrono::milliseconds write, drain;
  };
  // A write gets 2 s and a drain 3 s, plus the time the data takes, rounded up to a millisecond.
  // 100 bytes of 11 bits at 110 baud add 10 s; 10 bytes of 7.5 bits at 50 baud add 1.5 s. Two
  // bytes at 921600 baud take about 22 microseconds and still add 1 ms.
  const Row rows[] = {
      {0, "2400,N,8,1", 2000ms, 3000ms},
      {2, "2400,N,8,1", 2009ms, 3009ms},     // 8.3 ms, rounded up
      {240, "1200,N,8,1", 4000ms, 5000ms},   // 10 bits a byte
      {100, "110,E,7,2", 12000ms, 13000ms},  // 1 + 7 + 1 + 2 = 11 bits
      {10, "50,N,5,1.5", 3500ms, 4500ms},    // 7.5 bits
      {2, "921600,N,8,1", 2001ms, 3001ms},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TtyLine::WriteBound(row.bytes, Settings(row.settings)), row.write) << row.settings;
    EXPECT_EQ(TtyLine::DrainBound(row.bytes, Settings(row.settings)), row.drain) << row.settings;
  }
}

TEST(Consoles, AreReadFromTheKernelsList) {
  // The layout of /proc/consoles. The flags in brackets may hold blanks, so the columns cannot be
  // found by counting words, and the network console has no device number.
  const std::string list =
      "ttyS0                -W- (EC p a)    4:64\n"
      "netcon0              -W- (E     )\n"
      "tty0                 -WU (E  p  )    4:1\n"
      "ttyUSB1              -W- (E     )  188:1\n";
  const std::vector<dev_t> consoles = ParseConsoleList(list);
  // The order of the list is kept, and the entry without a number is left out.
  EXPECT_EQ(consoles, (std::vector<dev_t>{makedev(4, 64), makedev(4, 1), makedev(188, 1)}));
  EXPECT_TRUE(ParseConsoleList("").empty());
  // A number missing on either side of the colon, or one that is no number, drops the entry and
  // raises nothing.
  EXPECT_TRUE(ParseConsoleList("ttyS0 -W- (EC p a) 4:\nx 4:x\n:5\n").empty());
}

TEST(Consoles, AreTheListedDevicesTheConsoleAndEveryTerminalBehindTty0) {
  const std::vector<dev_t> serial = {makedev(4, 64)};
  // 4:0 is tty0, which stands for whichever virtual terminal is in front, so 4:7 counts as a
  // console too. 4:64 has the same major number but is the first serial port, and it counts only
  // when it is listed itself.
  const std::vector<dev_t> foreground = {makedev(4, 0)};
  struct Row {
    dev_t device;
    // A reference, so the two vectors above must outlive the rows.
    const std::vector<dev_t>& consoles;
    bool console;
  };
  const Row rows[] = {
      {makedev(4, 64), serial, true},       {makedev(4, 65), serial, false},
      {makedev(5, 1), serial, true},        {makedev(188, 0), serial, false},
      {makedev(4, 7), foreground, true},    {makedev(4, 64), foreground, false},
      {makedev(136, 3), foreground, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsConsoleAmong(row.device, row.consoles), row.console)
        << major(row.device) << ":" << minor(row.device);
  }
}

TEST(Consoles, TheSystemKernelKnowsThisMachinesConsole) {
  SystemTtyKernel kernel;
  // 5:1 is /dev/console, which counts as the console on any machine, whatever the kernel's list
  // says.
  EXPECT_TRUE(kernel.IsConsole(makedev(5, 1)));
  Pty pty;
  struct stat st {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &st), 0);
  EXPECT_FALSE(kernel.IsConsole(st.st_rdev));
  // Whatever this machine's console is, by the other list the kernel keeps.
  std::ifstream active("/sys/class/tty/console/active");
  // When the file cannot be opened, the first read fails and the loop does not run. Names without
  // a device of their own in /dev are passed over.
  for (std::string name; active >> name;) {
    if (stat(("/dev/" + name).c_str(), &st) == 0) {
      EXPECT_TRUE(kernel.IsConsole(st.st_rdev)) << name;
    }
  }
}

TEST(PortTexts, PathsThatAShellWouldSplitAreQuoted) {
  struct Row {
    const char* path;
    const char* shown;
  };
  // A single quote cannot stand inside single quotes, so it is written as '\'': end the quoting,
  // an escaped quote, start again. An empty path becomes '' so that it still counts as a word, and
  // letters outside ASCII need no quotes.
  const Row rows[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/home/ann/.config/vostem/ports/com3", "/home/ann/.config/vostem/ports/com3"},
      {"/tmp/my ports/com1", "'/tmp/my ports/com1'"},
      {"/tmp/it's/com1", "'/tmp/it'\\''s/com1'"},
      {"/tmp/Порты/com1", "/tmp/Порты/com1"},
      {"/tmp/$HOME", "'/tmp/$HOME'"},
      {"", "''"},
  };
  for (const Row& row : rows) EXPECT_EQ(QuotePath(row.path), row.shown);
  // The arrow and target appear only when the last field is filled; link and target are quoted
  // separately, each for its own blanks.
  EXPECT_EQ(PortPlace(3, {"/tmp/a b/com3", "/tmp/a b/com3", "", ""}), "Port 3 ('/tmp/a b/com3')");
  EXPECT_EQ(PortPlace(3, {"/dev/ttyS2", "", "", ""}), "Port 3 (/dev/ttyS2)");
  // The link's target as it was read when the port was located: a message reads no link again.
  EXPECT_EQ(PortPlace(3, {"/tmp/a b/com3", "/tmp/a b/com3", "", "/dev/serial/by-id/usb-A B"}),
            "Port 3 ('/tmp/a b/com3' -> '/dev/serial/by-id/usb-A B')");
}

}  // namespace
