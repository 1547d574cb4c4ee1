// The one JSON form of a board: the keys and forms every face writes, from a registry read as
// its users write it.

#include <gtest/gtest.h>

#include "registry/BoardJson.h"
#include "state/Store.h"

namespace {

using nlohmann::ordered_json;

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

std::vector<std::string> Keys(const ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

TEST(BoardJson, TheRegistryAloneGivesTheBoardPartWithoutState) {
  const registry::Registry known = Greenhouse();
  const ordered_json json = registry::BoardJson(known.boards[0]);
  EXPECT_EQ(Keys(json), (std::vector<std::string>{"id", "label", "port", "address", "outputs"}));
  EXPECT_EQ(json["port"], 3);
  EXPECT_EQ(json["address"], 12);
  EXPECT_EQ(json["outputs"][1],
            ordered_json({{"number", 2}, {"id", "door"}, {"label", "door"}, {"pulse", "1.5s"}}));
  EXPECT_TRUE(json["outputs"][2]["id"].is_null()) << json.dump();
  EXPECT_EQ(json["outputs"][2]["label"], "Output 3");
  EXPECT_TRUE(json["outputs"][0]["pulse"].is_null());
  EXPECT_EQ(registry::BoardJson(known.boards[1])["port"], "rfc2217://lab-pi:7000");
}

TEST(BoardJson, AKnownStateGivesEachOutputAndTheFrameAndTheTimeToTheMillisecond) {
  registry::Remembered state;
  state.outputs = relay::Outputs(true, false, false, true);
  state.confirmed = true;
  state.changed =
      std::chrono::system_clock::from_time_t(1'798'829'641) + std::chrono::milliseconds(123);
  const ordered_json json = registry::BoardJson(Greenhouse().boards[0], state);
  EXPECT_EQ(Keys(json), (std::vector<std::string>{"id", "label", "port", "address", "outputs",
                                                  "frame", "confirmed", "changed", "changed_by",
                                                  "changed_through", "problem", "error"}));
  EXPECT_TRUE(json["changed_by"].is_null()) << "a state recorded before it kept who changed it";
  state.by = state::Origin{state::Face::kMqtt, "home/greenhouse/pump/set"};
  const ordered_json by = registry::BoardJson(Greenhouse().boards[0], state);
  EXPECT_EQ(by["changed_by"], "home/greenhouse/pump/set");
  EXPECT_EQ(by["changed_through"], "mqtt");
  EXPECT_EQ(json["outputs"][0]["on"], true);
  EXPECT_EQ(json["outputs"][1]["on"], false);
  EXPECT_EQ(json["outputs"][3]["on"], true);
  EXPECT_EQ(json["frame"], "0C 90");
  EXPECT_EQ(json["confirmed"], true);
  EXPECT_EQ(json["changed"], "2027-01-01T18:54:01.123Z");
  EXPECT_TRUE(json["problem"].is_null());
}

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
    ASSERT_TRUE(json["problem"].is_string()) << json.dump();
    EXPECT_FALSE(json["problem"].get<std::string>().empty());
  }
  EXPECT_EQ(registry::BoardJson(Greenhouse().boards[0], registry::RememberedOf(damaged))["problem"],
            damaged.problem);
}

TEST(BoardJson, ABoardTheRegistryDoesNotNameHasTheSameFormWithNulls) {
  const ordered_json json = registry::BoardJson(registry::UnnamedBoard(7), registry::Remembered{});
  EXPECT_TRUE(json["id"].is_null() && json["label"].is_null() && json["port"].is_null())
      << json.dump();
  EXPECT_EQ(json["address"], 7);
  EXPECT_EQ(json["outputs"].size(), 4u);
  EXPECT_EQ(json["outputs"][3]["number"], 4);
  EXPECT_TRUE(json["outputs"][3]["id"].is_null());
}

TEST(BoardJson, TextThatIsNotUtf8IsReplacedNotRefused) {
  registry::Board board = registry::UnnamedBoard(1);
  board.outputs[0].label = "Pump \xFF";
  EXPECT_NE(registry::JsonText(registry::BoardJson(board)).find("Pump \xEF\xBF\xBD"),
            std::string::npos);
}

}  // namespace
