// The press on a recording serial control: its outcomes, what it tells an observer, and the
// clean-up on every way out.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/Press.h"
#include "tests/support/RecordingControl.h"

using namespace ole;
using action::PressStage;
using app::Outcome;
using testing_support::RecordedCall;
using testing_support::ScopedRecordingControl;
using testing_support::ScriptedError;

namespace {

using Lines = std::vector<std::string>;

// Taking each byte as unsigned char keeps values from 80 up at two digits, so the bytes 0C and A0
// give "0CA0". A negative char would widen to FFFFFFA0 and be cut to "FF".
std::string Hex(const std::string& bytes) {
  std::string text;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", b);
    text += hex;
  }
  return text;
}

// "put 4", "put 20 true", "get 20": enough to see the order of the steps.
std::string Step(const RecordedCall& call) {
  std::string text =
      (call.kind == DISPATCH_PROPERTYGET ? "get " : "put ") + std::to_string(call.id);
  // Opening and closing are puts to the same property, so only the value tells them apart. A get
  // carries no value and stays "get 20".
  if (call.id == MSCommLib::DISPID_PortOpen && call.args.size() == 1)
    text += call.args[0].Bits() ? " true" : " false";
  return text;
}

// Writes down what the press reports, in order. Only AboutToSend may throw, so it is the one place
// where an observer can stop a press.
class Recorder : public action::PressObserver {
 public:
  Lines heard;
  bool refuse = false;

  void AboutToSend(std::int32_t port, const std::string& frame) override {
    // Noted before the throw, so a refused press still leaves this line in heard.
    heard.push_back("about to send " + Hex(frame) + " to " + std::to_string(port));
    if (refuse) throw std::runtime_error("the record cannot be kept");
  }
  void Sent(std::int32_t port, const std::string& frame) noexcept override {
    heard.push_back("sent " + Hex(frame) + " to " + std::to_string(port));
  }
  void Failed(std::int32_t port, const std::string& frame, PressStage stage) noexcept override {
    // Indexed by the number of the stage, so the order here has to follow that of PressStage.
    const char* names[] = {"opening", "writing", "closing"};
    heard.push_back("failed " + Hex(frame) + " to " + std::to_string(port) + " while " +
                    names[static_cast<int>(stage)]);
  }
};

class PressTest : public testing::Test {
 protected:
  // Members are built from top to bottom: the registration comes first because control refers into
  // it and comm is created while it is in force.
  ScopedRecordingControl registration{MSCommLib::CLASS_MSComm, MSCommLib::DIID_DMSCommEvents};
  testing_support::RecordingControl& control = *registration.control;
  TComponent owner{nullptr};
  TMSComm* comm = new TMSComm(&owner);
  Recorder recorder;

  Lines Calls() const {
    Lines lines;
    for (const RecordedCall& call : control.calls) lines.push_back(Step(call));
    return lines;
  }
  // The message of the error the press let out, or "" when it let none out.
  std::string PressAndCatch(const app::PressInput& input) {
    // The result of a press that returns is dropped, so "" only says that nothing was thrown, not
    // that a frame went out.
    try {
      app::Press(*comm, input, {.observer = &recorder});
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// Port and settings first, then open, write and close. The last "get 20" is the clean-up asking
// whether the port is still open; here it isn't, so no second close follows.
const Lines kGoodPress = {"put 4", "put 23", "put 20 true", "put 25", "put 20 false", "get 20"};

struct OutcomeRow {
  const char* port;
  const char* address;
  bool dryRun;
  Outcome outcome;
  // 0 when the port text is no number; a bad address still reports the port that was read.
  std::int32_t reportedPort;
  const char* frame;  // hex
  Lines calls;
  const char* message;
};

class PressOutcomeTest : public PressTest, public testing::WithParamInterface<OutcomeRow> {};

TEST_P(PressOutcomeTest, ReturnsWhatHappenedAndClosesThePort) {
  const OutcomeRow& row = GetParam();
  // Address 12 is the byte 0C. Output 1 is the highest bit of the second byte, so on, off, on, off
  // is 80 + 20 = A0 in hex.
  const app::PressResult result =
      app::Press(*comm, {row.port, row.address, {true, false, true, false}},
                 {.dryRun = row.dryRun, .observer = &recorder});
  EXPECT_EQ(result.outcome, row.outcome);
  EXPECT_EQ(result.port, row.reportedPort);
  EXPECT_EQ(Hex(result.frame), row.frame);
  EXPECT_EQ(Calls(), row.calls);
  EXPECT_EQ(app::OutcomeMessage(result.outcome), row.message);
  // A press that records nothing looks no port up: the control finds its line itself.
  EXPECT_TRUE(control.handed.empty());
  // A dry run returns the same frame, yet the observer hears nothing of it.
  if (row.outcome == Outcome::Sent) {
    EXPECT_EQ(recorder.heard, (Lines{"about to send 0CA0 to 1", "sent 0CA0 to 1"}));
  } else {
    EXPECT_TRUE(recorder.heard.empty()) << "nothing reached a line";
  }
}

// 256 is the first address that no longer fits in a byte. It is refused only after "put 4" and
// "put 23", while a bad port stops before any put; "get 20" ends every row.
INSTANTIATE_TEST_SUITE_P(
    Rows, PressOutcomeTest,
    testing::Values(
        OutcomeRow{"1", "12", false, Outcome::Sent, 1, "0CA0", kGoodPress, ""},
        OutcomeRow{
            "1", "12", true, Outcome::WouldSend, 1, "0CA0", {"put 4", "put 23", "get 20"}, ""},
        OutcomeRow{"x",
                   "12",
                   false,
                   Outcome::InvalidPort,
                   0,
                   "",
                   {"get 20"},
                   "Invalid communications port"},
        OutcomeRow{"2",
                   "256",
                   false,
                   Outcome::InvalidAddress,
                   2,
                   "",
                   {"put 4", "put 23", "get 20"},
                   "Invalid board address"},
        OutcomeRow{"2",
                   "256",
                   true,
                   Outcome::InvalidAddress,
                   2,
                   "",
                   {"put 4", "put 23", "get 20"},
                   "Invalid board address"}));

TEST_F(PressTest, AnErrorOfTheSerialControlLeavesAfterThePortIsClosed) {
  struct Row {
    const char* name;
    DISPID failing;
    bool onlyOpen;
    Lines calls;
    const char* heard;
  };
  const Row rows[] = {
      {"open",
       MSCommLib::DISPID_PortOpen,
       true,
       {"put 4", "put 23", "put 20 true", "get 20"},
       "failed 0CA0 to 1 while opening"},
      {"write",
       MSCommLib::DISPID_Output,
       false,
       {"put 4", "put 23", "put 20 true", "put 25", "get 20", "put 20 false"},
       "failed 0CA0 to 1 while writing"},
  };
  for (const Row& row : rows) {
    // Both rows share one fixture. Left in place, the failing open of the first row would stop the
    // second before its write.
    control.calls.clear();
    control.answers.clear();
    control.failPut.clear();
    recorder.heard.clear();
    ScriptedError error(u"the line is gone");
    // Limits the failure to the put that opens, leaving a put of false on the same property alone.
    if (row.onlyOpen) error.onlyFor = Variant::Bool(true);
    control.failPut[row.failing] = error;
    EXPECT_NE(PressAndCatch({"1", "12", {true, false, true, false}}), "") << row.name;
    // After a failed write the port is still open, so "get 20" is followed by a close. After a
    // failed open there is nothing to close.
    EXPECT_EQ(Calls(), row.calls) << row.name;
    EXPECT_EQ(recorder.heard, (Lines{"about to send 0CA0 to 1", row.heard})) << row.name;
  }
}

TEST_F(PressTest, AnErrorWhileClosingAfterAnotherErrorReplacesIt) {
  control.failPut[MSCommLib::DISPID_Output] = ScriptedError(u"the write failed");
  ScriptedError closing(u"the close failed");
  // The write fails first, then the clean-up's close fails as well, and the caller gets only the
  // later error.
  closing.onlyFor = Variant::Bool(false);
  control.failPut[MSCommLib::DISPID_PortOpen] = closing;
  const std::string message = PressAndCatch({"1", "12", {true, false, true, false}});
  EXPECT_NE(message.find("the close failed"), std::string::npos) << message;
  EXPECT_EQ(message.find("the write failed"), std::string::npos) << message;
}

TEST_F(PressTest, AFailedCloseIsTriedOnceMore) {
  ScriptedError closing(u"the close failed");
  closing.onlyFor = Variant::Bool(false);
  // Only the first close fails. The clean-up then finds the port still open, and its own close
  // goes through.
  closing.times = 1;
  control.failPut[MSCommLib::DISPID_PortOpen] = closing;
  EXPECT_NE(PressAndCatch({"1", "12", {true, false, true, false}}), "");
  EXPECT_EQ(Calls(), (Lines{"put 4", "put 23", "put 20 true", "put 25", "put 20 false", "get 20",
                            "put 20 false"}));
  // The frame was written and the second close worked, but the press still counts as failed: no
  // "sent" line follows.
  EXPECT_EQ(recorder.heard, (Lines{"about to send 0CA0 to 1", "failed 0CA0 to 1 while closing"}));
}

TEST_F(PressTest, AnObserverThatRefusesStopsThePressBeforeTheOpen) {
  recorder.refuse = true;
  EXPECT_EQ(PressAndCatch({"1", "12", {true, false, true, false}}), "the record cannot be kept");
  // The observer is asked after the port is set up and before "put 20 true", so refusing leaves
  // the port unopened. The clean-up still looks.
  EXPECT_EQ(Calls(), (Lines{"put 4", "put 23", "get 20"}));
  EXPECT_EQ(recorder.heard, (Lines{"about to send 0CA0 to 1"})) << "no failure: nothing was sent";
}

}  // namespace
