// When an output goes off by itself: the one deadline every face shows and vostemd keeps.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "registry/AutoOff.h"
#include "registry/BoardJson.h"
#include "registry/Registry.h"
#include "state/Store.h"

namespace {

using namespace std::chrono_literals;
using relay::Outputs;

// Only outputs 3 (heater, 2h) and 4 (fan, 90s) carry an auto_off; outputs 1 and 2 are plain names,
// so they can stand for outputs without a deadline. The tests below rely on these positions and
// durations.
registry::Board Shutter() {
  return registry::ReadRegistry(R"([[board]]
id = "shutter"
port = 1
address = 7
outputs = ["up", "down", { id = "heater", auto_off = "2h" }, { id = "fan", auto_off = "90s" }]
)",
                                "boards.toml")
      .boards[0];
}

// A fixed instant instead of the current time, so every run compares the same values. It lies far
// enough from the clock's zero that taking a few hours off stays above it.
const registry::Time kChanged = registry::Time() + 1000h;

// Both durations count from three hours before kChanged, so on this scale the recorded change
// itself sits at 3h.
struct DeadlineRow {
  const char* name;
  const char* outputs;
  // Counted from 1, as in the registry; 5 asks for an output the board does not have.
  int number;
  std::optional<std::chrono::milliseconds> wentOn;  // after kChanged - 3h; nothing: not kept
  bool changedKnown;
  std::optional<std::chrono::milliseconds> deadline;  // after kChanged - 3h; nothing: none
};

// GoogleTest finds this by argument type and prints the row's name in failures instead of the
// struct's raw bytes.
void PrintTo(const DeadlineRow& row, std::ostream* os) { *os << row.name; }

class DeadlineTest : public testing::TestWithParam<DeadlineRow> {};

// Example: WentOnLater goes on at 30min and the heater's 2h gives 2h 30min, which is half an hour
// before kChanged. When an on time is known, the later change must not move the deadline.
TEST_P(DeadlineTest, IsWhenTheOutputWentOnPlusItsAutoOffWhileItIsOn) {
  const DeadlineRow& row = GetParam();
  const registry::Time base = kChanged - 3h;
  registry::OnTimes wentOn;
  // On times are indexed from 0, so output 3 uses slot 2. The row for output 5 must skip this
  // write, as slot 4 would be past the end, yet it still asks AutoOffAt about number 5.
  if (row.wentOn && row.number <= 4) {
    wentOn[static_cast<std::size_t>(row.number - 1)] = base + *row.wentOn;
  }
  const std::optional<registry::Time> changed =
      row.changedKnown ? std::optional(kChanged) : std::nullopt;
  const std::optional<registry::Time> at =
      registry::AutoOffAt(Shutter(), row.number, *Outputs::Parse(row.outputs), wentOn, changed);
  if (!row.deadline) {
    EXPECT_FALSE(at) << row.name;
  } else {
    // Has to be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(at) << row.name;
    EXPECT_EQ(*at, base + *row.deadline) << row.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, DeadlineTest,
    testing::Values(DeadlineRow{"OnWithAutoOff", "0010", 3, 0ms, true, 2h},
                    DeadlineRow{"WentOnLater", "0010", 3, 30min, true, 2h + 30min},
                    DeadlineRow{"Off", "0000", 3, 0ms, true, std::nullopt},
                    DeadlineRow{"NoAutoOff", "1000", 1, 0ms, true, std::nullopt},
                    // A state written before the on times were kept: its change stands in.
                    DeadlineRow{"OlderFileTakesTheChange", "0010", 3, std::nullopt, true, 3h + 2h},
                    DeadlineRow{"NothingKnownOfWhen", "0010", 3, std::nullopt, false, std::nullopt},
                    DeadlineRow{"ShortAutoOff", "0001", 4, 1h, true, 1h + 90s},
                    DeadlineRow{"NoSuchOutput", "1111", 5, 0ms, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The digits read from output 1 on the left, so "1011" has outputs 1, 3 and 4 on.
TEST(AutoOff, TheEarliestDeadlineAndTheOutputsDueAtATime) {
  const registry::Board board = Shutter();
  registry::OnTimes wentOn;
  wentOn[2] = kChanged - 1h;   // heater: off at kChanged + 1h
  wentOn[3] = kChanged - 60s;  // fan: off at kChanged + 30s
  const Outputs on = *Outputs::Parse("1011");
  EXPECT_EQ(registry::NextAutoOff(board, on, wentOn, kChanged), kChanged + 30s);
  // The on times of heater and fan are still filled in here, but both are off, and output 1 has no
  // auto_off, so no deadline is left.
  EXPECT_EQ(registry::NextAutoOff(board, *Outputs::Parse("1000"), wentOn, kChanged), std::nullopt);
  EXPECT_EQ(registry::AutoOffDue(board, on, wentOn, kChanged, kChanged + 29s), Outputs());
  EXPECT_EQ(registry::AutoOffDue(board, on, wentOn, kChanged, kChanged + 30s), Outputs::Only(4))
      << "due at its deadline";
  EXPECT_EQ(registry::AutoOffDue(board, on, wentOn, kChanged, kChanged + 2h),
            Outputs::Only(3) | Outputs::Only(4))
      << "never output 1, which has none";
}

// Every face writes the deadline as the board JSON's auto_off_at: a time while the output is
// on in a known state, null otherwise.
TEST(AutoOff, TheBoardJsonShowsTheDeadline) {
  registry::Remembered shown;
  shown.outputs = *Outputs::Parse("0110");
  shown.changed = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // Slot 2 is the heater: on for one hour of its two, so one hour remains after the change.
  shown.wentOn[2] = *shown.changed - 1h;
  const nlohmann::ordered_json json = registry::BoardJson(Shutter(), shown);
  EXPECT_EQ(json["outputs"][2]["auto_off_at"], state::IsoTime(*shown.changed + 1h));
  EXPECT_TRUE(json["outputs"][1]["auto_off_at"].is_null()) << "on, but without an auto_off";
  EXPECT_TRUE(json["outputs"][3]["auto_off_at"].is_null()) << "off";
  EXPECT_TRUE(
      registry::BoardJson(Shutter(), registry::Remembered{})["outputs"][2]["auto_off_at"].is_null())
      << "state not known";
  // Checked with contains because operator[] on a non-const JSON object adds a missing key as
  // null, which would hide the difference between an absent key and a null one.
  EXPECT_FALSE(registry::BoardJson(Shutter())["outputs"][2].contains("auto_off_at"))
      << "the registry alone has no deadline";
}

}  // namespace
