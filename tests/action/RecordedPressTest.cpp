// The recorded press on a scripted port: what it records for each way a press can end, and the
// port it refuses. Every face (the window, vostemctl, the bridge) presses through it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "action/Port.h"
#include "action/RecordedPress.h"
#include "line/Failure.h"
#include "registry/Registry.h"
#include "relay/Outputs.h"
#include "state/Store.h"
#include "state/SwitchLog.h"
#include "tests/support/TempFolder.h"

namespace {

using action::Pressed;
using relay::Outputs;

// A port whose steps can be made to fail, and which says what was done to it.
class ScriptedPort : public action::Port {
 public:
  std::string failAt;  // "open", "write" or "close"
  bool fault = false;  // fail at `failAt` with an error that is no line's failure
  // What `Locate` answers. A test that changes its path plays a port relinked to another device.
  portmap::PortLocation at{"/dev/ttyS0", "", "", ""};
  // The steps in call order. Each is noted before its failure is thrown, so a step that fails is
  // listed too.
  std::vector<std::string> done;
  bool open = false;

  int Number() const override { return 1; }
  portmap::PortLocation Locate() override {
    done.push_back("locate");
    return at;
  }
  void Open(const portmap::PortLocation& where) override {
    done.push_back("open " + where.path);
    if (failAt == "open") Fail(line::FailureStep::kOpen, "cannot open");
    open = true;
  }
  void Write(const std::string& frame) override {
    done.push_back("write " + std::to_string(static_cast<unsigned char>(frame[1])));
    if (failAt == "write") Fail(line::FailureStep::kWrite, "cannot write");
  }
  void Close() override {
    done.push_back("close");
    open = false;
    if (failAt == "close") Fail(line::FailureStep::kClose, "cannot confirm");
  }
  void CloseIfOpen() override {
    if (open) Close();
  }

 private:
  void Fail(line::FailureStep step, const std::string& what) {
    if (fault) throw std::logic_error(what);
    throw line::Failure(line::FailureKind::kDeviceFailed, step, {1, at.path}, what);
  }
};

class RecordedPressTest : public testing::Test {
 protected:
  testing_support::TempFolder folder;
  state::Store store{folder.Path()};
  ScriptedPort port;

  action::RecordedPress Whole(Outputs outputs) {
    action::RecordedPress press;
    press.address = 12;
    press.store = &store;
    press.compute = [outputs](const state::Recalled&) { return std::optional<Outputs>(outputs); };
    return press;
  }
  state::Recalled Remembered() const { return store.Read("/dev/ttyS0", 12); }
  void Remember(const char* outputs) {
    const state::LineLock lock(store, "/dev/ttyS0");
    state::BoardState board;
    board.line = "/dev/ttyS0";
    board.address = 12;
    board.outputs = *Outputs::Parse(outputs);
    board.confirmed = true;
    board.changed = std::chrono::system_clock::now();
    store.Write(lock, board);
  }
};

struct EndRow {
  const char* failAt;
  Pressed::Outcome outcome;
  const char* remembered;  // "" when nothing is remembered
  bool confirmed;
};

class PressEndTest : public RecordedPressTest, public testing::WithParamInterface<EndRow> {};

// A line's failure is one of the press's outcomes, complete: the failure as the line raised it,
// whether the frame may have arrived, the outputs before and after, and the record.
TEST_P(PressEndTest, RecordsWhatThePressMayHaveDoneAndClosesThePort) {
  Remember("0000");
  port.failAt = GetParam().failAt;
  const Pressed p = action::PressRecorded(port, Whole(Outputs::Of(true, false, true, false)));
  EXPECT_EQ(p.outcome, GetParam().outcome) << GetParam().failAt;
  EXPECT_EQ(p.reachedLine, GetParam().remembered[0] == '1') << GetParam().failAt;
  EXPECT_EQ(p.confirmed, GetParam().outcome == Pressed::Outcome::Sent);
  EXPECT_EQ(p.before, Outputs()) << "the outputs as remembered before";
  EXPECT_EQ(p.outputs, Outputs::Of(true, false, true, false));
  EXPECT_EQ(p.frame, std::string("\x0C\xA0", 2));
  if (p.outcome == Pressed::Outcome::LineFailed) {
    try {
      std::rethrow_exception(p.failure);
    } catch (const line::Failure& failure) {
      EXPECT_EQ(failure.what(),
                "cannot " + std::string(port.failAt == "close" ? "confirm" : port.failAt));
    }
  } else {
    EXPECT_FALSE(p.failure);
  }
  EXPECT_FALSE(port.open) << "the port was left open";
  const state::Recalled r = Remembered();
  ASSERT_EQ(r.status, state::Recalled::Status::kKnown);
  EXPECT_EQ(r.board.outputs.Text(), GetParam().remembered) << GetParam().failAt;
  EXPECT_EQ(r.board.confirmed, GetParam().confirmed) << GetParam().failAt;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PressEndTest,
    testing::Values(EndRow{"", Pressed::Outcome::Sent, "1010", true},
                    EndRow{"open", Pressed::Outcome::LineFailed, "0000", true},  // reached nothing
                    EndRow{"write", Pressed::Outcome::LineFailed, "1010", false},
                    EndRow{"close", Pressed::Outcome::LineFailed, "1010", false}));

// What is no line's failure is a fault of the program: it leaves the press, after the frame that
// may have gone was recorded and the port was closed.
TEST_F(RecordedPressTest, AFaultOfTheProgramLeavesThePressAfterTheRecordAndTheClose) {
  Remember("0000");
  port.failAt = "write";
  port.fault = true;
  EXPECT_THROW(action::PressRecorded(port, Whole(Outputs::Of(true, false, true, false))),
               std::logic_error);
  EXPECT_FALSE(port.open) << "the port was left open";
  EXPECT_EQ(Remembered().board.outputs.Text(), "1010");
  EXPECT_FALSE(Remembered().board.confirmed);
}

TEST_F(RecordedPressTest, AStateThatCannotBeWrittenMakesTheBoardUnknownNotStale) {
  Remember("0000");
  const std::string file = store.BoardFile("/dev/ttyS0", 12);
  // A folder takes the name of the new file that would replace the board's file, and the entry
  // inside it keeps it from being removed as an empty folder.
  ASSERT_EQ(mkdir((file + ".new").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((file + ".new/x").c_str(), 0700), 0);
  const Pressed p = action::PressRecorded(port, Whole(Outputs::Of(true, true, false, false)));
  EXPECT_EQ(p.outcome, Pressed::Outcome::Sent) << "recording never stops a frame";
  EXPECT_NE(p.recordProblem.find("unknown"), std::string::npos) << p.recordProblem;
  // The frame went out, so the old 0000 would now be wrong. The record has to be gone, not left in
  // place.
  EXPECT_EQ(Remembered().status, state::Recalled::Status::kNone);
}

TEST_F(RecordedPressTest, AnUnchangedConfirmedStateIsNotWrittenAgain) {
  Remember("1010");
  struct stat before {};
  ASSERT_EQ(stat(store.BoardFile("/dev/ttyS0", 12).c_str(), &before), 0);
  action::PressRecorded(port, Whole(Outputs::Of(true, false, true, false)));
  struct stat after {};
  ASSERT_EQ(stat(store.BoardFile("/dev/ttyS0", 12).c_str(), &after), 0);
  // A write renames a new file over the old one, and both exist until then, so a rewrite would
  // show another inode number.
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was replaced";
}

TEST_F(RecordedPressTest, APortThatNowLeadsElsewhereIsRefusedBeforeAnythingOpens) {
  Remember("1010");
  action::RecordedPress press = Whole(Outputs::All());
  press.where = port.at;
  press.whereMayBeOld = true;
  port.at.path = "/dev/ttyS1";  // relinked since the caller looked
  const Pressed p = action::PressRecorded(port, press);
  EXPECT_EQ(p.outcome, Pressed::Outcome::Relinked);
  EXPECT_EQ(action::RelinkedText(port.Number()),
            "Port 1 was linked to another line while its board's state was read. Nothing was "
            "sent; try again.");
  EXPECT_FALSE(p.outputs) << "nothing was computed";
  EXPECT_EQ(port.done, std::vector<std::string>{"locate"});
  EXPECT_EQ(Remembered().board.outputs.Text(), "1010");
}

TEST_F(RecordedPressTest, ARefusedBoardOpensNothingAndRecordsNothing) {
  action::RecordedPress press = Whole(Outputs::All());
  press.compute = [](const state::Recalled& r) -> std::optional<Outputs> {
    // Nothing was remembered beforehand, so `compute` is handed a board without a record. Its
    // empty answer is what refuses the press.
    EXPECT_EQ(r.status, state::Recalled::Status::kNone);
    return std::nullopt;
  };
  const Pressed p = action::PressRecorded(port, press);
  EXPECT_EQ(p.outcome, Pressed::Outcome::Refused);
  EXPECT_EQ(port.done, std::vector<std::string>{"locate"}) << "looked up once, nothing opened";
  EXPECT_EQ(Remembered().status, state::Recalled::Status::kNone);
}

struct LogRow {
  const char* failAt;
  const char* remembered;  // nullptr: nothing remembered
  bool refuse;             // compute gives nothing
  const char* outcome;     // the log's outcome; nullptr: no record
  const char* reason;      // a part of the record's reason
};

class PressLogTest : public RecordedPressTest, public testing::WithParamInterface<LogRow> {};

// Every press that tried to switch leaves one record in the switch log, with its origin, the
// outputs before and after and the outcome in words; one that had nothing to change leaves none.
TEST_P(PressLogTest, AppendsOneRecordOfEveryPressThatTriedToSwitch) {
  const LogRow& row = GetParam();
  if (row.remembered) Remember(row.remembered);
  port.failAt = row.failAt;
  action::RecordedPress press = Whole(Outputs::Of(true, false, true, false));
  press.board = "greenhouse";
  press.origin = {state::Face::kHttp, "ada"};
  std::string refusal;
  if (row.refuse) {
    press.compute = [&](const state::Recalled& r) -> std::optional<Outputs> {
      if (r.status == state::Recalled::Status::kKnown && row.reason[0]) refusal = row.reason;
      return std::nullopt;
    };
    press.refusal = &refusal;
  }
  const Pressed p = action::PressRecorded(port, press);
  EXPECT_TRUE(p.logProblem.empty()) << p.logProblem;
  const std::vector<state::LogRecord> records = state::SwitchLog(store).Read();
  if (!row.outcome) {
    EXPECT_TRUE(records.empty()) << "nothing was switched, nothing is logged";
    return;
  }
  ASSERT_EQ(records.size(), 1u);
  const state::LogRecord& r = records[0];
  EXPECT_EQ(state::OutcomeName(r.outcome), row.outcome);
  EXPECT_NE(r.reason.find(row.reason), std::string::npos) << r.reason;
  EXPECT_EQ(r.board, "greenhouse");
  EXPECT_EQ(r.line, "/dev/ttyS0");
  EXPECT_EQ(r.address, 12);
  EXPECT_EQ(r.origin.face, state::Face::kHttp);
  EXPECT_EQ(r.origin.who, "ada");
  EXPECT_EQ(r.before, row.remembered ? Outputs::Parse(row.remembered) : std::nullopt);
  if (row.refuse) {
    EXPECT_FALSE(r.after);
    EXPECT_TRUE(r.frame.empty());
  } else {
    EXPECT_EQ(r.after, Outputs::Of(true, false, true, false));
    EXPECT_EQ(r.frame, "0C A0");
  }
  if (p.reachedLine) {
    EXPECT_EQ(r.time, state::ParseTimeArgument(state::IsoTime(p.changed)))
        << "the log and the state show one time for the change";
    const state::Recalled remembered = Remembered();
    ASSERT_TRUE(remembered.board.by);
    EXPECT_EQ(remembered.board.by->face, state::Face::kHttp);
    EXPECT_EQ(remembered.board.by->who, "ada");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PressLogTest,
    testing::Values(LogRow{"", "0000", false, "confirmed", ""},
                    LogRow{"", nullptr, false, "confirmed", ""},
                    LogRow{"open", "0000", false, "failed", "cannot open"},
                    LogRow{"write", "0000", false, "failed", "cannot write"},
                    LogRow{"close", "0000", false, "failed", "cannot confirm"},
                    LogRow{"", nullptr, true, "refused", "the board's state is not known"},
                    LogRow{"", "0000", true, "refused", "output 2 is kept as it is"},
                    LogRow{"", "0000", true, nullptr, ""}));

TEST_F(RecordedPressTest, ALockNotTakenIsLoggedAsRefused) {
  const std::string other = folder.Path() + "/held";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  const state::Store heldStore(other);
  const state::LineLock held(heldStore, "/dev/ttyS0");
  action::RecordedPress press = Whole(Outputs::All());
  press.store = &heldStore;
  press.patience = std::chrono::milliseconds(0);
  const Pressed p = action::PressRecorded(port, press);
  ASSERT_EQ(p.outcome, Pressed::Outcome::NotLocked);
  const std::vector<state::LogRecord> records = state::SwitchLog(heldStore).Read();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, state::LogRecord::Outcome::kRefused);
  EXPECT_EQ(records[0].reason, p.lockProblem);
}

}  // namespace

namespace {

// A shutter's up and down on one interlock, a fridge kept on beside them.
registry::Board Shutter() {
  return registry::ReadRegistry(R"([[board]]
id = "shutter"
port = 1
address = 12
outputs = ["up", "down", "heater", { id = "fridge", keep = "on" }]
interlocks = [["up", "down"]]
dead_time = "10ms"
)",
                                "boards.toml")
      .boards[0];
}

struct RuleRow {
  const char* name;
  const char* remembered;
  const char* asked;    // what `compute` gives
  bool singleOutputs;   // the change names single outputs (the others it leaves as they are)
  const char* frames;   // the frames' outputs written, one after the other, "" for none
  const char* after;    // what is remembered at the end
  const char* problem;  // a piece of the refusal, "" when nothing is refused
};

class PressRuleTest : public RecordedPressTest, public testing::WithParamInterface<RuleRow> {};

TEST_P(PressRuleTest, SendsOnlyFramesThatKeepTheBoardsRules) {
  const RuleRow& row = GetParam();
  const registry::Board shutter = Shutter();
  Remember(row.remembered);
  action::RecordedPress press = Whole(*Outputs::Parse(row.asked));
  press.rules = &shutter;
  if (row.singleOutputs) {
    // A change of single outputs: those it names take their asked values, from the state as it
    // is read each time.
    const Outputs asked = *Outputs::Parse(row.asked);
    const Outputs named = asked ^ *Outputs::Parse(row.remembered);
    press.named = named;
    press.compute = [asked, named](const state::Recalled& r) {
      return std::optional<Outputs>((r.board.outputs & ~named) | (asked & named));
    };
  }
  const Pressed p = action::PressRecorded(port, press);

  std::vector<std::string> writes;
  for (const std::string& step : port.done) {
    if (step.rfind("write ", 0) == 0) writes.push_back(step);
  }
  std::vector<std::string> expected;
  for (std::string_view frames = row.frames; !frames.empty();) {
    expected.push_back("write " + std::to_string(Outputs::Parse(frames.substr(0, 4))->Mask()));
    frames.remove_prefix(std::min<std::size_t>(frames.size(), 5));
  }
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(Remembered().board.outputs, *Outputs::Parse(row.after));
  if (*row.problem == '\0') {
    EXPECT_EQ(p.outcome, Pressed::Outcome::Sent) << p.ruleProblem;
    EXPECT_EQ(p.outputs, Outputs::Parse(row.after));
  } else {
    EXPECT_EQ(p.outcome, Pressed::Outcome::Broken);
    EXPECT_NE(p.ruleProblem.find(row.problem), std::string::npos) << p.ruleProblem;
    EXPECT_NE(p.ruleProblem.find("Nothing was sent"), std::string::npos) << p.ruleProblem;
  }
  // The refusal is in the switch log with its reason, as every press is.
  const std::vector<state::LogRecord> records = state::SwitchLog(store).Read();
  ASSERT_FALSE(records.empty());
  if (*row.problem != '\0') {
    EXPECT_EQ(records.back().reason, p.ruleProblem);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shutter, PressRuleTest,
    testing::Values(
        RuleRow{"UpToDownWhole", "1001", "0101", false, "0001 0101", "0101", ""},
        RuleRow{"DownWhileUpBreaksFirst", "1001", "1101", true, "0001 0101", "0101", ""},
        RuleRow{"BothOnWhole", "1001", "1101", false, "", "1001", "up and down would be on"},
        RuleRow{"BothSwitchedOnAtOnce", "0001", "1101", true, "", "0001",
                "at most one of up, down"},
        RuleRow{"KeptOutputSwitched", "0001", "0000", true, "", "0001", "fridge is kept on"},
        RuleRow{"OutsideTheSet", "1001", "1011", true, "1011", "1011", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing says which of up and down a board nobody recorded has on: a whole-board value with
// one of them on goes out first with both off, and itself after the dead time.
TEST_F(RecordedPressTest, OnABoardNotKnownTheSetGoesOffBeforeOneOfItGoesOn) {
  const registry::Board shutter = Shutter();
  action::RecordedPress press = Whole(*Outputs::Parse("1011"));
  press.rules = &shutter;
  std::vector<std::chrono::milliseconds> waits;
  press.wait = [&waits](std::chrono::milliseconds time) {
    waits.push_back(time);
    std::this_thread::sleep_for(time);
  };
  const Pressed p = action::PressRecorded(port, press);
  std::vector<std::string> writes;
  for (const std::string& step : port.done) {
    if (step.rfind("write ", 0) == 0) writes.push_back(step);
  }
  const std::vector<std::string> expected = {
      "write " + std::to_string(Outputs::Parse("0011")->Mask()),
      "write " + std::to_string(Outputs::Parse("1011")->Mask())};
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{shutter.deadTime});
  EXPECT_EQ(p.outcome, Pressed::Outcome::Sent);
  EXPECT_EQ(p.brokeFirst, Outputs::Parse("1000"));
  EXPECT_EQ(Remembered().board.outputs, *Outputs::Parse("1011"));
}

TEST_F(RecordedPressTest, AFrameKeepsWhenEachOutputWentOffForTheNextProgram) {
  const registry::Board shutter = Shutter();
  Remember("1001");
  action::RecordedPress press = Whole(*Outputs::Parse("0001"));
  press.rules = &shutter;
  ASSERT_EQ(action::PressRecorded(port, press).outcome, Pressed::Outcome::Sent);
  const state::Recalled off = Remembered();
  ASSERT_TRUE(off.board.wentOff[0]) << "up went off";
  EXPECT_EQ(*off.board.wentOff[0], off.board.changed);
  EXPECT_FALSE(off.board.wentOff[1]) << "down was off already";

  // Down goes on after what is left of the dead time since up went off, and then without a
  // frame of its own for up.
  press = Whole(*Outputs::Parse("0101"));
  press.rules = &shutter;
  press.named = Outputs::Only(2);
  const Pressed p = action::PressRecorded(port, press);
  EXPECT_EQ(p.outcome, Pressed::Outcome::Sent);
  EXPECT_EQ(port.done.back(), "close");
  EXPECT_EQ(std::count(port.done.begin(), port.done.end(),
                       "write " + std::to_string(Outputs::Parse("0101")->Mask())),
            1);
  EXPECT_EQ(Remembered().board.wentOff[0], off.board.wentOff[0]) << "kept from the state";
}

struct OnTimeRow {
  const char* name;
  const char* remembered;  // "" when nothing is remembered
  bool olderFile;          // the state was written before on times were kept
  const char* sent;
  // For each output: 'n' on now (this frame switched it on), 'k' kept from the state, 'c' the
  // state's change (an older file's), '-' none.
  const char* onTimes;
};

void PrintTo(const OnTimeRow& row, std::ostream* os) { *os << row.name; }

class PressOnTimeTest : public RecordedPressTest, public testing::WithParamInterface<OnTimeRow> {};

// When each output went on is what an auto-off's deadline counts from: set by the frame that
// switched it on, kept by every later frame, whichever program sends it.
TEST_P(PressOnTimeTest, AFrameRecordsWhenEachOutputWentOn) {
  const OnTimeRow& row = GetParam();
  const auto earlier = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto older = earlier - std::chrono::hours(1);
  if (*row.remembered) {
    const state::LineLock lock(store, "/dev/ttyS0");
    state::BoardState board;
    board.line = "/dev/ttyS0";
    board.address = 12;
    board.outputs = *Outputs::Parse(row.remembered);
    board.confirmed = true;
    board.changed = std::chrono::floor<std::chrono::milliseconds>(older);
    for (int n = 1; n <= 4; ++n) {
      if (!row.olderFile && board.outputs.IsOn(n)) {
        board.wentOn[n - 1] = std::chrono::floor<std::chrono::milliseconds>(earlier);
      }
    }
    store.Write(lock, board);
  }
  const Pressed p = action::PressRecorded(port, Whole(*Outputs::Parse(row.sent)));
  ASSERT_EQ(p.outcome, Pressed::Outcome::Sent);
  const state::Recalled now = Remembered();
  ASSERT_EQ(now.status, state::Recalled::Status::kKnown);
  for (int n = 1; n <= 4; ++n) {
    const auto& on = now.board.wentOn[n - 1];
    SCOPED_TRACE(std::string(row.name) + " output " + std::to_string(n));
    EXPECT_EQ(p.wentOn[n - 1], on) << "the press tells what it recorded";
    switch (row.onTimes[n - 1]) {
      case 'n':
        EXPECT_EQ(on, now.board.changed);
        break;
      case 'k':
        EXPECT_EQ(on, std::chrono::floor<std::chrono::milliseconds>(earlier));
        break;
      case 'c':
        EXPECT_EQ(on, std::chrono::floor<std::chrono::milliseconds>(older));
        break;
      default:
        EXPECT_FALSE(on);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PressOnTimeTest,
    testing::Values(OnTimeRow{"Unknown", "", false, "1010", "n-n-"},
                    OnTimeRow{"SwitchedOn", "0000", false, "0110", "-nn-"},
                    OnTimeRow{"StaysOn", "1000", false, "1100", "kn--"},
                    OnTimeRow{"OffKeepsItsLastOn", "1000", false, "0000", "k---"},
                    OnTimeRow{"OlderFileStaysOnFromItsChange", "1000", true, "1001", "c--n"},
                    OnTimeRow{"OlderFileSwitchedOff", "1000", true, "0100", "-n--"}),
    [](const auto& info) { return std::string(info.param.name); });

// A service waits for the dead time its own way (its line worker sends auto-offs meanwhile);
// the press reads the state again after the wait, so a change made meanwhile is kept.
TEST_F(RecordedPressTest, ADeadTimeIsWaitedThroughTheCallersWaitAndTheStateReadAgain) {
  const registry::Board shutter = Shutter();
  Remember("1011");
  action::RecordedPress press = Whole(Outputs());
  press.compute = [](const state::Recalled& r) -> std::optional<Outputs> {
    return (r.board.outputs & ~Outputs::Only(1)) | Outputs::Only(2);
  };
  press.rules = &shutter;
  press.named = Outputs::Only(2);
  std::vector<std::chrono::milliseconds> waits;
  press.wait = [&](std::chrono::milliseconds time) {
    waits.push_back(time);
    // Another program (an auto-off) switches the heater off while the press waits.
    const state::Recalled r = Remembered();
    const state::LineLock lock(store, "/dev/ttyS0");
    state::BoardState board = r.board;
    board.outputs = board.outputs & ~Outputs::Only(3);
    store.Write(lock, board);
    std::this_thread::sleep_for(time);
  };
  const Pressed p = action::PressRecorded(port, press);
  EXPECT_EQ(p.outcome, Pressed::Outcome::Sent);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], shutter.deadTime);
  EXPECT_EQ(Remembered().board.outputs.Text(), "0101") << "down on, the heater left off";
}

// The window looks the port up right before the press, and the press trusts that until it has
// waited for a dead time: a port relinked during the wait gets no second frame.
TEST_F(RecordedPressTest, AWhereLookedUpJustNowIsLookedAtAgainAfterTheDeadTime) {
  const registry::Board shutter = Shutter();
  Remember("1001");
  action::RecordedPress press = Whole(*Outputs::Parse("0101"));
  press.rules = &shutter;
  press.named = Outputs::Only(2);
  press.where = port.at;
  press.whereAgainAfterWait = true;
  press.wait = [this](std::chrono::milliseconds) { port.at.path = "/dev/ttyS1"; };
  const Pressed p = action::PressRecorded(port, press);
  EXPECT_EQ(p.outcome, Pressed::Outcome::Relinked);
  const std::vector<std::string> done = {"open /dev/ttyS0",
                                         "write " + std::to_string(Outputs::Parse("0001")->Mask()),
                                         "close", "locate"};
  EXPECT_EQ(port.done, done);
  EXPECT_EQ(Remembered().board.outputs.Text(), "0001") << "the first frame, recorded";
}

}  // namespace
