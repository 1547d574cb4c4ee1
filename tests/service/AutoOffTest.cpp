// The service's auto-off with boards in memory: an output on past its auto_off goes off at its
// deadline, whoever switched it on, from the state as it is when the deadline comes; at start,
// at a reload, and while another board's press waits for a dead time on the same line.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service/core/Service.h"
#include "service/http/ServiceBoards.h"
#include "tests/service/FakeBoards.h"

// Its own names: the test files are built as one.
namespace auto_off_test {

using namespace std::chrono_literals;
using testing_support::FakeBoards;
using Outputs = relay::Outputs;
using Clock = std::chrono::system_clock;

Outputs Digits(const std::string& four) {
  return {four[0] == '1', four[1] == '1', four[2] == '1', four[3] == '1'};
}

// Output 3 is the heater, with `autoOff` when given; outputs 1, 2 and 4 have none.
registry::Board Board(const std::string& id, int port, int address,
                      std::optional<std::chrono::milliseconds> autoOff = std::nullopt,
                      registry::Start start = registry::Start::kNothing) {
  registry::Board b;
  b.id = id;
  b.label = id;
  b.port = port;
  b.address = address;
  for (int i = 0; i < 4; ++i) {
    b.outputs[i].number = i + 1;
    b.outputs[i].label = "Output " + std::to_string(i + 1);
  }
  b.outputs[2].id = "heater";
  b.outputs[2].autoOff = autoOff;
  b.start = start;
  return b;
}

// The heater on since `ago` (output 3 of `outputs`).
registry::OnTimes HeaterOnSince(std::chrono::milliseconds ago) {
  registry::OnTimes on;
  on[2] = Clock::now() - ago;
  return on;
}

core::Command Change(const std::string& board, int output, relay::Change change) {
  core::Command command;
  command.board = board;
  command.changes[output - 1] = change;
  command.origin = {state::Face::kCli, "ada"};
  return command;
}

// Boards "heated" (the heater's auto_off) and "other" share the line of port 1.
class AutoOff : public ::testing::Test {
 protected:
  void Serve(std::optional<std::chrono::milliseconds> autoOff,
             registry::Start start = registry::Start::kNothing) {
    Serve(Boards(autoOff, start));
  }
  void Serve(std::vector<registry::Board> boards) {
    core_.emplace(boards_, std::move(boards), [](const std::string&) {});
    core::Listener listener;
    listener.state = [this](const core::Served& board, const std::optional<core::BoardView>&) {
      std::lock_guard<std::mutex> lock(mutex_);
      told_ += board.board.id == "heated";
    };
    listener.pressed = [this](const core::Served&, core::Attempt attempt, const core::Outcome&) {
      std::lock_guard<std::mutex> lock(mutex_);
      autoOffAttempts_ += attempt == core::Attempt::AutoOff;
      heard_.notify_all();
    };
    core_->Listen(listener);
  }
  static std::vector<registry::Board> Boards(std::optional<std::chrono::milliseconds> autoOff,
                                             registry::Start start = registry::Start::kNothing) {
    return {Board("heated", 1, 1, autoOff, start), Board("other", 1, 2)};
  }
  // The line's worker is held in a frame to "other" until ReleaseLine: what is posted meanwhile
  // is carried out after it, from the state as it is then.
  void HoldLine() {
    boards_.Hold("other");
    ASSERT_FALSE(core_->Submit(Change("other", 4, relay::Change::kOn)));
    ASSERT_TRUE(boards_.HoldReached());
  }
  void ReleaseLine() { boards_.Release(); }

  // Everything the line had waiting before is carried out once a frame for "other" asked now is
  // answered: a due auto-off goes before it.
  void Barrier() {
    std::promise<core::Outcome> answered;
    auto outcome = answered.get_future();
    ASSERT_FALSE(core_->Submit(Change("other", 1, relay::Change::kToggle),
                               [&](const core::Outcome& o) { answered.set_value(o); }));
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  }
  std::vector<FakeBoards::Sent> AutoOffs() {
    std::vector<FakeBoards::Sent> frames;
    for (const auto& f : boards_.Frames()) {
      if (f.origin.face == state::Face::kAutoOff) frames.push_back(f);
    }
    return frames;
  }
  // Waits until an auto-off frame went out, or an attempt at one was made.
  bool AutoOffSent(std::chrono::seconds patience = 20s) {
    for (auto until = std::chrono::steady_clock::now() + patience;
         std::chrono::steady_clock::now() < until;) {
      if (!AutoOffs().empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool AutoOffAttempted(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return heard_.wait_for(lock, 20s, [&] { return autoOffAttempts_ >= count; });
  }

  FakeBoards boards_;
  std::optional<core::Service> core_;
  std::mutex mutex_;
  std::condition_variable heard_;
  int autoOffAttempts_ = 0;
  int told_ = 0;  // how often the listeners heard the state of "heated"
  int Told() {
    std::lock_guard<std::mutex> lock(mutex_);
    return told_;
  }
};

class AutoOffWho : public AutoOff, public ::testing::WithParamInterface<bool> {};

TEST_P(AutoOffWho, SwitchesOffAtTheDeadlineWhoeverSwitchedItOnAndNothingElse) {
  Serve(1s);
  boards_.Remember("heated", Digits("1000"));
  core_->Start();
  const Clock::time_point before = Clock::now();
  if (GetParam()) {
    std::promise<void> done;
    ASSERT_FALSE(core_->Submit(Change("heated", 3, relay::Change::kOn),
                               [&](const core::Outcome&) { done.set_value(); }));
    done.get_future().wait();
  } else {
    boards_.SwitchElsewhere("heated", Digits("1010"));
  }
  ASSERT_TRUE(AutoOffSent());
  const std::vector<FakeBoards::Sent> off = AutoOffs();
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].board, "heated");
  EXPECT_EQ(off[0].outputs, Digits("1000")) << "only the heater goes off";
  EXPECT_EQ(off[0].origin.who, core::kServiceName);
  EXPECT_GE(off[0].when, before + 1s) << "never before its deadline";
}

INSTANTIATE_TEST_SUITE_P(SwitchedOn, AutoOffWho, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ThroughTheService" : "ByAnotherProgram");
});

struct SeenRow {
  const char* name;
  // What another program recorded, one after the other: the outputs, and the heater on since.
  std::vector<std::pair<const char*, std::chrono::milliseconds>> states;
  bool off;  // the heater went off
};

void PrintTo(const SeenRow& row, std::ostream* os) { *os << row.name; }

class AutoOffSeen : public AutoOff, public ::testing::WithParamInterface<SeenRow> {};

// The deadline follows every state the service sees: the last one decides.
TEST_P(AutoOffSeen, TheDeadlineFollowsTheStateAsItIsThen) {
  Serve(2h);
  boards_.Remember("other", Digits("0000"));
  core_->Start();
  HoldLine();
  for (const auto& [outputs, since] : GetParam().states) {
    boards_.SwitchElsewhere("heated", Digits(outputs), HeaterOnSince(since));
  }
  ReleaseLine();
  Barrier();
  const std::vector<FakeBoards::Sent> off = AutoOffs();
  if (!GetParam().off) {
    EXPECT_TRUE(off.empty());
    return;
  }
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].outputs, Digits(GetParam().states.back().first) & ~Outputs::Only(3));
  EXPECT_EQ(boards_.Frames().back().board, "other") << "the auto-off went first";
}

INSTANTIATE_TEST_SUITE_P(
    States, AutoOffSeen,
    ::testing::Values(SeenRow{"OnPastItsDeadline", {{"0011", 3h}}, true},
                      SeenRow{"OnBeforeItsDeadline", {{"0011", 1h}}, false},
                      SeenRow{"MovedSooner", {{"0010", 1h}, {"1010", 2h + 1s}}, true},
                      SeenRow{"SwitchedOnAgain", {{"0010", 3h}, {"0010", 1min}}, false},
                      SeenRow{"OffMeanwhile", {{"0010", 3h}, {"0000", 3h}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A change another program made is read for its deadline before the frames that waited for the
// line before it: those do not hold its auto-off up.
TEST_F(AutoOff, ASwitchSeenElsewhereIsArmedBeforeTheFramesWaitingBeforeIt) {
  Serve(2h);
  boards_.Remember("other", Digits("0000"));
  core_->Start();
  HoldLine();
  std::promise<void> done;
  ASSERT_FALSE(core_->Submit(Change("other", 1, relay::Change::kOn),
                             [&](const core::Outcome&) { done.set_value(); }));
  boards_.SwitchElsewhere("heated", Digits("0010"), HeaterOnSince(3h));
  ReleaseLine();
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  std::vector<std::string> order;
  for (const auto& f : boards_.Frames()) {
    order.push_back(f.board + (f.origin.face == state::Face::kAutoOff ? " auto-off" : ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"other", "heated auto-off", "other"}));
}

// A line that fails does not lose the auto-off: it is tried again until it gets through.
TEST_F(AutoOff, AnAutoOffThatFailedIsTriedAgain) {
  Serve(2h);
  boards_.Remember("other", Digits("0000"));
  core_->Start();
  boards_.Fail(true);
  boards_.SwitchElsewhere("heated", Digits("0010"), HeaterOnSince(3h));
  ASSERT_TRUE(AutoOffAttempted());
  EXPECT_TRUE(AutoOffs().empty());
  boards_.Fail(false);
  ASSERT_TRUE(AutoOffSent());
  ASSERT_EQ(AutoOffs().size(), 1u);
  EXPECT_EQ(AutoOffs()[0].outputs, Digits("0000"));
}

// When the deadline comes the state is read again under the line's lock: a change the service
// has not seen yet moves it, and nothing is sent early.
class AutoOffUnseen : public AutoOff, public ::testing::WithParamInterface<bool> {};

TEST_P(AutoOffUnseen, ADeadlineThatMovedSendsNothing) {
  Serve(3s);
  boards_.Remember("other", Digits("0000"));
  core_->Start();
  boards_.SwitchElsewhere("heated", Digits("0010"), HeaterOnSince(0ms));
  Barrier();  // seen: armed for three seconds from now
  const bool off = GetParam();
  registry::OnTimes later;
  later[2] = Clock::now() + 1h;
  boards_.Remember("heated", Digits(off ? "0000" : "0010"), off ? registry::OnTimes{} : later);
  ASSERT_TRUE(AutoOffAttempted());
  EXPECT_TRUE(AutoOffs().empty());
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, AutoOffUnseen, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "SwitchedOff" : "SwitchedOnAgain");
});

struct StartRow {
  const char* name;
  registry::Start start;
  const char* remembered;
  std::optional<std::chrono::milliseconds> heaterOnSince;  // nothing: an older file's change
  std::vector<std::pair<const char*, state::Face>> frames;
};

void PrintTo(const StartRow& row, std::ostream* os) { *os << row.name; }

class AutoOffAtStart : public AutoOff, public ::testing::WithParamInterface<StartRow> {};

// What went on before vostemd started has its deadline all the same; a start frame folds an
// overdue output in as off rather than switch it on again.
TEST_P(AutoOffAtStart, AnOutputPastItsDeadlineGoesOffAtOnceAndNoStartSwitchesItOn) {
  const StartRow& row = GetParam();
  std::vector<registry::Board> boards = Boards(2h, row.start);
  boards[0].startOutputs = Digits("0010");
  Serve(boards);
  boards_.Remember("other", Digits("0000"));
  if (row.heaterOnSince) {
    boards_.Remember("heated", Digits(row.remembered), HeaterOnSince(*row.heaterOnSince),
                     Clock::now() - *row.heaterOnSince);
  } else {
    boards_.Remember("heated", Digits(row.remembered), {}, Clock::now() - 3h);
  }
  core_->Start();
  Barrier();
  std::vector<std::pair<Outputs, state::Face>> sent, expected;
  for (const auto& f : boards_.Frames()) {
    if (f.board == "heated") sent.emplace_back(f.outputs, f.origin.face);
  }
  for (const auto& [outputs, face] : row.frames) expected.emplace_back(Digits(outputs), face);
  EXPECT_EQ(sent, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, AutoOffAtStart,
    ::testing::Values(
        StartRow{
            "Overdue", registry::Start::kNothing, "1010", 3h, {{"1000", state::Face::kAutoOff}}},
        StartRow{"OlderFileOverdue",
                 registry::Start::kNothing,
                 "0010",
                 std::nullopt,
                 {{"0000", state::Face::kAutoOff}}},
        StartRow{"NotYetDue", registry::Start::kNothing, "1010", 1h, {}},
        StartRow{"RestoreFoldsItOff",
                 registry::Start::kRestore,
                 "1010",
                 3h,
                 {{"1000", state::Face::kRestore}}},
        StartRow{"RestoreNotYetDue",
                 registry::Start::kRestore,
                 "1010",
                 1h,
                 {{"1010", state::Face::kRestore}}},
        StartRow{"StartOutputsFoldItOff",
                 registry::Start::kOutputs,
                 "0010",
                 3h,
                 {{"0000", state::Face::kStart}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutoOff, AReloadThatAddsOrRemovesAnAutoOffTakesEffect) {
  Serve(std::nullopt);
  boards_.Remember("other", Digits("0000"));
  boards_.Remember("heated", Digits("0010"), HeaterOnSince(3h));
  core_->Start();
  Barrier();
  EXPECT_TRUE(AutoOffs().empty()) << "no auto_off yet";

  core_->Reload(Boards(2h));
  Barrier();
  ASSERT_EQ(AutoOffs().size(), 1u) << "added: overdue at once";
  EXPECT_EQ(AutoOffs()[0].outputs, Digits("0000"));

  core_->Reload(Boards(std::nullopt));
  boards_.SwitchElsewhere("heated", Digits("0010"), HeaterOnSince(3h));
  Barrier();
  EXPECT_EQ(AutoOffs().size(), 1u) << "removed: the heater stays on";
}

// Every face shows the deadline: a reload that changes an auto_off tells the board's state again,
// one that changes nothing of it does not.
TEST_F(AutoOff, AReloadThatChangesAnAutoOffTellsTheStateAgain) {
  Serve(std::nullopt);
  boards_.Remember("other", Digits("0000"));
  boards_.Remember("heated", Digits("0010"), HeaterOnSince(1h));
  core_->Start();
  core_->Refresh();
  Barrier();
  const int before = Told();
  core_->Reload(Boards(2h));
  Barrier();
  EXPECT_EQ(Told(), before + 1) << "its deadline is new";
  core_->Reload(Boards(2h));
  Barrier();
  EXPECT_EQ(Told(), before + 1) << "nothing of it changed";
  EXPECT_TRUE(AutoOffs().empty()) << "not due for another hour";
}

// The web face's view of a board carries when each output went on, for its auto_off_at.
TEST_F(AutoOff, TheWebFaceShowsWhenTheHeaterWentOn) {
  Serve(2h);
  http::ServiceBoards web(*core_);
  core_->Start();
  const registry::OnTimes on = HeaterOnSince(1h);
  boards_.SwitchElsewhere("heated", Digits("0010"), on);
  std::optional<http::View> view;
  for (int i = 0; i < 2000 && !(view && view->wentOn[2]); ++i) {
    view = web.Current("heated");
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(view && view->wentOn[2]);
  EXPECT_EQ(view->wentOn, on);
  core_->Stop();
}

// A press that waits for a dead time holds no line: an auto-off of another board on the line
// goes out meanwhile, not after the wait.
TEST_F(AutoOff, GoesOutWhileAnotherBoardsPressWaitsForItsDeadTime) {
  Serve(2h);
  boards_.Remember("other", Digits("0000"));
  core_->Start();
  boards_.SwitchElsewhere("heated", Digits("0010"), HeaterOnSince(2h - 500ms));
  Barrier();  // armed: due in half a second
  boards_.WaitFirst("other", 5s);
  std::promise<void> done;
  auto answered = done.get_future();
  ASSERT_FALSE(core_->Submit(Change("other", 2, relay::Change::kOn),
                             [&](const core::Outcome&) { done.set_value(); }));
  ASSERT_TRUE(AutoOffSent());
  EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout)
      << "the auto-off went out while the other board's press still waited";
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  const std::vector<FakeBoards::Sent> frames = boards_.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2].origin.face, state::Face::kAutoOff);
  EXPECT_EQ(frames.back().board, "other") << "its frame after the wait";
}

}  // namespace auto_off_test
