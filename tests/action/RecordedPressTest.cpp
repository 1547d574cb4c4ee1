// The recorded press on a scripted port: what it records for each way a press can end, and the
// port it refuses. Every face (the window, vostemctl, the bridge) presses through it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "action/Port.h"
#include "action/RecordedPress.h"
#include "relay/Outputs.h"
#include "state/Outputs.h"
#include "state/Store.h"
#include "tests/support/TempFolder.h"

namespace {

using action::Pressed;
using relay::Outputs;

// A port whose steps can be made to fail, and which says what was done to it.
class ScriptedPort : public action::Port {
 public:
  std::string failAt;  // "open", "write" or "close"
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
    // Thrown before `open` is set, so after a failed open `CloseIfOpen` does nothing.
    if (failAt == "open") throw std::runtime_error("cannot open");
    open = true;
  }
  void Write(const std::string& frame) override {
    // The second byte as an unsigned number: 0xA0 is noted as 160, where a signed char would give
    // -96.
    done.push_back("write " + std::to_string(static_cast<unsigned char>(frame[1])));
    if (failAt == "write") throw std::runtime_error("cannot write");
  }
  void Close() override {
    done.push_back("close");
    // Cleared before the throw: a close that fails still leaves the port closed here, and a later
    // `CloseIfOpen` does not close, or throw, a second time.
    open = false;
    if (failAt == "close") throw std::runtime_error("cannot confirm");
  }
  void CloseIfOpen() override {
    if (open) Close();
  }
};

// Board 12 on /dev/ttyS0, the path `port.at` starts with, so what `Remember` writes is what a
// press on `port` finds. `folder` has to stay declared before `store`, whose initializer uses its
// path.
class RecordedPressTest : public testing::Test {
 protected:
  testing_support::TempFolder folder;
  state::Store store{folder.Path()};
  ScriptedPort port;

  action::RecordedPress Whole(Outputs outputs) {
    action::RecordedPress press;
    press.address = 12;
    press.store = &store;
    // Ignores what is remembered and gives the same outputs each time. They are captured by value,
    // because the press outlives this call.
    press.compute = [outputs](const state::Recalled&) { return std::optional<Outputs>(outputs); };
    return press;
  }
  state::Recalled Remembered() const { return store.Read("/dev/ttyS0", 12); }
  // `outputs` must be a valid outputs text such as "1010", as the parsed result is dereferenced
  // unchecked. The lock ends with this function, so the press that follows need not wait for it.
  void Remember(const char* outputs) {
    const state::LineLock lock(store, "/dev/ttyS0");
    state::BoardState board;
    board.line = "/dev/ttyS0";
    board.address = 12;
    board.outputs = *state::ParseOutputsText(outputs);
    board.confirmed = true;
    board.changed = std::chrono::system_clock::now();
    store.Write(lock, board);
  }
};

// One way a press can end, and what must be remembered after it when the board started as a
// confirmed "0000".
struct EndRow {
  const char* failAt;
  bool raises;
  const char* remembered;  // "" when nothing is remembered
  bool confirmed;
};

class PressEndTest : public RecordedPressTest, public testing::WithParamInterface<EndRow> {};

TEST_P(PressEndTest, RecordsWhatThePressMayHaveDoneAndClosesThePort) {
  Remember("0000");
  port.failAt = GetParam().failAt;
  bool raised = false;
  Pressed heard;
  try {
    // The callback receives the press as it stood when it failed. Nothing is returned in that
    // case, so `heard` is the only way to look at it.
    const Pressed p = action::PressRecorded(port, Whole(Outputs::Of(true, false, true, false)),
                                            [&](const Pressed& failed) { heard = failed; });
    EXPECT_EQ(p.outcome, Pressed::Outcome::Sent);
    EXPECT_TRUE(p.confirmed);
  } catch (const std::runtime_error&) {
    raised = true;
    // The press sends 1010 over a remembered 0000, so a leading '1' means the new outputs were
    // recorded. `reachedLine` has to agree: false when opening failed, true when writing or
    // closing did.
    EXPECT_EQ(heard.reachedLine, GetParam().remembered[0] == '1') << GetParam().failAt;
  }
  EXPECT_EQ(raised, GetParam().raises) << GetParam().failAt;
  EXPECT_FALSE(port.open) << "the port was left open";
  const state::Recalled r = Remembered();
  ASSERT_EQ(r.status, state::Recalled::Status::kKnown);
  EXPECT_EQ(state::OutputsText(r.board.outputs), GetParam().remembered) << GetParam().failAt;
  EXPECT_EQ(r.board.confirmed, GetParam().confirmed) << GetParam().failAt;
}

// Once writing has started the board may have the new outputs, so a failed write or close
// remembers 1010 unconfirmed. A failed open leaves the confirmed 0000 alone.
INSTANTIATE_TEST_SUITE_P(Table, PressEndTest,
                         testing::Values(EndRow{"", false, "1010", true},
                                         EndRow{"open", true, "0000", true},  // reached nothing
                                         EndRow{"write", true, "1010", false},
                                         EndRow{"close", true, "1010", false}));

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
  // Copied before `port.at` changes below: the press carries the old path while `Locate` answers
  // the new one.
  press.where = port.at;
  press.whereMayBeOld = true;
  port.at.path = "/dev/ttyS1";  // relinked since the caller looked
  EXPECT_THROW(action::PressRecorded(port, press), state::StateError);
  EXPECT_EQ(port.done, std::vector<std::string>{"locate"});
  EXPECT_EQ(state::OutputsText(Remembered().board.outputs), "1010");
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

TEST(OutputsText, TheStateFilesSpellingIsTheOutputsText) {
  // Runs through all 16 combinations of the four outputs, as the two types each have their own
  // text function and the texts must stay equal.
  for (unsigned bits = 0; bits < 16; ++bits) {
    EXPECT_EQ(state::OutputsText(static_cast<state::Outputs>(bits)),
              relay::Outputs::FromBits(bits).Text());
  }
}

}  // namespace
