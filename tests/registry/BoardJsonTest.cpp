// The one JSON form of a board: the keys and forms every face writes, from a registry read as
// its users write it.

#include <gtest/gtest.h>

#include "registry/BoardJson.h"
#include "state/Store.h"

namespace {

using nlohmann::ordered_json;

// The two boards differ on purpose: the first has a label, a numeric port and names for two
// outputs, one with a pulse; the second has a URL as its port and neither label nor outputs.
registry::Registry Greenhouse() {
  return registry::ReadRegistry(R"([[board]]
id = "greenhouse"
label = "Greenhouse"
port = 3
address = 12
outputs = ["pump", { id = "door", pulse = "1500ms" }]

[[board]]
id = "bench"
port = "rfc2217://lab-pi:7000"
address = 5
)",
                                "boards.toml");
}

// ordered_json keeps keys in the order they were inserted, so comparing this list checks the order
// of the keys as well as their names.
std::vector<std::string> Keys(const ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

TEST(BoardJson, TheRegistryAloneGivesTheBoardPartWithoutState) {
  const registry::Registry known = Greenhouse();
  const ordered_json json = registry::BoardJson(known.boards[0]);
  EXPECT_EQ(Keys(json), (std::vector<std::string>{"id", "label", "port", "address", "outputs",
                                                  "interlocks", "dead_time", "start"}));
  EXPECT_EQ(json["port"], 3);
  EXPECT_EQ(json["address"], 12);
  // The pulse is written in a normal form, not as typed: "1500ms" comes out as "1.5s". An output
  // without a label of its own shows its id there, and rules that are not set stay as null.
  EXPECT_EQ(json["outputs"][1], ordered_json({{"number", 2},
                                              {"id", "door"},
                                              {"label", "door"},
                                              {"pulse", "1.5s"},
                                              {"keep", nullptr},
                                              {"auto_off", nullptr}}));
  // A board without rules says so in the same keys, never by leaving them out.
  EXPECT_EQ(json["interlocks"], ordered_json::array());
  EXPECT_TRUE(json["dead_time"].is_null() && json["start"].is_null()) << json.dump();
  // The registry names only two outputs, yet the third is listed too, with a null id and a label
  // made from its number.
  EXPECT_TRUE(json["outputs"][2]["id"].is_null()) << json.dump();
  EXPECT_EQ(json["outputs"][2]["label"], "Output 3");
  EXPECT_TRUE(json["outputs"][0]["pulse"].is_null());
  // A port given as a URL stays a string, while a numbered port is a JSON number, so readers of
  // this key must accept both.
  EXPECT_EQ(registry::BoardJson(known.boards[1])["port"], "rfc2217://lab-pi:7000");
}

// Passing a remembered state appends the state's keys after the board's own; the board part keeps
// its keys and order.
TEST(BoardJson, AKnownStateGivesEachOutputAndTheFrameAndTheTimeToTheMillisecond) {
  registry::Remembered state;
  state.outputs = relay::Outputs(true, false, false, true);
  state.confirmed = true;
  // 1,798,829,641 seconds is 18:54:01 UTC on 1 January 2027. The extra 123 ms show that the
  // fraction survives into the text.
  state.changed =
      std::chrono::system_clock::from_time_t(1'798'829'641) + std::chrono::milliseconds(123);
  const ordered_json json = registry::BoardJson(Greenhouse().boards[0], state);
  EXPECT_EQ(Keys(json),
            (std::vector<std::string>{"id", "label", "port", "address", "outputs", "interlocks",
                                      "dead_time", "start", "frame", "confirmed", "changed",
                                      "changed_by", "changed_through", "problem", "error"}));
  // This JSON was built before the origin is set below, so it still shows a state without one.
  EXPECT_TRUE(json["changed_by"].is_null()) << "a state recorded before it kept who changed it";
  // One origin feeds two keys: the name goes to changed_by and the face, as a lower-case word, to
  // changed_through.
  state.by = state::Origin{state::Face::kMqtt, "home/greenhouse/pump/set"};
  const ordered_json by = registry::BoardJson(Greenhouse().boards[0], state);
  EXPECT_EQ(by["changed_by"], "home/greenhouse/pump/set");
  EXPECT_EQ(by["changed_through"], "mqtt");
  EXPECT_EQ(json["outputs"][0]["on"], true);
  EXPECT_EQ(json["outputs"][1]["on"], false);
  EXPECT_EQ(json["outputs"][3]["on"], true);
  // The first byte is address 12, or 0C. Outputs 1 and 4 on are the bits 1001 in the upper half of
  // the second byte, or 90.
  EXPECT_EQ(json["frame"], "0C 90");
  EXPECT_EQ(json["confirmed"], true);
  EXPECT_EQ(json["changed"], "2027-01-01T18:54:01.123Z");
  EXPECT_TRUE(json["problem"].is_null());
}

// The registry's rules as each face shows them, from the registry as its users write it.
struct RulesRow {
  const char* board;  // the [[board]] table's keys after id, port and address
  // Also JSON: each set lists output numbers, not the ids the registry uses.
  const char* interlocks;
  const char* deadTime;  // JSON
  const char* start;     // JSON
  const char* keeps;     // each output's keep, JSON
  const char* autoOffs;  // each output's auto_off, JSON
};

class Rules : public ::testing::TestWithParam<RulesRow> {};

// Each row is read once and written both with and without a state, so a rule that appears in only
// one of the two forms fails.
TEST_P(Rules, AreInEveryFormOfTheBoard) {
  const RulesRow& row = GetParam();
  // The row's text continues the same [[board]] table, so it has to start with plain keys and not
  // open another table.
  const registry::Registry read = registry::ReadRegistry(
      std::string("[[board]]\nid = \"shutter\"\nport = 1\naddress = 7\n") + row.board,
      "boards.toml");
  registry::Remembered state;
  state.outputs = relay::Outputs(false, false, false, true);
  for (const ordered_json& json :
       {registry::BoardJson(read.boards[0]), registry::BoardJson(read.boards[0], state)}) {
    EXPECT_EQ(json["interlocks"], ordered_json::parse(row.interlocks)) << json.dump();
    EXPECT_EQ(json["dead_time"], ordered_json::parse(row.deadTime)) << json.dump();
    EXPECT_EQ(json["start"], ordered_json::parse(row.start)) << json.dump();
    // Gathers one entry per output in output order, nulls included, so the expected arrays have
    // four entries even when the registry names only two outputs.
    ordered_json keeps = ordered_json::array();
    ordered_json autoOffs = ordered_json::array();
    for (const auto& output : json["outputs"]) {
      keeps.push_back(output["keep"]);
      autoOffs.push_back(output["auto_off"]);
    }
    EXPECT_EQ(keeps, ordered_json::parse(row.keeps)) << json.dump();
    EXPECT_EQ(autoOffs, ordered_json::parse(row.autoOffs)) << json.dump();
  }
}

// In the first row the ids "up" and "down" become the numbers 1 and 2. In the second, "b" belongs
// to both sets and the missing dead time becomes 100ms; in the third there are no interlocks, so
// the dead time stays null.
INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        RulesRow{
            R"(outputs = ["up", "down", { id = "heater", auto_off = "2h" }, { id = "fridge", keep = "on" }]
interlocks = [["up", "down"]]
dead_time = "500ms"
start = "off"
)",
            "[[1,2]]", R"("500ms")", R"("off")", R"([null,null,null,"on"])",
            R"([null,null,"2h",null])"},
        // The dead time a set gets when the registry gives none; sets that overlap.
        RulesRow{R"(outputs = ["a", "b", "c", { id = "d", keep = "off" }]
interlocks = [["a", "b"], ["b", "c"]]
start = "restore"
)",
                 "[[1,2],[2,3]]", R"("100ms")", R"("restore")", R"([null,null,null,"off"])",
                 "[null,null,null,null]"},
        RulesRow{R"(outputs = [{ id = "pump", auto_off = "90s" }, "fan"]
start = "0100"
)",
                 "[]", "null", R"("0100")", "[null,null,null,null]", R"(["90s",null,null,null])"}));

// Covers two ways of not knowing: a damaged record, which brings its own problem text, and no
// record at all, for which no text is set here. Both must still end with a problem that is not
// empty.
TEST(BoardJson, AStateNotKnownIsNullEverywhereAndSaysWhy) {
  state::Recalled damaged;
  damaged.status = state::Recalled::Status::kUnknown;
  damaged.problem = "/var/lib/vostem/x@12.state is damaged";
  state::Recalled none;
  none.status = state::Recalled::Status::kNone;
  for (const state::Recalled& recalled : {damaged, none}) {
    const ordered_json json =
        registry::BoardJson(Greenhouse().boards[0], registry::RememberedOf(recalled));
    for (const auto& output : json["outputs"]) EXPECT_TRUE(output["on"].is_null()) << json.dump();
    EXPECT_TRUE(json["frame"].is_null() && json["confirmed"].is_null() && json["changed"].is_null())
        << json.dump();
    // Stops the test here if problem is null, since get would throw on anything but a string.
    ASSERT_TRUE(json["problem"].is_string()) << json.dump();
    EXPECT_FALSE(json["problem"].get<std::string>().empty());
  }
  // The text of a damaged record is passed on unchanged, so the file it names reaches the user.
  EXPECT_EQ(registry::BoardJson(Greenhouse().boards[0], registry::RememberedOf(damaged))["problem"],
            damaged.problem);
}

// Only the address is known for such a board. It still lists four numbered outputs, so a reader
// needs no special case for it.
TEST(BoardJson, ABoardTheRegistryDoesNotNameHasTheSameFormWithNulls) {
  const ordered_json json = registry::BoardJson(registry::UnnamedBoard(7), registry::Remembered{});
  EXPECT_TRUE(json["id"].is_null() && json["label"].is_null() && json["port"].is_null())
      << json.dump();
  EXPECT_EQ(json["address"], 7);
  EXPECT_EQ(json["outputs"].size(), 4u);
  EXPECT_EQ(json["outputs"][3]["number"], 4);
  EXPECT_TRUE(json["outputs"][3]["id"].is_null());
}

// The byte FF can't occur in UTF-8, and the JSON library's dump throws on it by default. JsonText
// has to put U+FFFD, the bytes EF BF BD, in its place, so one bad label doesn't cost the whole
// answer.
TEST(BoardJson, TextThatIsNotUtf8IsReplacedNotRefused) {
  registry::Board board = registry::UnnamedBoard(1);
  board.outputs[0].label = "Pump \xFF";
  EXPECT_NE(registry::JsonText(registry::BoardJson(board)).find("Pump \xEF\xBF\xBD"),
            std::string::npos);
}

}  // namespace
