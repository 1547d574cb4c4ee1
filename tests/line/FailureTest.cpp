// What a line's failure carries beside its text: the kind, the step, the port and device, the
// system's reason and whether the data may have arrived, for the failures real devices give.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "line/Line.h"
#include "line/TtyLine.h"
#include "tests/line/AdapterKernel.h"
#include "tests/support/Pty.h"

namespace {

using line::Failure;
using line::FailureKind;
using line::FailureStep;

// Turns a raised Failure into a value, copied out so that it can be examined after the handler has
// ended. An empty result means that the call returned normally. Another exception type is not
// caught here and reaches the test framework.
std::optional<Failure> FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

const line::LineSettings k2400{2400, 'N', 8, line::StopBits::One};

class LineFailureTest : public testing::Test {
 protected:
  testing_support::PortFolder folder;
  testing_support::Pty pty;
  std::shared_ptr<testing_support::AdapterKernel> kernel =
      std::make_shared<testing_support::AdapterKernel>();

  LineFailureTest() { folder.Link(1, pty.SlavePath()); }
  // The destructor body runs before the members are destroyed, so a line still being closed gets
  // up to 10 seconds to finish while the pseudo-terminal and the folder with its link still exist.
  ~LineFailureTest() override { line::WaitUntilTtyLinesClosed(std::chrono::seconds(10)); }
};

struct Expected {
  FailureKind kind;
  FailureStep step;
  std::string reason;
  bool mayHaveArrived;
};

// The ASSERT comes first because it leaves this helper before an empty optional is read. The port
// is fixed at 1, the number under which the fixture links its device, so Expected does not carry
// it.
void ExpectFailure(const std::optional<Failure>& failure, const Expected& expected,
                   const std::string& device) {
  ASSERT_TRUE(failure.has_value()) << "no failure raised";
  EXPECT_EQ(failure->Kind(), expected.kind) << failure->what();
  EXPECT_EQ(failure->Step(), expected.step) << failure->what();
  EXPECT_EQ(failure->Port(), 1);
  EXPECT_EQ(failure->Device(), device);
  EXPECT_EQ(failure->Reason(), expected.reason) << failure->what();
  EXPECT_EQ(failure->MayHaveArrived(), expected.mayHaveArrived) << failure->what();
  // The text for people is the line's own sentence, which names the port and where it leads.
  EXPECT_NE(std::string(failure->what()).find("Port 1 (" + device), std::string::npos)
      << failure->what();
}

TEST_F(LineFailureTest, AMissingDeviceFailsTheOpeningWithTheSystemsReason) {
  // Replaces the fixture's link. The expected device is still the link's own path, com1 in the
  // folder, and not the missing target behind it.
  folder.Link(1, "/dev/vostem-no-such-device");
  const auto failure = FailureOf([] { line::OpenLine(1, portmap::LocatePort(1), k2400); });
  ExpectFailure(failure,
                {FailureKind::kOpenFailed, FailureStep::kOpen, "No such file or directory", false},
                folder.Path() + "/com1");
  EXPECT_NE(std::string(failure->what()).find("has no device"), std::string::npos);
}

TEST_F(LineFailureTest, ModemLinesTheSystemRefusesFailTheOpening) {
  // EPERM stands for a real refusal. ENOTTY and EINVAL would only say that the device has no modem
  // lines, and the opening goes on without them.
  kernel->modemLines = EPERM;
  const auto failure = FailureOf([&] { line::TtyLine(1, portmap::LocatePort(1), k2400, kernel); });
  ExpectFailure(failure,
                {FailureKind::kOpenFailed, FailureStep::kOpen, "Operation not permitted", false},
                folder.Path() + "/com1");
}

TEST_F(LineFailureTest, AWriteToAVanishedDeviceSaysNothingArrived) {
  line::TtyLine tty(1, portmap::LocatePort(1), k2400);
  // Closing the master hangs up the slave, so the write itself fails with EIO. No byte was
  // accepted before that, which is why the failure rules out arrival.
  pty.CloseMaster();
  const auto failure = FailureOf([&] { tty.Write(std::string("\x0C\xA0", 2)); });
  ExpectFailure(failure,
                {FailureKind::kWriteFailed, FailureStep::kWrite, "Input/output error", false},
                folder.Path() + "/com1");
}

TEST_F(LineFailureTest, ADeviceThatVanishesAfterTheWriteFailsTheCloseAndTheDataMayHaveArrived) {
  line::TtyLine tty(1, portmap::LocatePort(1), k2400);
  // Here the bytes are accepted before the hang-up. The same EIO is then raised by the close, and
  // arrival can no longer be ruled out.
  tty.Write(std::string("\x0C\xA0", 2));
  pty.CloseMaster();
  const auto failure = FailureOf([&] { tty.Close(); });
  ExpectFailure(failure,
                {FailureKind::kCloseFailed, FailureStep::kClose, "Input/output error", true},
                folder.Path() + "/com1");
}

TEST(LineFailure, APortNumberOutsideTheRangeIsRefusedAsSuch) {
  // 256 is the first number above the range. The check needs no device or link, so this test runs
  // without the fixture.
  const auto failure = FailureOf([] { line::CheckPortNumber(256); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->Kind(), FailureKind::kPortNumberRefused);
  EXPECT_EQ(failure->Port(), 256);
  EXPECT_STREQ(failure->what(), "Port number 256 is not valid. Use a port number from 1 to 255.");
}

// A failure raised without words still says something a person can act on: every face shows a
// sentence, never an empty box or a bare number.
TEST(LineFailure, AFailureWithoutWordsIsNamedByItsPortAndStep) {
  // Each row gives the raw what() text and the sentence shown to people. A message of blanks and
  // full stops, such as " .\n", counts as no words and is replaced by a sentence built from port,
  // device and step; port 0 without a device becomes "The line". In the last row what() keeps
  // "Port 1: gone ..  " untouched, while FailureText trims the end to "Port 1: gone.".
  const struct {
    Failure failure;
    const char* text;
    const char* shown;
  } rows[] = {
      {Failure(FailureKind::kWriteFailed, FailureStep::kWrite, {3, "/dev/ttyUSB0"}, " .\n"),
       "Port 3 (/dev/ttyUSB0) failed while the data was written.",
       "Port 3 (/dev/ttyUSB0) failed while the data was written."},
      {Failure(FailureKind::kCloseFailed, FailureStep::kClose, {0}, ""),
       "The line failed while it was closed.", "The line failed while it was closed."},
      {Failure(FailureKind::kOpenFailed, FailureStep::kOpen, {1}, "Port 1: gone ..  "),
       "Port 1: gone ..  ", "Port 1: gone."},
  };
  for (const auto& row : rows) {
    EXPECT_STREQ(row.failure.what(), row.text);
    EXPECT_EQ(line::FailureText(std::make_exception_ptr(row.failure)), row.shown);
  }
}

}  // namespace
