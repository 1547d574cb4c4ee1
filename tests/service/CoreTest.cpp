// The service's core with boards in memory: what waits for a line and what reaches the boards,
// what each command's sender is told, the listeners, and the HTTP face's boards over the core.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "service/core/Metrics.h"
#include "service/core/Service.h"
#include "service/http/ServiceBoards.h"
#include "tests/service/FakeBoards.h"
#include "tests/support/TempFolder.h"

namespace {

using testing_support::FakeBoards;
using Outputs = relay::Outputs;
using Kind = core::Outcome::Kind;

registry::Board Board(const std::string& id, int port, int address) {
  registry::Board b;
  b.id = id;
  b.label = id;
  b.port = port;
  b.address = address;
  for (int i = 0; i < 4; ++i) {
    b.outputs[i].number = i + 1;
    b.outputs[i].label = "Output " + std::to_string(i + 1);
  }
  return b;
}

Outputs Digits(const std::string& four) {
  return {four[0] == '1', four[1] == '1', four[2] == '1', four[3] == '1'};
}

// "1010" sets all four; "2+", "2-" and "2~" switch output 2 on, off, or over.
service::Changes ChangesOf(const std::string& text) {
  service::Changes changes;
  if (text.size() == 4) {
    for (int i = 0; i < 4; ++i)
      changes[i] = text[i] == '1' ? relay::Change::kOn : relay::Change::kOff;
    return changes;
  }
  changes[text[0] - '1'] = text[1] == '+'   ? relay::Change::kOn
                           : text[1] == '-' ? relay::Change::kOff
                                            : relay::Change::kToggle;
  return changes;
}

core::Command Command(const std::string& board, const std::string& text) {
  core::Command command;
  command.board = board;
  command.changes = ChangesOf(text);
  return command;
}

core::Command Pulse(const std::string& board, int output) {
  core::Command command;
  command.kind = core::Command::Kind::Pulse;
  command.board = board;
  command.changes[output - 1] = relay::Change::kOn;
  command.duration = std::chrono::hours(1);
  return command;
}

// Every answer the core gave, in the order given.
class Answers {
 public:
  core::Service::Answer Take() {
    return [this](const core::Outcome& outcome) {
      std::lock_guard<std::mutex> lock(mutex_);
      all_.push_back(outcome);
      changed_.notify_all();
    };
  }
  bool Reach(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return all_.size() >= count; });
  }
  std::vector<core::Outcome> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<core::Outcome> all_;
};

class Log {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Boards x and holder share the line of port 1; bench is alone on port 4. A frame to holder
// holds the line while a test fills what waits for it.
class Core : public ::testing::Test {
 protected:
  explicit Core(std::vector<registry::Board> boards = {Board("x", 1, 1), Board("holder", 1, 2),
                                                       Board("bench", 4, 1)},
                core::Service::Options options = {})
      : core_(
            boards_, std::move(boards), [this](const std::string& l) { log_.Add(l); },
            std::move(options)) {}

  void HoldTheLine() {
    boards_.Hold("holder");
    ASSERT_FALSE(core_.Submit(Command("holder", "0000"), held_.Take()));
    ASSERT_TRUE(boards_.HoldReached());
  }
  std::vector<Outputs> FramesTo(const std::string& board) {
    std::vector<Outputs> frames;
    for (const auto& f : boards_.Frames()) {
      if (f.board == board) frames.push_back(f.outputs);
    }
    return frames;
  }

  FakeBoards boards_;
  Log log_;
  core::Service core_;
  Answers held_;
};

struct Queued {
  const char* what;
  std::vector<std::string> commands;  // sent to board x, known as 0000, while its line is held
  std::vector<std::string> frames;    // what reaches it, in order
  int superseded;                     // how many of the commands are answered as superseded
};

void PrintTo(const Queued& q, std::ostream* os) { *os << q.what; }

class WhatWaits : public Core, public ::testing::WithParamInterface<Queued> {};

TEST_P(WhatWaits, IsBoundedByTheBoardAndEndsAtTheLastCommand) {
  const Queued& q = GetParam();
  boards_.Remember("x", Digits("0000"));
  core_.Start();
  HoldTheLine();
  Answers answers;
  Outputs sequential = Digits("0000");
  for (const std::string& text : q.commands) {
    ASSERT_FALSE(core_.Submit(Command("x", text), answers.Take())) << text;
    EXPECT_LE(core_.Waiting(), core::Service::kFramesPerBoard);
    const service::Changes changes = ChangesOf(text);
    for (int i = 0; i < 4; ++i) {
      if (changes[i]) sequential = relay::Apply(*changes[i], sequential, Outputs::Only(i + 1));
    }
  }
  boards_.Release();
  ASSERT_TRUE(answers.Reach(q.commands.size()));
  std::vector<Outputs> expected;
  for (const std::string& f : q.frames) expected.push_back(Digits(f));
  EXPECT_EQ(FramesTo("x"), expected) << q.what;
  // The board ends where the commands one after the other would have left it.
  EXPECT_EQ(FramesTo("x").back(), sequential) << q.what;
  const auto all = answers.All();
  EXPECT_EQ(all.size(), q.commands.size());
  int superseded = 0;
  for (const core::Outcome& outcome : all) {
    EXPECT_EQ(outcome.kind, Kind::Done) << q.what;
    superseded += outcome.superseded;
  }
  EXPECT_EQ(superseded, q.superseded) << q.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WhatWaits,
    ::testing::Values(
        Queued{"different outputs share a frame", {"1+", "2+"}, {"1100"}, 0},
        Queued{"the same switch twice is one frame", {"1+", "1+"}, {"1000"}, 0},
        Queued{"on then off is two frames", {"1+", "1-"}, {"1000", "0000"}, 0},
        Queued{"toggled twice is two frames", {"3~", "3~"}, {"0010", "0000"}, 0},
        Queued{"a whole change replaces what waits", {"1+", "2-", "3~", "0101"}, {"0101"}, 3},
        Queued{"a change after a whole one is a frame", {"1111", "1-"}, {"1111", "0111"}, 0},
        Queued{"past four frames they fold into one", {"1+", "1-", "1+", "1-", "1+"}, {"1000"}, 4},
        Queued{"ten switches one way and back",
               {"1+", "1-", "1+", "1-", "1+", "1-", "1+", "1-", "1+", "1-"},
               {"1000", "0000"},
               8},
        Queued{"a fold keeps the toggles' sum", {"2~", "2~", "2~", "2~", "2~"}, {"0100"}, 4}));

TEST_F(Core, TwoThousandWholeSetsOverSixteenBoardsOnAHeldLineWaitOncePerBoard) {
  std::vector<registry::Board> boards = {Board("holder", 1, 99)};
  for (int i = 0; i < 16; ++i) boards.push_back(Board("b" + std::to_string(i), 1, i));
  core_.Reload(boards);
  core_.Start();
  HoldTheLine();
  Answers answers;
  std::map<std::string, Outputs> last;
  for (int i = 0; i < 2000; ++i) {
    const std::string board = "b" + std::to_string(i % 16);
    std::string digits;
    for (int bit = 3; bit >= 0; --bit) digits += ((i / 16 + i) >> bit) & 1 ? '1' : '0';
    ASSERT_FALSE(core_.Submit(Command(board, digits), answers.Take()));
    last[board] = Digits(digits);
    EXPECT_LE(core_.Waiting(), 16u);
  }
  EXPECT_EQ(core_.Waiting(), 16u);
  boards_.Release();
  ASSERT_TRUE(answers.Reach(2000));
  int superseded = 0;
  for (const core::Outcome& outcome : answers.All()) {
    EXPECT_EQ(outcome.kind, Kind::Done);
    superseded += outcome.superseded;
  }
  EXPECT_EQ(superseded, 2000 - 16);
  for (const auto& [board, outputs] : last) {
    EXPECT_EQ(FramesTo(board), std::vector<Outputs>{outputs}) << board;
  }
}

// The same flood as a face sends it that waits for no answer, on a line that keeps moving: each
// command is a frame or told to its face as superseded, and every board ends at its last.
TEST_F(Core, AFloodNobodyWaitsForIsTellsItsFaceWhatWasSuperseded) {
  std::vector<registry::Board> boards;
  for (int i = 0; i < 16; ++i) boards.push_back(Board("b" + std::to_string(i), 1, i));
  core_.Reload(boards);
  core_.Start();
  std::atomic<std::size_t> told{0}, toldOther{0};
  core::Listener listener;
  listener.superseded = [&](const core::Served&, std::size_t commands) { told += commands; };
  const core::Service::ListenerId face = core_.Listen(listener);
  core::Listener other;
  other.superseded = [&](const core::Served&, std::size_t commands) { toldOther += commands; };
  core_.Listen(other);
  std::map<std::string, Outputs> last;
  for (int i = 0; i < 2000; ++i) {
    const std::string board = "b" + std::to_string(i % 16);
    std::string digits;
    for (int bit = 3; bit >= 0; --bit) digits += ((i * 7) >> bit) & 1 ? '1' : '0';
    ASSERT_FALSE(core_.Submit(Command(board, digits), {}, face));
    last[board] = Digits(digits);
    EXPECT_LE(core_.Waiting(), 16u);
  }
  for (int i = 0; i < 2000 && boards_.FrameCount() + told < 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(boards_.FrameCount() + told, 2000u);
  EXPECT_EQ(toldOther, 0u);  // only the face that sent them
  for (const auto& [board, outputs] : last) EXPECT_EQ(FramesTo(board).back(), outputs) << board;
  core_.Stop();
}

TEST_F(Core, PulsesPastTheBoundAreRefusedAndChangesStillFold) {
  boards_.Remember("x", Digits("0000"));
  core_.Start();
  HoldTheLine();
  Answers answers;
  for (int output = 1; output < static_cast<int>(core::Service::kFramesPerBoard); ++output) {
    ASSERT_FALSE(core_.Submit(Pulse("x", output), answers.Take())) << output;
  }
  const std::optional<core::Outcome> busy = core_.Submit(Pulse("x", 4), answers.Take());
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind, Kind::Busy);
  EXPECT_EQ(busy->waiting, core::Service::kFramesPerBoard - 1);
  ASSERT_FALSE(core_.Submit(Command("x", "4+"), answers.Take()));
  ASSERT_FALSE(core_.Submit(Command("x", "4-"), answers.Take()));  // folds with 4+
  EXPECT_EQ(core_.Waiting(), core::Service::kFramesPerBoard);
  boards_.Release();
  ASSERT_TRUE(answers.Reach(core::Service::kFramesPerBoard + 1));
  const std::vector<Outputs> frames = FramesTo("x");
  ASSERT_EQ(frames.size(), core::Service::kFramesPerBoard);
  EXPECT_EQ(frames[0], Digits("1000"));
  EXPECT_EQ(frames[2], Digits("1110"));
  EXPECT_EQ(frames[3], Digits("1110"));  // 4+ then 4-, folded past the bound
  core_.Stop();
  // Stopping ends the pulses.
  EXPECT_EQ(FramesTo("x").back(), Digits("0000"));
}

TEST_F(Core, EachEndIsTypedAndWordedInNoFacesWords) {
  core_.Start();
  const std::optional<core::Outcome> unknown = core_.Submit(Command("cellar", "1111"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, Kind::UnknownBoard);

  Answers answers;
  boards_.Damage("x", "the state file is damaged");
  ASSERT_FALSE(core_.Submit(Command("x", "1+"), answers.Take()));
  ASSERT_TRUE(answers.Reach(1));
  EXPECT_EQ(answers.All()[0].kind, Kind::UnknownState);
  EXPECT_EQ(answers.All()[0].text, "the state file is damaged");
  EXPECT_EQ(boards_.FrameCount(), 0u);

  ASSERT_FALSE(core_.Submit(Command("x", "0110"), answers.Take()));  // a whole change works
  ASSERT_TRUE(answers.Reach(2));
  EXPECT_EQ(answers.All()[1].kind, Kind::Done);
  ASSERT_TRUE(answers.All()[1].view);
  EXPECT_EQ(answers.All()[1].view->outputs, Digits("0110"));

  boards_.Fail(true);
  ASSERT_FALSE(core_.Submit(Command("bench", "1111"), answers.Take()));
  ASSERT_TRUE(answers.Reach(3));
  EXPECT_EQ(answers.All()[2].kind, Kind::LineFailed);
  EXPECT_NE(answers.All()[2].text.find("Port is not open"), std::string::npos);
  EXPECT_FALSE(answers.All()[2].mayHaveArrived);
  boards_.Fail(false);

  boards_.Refuse("the line's lock is held by another program");
  ASSERT_FALSE(core_.Submit(Command("bench", "1111"), answers.Take()));
  ASSERT_TRUE(answers.Reach(4));
  EXPECT_EQ(answers.All()[3].kind, Kind::Refused);
  EXPECT_EQ(answers.All()[3].text, "the line's lock is held by another program");
  boards_.Refuse("");

  core_.Stop();
  const std::optional<core::Outcome> stopping = core_.Submit(Command("x", "0000"));
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->kind, Kind::Stopping);

  // The log says what went wrong, in no face's words: no topic, no API path.
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("/set"), std::string::npos) << line;
    EXPECT_EQ(line.find("/api"), std::string::npos) << line;
  }
}

TEST_F(Core, EveryListenerHearsEveryChangeAndARemovedOneNeverAgain) {
  core_.Start();
  std::atomic<int> first{0}, second{0};
  core::Listener one;
  one.state = [&](const core::Served&, const std::optional<core::BoardView>&) { ++first; };
  const auto a = core_.Listen(one);
  core::Listener two;
  two.state = [&](const core::Served&, const std::optional<core::BoardView>&) { ++second; };
  core_.Listen(two);
  Answers answers;
  ASSERT_FALSE(core_.Submit(Command("bench", "1000"), answers.Take()));
  ASSERT_TRUE(answers.Reach(1));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  core_.Unlisten(a);
  ASSERT_FALSE(core_.Submit(Command("bench", "0100"), answers.Take()));
  ASSERT_TRUE(answers.Reach(2));
  boards_.SwitchElsewhere("bench", Digits("0010"));
  for (int i = 0; i < 1000 && second < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(second, 3);
  EXPECT_EQ(first, 1);
  core_.Stop();
}

class Restoring : public Core {
 protected:
  static registry::Board RestoredX() {
    registry::Board x = Board("x", 1, 1);
    x.start = registry::Start::kRestore;
    return x;
  }
  Restoring() : Core({RestoredX(), Board("holder", 1, 2), Board("bench", 4, 1)}, {}) {}
};

TEST_F(Restoring, OnlyTheBoardsNamedGetTheirStateAgainAtStart) {
  boards_.Remember("x", Digits("1010"));
  boards_.Remember("bench", Digits("0101"));
  std::atomic<int> restored{0};
  core::Listener listener;
  listener.pressed = [&](const core::Served& board, core::Attempt attempt, const core::Outcome&) {
    restored += attempt == core::Attempt::Restore && board.board.id == "x";
  };
  core_.Listen(listener);
  core_.Start();
  for (int i = 0; i < 1000 && restored == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(restored, 1);
  core_.Stop();
  EXPECT_EQ(FramesTo("x"), std::vector<Outputs>{Digits("1010")});
  EXPECT_TRUE(FramesTo("bench").empty());
}

// What each board's start sends, from what is remembered of it: the shutter's up and down on one
// interlock, the fridge kept on.
struct StartRow {
  const char* start;
  const char* remembered;  // "" when nothing is
  const char* sent;        // "" when nothing is sent
  state::Face face;
};

class StartFrame : public ::testing::TestWithParam<StartRow> {};

TEST_P(StartFrame, HonoursTheKeepsAndInterlocksAndSaysItCameFromTheStart) {
  const StartRow& row = GetParam();
  registry::Board shutter = registry::ReadRegistry(
                                "[[board]]\nid = \"x\"\nport = 1\naddress = 1\noutputs = "
                                "[\"up\", \"down\", \"heater\", { id = \"fridge\", keep = \"on\" "
                                "}]\ninterlocks = [[\"up\", \"down\"]]\nstart = \"" +
                                    std::string(row.start) + "\"\n",
                                "boards.toml")
                                .boards[0];
  FakeBoards boards;
  if (*row.remembered) boards.Remember("x", Digits(row.remembered));
  std::atomic<int> attempts{0};
  core::Service core(boards, {shutter}, [](const std::string&) {});
  core::Listener listener;
  listener.pressed = [&](const core::Served&, core::Attempt attempt, const core::Outcome&) {
    attempts += attempt == core::Attempt::Restore;
  };
  core.Listen(listener);
  core.Start();
  for (int i = 0; i < 1000 && attempts == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  core.Stop();
  EXPECT_EQ(attempts, 1);
  const std::vector<FakeBoards::Sent> sent = boards.Frames();
  if (*row.sent == '\0') {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].outputs, Digits(row.sent));
  EXPECT_EQ(sent[0].origin.face, row.face);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, StartFrame,
    ::testing::Values(StartRow{"off", "", "0001", state::Face::kStart},
                      StartRow{"off", "1101", "0001", state::Face::kStart},
                      StartRow{"0101", "1000", "0101", state::Face::kStart},
                      StartRow{"restore", "1010", "1011", state::Face::kRestore},
                      StartRow{"restore", "1100", "0001", state::Face::kRestore},
                      StartRow{"restore", "", "", state::Face::kRestore}));

// "p1+" pulses output 1 on for an hour, "p13-" outputs 1 and 3 off; anything else is a change.
core::Command Step(const std::string& board, const std::string& text) {
  if (text[0] != 'p') return Command(board, text);
  core::Command command;
  command.kind = core::Command::Kind::Pulse;
  command.board = board;
  const relay::Change change = text.back() == '+' ? relay::Change::kOn : relay::Change::kOff;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) command.changes[text[i] - '1'] = change;
  command.duration = std::chrono::hours(1);
  return command;
}

// The folder of the pulses' journal, made before the core and removed after it.
struct JournalFolder {
  testing_support::TempFolder journalFolder{"vostem-pulses"};
};

// The pulses' journal in a folder of the test's own.
class Journalled : protected JournalFolder, public Core {
 protected:
  static core::Service::Options InFolder(const std::string& folder) {
    core::Service::Options options;
    options.pulseJournal = folder + "/pulses";
    return options;
  }
  Journalled()
      : Core({Board("x", 1, 1), Board("holder", 1, 2), Board("bench", 4, 1)},
             InFolder(journalFolder.Path())) {}
  std::string JournalPath() const { return journalFolder.Path() + "/pulses"; }
  std::string JournalText() const { return testing_support::ReadText(JournalPath()); }
};

struct Pulses {
  const char* what;
  const char* from;                 // board x's remembered outputs
  std::vector<std::string> steps;   // sent one after the other, each once the last ended
  std::vector<std::string> frames;  // what reaches x, the stop's frame last
  const char* journal;              // the journal's one line after the last step
};

void PrintTo(const Pulses& p, std::ostream* os) { *os << p.what; }

class PulsesOnOneOutput : public Journalled, public ::testing::WithParamInterface<Pulses> {};

// At most one pulse runs on an output; the stop ends what runs, as its end would have.
TEST_P(PulsesOnOneOutput, EndWhereTheFirstBeganAndKeepOneJournalLine) {
  const Pulses& p = GetParam();
  boards_.Remember("x", Digits(p.from));
  core_.Start();
  Answers answers;
  for (std::size_t n = 0; n < p.steps.size(); ++n) {
    ASSERT_FALSE(core_.Submit(Step("x", p.steps[n]), answers.Take())) << p.steps[n];
    ASSERT_TRUE(answers.Reach(n + 1));
    EXPECT_EQ(answers.All().back().kind, Kind::Done) << p.steps[n];
  }
  EXPECT_EQ(JournalText(), std::string(p.journal)) << p.what;
  core_.Stop();
  std::vector<Outputs> expected;
  for (const std::string& f : p.frames) expected.push_back(Digits(f));
  EXPECT_EQ(FramesTo("x"), expected) << p.what;
  EXPECT_FALSE(std::filesystem::exists(JournalPath())) << JournalText();
}

INSTANTIATE_TEST_SUITE_P(Table, PulsesOnOneOutput,
                         ::testing::Values(Pulses{"a double tap",
                                                  "0000",
                                                  {"p1+", "p1+"},
                                                  {"1000", "1000", "0000"},
                                                  "x 1000 0000 1000\n"},
                                           Pulses{"an off pulse tapped twice",
                                                  "1010",
                                                  {"p1-", "p1-"},
                                                  {"0010", "0010", "1010"},
                                                  "x 1000 1000 0000\n"},
                                           Pulses{"an off pulse during an on pulse",
                                                  "0000",
                                                  {"p1+", "p1-"},
                                                  {"1000", "0000"},
                                                  "x 1000 0000 0000\n"},
                                           Pulses{"an on pulse during an off pulse",
                                                  "1000",
                                                  {"p1-", "p1+"},
                                                  {"0000", "1000"},
                                                  "x 1000 1000 1000\n"},
                                           Pulses{"pulses on other outputs run apart",
                                                  "0000",
                                                  {"p1+", "p2+"},
                                                  {"1000", "1100", "0000"},
                                                  "x 1100 0000 1100\n"},
                                           Pulses{"one output of a pulse tapped again",
                                                  "0001",
                                                  {"p12+", "p2+"},
                                                  {"1101", "1101", "0001"},
                                                  "x 1100 0000 1100\n"},
                                           Pulses{"a change between two taps",
                                                  "0000",
                                                  {"p1+", "1-", "p1+"},
                                                  {"1000", "0000", "1000", "0000"},
                                                  "x 1000 0000 1000\n"},
                                           Pulses{"a change of one output of a pulse",
                                                  "0000",
                                                  {"p12+", "1-"},
                                                  {"1100", "0100", "0000"},
                                                  "x 0100 0000 0100\n"}));

// The pulse tapped again ends by itself, where the first began; the first's end is not sent.
TEST_F(Journalled, ASecondTapEndsByItselfWhereTheFirstBegan) {
  boards_.Remember("x", Digits("0000"));
  core_.Start();
  Answers answers;
  ASSERT_FALSE(core_.Submit(Step("x", "p1+"), answers.Take()));
  ASSERT_TRUE(answers.Reach(1));
  core::Command shorter = Step("x", "p1+");
  shorter.duration = std::chrono::milliseconds(20);
  ASSERT_FALSE(core_.Submit(shorter, answers.Take()));
  for (int i = 0; i < 2000 && FramesTo("x").size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(FramesTo("x"), (std::vector<Outputs>{Digits("1000"), Digits("1000"), Digits("0000")}));
  for (int i = 0; i < 2000 && std::filesystem::exists(JournalPath()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists(JournalPath())) << JournalText();
  core_.Stop();
  EXPECT_EQ(FramesTo("x").size(), 3u) << "the first tap's end was sent too";
}

// What an earlier run left: ended once, and gone from the journal at once, whatever follows.
TEST_F(Journalled, APulseLeftByACrashIsEndedAndLeavesTheJournalAtOnce) {
  // As an older run wrote it: a line per pulse, the second one started during the first.
  std::ofstream(JournalPath()) << "x 1000 0000 1000\nx 1000 1000 1000\nbench 0010 0000 0010\n"
                                  "gone 0001 0000 0001\n";
  boards_.Remember("x", Digits("1000"));
  boards_.Remember("bench", Digits("0010"));
  core_.Start();
  for (int i = 0; i < 2000 && (FramesTo("x").empty() || FramesTo("bench").empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(FramesTo("x"), std::vector<Outputs>{Digits("0000")});
  EXPECT_EQ(FramesTo("bench"), std::vector<Outputs>{Digits("0000")});
  for (int i = 0; i < 2000 && JournalText() != "gone 0001 0000 0001\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A board the registry no longer serves keeps its line for when it is served again.
  EXPECT_EQ(JournalText(), "gone 0001 0000 0001\n");
  core_.Stop();
  EXPECT_EQ(JournalText(), "gone 0001 0000 0001\n");
  EXPECT_EQ(FramesTo("x").size(), 1u);
}

// A stop waits for a line only as long as it has: a pulse whose end cannot reach its line then
// stays journalled for the next start, and what another line needs still goes out.
TEST_F(Journalled, AStopThatCannotEndAPulseLeavesItJournalled) {
  boards_.Remember("x", Digits("0000"));
  boards_.Remember("bench", Digits("0000"));
  core_.Start();
  Answers answers;
  ASSERT_FALSE(core_.Submit(Step("x", "p1+"), answers.Take()));
  ASSERT_FALSE(core_.Submit(Step("bench", "p2+"), answers.Take()));
  ASSERT_TRUE(answers.Reach(2));
  boards_.Hold("x");  // as another program holding the line's lock
  auto stopped =
      std::async(std::launch::async, [&] { core_.Stop(std::chrono::milliseconds(200)); });
  // Generous: the line's own patience is ten seconds.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  boards_.Release();
  stopped.wait();
  EXPECT_EQ(FramesTo("x"), std::vector<Outputs>{Digits("1000")});
  EXPECT_EQ(FramesTo("bench"), (std::vector<Outputs>{Digits("0100"), Digits("0000")}));
  EXPECT_EQ(JournalText(), "x 1000 0000 1000\n");
}

struct Planted {
  const char* what;
  std::function<void(const std::string& folder, const std::string& path)> plant;
  const char* said;  // a part of the problem told
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.what; }

class PlantedJournal : public ::testing::TestWithParam<Planted> {};

// Read as the board states are: never blocking, never through a link, never from a folder
// others may change. Nothing is ended from such a journal.
TEST_P(PlantedJournal, IsNotReadAndSaysWhy) {
  testing_support::TempFolder folder("vostem-pulses");
  const std::string path = folder.Path() + "/state/pulses";
  ASSERT_EQ(mkdir((folder.Path() + "/state").c_str(), 0700), 0);
  GetParam().plant(folder.Path() + "/state", path);
  core::PulseJournal journal(path);
  std::string problem;
  EXPECT_TRUE(journal.Left(problem).empty());
  EXPECT_NE(problem.find(GetParam().said), std::string::npos) << problem;
  EXPECT_TRUE(journal.Entries().empty());
}

const std::string kOneLine = "x 1000 0000 1000\n";

INSTANTIATE_TEST_SUITE_P(
    Table, PlantedJournal,
    ::testing::Values(
        Planted{"a FIFO", [](auto, auto path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
                "is a FIFO, not a plain file"},
        Planted{"a link to a journal",
                [](auto folder, auto path) {
                  std::ofstream(folder + "/real") << kOneLine;
                  std::filesystem::create_symlink(folder + "/real", path);
                },
                "it is a symbolic link"},
        Planted{"a folder", [](auto, auto path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
                "is a folder, not a plain file"},
        Planted{"a huge file",
                [](auto, auto path) { std::ofstream(path) << std::string(2 << 20, 'x'); },
                "far larger than a journal"},
        Planted{"a folder everyone may write",
                [](auto folder, auto path) {
                  std::ofstream(path) << kOneLine;
                  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
                },
                "may be written by every user of this machine"}));

// The HTTP face's boards over the core: the same line workers, and each change's end told to
// the waiting request in the HTTP face's words.
class WebFace : public Core {
 protected:
  WebFace()
      : Core({Board("greenhouse", 3, 12), Board("door", 3, 13), Board("bench", 4, 1)}),
        web_(core_) {
    core_.Start();
  }
  static http::Change Whole(const std::string& digits) {
    http::Change change;
    change.changes = ChangesOf(digits);
    return change;
  }

  http::ServiceBoards web_;
};

TEST_F(WebFace, ChangesShareTheLinesAndEachEndIsTold) {
  using HttpKind = http::Outcome::Kind;
  std::mutex seenMutex;
  std::vector<std::string> seen;  // "BOARD DIGITS": each new state the listener heard of
  web_.Watch([&](const std::string& board, const http::View& view) {
    std::lock_guard<std::mutex> lock(seenMutex);
    if (view.outputs) {
      std::string digits;
      for (bool on : *view.outputs) digits += on ? '1' : '0';
      seen.push_back(board + " " + digits + (view.error.empty() ? "" : " (line failed)"));
    }
  });
  EXPECT_EQ(web_.List().size(), 3u);
  EXPECT_EQ(web_.Apply("cellar", Whole("1111")).kind, HttpKind::UnknownBoard);

  // One output of a board nothing is known of: refused with what to do, nothing sent.
  http::Change one;
  one.changes[0] = relay::Change::kOn;
  const http::Outcome refused = web_.Apply("greenhouse", one);
  EXPECT_EQ(refused.kind, HttpKind::UnknownState);
  EXPECT_NE(refused.message.find("vostemctl set greenhouse"), std::string::npos) << refused.message;
  EXPECT_EQ(boards_.FrameCount(), 0u);

  const http::Outcome done = web_.Apply("greenhouse", Whole("1010"));
  ASSERT_EQ(done.kind, HttpKind::Done) << done.message;
  ASSERT_TRUE(done.view && done.view->outputs);
  EXPECT_EQ(*done.view->outputs, (std::array<bool, 4>{true, false, true, false}));
  EXPECT_EQ(web_.Apply("greenhouse", one).kind, HttpKind::Done);

  // A held line: the request waits; a later whole change supersedes it, and the request gets
  // the answer of the frame that carried the later one. Another line goes on meanwhile.
  boards_.Hold("door");
  ASSERT_FALSE(core_.Submit(Command("door", "0000")));
  ASSERT_TRUE(boards_.HoldReached());
  http::Outcome waited;
  std::thread request([&] { waited = web_.Apply("greenhouse", one); });
  for (int i = 0; i < 1000 && core_.Waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(core_.Waiting(), 1u);
  ASSERT_FALSE(core_.Submit(Command("greenhouse", "0011")));
  EXPECT_EQ(web_.Apply("bench", Whole("0000")).kind, HttpKind::Done);
  boards_.Release();
  request.join();
  ASSERT_EQ(waited.kind, HttpKind::Done) << waited.message;
  ASSERT_TRUE(waited.view && waited.view->outputs);
  EXPECT_EQ(*waited.view->outputs, (std::array<bool, 4>{false, false, true, true}));
  EXPECT_EQ(FramesTo("greenhouse").back(), Digits("0011"));

  // A line that fails: the serial message, nothing said to have arrived.
  boards_.Fail(true);
  const http::Outcome failed = web_.Apply("bench", Whole("1111"));
  EXPECT_EQ(failed.kind, HttpKind::LineFailed);
  EXPECT_NE(failed.message.find("Port is not open"), std::string::npos) << failed.message;
  EXPECT_FALSE(failed.mayHaveArrived);
  boards_.Fail(false);

  // Another program's frame reaches the listener.
  boards_.SwitchElsewhere("bench", Digits("0110"));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      if (std::count(seen.begin(), seen.end(), "bench 0110")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(seenMutex);
  EXPECT_EQ(seen.back(), "bench 0110");
  // Every frame is told, also one that left the outputs as they were.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "greenhouse 1010"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "bench 0000"), 1);
  // A failure without a frame is told with the state as it was, and ends with the next
  // confirmed frame.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "bench 0000 (line failed)"), 1);
}

TEST_F(WebFace, ACycleIsAnsweredAfterItsOnFrameAndOneRunsAtATimeForAnOutput) {
  using HttpKind = http::Outcome::Kind;
  ASSERT_EQ(web_.Apply("greenhouse", Whole("0010")).kind, HttpKind::Done);
  http::Change cycle;
  cycle.changes[0] = relay::Change::kOff;
  cycle.pulse = std::chrono::milliseconds(20);
  cycle.cycle = true;
  // Off first, then on, though it was off before; answered with the board as the on-frame left
  // it.
  const http::Outcome quick = web_.Apply("greenhouse", cycle);
  ASSERT_EQ(quick.kind, HttpKind::Done) << quick.message;
  ASSERT_TRUE(quick.view && quick.view->outputs);
  EXPECT_EQ(*quick.view->outputs, (std::array<bool, 4>{true, false, true, false}));
  EXPECT_EQ(FramesTo("greenhouse"),
            (std::vector<Outputs>{Digits("0010"), Digits("0010"), Digits("1010")}));

  // Two requests while one cycle runs: one cycle, both answered at its end. The service's stop
  // ends it early, with its on-frame.
  cycle.pulse = std::chrono::hours(1);
  http::Outcome first, second;
  std::thread a([&] { first = web_.Apply("greenhouse", cycle); });
  std::thread b([&] { second = web_.Apply("greenhouse", cycle); });
  for (int i = 0; i < 5000 && (web_.CycleRequests() < 2 || FramesTo("greenhouse").size() < 4);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(web_.CycleRequests(), 2u);
  core_.Stop();
  a.join();
  b.join();
  for (const http::Outcome* outcome : {&first, &second}) {
    ASSERT_EQ(outcome->kind, HttpKind::Done) << outcome->message;
    ASSERT_TRUE(outcome->view && outcome->view->outputs);
    EXPECT_EQ(*outcome->view->outputs, (std::array<bool, 4>{true, false, true, false}));
  }
  EXPECT_EQ(FramesTo("greenhouse"),
            (std::vector<Outputs>{Digits("0010"), Digits("0010"), Digits("1010"), Digits("0010"),
                                  Digits("1010")}));
  EXPECT_EQ(web_.CycleRequests(), 0u);
}

TEST_F(WebFace, AFailedFrameIsShownUntilAFrameReachesTheBoard) {
  ASSERT_EQ(web_.Apply("bench", Whole("0000")).kind, http::Outcome::Kind::Done);
  EXPECT_EQ(web_.Current("bench")->failed, "");
  boards_.Fail(true);
  http::Change one;
  one.changes[1] = relay::Change::kOn;
  EXPECT_EQ(web_.Apply("bench", one).kind, http::Outcome::Kind::LineFailed);
  const std::string failed = web_.Current("bench")->failed;
  EXPECT_NE(failed.find("Port is not open"), std::string::npos) << failed;
  EXPECT_EQ(web_.Current("greenhouse")->failed, "") << "only the board it was for";
  boards_.Fail(false);
  ASSERT_EQ(web_.Apply("bench", one).kind, http::Outcome::Kind::Done);
  EXPECT_EQ(web_.Current("bench")->failed, "");
}

// A request about one board finds that board as the registry serves it now, as List() has it:
// another board's id finds another board, an id the registry does not serve finds none, and a
// registry read again is what the next request finds.
TEST_F(WebFace, OneBoardIsFoundAsTheListHasItAndAfterAReload) {
  for (const http::Board& listed : web_.List()) {
    const std::optional<http::Board> found = web_.Find(listed.id);
    ASSERT_TRUE(found) << listed.id;
    EXPECT_EQ(found->id, listed.id);
    EXPECT_EQ(found->port, listed.port);
    EXPECT_EQ(found->address, listed.address);
  }
  EXPECT_FALSE(web_.Find("cellar"));
  EXPECT_FALSE(web_.Find(""));

  core_.Reload({Board("cellar", 5, 2), Board("door", 3, 14)});
  ASSERT_TRUE(web_.Find("cellar"));
  EXPECT_EQ(web_.Find("cellar")->port, 5);
  ASSERT_TRUE(web_.Find("door"));
  EXPECT_EQ(web_.Find("door")->address, 14);
  EXPECT_FALSE(web_.Find("greenhouse"));
}

TEST_F(WebFace, AChangeStillWaitingWhenTheServiceStopsIsAnsweredNeverHeld) {
  boards_.Hold("bench");
  ASSERT_FALSE(core_.Submit(Command("bench", "0000")));
  ASSERT_TRUE(boards_.HoldReached());
  http::Outcome outcome;
  std::thread request([&] { outcome = web_.Apply("bench", Whole("1111")); });
  for (int i = 0; i < 1000 && core_.Waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(core_.Waiting(), 1u);  // queued behind the held frame
  std::thread stop([&] { core_.Stop(std::chrono::milliseconds(200)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the queue's deadline
  boards_.Release();
  request.join();
  stop.join();
  EXPECT_EQ(outcome.kind, http::Outcome::Kind::LineFailed);
  EXPECT_NE(outcome.message.find("nothing was sent"), std::string::npos) << outcome.message;
  // And one asked after the stop is answered at once.
  EXPECT_EQ(web_.Apply("bench", Whole("0000")).kind, http::Outcome::Kind::LineFailed);
}

// Who each frame is for reaches the boards (and so the state and the switch log), and the
// metrics count every attempt by face and outcome, the commands refused and superseded.
TEST_F(Core, EachFrameCarriesWhoAskedAndTheMetricsCountIt) {
  core::Metrics metrics(core_);
  boards_.Remember("x", Digits("0000"));
  core_.Start();
  Answers answers;
  core::Command asked = Command("x", "1+");
  asked.origin = {state::Face::kHttp, "ada"};
  ASSERT_FALSE(core_.Submit(asked, answers.Take()));
  ASSERT_TRUE(answers.Reach(1));

  HoldTheLine();
  core::Command first = Command("x", "0011");
  first.origin = {state::Face::kMqtt, "vostem/x/set"};
  core::Command second = first;
  second.changes = ChangesOf("0101");
  ASSERT_FALSE(core_.Submit(first, answers.Take()));
  ASSERT_FALSE(core_.Submit(second, answers.Take()));  // takes the first one's place
  // One place is taken by the change; the last is kept for changes, so the third pulse is busy.
  const bool placed =
      !core_.Submit(Pulse("x", 1), answers.Take()) && !core_.Submit(Pulse("x", 2), answers.Take());
  const std::optional<core::Outcome> busy = core_.Submit(Pulse("x", 3), answers.Take());
  boards_.Release();  // before any assertion: a held line would never let the core stop
  ASSERT_TRUE(placed);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind, Kind::Busy);
  ASSERT_TRUE(answers.Reach(5));
  core_.Stop();  // ends the pulses

  std::vector<std::pair<state::Face, std::string>> origins;
  for (const auto& frame : boards_.Frames()) {
    if (frame.board == "x") origins.emplace_back(frame.origin.face, frame.origin.who);
  }
  ASSERT_GE(origins.size(), 3u);
  EXPECT_EQ(origins[0], std::make_pair(state::Face::kHttp, std::string("ada")));
  EXPECT_EQ(origins[1], std::make_pair(state::Face::kMqtt, std::string("vostem/x/set")));
  EXPECT_EQ(origins.back(), std::make_pair(state::Face::kPulseEnd, std::string("vostemd")))
      << "the service's own rule ends the pulse";

  const std::string text = metrics.Text();
  const auto has = [&](const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has(R"(vostem_presses_total{board="x",face="http",outcome="confirmed"} 1)")) << text;
  EXPECT_TRUE(has(R"(vostem_presses_total{board="x",face="mqtt",outcome="confirmed"} 1)"));
  EXPECT_TRUE(
      has(R"(vostem_presses_total{board="holder",face="vostemctl",outcome="confirmed"} 1)"));
  EXPECT_TRUE(has(R"(vostem_commands_refused_total{board="x"} 1)"));
  EXPECT_TRUE(has(R"(vostem_commands_superseded_total{board="x"} 1)"));
  EXPECT_TRUE(has(R"(vostem_commands_superseded_total{board="bench"} 0)"))
      << "every served board is shown from zero";
  EXPECT_TRUE(has(R"(vostem_line_failures_total{board="x"} 0)"));
  EXPECT_TRUE(has(R"(vostem_commands_waiting{line="port1"} 0)"));
  EXPECT_EQ(text.find("vostem_mqtt_connected"), std::string::npos) << "no MQTT face, no MQTT lines";
  metrics.MqttConnected(false);
  metrics.MqttConnected(true);
  metrics.MqttConnected(false);
  metrics.MqttConnected(true);
  const std::string later = metrics.Text();
  EXPECT_NE(later.find("\nvostem_mqtt_connected 1\n"), std::string::npos);
  EXPECT_NE(later.find("\nvostem_mqtt_reconnects_total 1\n"), std::string::npos);
}

TEST(PrometheusLabel, EscapesWhatTheFormatAsks) {
  EXPECT_EQ(core::PrometheusLabel("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

}  // namespace
