// The tty line against what real devices answer: modem lines, queues that take time or never
// empty, transmitters, hang-ups, closes that block, the console. A pseudo-terminal carries the
// bytes; the answers it cannot give come from AdapterKernel.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "line/TtyLine.h"
#include "portmap/Console.h"
#include "portmap/PortTexts.h"
#include "tests/line/AdapterKernel.h"
#include "tests/support/Pty.h"
#include "tests/support/TempFolder.h"

using namespace line;
using namespace portmap;
using portmap::IsConsoleAmong;
using portmap::ParseConsoleList;
using namespace std::chrono_literals;
using testing_support::AdapterKernel;
using testing_support::PortFolder;
using testing_support::Pty;

namespace {

using Clock = std::chrono::steady_clock;

// For settings known to be valid: std::get throws when the parser refused the text, so a typing
// error in a test does not go unnoticed.
LineSettings Settings(const char* text) { return std::get<LineSettings>(ParseLineSettings(text)); }

// The error text a call raised, or "" when it raised none.
template <class Call>
std::string ErrorOf(Call&& call) {
  // Only a Failure becomes text; other exceptions pass through and fail the test.
  try {
    call();
  } catch (const Failure& e) {
    return e.what();
  }
  return "";
}

// Waits for a condition another thread makes true; false when it did not come within `limit`.
template <class Condition>
bool WaitFor(Condition&& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  // The condition is tried before the clock is looked at, so it is evaluated at least once however
  // short the limit is.
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class TtyLineTest : public testing::Test {
 protected:
  PortFolder folder;
  Pty pty;
  // Shared with the line, so the test can change answers and read the recorded calls while the
  // line is in use, and a close that outlives its TtyLine object can still have a kernel to call.
  std::shared_ptr<AdapterKernel> kernel = std::make_shared<AdapterKernel>();
  const std::string frame = std::string("\x0C\xA0", 2);

  TtyLineTest() { folder.Link(1, pty.SlavePath()); }
  ~TtyLineTest() override {
    // Unblocking comes first: a close or drain held by the test would otherwise wait up to
    // AdapterKernel's 60 seconds and outlast the 10 seconds allowed here.
    kernel->Unblock();
    EXPECT_TRUE(WaitUntilTtyLinesClosed(10s)) << "a line is still being closed";
  }

  // Opens port 1 over the played kernel. The pointer lets a test destroy the line at a chosen
  // moment; when opening fails, the constructor raises and no line exists.
  std::unique_ptr<TtyLine> Open(const char* settings = "2400,N,8,1") {
    return std::make_unique<TtyLine>(1, LocatePort(1), Settings(settings), kernel);
  }

  // Nobody holds the device any more: another program can lock it.
  bool Released() {
    // flock belongs to the open file description, so this second opening conflicts with the line's
    // lock even inside one process. O_NOCTTY keeps the test from gaining a controlling terminal.
    // An opening that fails counts as not released, and closing the descriptor gives the trial
    // lock back.
    const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) return false;
    const bool free = flock(other, LOCK_EX | LOCK_NB) == 0;
    close(other);
    return free;
  }
};

TEST_F(TtyLineTest, WhileOpenDtrIsOnAndRtsOffFromRightAfterOpening) {
  auto line = Open();
  // The whole list is compared because the order matters: DTR and RTS are set before the settings
  // are. They are not set a second time, since the device was not found at 0 baud.
  EXPECT_EQ(kernel->Calls(), (std::vector<std::string>{"open", "read settings", "DTR on", "RTS off",
                                                       "settings", "read settings"}));
  line->Write(frame);
  line->Close();
  EXPECT_EQ(pty.ReadExactly(2), frame);
  // Neither call may appear, because the line does not lower DTR itself when it closes.
  EXPECT_EQ(kernel->Count("DTR off") + kernel->Count("RTS on"), 0)
      << "closing leaves dropping the lines to the device's hang-up on close";
}

TEST_F(TtyLineTest, ADeviceLeftAtZeroBaudGetsItsLinesSetAgainAfterTheSettings) {
  // Leaving 0 baud raises DTR and RTS on some drivers.
  kernel->settingsFound = [](int asked, termios& t) {
    // Only the first read is changed, so the line finds 0 baud before it sets anything, while the
    // second read shows what was really set.
    if (asked == 0) cfsetospeed(&t, B0);
  };
  auto line = Open();
  EXPECT_EQ(kernel->Calls(),
            (std::vector<std::string>{"open", "read settings", "DTR on", "RTS off", "settings",
                                      "read settings", "DTR on", "RTS off"}));
}

TEST_F(TtyLineTest, ADeviceWithoutModemLinesIsUsedWithout) {
  // Both error numbers mean that the driver has no modem lines. Each must leave a line that opens,
  // writes and closes as usual.
  for (const int answer : {ENOTTY, EINVAL}) {
    kernel->modemLines = answer;
    auto line = Open();
    line->Write(frame);
    line->Close();
    EXPECT_EQ(pty.ReadExactly(2), frame) << "answer " << answer;
  }
  // The count covers both rounds, as the kernel is shared by them.
  EXPECT_EQ(kernel->Count("line status"), 0) << "a device without modem lines is no UART";
}

TEST_F(TtyLineTest, ModemLinesThatFailAreReportedAndTheDeviceLetGo) {
  struct Row {
    int error;
    const char* phrase;
  };
  // EIO and ENODEV are told as a device that went away. EPERM leaves the device in place, so its
  // message names the step and the system calls instead.
  const Row rows[] = {
      {EIO, "went away while setting its modem lines: Input/output error"},
      {ENODEV, "went away while setting its modem lines"},
      {EPERM,
       "setting its modem lines to DTR on and RTS off (TIOCMBIS, TIOCMBIC) failed: Operation "
       "not permitted"},
  };
  for (const Row& row : rows) {
    kernel->modemLines = row.error;
    const std::string error = ErrorOf([&] { Open(); });
    EXPECT_NE(error.find(row.phrase), std::string::npos) << error;
    // The constructor raised, so there is no object whose destructor could let the device go; the
    // opening itself has to close what it opened.
    EXPECT_TRUE(Released());
  }
  EXPECT_EQ(pty.Read(), "");
}

// How a close ends for each way a device may answer while its data leaves.
struct CloseCase {
  const char* name;
  // Sets the kernel's answers before the line is opened. What is left unset stays the
  // pseudo-terminal's real answer.
  std::function<void(AdapterKernel&)> play;
  const char* error;  // "" when the close succeeds
};

class TtyLineCloseTest : public TtyLineTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(TtyLineCloseTest, EndsAsTheDeviceAnswers) {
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
  // The object is destroyed and closings on other threads are waited for before the lock is tried;
  // otherwise a close still under way would look like a device that was never let go.
  line.reset();
  EXPECT_TRUE(WaitUntilTtyLinesClosed(10s));
  EXPECT_TRUE(Released()) << "closed even when the close raised";
}

// The cases fall into three outcomes. The close succeeds when the queue and the drain end well,
// however slowly. EIO, ENXIO, ENODEV or a hang-up mean that the device went away with data
// possibly lost. EPERM means that the question could not be asked, so the fate of the data is
// reported as unknown.
const CloseCase kCloseCases[] = {
    {"QueueEmptiesAfterAFewLooks",
     [](AdapterKernel& k) {
       k.outputQueue = [](int asked, int& bytes) {
         // Counts down over the looks: 2 bytes, then 1, then 0, so the close must ask again rather
         // than judge by the first answer.
         bytes = std::max(0, 2 - asked);
         return 0;
       };
     },
     ""},
    {"TransmitterEmptiesLater",
     [](AdapterKernel& k) {
       k.drain = [](int) {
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
         // The status stays without the transmitter-empty bit. A close that waited for that bit
         // would run into its bound, but this one must succeed on the drain's answer.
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
         // The queue never empties, so only the hang-up from poll can end the wait early. There is
         // no error number to quote, hence "it hung up" in the message.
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
       k.outputQueue = [](int asked, int& bytes) {
         // The first look finds the queue empty and the drain succeeds. The device is missing only
         // at the next look, so a drain that returned without error is not enough for success.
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

// Uses each case's name as the test's name, so the names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Devices, TtyLineCloseTest, testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TtyLineTest, AVanishedPseudoTerminalIsNoSuccessWithTheRealKernel) {
  // Built without AdapterKernel, so the errors are those the system gives for a slave whose master
  // has been closed. The write succeeded, and therefore the close has to report the loss.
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
  kernel->outputQueue = [](int, int& bytes) {
    // The queue reports the same 240 bytes at each look, even after a flush.
    bytes = 240;
    return 0;
  };
  kernel->closeBlocks = true;
  auto line = Open("1200,N,8,1");
  line->Write(std::string(240, 'x'));
  // Takes the bytes out of the pseudo-terminal now, so that the last read of this test sees only
  // the next line's frame.
  pty.Read(240);
  const auto bound = TtyLine::DrainBound(240, Settings("1200,N,8,1"));
  // 240 bytes of 10 bits are 2400 bits, which take 2 seconds at 1200 baud; with the fixed 3
  // seconds that gives 5.
  ASSERT_EQ(bound, 5000ms) << "3 s, and 240 bytes of 10 bits at 1200 baud";

  const auto start = Clock::now();
  const std::string error = ErrorOf([&] { line->Close(); });
  const auto took = Clock::now() - start;
  EXPECT_NE(error.find("did not send its data within 5 seconds; the rest was dropped"),
            std::string::npos)
      << error;
  EXPECT_GE(took, bound) << "gave up before the data could have left";
  // The 3 seconds of slack allow for a slow machine. The lower limit is exact, because giving up
  // sooner could drop data that was still on its way.
  EXPECT_LT(took, bound + 3s) << "held the caller past its bound";
  EXPECT_GT(kernel->Count("flush"), 0);

  // The close runs on another thread and may begin only after Close() has returned to the caller,
  // so its start is waited for.
  ASSERT_TRUE(WaitFor([&] { return kernel->CloseWaiting(); })) << "the close did not start";
  EXPECT_EQ(TtyLinesStillClosing(), 1u);
  EXPECT_FALSE(Released()) << "the device stays locked until it is closed";
  // A second opening in the meantime must be refused with the reason, so that the user knows the
  // port is busy with its own last use and not with another program.
  const std::string again = ErrorOf([&] { Open(); });
  EXPECT_NE(again.find("Port 1 ("), std::string::npos) << again;
  EXPECT_NE(again.find("is still being closed after its last use"), std::string::npos) << again;

  kernel->Unblock();
  ASSERT_TRUE(WaitUntilTtyLinesClosed(10s));
  EXPECT_TRUE(Released());
  // Changed only after the closing thread has finished, as AdapterKernel reads this member without
  // holding its mutex. The next line then drains on the pseudo-terminal's real answers.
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
  // The queue is left to the real kernel, which reports it empty, so the wait hangs in the drain
  // and nowhere else.
  kernel->drainBlocks = true;
  auto line = Open();
  line->Write(frame);
  // Two bytes take 8.3 ms, so the bound is 3009 ms; the message gives it in whole seconds.
  const auto bound = TtyLine::DrainBound(2, Settings("2400,N,8,1"));

  const auto start = Clock::now();
  const std::string error = ErrorOf([&] { line->Close(); });
  const auto took = Clock::now() - start;
  EXPECT_NE(error.find("did not send its data within 3 seconds; the rest was dropped and the "
                       "port is closed, so the data may not have arrived"),
            std::string::npos)
      << error;
  EXPECT_GE(took, bound) << "gave up before the data could have left";
  EXPECT_LT(took, bound + 3s) << "held the caller past its bound";
  // The bytes did arrive, since only the drain's answer is played. This is why the message says
  // "may not have arrived" and does not claim a loss.
  EXPECT_EQ(pty.ReadExactly(2), frame);

  // The drain is still inside the kernel call after the caller was let go. Closing the descriptor
  // now could let its number be reused while that call is under way, so no close may have been
  // recorded yet.
  ASSERT_TRUE(kernel->DrainWaiting());
  EXPECT_EQ(kernel->Count("close"), 0) << "closed under a drain that still uses the descriptor";
  EXPECT_FALSE(Released()) << "the device stays locked until it is closed";
  const std::string again = ErrorOf([&] { Open(); });
  EXPECT_NE(again.find("is still being closed after its last use"), std::string::npos) << again;

  kernel->Unblock();
  ASSERT_TRUE(WaitUntilTtyLinesClosed(10s));
  EXPECT_TRUE(Released());
  auto next = Open();
  next->Write(frame);
  next->Close();
  EXPECT_EQ(pty.ReadExactly(2), frame);
}

TEST_F(TtyLineTest, AStoppedLineLetsTheWriteGoAfterABoundThatGrowsWithTheData) {
  auto line = TtyLine(1, LocatePort(1), Settings("1200,N,8,1"));
  // Flow control belongs to the terminal and not to a descriptor, so stopping output through this
  // second opening also stops the line's writes.
  const int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_EQ(tcflow(holder, TCOOFF), 0);
  const auto bound = TtyLine::WriteBound(240, Settings("1200,N,8,1"));
  // The fixed part for a write is 2 seconds, and the 240 bytes need another 2 at 1200 baud.
  ASSERT_EQ(bound, 4000ms);
  const auto start = Clock::now();
  const std::string error = ErrorOf([&] { line.Write(std::string(240, 'x')); });
  const auto took = Clock::now() - start;
  EXPECT_NE(error.find("did not take the data within 4 seconds (0 of 240 bytes sent)"),
            std::string::npos)
      << error;
  EXPECT_GE(took, bound);
  EXPECT_LT(took, bound + 3s);
  // No byte was taken, so the close has nothing to wait for and nothing further to report.
  EXPECT_EQ(ErrorOf([&] { line.Close(); }), "");
  // Output is started again before the last look: bytes left waiting behind the stop would now
  // come through, and none may.
  ASSERT_EQ(tcflow(holder, TCOON), 0);
  close(holder);
  EXPECT_EQ(pty.Read(), "");
}

TEST_F(TtyLineTest, AWriteThatFailsDropsWhatWentAndTheCloseAddsNoError) {
  // The first call takes one byte and succeeds; the second takes none and answers EIO. The counter
  // lives in the lambda, so the line meets a partial write followed by a failure, as when an
  // adapter is pulled out between two writes.
  kernel->write = [calls = 0](std::string_view, std::size_t& written) mutable {
    written = calls++ == 0 ? 1 : 0;
    return written ? 0 : EIO;
  };
  auto line = Open();
  const std::string error = ErrorOf([&] { line->Write(frame); });
  EXPECT_NE(error.find("went away while writing: Input/output error. 1 of 2 bytes were sent"),
            std::string::npos)
      << error;
  // The byte already taken is thrown away at once, so the later close finds nothing to wait for.
  EXPECT_EQ(kernel->Calls().back(), "flush");
  EXPECT_EQ(ErrorOf([&] { line->Close(); }), "");
  // Looking at the queue again could raise a second error for data whose failure has already been
  // reported.
  EXPECT_EQ(kernel->Count("queue"), 0) << "nothing the user was not told about is waited for";
}

TEST_F(TtyLineTest, SettingsFailuresAreToldApartFromSettingsTheDeviceRefuses) {
  struct Row {
    int error;
    const char* phrase;
    bool refused;
  };
  // Only EINVAL means that the device cannot do these settings. The other rows must not blame the
  // settings, because choosing different ones would not help.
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
    EXPECT_EQ(error.find("does not support") != std::string::npos, row.refused) << error;
    // Settings are applied after the device has been opened and locked, so a failure at this step
    // has to undo both.
    EXPECT_TRUE(Released());
  }
  // The same on a line that is already open.
  kernel->setAttributes = nullptr;
  auto line = Open();
  // Set only once the line is open, so the failure meets Apply and not the opening.
  kernel->setAttributes = [](const termios&) { return EIO; };
  const std::string error = ErrorOf([&] { line->Apply(Settings("9600,N,8,1")); });
  EXPECT_NE(error.find("went away while taking its settings"), std::string::npos) << error;
  EXPECT_EQ(pty.Read(), "");
}

TEST_F(TtyLineTest, TheConsoleIsNeitherWrittenNorSet) {
  struct stat st {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &st), 0);
  // The console is recognised by device number, so it is found through the com1 link as well as by
  // its own path.
  kernel->console = st.st_rdev;
  // Taken before the attempt and compared afterwards, so a change to the terminal's settings would
  // show even if the error text were right.
  const termios before = pty.LineSettings();
  const std::string error = ErrorOf([&] { Open(); });
  EXPECT_NE(error.find("Port 1 (" + folder.Path() + "/com1 -> " + pty.SlavePath() +
                       ") is the system console, so nothing was written to it and its settings "
                       "were left alone. Link a device to port 1 with: vostemctl link 1 "),
            std::string::npos)
      << error;
  EXPECT_EQ(kernel->Count("open"), 0) << "not even opened";
  const termios after = pty.LineSettings();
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
  // The write bound is 2 seconds and the drain bound 3 seconds, each plus the time on the line
  // rounded up to a millisecond. For 100 bytes at 110,E,7,2 that is 1100 bits, or 10 seconds,
  // giving 12 and 13. Two bytes at 921600 baud take about 0.02 ms and still add one.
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

// The device written is the device checked: a link changed between the look at the path and
// its opening is refused before anything is written or set, also when it now leads to the
// console.
TEST_F(TtyLineTest, ALinkChangedWhileOpeningIsRefused) {
  for (const bool toConsole : {false, true}) {
    Pty other;
    struct stat st {};
    ASSERT_EQ(stat(other.SlavePath().c_str(), &st), 0);
    // In the second round the link moves to a device that counts as the console. The message
    // expected is the same, because the change of device is what gets noticed.
    kernel->console = toConsole ? std::optional<dev_t>(st.st_rdev) : std::nullopt;
    const termios before = other.LineSettings();
    // Runs inside the kernel's Open, after the line has looked at the path, so the link changes at
    // exactly that point and the test depends on no timing.
    kernel->beforeOpen = [&] { folder.Link(1, other.SlavePath()); };
    // The write is reached only if the opening wrongly succeeds; the frame would then turn up in
    // the other pseudo-terminal.
    const std::string error = ErrorOf([&] { Open()->Write(frame); });
    EXPECT_NE(error.find("led to another device when it was opened than when it was checked a "
                         "moment before, so nothing was written to it"),
              std::string::npos)
        << error;
    EXPECT_EQ(other.Read(), "");
    EXPECT_EQ(pty.Read(), "");
    const termios after = other.LineSettings();
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    // The hook and the link are put back so that the next round again starts from the first
    // device.
    kernel->beforeOpen = nullptr;
    folder.Link(1, pty.SlavePath());
  }
  // The first device was checked but not opened, so no lock on it may remain.
  EXPECT_TRUE(Released());
}

// A terminal someone works in: the test plays the terminal program, which holds one end and
// gives it a size, and a child process makes the other end its controlling terminal as a
// shell's session does. Without a session it is only a sized pair.
class Terminal {
 public:
  // The parent waits until the child reports that the terminal is its controlling one, so a
  // finished constructor means that the session is in place. Without a session no child is
  // started, and child_ stays -1.
  explicit Terminal(bool withSession) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (ioctl(pty.Master(), TIOCSWINSZ, &size) != 0) throw std::runtime_error("no window size");
    if (!withSession) return;
    // Two pipes link the processes: the child answers with one byte through ready, and hold_ keeps
    // it alive until the parent closes its end.
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) throw std::runtime_error("no pipe");
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      // The child must give up its own copy of the write end, or its read below would never see
      // the end of the pipe.
      close(hold_[1]);
      // A new session's leader takes the first terminal it opens as its controlling terminal.
      setsid();
      const int fd = open(pty.SlavePath().c_str(), O_RDWR);
      // The ioctl asks for the terminal explicitly and also tells whether the child really has it.
      // The result goes to the parent as 'y' or 'n'.
      const char ok = fd >= 0 && ioctl(fd, TIOCSCTTY, 0) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      char end;
      (void)!read(hold_[0], &end, 1);  // until the test lets go
      // Leaves without running destructors or exit handlers, which belong to the test program this
      // process was copied from.
      _exit(0);
    }
    // With this copy closed, a child that dies before it answers ends the read, and ok keeps its
    // 'n' instead of the parent waiting forever.
    close(ready[1]);
    close(hold_[0]);
    char ok = 'n';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    if (ok != 'y') throw std::runtime_error("no controlling terminal");
  }
  ~Terminal() {
    if (child_ <= 0) return;
    // Closing the pipe ends the child's read. Waiting for the child must come after that, or both
    // would wait for each other; it also makes sure the session is gone before the pseudo-terminal
    // is destroyed.
    close(hold_[1]);
    waitpid(child_, nullptr, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  Pty pty;

 private:
  pid_t child_ = -1;
  int hold_[2] = {-1, -1};
};

// What the link of a killed board leads to once a terminal got its number: never written, its
// settings untouched; a sized pair that no session holds is used as any other, and gets its
// settings back at close.
TEST(StaleLink, ATerminalInUseIsNeverOpenedAsABoardsLine) {
  for (const bool inUse : {true, false}) {
    PortFolder folder;
    Terminal terminal(inUse);
    folder.Link(1, terminal.pty.SlavePath());
    const termios before = terminal.pty.LineSettings();
    const std::string error = ErrorOf([&] {
      // Uses the system's own kernel, because AdapterKernel answers that no device is a
      // pseudo-terminal and would hide the situation tested here.
      TtyLine line(1, LocatePort(1), Settings("2400,N,8,1"));
      // The length is given because the second byte is zero and would otherwise end the string.
      line.Write(std::string("\x1B\x00", 2));
      line.Close();
    });
    if (inUse) {
      EXPECT_NE(error.find("Port 1 (" + folder.Path() + "/com1 -> " + terminal.pty.SlavePath() +
                           ") is a terminal in use (the controlling terminal of a shell or "
                           "another program), so nothing was written to it and its settings "
                           "were left alone. The link looks stale"),
                std::string::npos)
          << error;
      EXPECT_EQ(terminal.pty.Read(), "");
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(terminal.pty.ReadExactly(2), std::string("\x1B\x00", 2));
    }
    const termios after = terminal.pty.LineSettings();
    // Compares the whole structure, which also covers the second round, where the line did change
    // the settings and had to put them back when it closed.
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0) << "settings as they were";
  }
}

TEST(StaleLink, TheControllingTerminalIsReadFromTheProcessList) {
  struct Row {
    const char* stat;
    dev_t terminal;
  };
  // The terminal is the seventh field, counted from the last closing parenthesis, because a
  // program's name may itself hold blanks and parentheses. 34817 is 136 * 256 + 1, so major 136,
  // minor 1. For minor 300 the low 8 bits are 44 and the remaining 256 is shifted up by 12:
  // 1048576 + 34816 + 44 = 1083436. A field of 0 means no terminal, and a line cut short gives the
  // same.
  const Row rows[] = {
      {"4242 (bash) S 4241 4242 4242 34817 4300 4194560 ...", makedev(136, 1)},
      // pts/300: the minor's high bits sit above the major.
      {"77 (a b) c) S 1 77 77 1083436 77 0", makedev(136, 300)},
      {"2 (kthreadd) S 0 0 0 0 -1 2129984", 0},
      {"12 (cut short", 0},
      {"", 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ControllingTerminalOf(row.stat), row.terminal) << row.stat;
  }
}

TEST(Consoles, AreReadFromTheKernelsList) {
  // The device number stands at the end of a line. netcon0 has none and is left out, while the
  // others keep their order.
  const std::string list =
      "ttyS0                -W- (EC p a)    4:64\n"
      "netcon0              -W- (E     )\n"
      "tty0                 -WU (E  p  )    4:1\n"
      "ttyUSB1              -W- (E     )  188:1\n";
  const std::vector<dev_t> consoles = ParseConsoleList(list);
  EXPECT_EQ(consoles, (std::vector<dev_t>{makedev(4, 64), makedev(4, 1), makedev(188, 1)}));
  EXPECT_TRUE(ParseConsoleList("").empty());
  // Half a number is no device: a missing minor, a minor that is not a number and a missing major
  // are each skipped without an error.
  EXPECT_TRUE(ParseConsoleList("ttyS0 -W- (EC p a) 4:\nx 4:x\n:5\n").empty());
}

TEST(Consoles, AreTheListedDevicesTheConsoleAndEveryTerminalBehindTty0) {
  const std::vector<dev_t> serial = {makedev(4, 64)};
  const std::vector<dev_t> foreground = {makedev(4, 0)};
  struct Row {
    dev_t device;
    const std::vector<dev_t>& consoles;
    bool console;
  };
  // 5:1 is /dev/console and counts even when the list does not name it. 4:0 is tty0, the terminal
  // in the foreground, so with it listed a virtual terminal such as 4:7 counts too. 4:64 shares
  // the major number but is a serial port, and counts only when it is listed itself.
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

// The console of a made-up machine: /proc/consoles when it lists any, else the names in
// /sys/class/tty/console/active, each by its device number.
TEST(Consoles, AreTheKernelsListFirstAndTheActiveNamesWhenItHasNone) {
  testing_support::TempFolder machine;
  // Makes the lookups start in the temporary folder. Declared after the folder, so the variable is
  // restored before the folder goes.
  testing_support::ScopedEnv root{"VOSTEM_DEVICE_ROOT", machine.Path()};
  // Creates the folders on the way and replaces a file that exists, so a later call for
  // proc/consoles swaps the list.
  auto write = [&](const std::string& file, const std::string& text) {
    std::filesystem::create_directories((machine / file).parent_path());
    std::ofstream(machine / file) << text;
  };
  EXPECT_TRUE(portmap::ConsoleDevices().empty()) << "no console on a machine without one";
  // No proc/consoles exists yet, so the active names are used. Of these only ttyS1 gets a dev
  // file; tty0 and "../x" lead to no device number and are passed over.
  write("sys/class/tty/console/active", "tty0 ttyS1 ../x\n");
  write("sys/class/tty/ttyS1/dev", "4:65\n");
  EXPECT_EQ(portmap::ConsoleDevices(), (std::vector<dev_t>{makedev(4, 65)}));
  write("proc/consoles", "ttyUSB0              -W- (EC p a)  188:0\n");
  EXPECT_EQ(portmap::ConsoleDevices(), (std::vector<dev_t>{makedev(188, 0)}));
  EXPECT_TRUE(portmap::IsConsoleDevice(makedev(188, 0)));
  EXPECT_FALSE(portmap::IsConsoleDevice(makedev(4, 65))) << "the list in /proc counts";
  // Major 136 belongs to pseudo-terminals, and such a device is refused as a console even though
  // the list names it.
  write("proc/consoles", "ptmx0                -W- (E     )  136:2\n");
  EXPECT_FALSE(portmap::IsConsoleDevice(makedev(136, 2))) << "a pseudo-terminal never is";
}

TEST(Consoles, TheSystemKernelKnowsThisMachinesConsole) {
  SystemTtyKernel kernel;
  // Holds on each machine, whatever its list says, because 5:1 is /dev/console itself.
  EXPECT_TRUE(kernel.IsConsole(makedev(5, 1)));
  Pty pty;
  struct stat st {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &st), 0);
  EXPECT_FALSE(kernel.IsConsole(st.st_rdev));
  // Whatever this machine's console is, by the other list the kernel keeps.
  std::ifstream active("/sys/class/tty/console/active");
  // Where the file is absent or names no console the loop does not run, and names without a node
  // in /dev are skipped, so the test also passes in a container.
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
  // A single quote inside a quoted path ends the quotes, is written as \' and opens them again.
  // Letters outside ASCII need no quotes, a dollar sign does, and an empty path becomes '' so that
  // it remains visible as an argument.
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
  EXPECT_EQ(PortPlace(3, {"/tmp/a b/com3", "/tmp/a b/com3", "", ""}), "Port 3 ('/tmp/a b/com3')");
  EXPECT_EQ(PortPlace(3, {"/dev/ttyS2", "", "", ""}), "Port 3 (/dev/ttyS2)");
  // The link's target as it was read when the port was located: a message reads no link again.
  EXPECT_EQ(PortPlace(3, {"/tmp/a b/com3", "/tmp/a b/com3", "", "/dev/serial/by-id/usb-A B"}),
            "Port 3 ('/tmp/a b/com3' -> '/dev/serial/by-id/usb-A B')");
}

}  // namespace
