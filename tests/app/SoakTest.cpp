// The whole program against a line: the window, the action, the binding and the real serial
// control on a pseudo-terminal. Many presses in a row, and the faults a user meets.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <QApplication>
#include <atomic>
#include <thread>

#include "app/Unit1.h"
#include "line/TtyLine.h"
#include "platform/commctl/CommControl.h"
#include "platform/ole/Errors.h"
#include "platform/ole/Registry.h"
#include "relay/Frame.h"
#include "tests/line/AdapterKernel.h"
#include "tests/support/Dialogs.h"
#include "tests/support/Process.h"
#include "tests/support/Pty.h"
#include "tests/support/Sanitizers.h"

using namespace std::chrono_literals;
using testing_support::AdapterKernel;
using testing_support::DialogAnswerer;
using testing_support::OpenDescriptors;
using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::ResidentKilobytes;

namespace {

class LineTest : public testing::Test {
 protected:
  LineTest() {
    ole::CoInitialize();
    folder.Link(1, pty->SlavePath());
    form = new TFrmMain(nullptr);
    form->TxtPort->SetText("1");
  }
  ~LineTest() override {
    delete form;
    if (kernel) {
      kernel->Unblock();
      EXPECT_TRUE(line::WaitUntilTtyLinesClosed(10s)) << "a line is still being closed";
      ole::RegisterClassFactory(commctl::CommControl::CLSID,
                                [] { return std::make_shared<commctl::CommControl>(); });
    }
    ole::CoUninitialize();
  }

  // From here on, the window's serial control asks `played` instead of the kernel.
  void PlayDevice(std::shared_ptr<AdapterKernel> played) {
    kernel = played;
    delete form;
    ole::RegisterClassFactory(commctl::CommControl::CLSID, [played] {
      return std::make_shared<commctl::CommControl>(
          [played](int port, const portmap::PortLocation& location,
                   const line::LineSettings& settings) -> std::unique_ptr<line::Line> {
            return std::make_unique<line::TtyLine>(port, location, settings, played);
          });
    });
    form = new TFrmMain(nullptr);
    form->TxtPort->SetText("1");
  }

  void SetOutputs(int address, int boxes) {
    form->TxtAddress->SetText(std::to_string(address));
    form->ChkOutput_1->SetChecked(boxes & 8);
    form->ChkOutput_2->SetChecked(boxes & 4);
    form->ChkOutput_3->SetChecked(boxes & 2);
    form->ChkOutput_4->SetChecked(boxes & 1);
  }

  // A press as the user makes it; what the error box said, if one came up.
  std::string Press() {
    DialogAnswerer dialogs;
    form->Button1->Click();
    EXPECT_EQ(dialogs.stuck, 0);
    EXPECT_FALSE(form->MSComm1->PortOpen()) << "the port is closed after every press";
    return dialogs.seen.empty() ? "" : dialogs.seen.back().text;
  }

  void ExpectWorks(Pty& line) {
    SetOutputs(42, 9);
    EXPECT_EQ(Press(), "");
    EXPECT_EQ(line.ReadExactly(2), std::string("\x2A\x90", 2));
  }

  PortFolder folder;
  std::unique_ptr<Pty> pty = std::make_unique<Pty>();
  TFrmMain* form = nullptr;
  std::shared_ptr<AdapterKernel> kernel;
};

// Waits for a condition another thread makes true; false when it did not come within `limit`.
template <class Condition>
bool WaitFor(Condition&& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(LineTest, TenThousandPressesArriveByteExactWithoutGrowth) {
  std::string expected, received;
  auto press = [&](int i) {
    const int address = (i * 7) % 256, boxes = i % 16;
    SetOutputs(address, boxes);
    form->Button1Click(form->Button1);
    expected +=
        relay::BuildFrame(address, relay::OutputMask(boxes & 8, boxes & 4, boxes & 2, boxes & 1));
    received += pty->ReadExactly(2, 1000);
  };
  for (int i = 0; i < 100; ++i) press(i);
  const int descriptors = OpenDescriptors();
  [[maybe_unused]] const long memory = ResidentKilobytes();
  for (int i = 100; i < 10000; ++i) press(i);
  EXPECT_EQ(received.size(), 20000u);
  EXPECT_TRUE(received == expected) << "a frame was lost, changed or reordered";
  EXPECT_EQ(pty->Read(65536, 20), "") << "nothing beyond the frames";
  EXPECT_EQ(OpenDescriptors(), descriptors);
#if !VOSTEM_UNDER_ASAN
  // Under AddressSanitizer freed memory waits in quarantine, so resident memory grows there
  // by design; that build finds leaks with LeakSanitizer instead.
  EXPECT_LT(ResidentKilobytes() - memory, 1024) << "memory grew by more than 1 MB";
#endif
}

TEST_F(LineTest, ABoardThatVanishesBetweenPressesIsReported) {
  ExpectWorks(*pty);
  pty.reset();  // the adapter is pulled: the line and its device go away
  const std::string error = Press();
  EXPECT_NE(error.find("Port 1 ("), std::string::npos) << error;
  EXPECT_NE(error.find("has no device"), std::string::npos) << error;
  Pty replugged;
  folder.Link(1, replugged.SlavePath());
  ExpectWorks(replugged);
}

TEST_F(LineTest, ABoardThatVanishesDuringAPressIsReported) {
  // Stopped output (as after XOFF) holds the press in its write; the board goes away meanwhile.
  const int holder = open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_EQ(tcflow(holder, TCOOFF), 0);
  std::thread pull([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pty->CloseMaster();
  });
  SetOutputs(1, 15);
  const std::string error = Press();
  pull.join();
  close(holder);
  EXPECT_NE(error.find("went away while writing"), std::string::npos) << error;
  ASSERT_TRUE(line::WaitUntilTtyLinesClosed(10s));  // as below: the number may come back
  Pty replugged;
  folder.Link(1, replugged.SlavePath());
  ExpectWorks(replugged);
}

TEST_F(LineTest, ALineThatStopsTakingDataIsReportedInsteadOfFreezing) {
  const int holder = open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_EQ(tcflow(holder, TCOOFF), 0);
  SetOutputs(1, 15);
  const std::string error = Press();
  EXPECT_NE(error.find("did not take the data within 2 seconds (0 of 2 bytes sent)"),
            std::string::npos)
      << error;
  ASSERT_EQ(tcflow(holder, TCOON), 0);
  close(holder);
  EXPECT_EQ(pty->Read(), "") << "nothing half-sent reaches the board";
  ExpectWorks(*pty);
}

TEST_F(LineTest, APortHeldByAnotherProgramIsReportedAndFreedLater) {
  const int other = open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  SetOutputs(3, 1);
  const std::string error = Press();
  EXPECT_NE(error.find("in use by another program"), std::string::npos) << error;
  EXPECT_EQ(pty->Read(), "") << "nothing was sent";
  close(other);
  ExpectWorks(*pty);
}

TEST_F(LineTest, ADeviceTheUserMayNotOpenPointsToTheDialoutGroup) {
  SetOutputs(7, 1);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(pty->SlavePath().c_str(), 0), 0);
    EXPECT_NE(Press().find("dialout"), std::string::npos);
    chmod(pty->SlavePath().c_str(), 0620);
  } else {
    // Root may open anything, so the press runs in a child that has given up root. The child
    // may look into the port folder (else com1 would be no entry of its), not open the device.
    ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      // The user's own home, not root's, which it may not look into: the registry of boards
      // the window reads at each press is searched there.
      setenv("HOME", "/nonexistent", 1);
      unsetenv("XDG_CONFIG_HOME");
      try {
        form->Button1Click(form->Button1);
      } catch (const ole::EOleException& e) {
        _exit(e.Message().find("dialout") != std::string::npos ? 0 : 3);
      } catch (...) {
        // Never on into the parent's other tests.
        _exit(5);
      }
      _exit(4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(pty->Read(), "");
  ExpectWorks(*pty);
}

TEST_F(LineTest, AFrameLostAfterTheWriteIsReportedNotPassedOffAsSent) {
  PlayDevice(std::make_shared<AdapterKernel>());
  kernel->afterWrite = [this] { pty->CloseMaster(); };  // unplugged the moment the bytes went
  SetOutputs(12, 10);
  const std::string error = Press();
  EXPECT_NE(error.find("Port 1 ("), std::string::npos) << error;
  EXPECT_NE(error.find("went away before its data had left"), std::string::npos) << error;
  EXPECT_NE(error.find("may not have arrived"), std::string::npos) << error;
  kernel->afterWrite = nullptr;
  // The old line's descriptor is closed by a thread of its own; until that thread has let go,
  // a new pseudo-terminal may get the same device number and be taken for the one still
  // closing. A real adapter is not plugged back in within that microsecond.
  ASSERT_TRUE(line::WaitUntilTtyLinesClosed(10s));
  Pty replugged;
  folder.Link(1, replugged.SlavePath());
  ExpectWorks(replugged);
}

// A USB adapter that stopped sending: its queue never empties and the kernel's close waits for
// it. The window is let go after the press's bound; the port stays busy until the close is done.
TEST_F(LineTest, AnAdapterThatStopsSendingLetsTheWindowGoAfterItsBound) {
  PlayDevice(std::make_shared<AdapterKernel>());
  kernel->outputQueue = [](int, int& bytes) {
    bytes = 2;
    return 0;
  };
  kernel->closeBlocks = true;
  SetOutputs(5, 15);
  const auto start = std::chrono::steady_clock::now();
  const std::string error = Press();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(error.find("did not send its data within 3 seconds"), std::string::npos) << error;
  const auto settings = std::get<line::LineSettings>(line::ParseLineSettings("2400,N,8,1"));
  EXPECT_LT(took, line::TtyLine::DrainBound(2, settings) + 3s) << "the window was held";
  ASSERT_TRUE(WaitFor([&] { return kernel->CloseWaiting(); }));

  const std::string busy = Press();
  EXPECT_NE(busy.find("is still being closed"), std::string::npos) << busy;
  kernel->Unblock();
  ASSERT_TRUE(line::WaitUntilTtyLinesClosed(10s));
  kernel->outputQueue = nullptr;
  pty->Read();
  ExpectWorks(*pty);
}

TEST_F(LineTest, TheConsoleIsNeverWrittenFromTheWindow) {
  PlayDevice(std::make_shared<AdapterKernel>());
  struct stat st {};
  ASSERT_EQ(stat(pty->SlavePath().c_str(), &st), 0);
  kernel->console = st.st_rdev;
  SetOutputs(1, 15);
  const std::string error = Press();
  EXPECT_NE(error.find("is the system console"), std::string::npos) << error;
  EXPECT_NE(error.find("vostemctl link 1 "), std::string::npos) << error;
  EXPECT_EQ(pty->Read(), "");
  kernel->console.reset();
  ExpectWorks(*pty);
}

TEST_F(LineTest, EveryPressHoldsDtrOnAndRtsOff) {
  PlayDevice(std::make_shared<AdapterKernel>());
  for (int i = 0; i < 200; ++i) {
    SetOutputs(i, i % 16);
    form->Button1Click(form->Button1);
    ASSERT_EQ(pty->ReadExactly(2, 1000).size(), 2u);
  }
  EXPECT_EQ(kernel->Count("DTR on"), 200);
  EXPECT_EQ(kernel->Count("RTS off"), 200);
  EXPECT_EQ(kernel->Count("DTR off") + kernel->Count("RTS on"), 0);
}

TEST_F(LineTest, BoardsThatVanishAfterTheWriteLeaveNothingBehind) {
  PlayDevice(std::make_shared<AdapterKernel>());
  Pty* current = nullptr;
  kernel->afterWrite = [&current] { current->CloseMaster(); };
  const int descriptors = OpenDescriptors();
  for (int i = 0; i < 100; ++i) {
    Pty board;
    current = &board;
    folder.Link(1, board.SlavePath());
    SetOutputs(i, 3);
    const std::string error = Press();
    EXPECT_NE(error.find("may not have arrived"), std::string::npos)
        << "press " << i << ": " << error;
    // The next board's pseudo-terminal may get this one's number, which counts as still closing
    // until the thread that closes it is done: on a busy machine that can be after the next
    // press.
    ASSERT_TRUE(line::WaitUntilTtyLinesClosed(10s));
  }
  ASSERT_TRUE(line::WaitUntilTtyLinesClosed(10s));
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
