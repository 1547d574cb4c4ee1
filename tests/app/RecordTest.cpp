// The window's press records the board's state like every other program's frame: confirmed
// when the frame was handed over, unconfirmed when the serial control failed while or after
// writing, untouched when it failed before. Recording never adds a dialog.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>

#include "app/Unit1.h"
#include "state/Store.h"
#include "tests/support/Dialogs.h"
#include "tests/support/RecordingControl.h"
#include "tests/support/TempFolder.h"

using namespace ole;
using testing_support::DialogAnswerer;
using testing_support::ScopedEnv;
using testing_support::ScopedRecordingControl;
using testing_support::ScriptedError;
using testing_support::TempFolder;

namespace {

// The line port 1 reaches: the recording control never opens it.
constexpr char kLine[] = "/dev/serial/by-id/usb-Test_Relay_Board-if00-port0";

class RecordTest : public testing::Test {
 protected:
  RecordTest() { std::filesystem::create_symlink(kLine, ports / "com1"); }
  ~RecordTest() override { delete form; }

  void Press(const char* outputs, const char* address = "12") {
    form->TxtPort->SetText("1");
    form->TxtAddress->SetText(address);
    form->ChkOutput_1->SetChecked(outputs[0] == '1');
    form->ChkOutput_2->SetChecked(outputs[1] == '1');
    form->ChkOutput_3->SetChecked(outputs[2] == '1');
    form->ChkOutput_4->SetChecked(outputs[3] == '1');
    form->Button1->Click();
    QApplication::processEvents();
    EXPECT_EQ(dialogs.stuck, 0);
  }

  state::Recalled Remembered(int address = 12) const {
    return state::Store(states.Path()).Read(kLine, address);
  }

  // A press that confirms the board at 0000, as the start of each test.
  void Known0000() {
    Press("0000");
    ASSERT_EQ(Remembered().status, state::Recalled::Status::kKnown);
    ASSERT_TRUE(Remembered().board.confirmed);
    dialogs.seen.clear();
  }

  TempFolder ports{"vostem-ports"}, states{"vostem-states"};
  ScopedEnv portDir{"VOSTEM_PORT_DIR", ports.Path()};
  ScopedEnv stateDir{"VOSTEM_STATE_DIR", states.Path()};
  ScopedRecordingControl registration{MSCommLib::CLASS_MSComm, MSCommLib::DIID_DMSCommEvents};
  testing_support::RecordingControl& control = *registration.control;
  TFrmMain* form = new TFrmMain(nullptr);
  DialogAnswerer dialogs;
};

TEST_F(RecordTest, AGoodPressIsRememberedConfirmedWithoutAWord) {
  testing::internal::CaptureStderr();
  Press("1010");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(dialogs.seen.empty());
  const state::Recalled recalled = Remembered();
  ASSERT_EQ(recalled.status, state::Recalled::Status::kKnown) << recalled.problem;
  EXPECT_EQ(recalled.board.outputs.Text(), "1010");
  EXPECT_TRUE(recalled.board.confirmed);
  EXPECT_EQ(recalled.board.line, kLine);
  // Another board on the same line is its own.
  Press("0001", "13");
  EXPECT_EQ(Remembered(13).board.outputs.Text(), "0001");
  EXPECT_EQ(Remembered(12).board.outputs.Text(), "1010");
}

struct FailedStep {
  const char* name;
  DISPID id;
  std::optional<Variant> value;
  bool recorded;  // the frame may have reached the board
};

class RecordFailureTest : public RecordTest, public testing::WithParamInterface<FailedStep> {};

TEST_P(RecordFailureTest, RecordsUnconfirmedOnlyWhatMayHaveLeft) {
  Known0000();
  ScriptedError error{u"Port 1 is in use by another program."};
  error.onlyFor = GetParam().value;
  error.times = 1;
  control.failPut[GetParam().id] = error;
  Press("1100");
  ASSERT_EQ(dialogs.seen.size(), 1u) << "the press's own error, and nothing more";
  EXPECT_EQ(dialogs.seen[0].text, "Port 1 is in use by another program.");
  const state::Recalled recalled = Remembered();
  ASSERT_EQ(recalled.status, state::Recalled::Status::kKnown);
  EXPECT_EQ(recalled.board.outputs.Text(), GetParam().recorded ? "1100" : "0000");
  EXPECT_EQ(recalled.board.confirmed, !GetParam().recorded);
  // The next frame that goes out confirms the board again.
  dialogs.seen.clear();
  Press("1100");
  EXPECT_TRUE(Remembered().board.confirmed);
}

INSTANTIATE_TEST_SUITE_P(Steps, RecordFailureTest,
                         testing::Values(FailedStep{"CommPort", 4, std::nullopt, false},
                                         FailedStep{"Open", 20, Variant::Bool(true), false},
                                         FailedStep{"Output", 25, std::nullopt, true},
                                         FailedStep{"Close", 20, Variant::Bool(false), true}),
                         [](const testing::TestParamInfo<FailedStep>& info) {
                           return info.param.name;
                         });

TEST_F(RecordTest, AnInputErrorLeavesTheStateAsItWas) {
  Known0000();
  form->TxtAddress->SetText("256");
  form->ChkOutput_1->SetChecked(true);
  form->Button1->Click();
  QApplication::processEvents();
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(Remembered().board.outputs.Text(), "0000");
}

TEST_F(RecordTest, AStateThatCannotBeRecordedIsOneLineOnStandardErrorNeverADialog) {
  const std::string blocked = states.Path() + "/in-the-way";
  std::ofstream(blocked) << "a file where the folder should be";
  ScopedEnv elsewhere{"VOSTEM_STATE_DIR", blocked + "/states"};
  testing::internal::CaptureStderr();
  control.calls.clear();
  Press("1010");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dialogs.seen.empty()) << dialogs.seen[0].text;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(blocked), std::string::npos) << err;
  // The frame still went out as it always does.
  bool sent = false;
  for (const auto& call : control.calls) sent = sent || call.id == 25;
  EXPECT_TRUE(sent);
}

TEST_F(RecordTest, AStateThatCannotBeWrittenMakesTheBoardUnknownNeverStale) {
  Known0000();
  // The new file cannot be put in place: a folder with something in it is where it would go.
  const std::string file = state::Store(states.Path()).BoardFile(kLine, 12);
  ASSERT_EQ(mkdir((file + ".new").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((file + ".new/x").c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  control.calls.clear();
  Press("1100");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dialogs.seen.empty()) << dialogs.seen[0].text;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("unknown"), std::string::npos) << err;
  EXPECT_EQ(Remembered().status, state::Recalled::Status::kNone) << "the old 0000 is gone";
  bool sent = false;
  for (const auto& call : control.calls) sent = sent || call.id == 25;
  EXPECT_TRUE(sent) << "recording never stops a frame";
}

// The port is looked up once a press: the control is handed the place the line was locked and
// recorded by, right before it opens the port, and does not look the port up itself.
TEST_F(RecordTest, TheControlOpensThePlaceTheLineWasLockedBy) {
  for (const char* outputs : {"1010", "0101"}) {
    control.calls.clear();
    control.handed.clear();
    Press(outputs);
    ASSERT_EQ(control.handed.size(), 1u) << "one place, for the one opening";
    const auto& [where, after] = control.handed[0];
    EXPECT_EQ(where.link, (ports / "com1").string());
    EXPECT_EQ(where.target, kLine);
    EXPECT_EQ(Remembered().board.line, where.target) << "recorded under the place it opened";
    ASSERT_LT(after, control.calls.size());
    EXPECT_EQ(control.calls[after].id, MSCommLib::DISPID_PortOpen);
    EXPECT_NE(control.calls[after].kind, DISPATCH_PROPERTYGET) << "handed right before the open";
  }
}

// A press that waited for its line's lock looks at the port again: a port linked to another
// device meanwhile would get a frame recorded as another board's state.
TEST_F(RecordTest, APortRelinkedWhileThePressWaitedForItsLineIsRefused) {
  Known0000();
  const std::string lockFile = state::Store(states.Path()).LockFile(kLine);
  const int held = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::thread relink([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the press waits now
    std::filesystem::remove(ports / "com1");
    std::filesystem::create_symlink("/dev/serial/by-id/usb-Other_Board-if00-port0", ports / "com1");
    close(held);
  });
  control.calls.clear();
  Press("1111");
  relink.join();
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].text,
            "Port 1 was linked to another line while its board's state was read. Nothing was "
            "sent; try again.");
  for (const auto& call : control.calls) {
    EXPECT_NE(call.id, 25) << "a frame went out";
    EXPECT_FALSE(call.id == 20 && call.kind != DISPATCH_PROPERTYGET) << "the port was opened";
  }
  EXPECT_EQ(Remembered().board.outputs.Text(), "0000");
}

TEST_F(RecordTest, AStateFolderOthersMayWriteStopsThePressWithNothingSent) {
  ASSERT_EQ(chmod(states.Path().c_str(), 0777), 0);
  control.calls.clear();
  Press("1010");
  chmod(states.Path().c_str(), 0700);
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_NE(dialogs.seen[0].text.find("chmod go-w " + states.Path()), std::string::npos)
      << dialogs.seen[0].text;
  for (const auto& call : control.calls) EXPECT_NE(call.id, 25) << "nothing was sent";
  EXPECT_EQ(Remembered().status, state::Recalled::Status::kNone);
}

}  // namespace
