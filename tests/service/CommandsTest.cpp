/*
 * Checks the two directions of the MQTT text interface and the link between them. Incoming topics
 * and payloads go through ParseCommand, which yields either one command or a refusal with a
 * reason. Outgoing text is the board's state from BoardJson and the discovery records, parsed back
 * as JSON so that values are compared rather than raw text. The last test closes the loop by
 * feeding what a discovery record tells Home Assistant to send back into ParseCommand. The tests
 * share no state: each builds its own view, board and broker settings, and only the command tests
 * are driven by tables of rows.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "registry/BoardJson.h"
#include "service/mqtt/Commands.h"

namespace {

using mqtt::Changes;
using mqtt::Command;
using namespace std::chrono_literals;

// Short names keep a table row readable as four columns, one per output, with output 1 first.
constexpr auto On = relay::Change::kOn;
constexpr auto Off = relay::Change::kOff;
constexpr auto Toggle = relay::Change::kToggle;
constexpr std::nullopt_t __ = std::nullopt;

// One accepted message and the command it must become. There is no board field because the test
// expects greenhouse from each row, so a new row has to name that board in its topic.
struct Good {
  const char* topic;
  std::string payload;
  Command::Kind kind;
  // One entry per output. An empty entry means the command does not mention that output, which is
  // different from Off: "OFF" sent to output 4 leaves the first three entries empty.
  Changes changes;
  // Stays 0ms for a Change; only a Pulse carries a length.
  std::chrono::milliseconds duration;
};

class GoodCommands : public ::testing::TestWithParam<Good> {};

TEST_P(GoodCommands, BecomeOneCommand) {
  const Good& g = GetParam();
  const mqtt::Parsed p = mqtt::ParseCommand("home/vostem", g.topic, g.payload);
  // Has to be an ASSERT, since the lines below dereference the command. On failure it prints the
  // refusal, which tells why the row was not accepted.
  ASSERT_TRUE(p.command) << g.topic << " " << g.payload << ": " << p.refusal;
  EXPECT_EQ(p.command->board, "greenhouse");
  EXPECT_EQ(p.command->kind, g.kind);
  EXPECT_EQ(p.command->changes, g.changes);
  EXPECT_EQ(p.command->duration, g.duration);
}

constexpr auto kChange = Command::Kind::Change;
constexpr auto kPulse = Command::Kind::Pulse;

// The base topic here has two levels, so the board is the level after the whole base and not
// simply the second one. Words match in any letter case and surrounding whitespace is dropped, as
// "toggle\n" and " 750ms\n" show. Durations may have a fraction, so 1.5s becomes 1500ms, and both
// ends of the range are accepted: 10ms, and 24h as 24 * 3600 * 1000 = 86400000ms. In a whole-board
// payload the digit's position picks the output, so "1010" is On, Off, On, Off, while a JSON
// object leaves the outputs it does not name empty.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodCommands,
    ::testing::Values(
        Good{"home/vostem/greenhouse/1/set", "ON", kChange, {On, __, __, __}, 0ms},
        Good{"home/vostem/greenhouse/4/set", "OFF", kChange, {__, __, __, Off}, 0ms},
        Good{"home/vostem/greenhouse/2/set", "toggle\n", kChange, {__, Toggle, __, __}, 0ms},
        Good{"home/vostem/greenhouse/3/pulse", " 750ms\n", kPulse, {__, __, On, __}, 750ms},
        Good{"home/vostem/greenhouse/3/pulse", "500ms", kPulse, {__, __, On, __}, 500ms},
        Good{"home/vostem/greenhouse/3/pulse", "2s", kPulse, {__, __, On, __}, 2000ms},
        Good{"home/vostem/greenhouse/1/pulse", "1.5s", kPulse, {On, __, __, __}, 1500ms},
        Good{"home/vostem/greenhouse/1/pulse", "10ms", kPulse, {On, __, __, __}, 10ms},
        Good{"home/vostem/greenhouse/1/pulse", "24h", kPulse, {On, __, __, __}, 86400000ms},
        Good{"home/vostem/greenhouse/set", "1010", kChange, {On, Off, On, Off}, 0ms},
        Good{"home/vostem/greenhouse/set", "0000", kChange, {Off, Off, Off, Off}, 0ms},
        Good{"home/vostem/greenhouse/set",
             R"({"1":"ON","3":"TOGGLE"})",
             kChange,
             {On, __, Toggle, __},
             0ms},
        Good{"home/vostem/greenhouse/set", R"( {"4":"off"} )", kChange, {__, __, __, Off}, 0ms}));

// One message that must not become a command. The row passes only when the reason and the board
// both match, so a message refused for a different cause than the intended one still fails.
struct Bad {
  std::string topic;
  // A std::string rather than a C string, so that a row can hold a zero byte in its payload.
  std::string payload;
  const char* why;    // a part of the refusal
  const char* board;  // the board the refusal may be told to
};

class BadCommands : public ::testing::TestWithParam<Bad> {};

TEST_P(BadCommands, AreRefusedWithAReason) {
  const Bad& b = GetParam();
  const mqtt::Parsed p = mqtt::ParseCommand("vostem", b.topic, b.payload);
  EXPECT_FALSE(p.command);
  // Looks for a fragment only, so the wording around it may change without touching the table. An
  // empty fragment would match any refusal and prove nothing.
  EXPECT_NE(p.refusal.find(b.why), std::string::npos) << p.refusal;
  EXPECT_EQ(p.board, b.board);
}

// The board is "a" whenever that level of the topic is a valid name, even if the rest is not a
// command topic, and empty when the name is invalid or the topic lies outside the base. The hint
// for a missing unit offers only values in range: 500 could be ms or s, but 5 gets just 5s because
// 5ms is under the 10ms minimum. The length 3 in the "ON\0" row keeps the zero byte; without it
// the string would end early and be a valid ON. The twenty nines exceed a 64-bit integer and must
// still get the ordinary refusal. The UTF-8 rows are a lead byte without its continuation, a
// surrogate and an overlong form.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCommands,
    ::testing::Values(Bad{"vostem/a/1/set", "ONN", "not ON, OFF or TOGGLE", "a"},
                      Bad{"vostem/a/1/set", "", "not ON, OFF or TOGGLE", "a"},
                      Bad{"vostem/a/1/set", std::string("ON\0", 3), "not ON, OFF or TOGGLE", "a"},
                      Bad{"vostem/a/5/set", "ON", "not a command topic", "a"},
                      Bad{"vostem/a/0/set", "ON", "not a command topic", "a"},
                      Bad{"vostem/a/1/pulse", "500", "500 has no unit: write 500ms or 500s", "a"},
                      Bad{"vostem/a/1/pulse", " 20\n", "20 has no unit: write 20ms or 20s", "a"},
                      Bad{"vostem/a/1/pulse", "5", "5 has no unit: write 5s", "a"},
                      Bad{"vostem/a/1/pulse", "25h", "not from 10ms to 24h", "a"},
                      Bad{"vostem/a/1/pulse", "-1s", "not a duration", "a"},
                      Bad{"vostem/a/1/pulse", "1.s", "not a duration", "a"},
                      Bad{"vostem/a/1/pulse", "1e3", "not a duration", "a"},
                      Bad{"vostem/a/1/pulse", "99999999999999999999", "has no unit", "a"},
                      Bad{"vostem/a/set", "101", "neither four digits", "a"},
                      Bad{"vostem/a/set", "10102", "neither four digits", "a"},
                      Bad{"vostem/a/set", "{\"1\":\"ON\"", "not a valid JSON object", "a"},
                      Bad{"vostem/a/set", "{}", "names no output", "a"},
                      Bad{"vostem/a/set", R"({"5":"ON"})", "not an output", "a"},
                      Bad{"vostem/a/set", R"({"1":true})", "not ON, OFF or TOGGLE", "a"},
                      Bad{"vostem/a/set", R"({"1":"ON","1":"OFF"})", "key \"1\" is named twice",
                          "a"},
                      Bad{"vostem/a/set", R"({"1":"DIM"})", "not ON, OFF or TOGGLE", "a"},
                      Bad{"vostem/a/set", std::string(1025, '1'), "over 1024", "a"},
                      Bad{"vostem/a/1/set", "\xC3\x28", "UTF-8", "a"},
                      Bad{"vostem/a/1/set", "\xED\xA0\x80", "UTF-8", "a"},
                      Bad{"vostem/a/1/set", "\xC0\xAF", "UTF-8", "a"},
                      Bad{"vostem/a b/1/set", "ON", "not a board name", ""},
                      Bad{"vostem/a+/1/set", "ON", "not a board name", ""},
                      Bad{"vostem/#/set", "ON", "not a board name", ""},
                      Bad{"vostem//1/set", "ON", "not a board name", ""},
                      Bad{"vostem/a/1/set/x", "ON", "not a command topic", "a"},
                      Bad{"other/a/1/set", "ON", "not under vostem", ""}));

// A payload in a message reads as it was sent, except what could forge a line or a screen.
TEST(QuotePayload, ShowsQuotesAndLettersAndEscapesControls) {
  // Quotes and backslashes pass through unchanged, while control bytes and bytes that are not
  // UTF-8 turn into \x and two hex digits. The shown part is limited to 40 bytes and never ends
  // inside a character: 39 letters plus a two-byte character make 41 bytes, so the whole character
  // is dropped and 39 letters remain, while 41 single-byte letters are cut to 40. The dots come
  // after the closing quote, so they cannot be taken for part of the payload.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"1":"x"})", R"("{"1":"x"}")"},
      {"a\\b", R"("a\b")"},
      {"ON\nOFF\x1B[2J", R"("ON\x0AOFF\x1B[2J")"},
      {"Pumpe \xC3\xBC", "\"Pumpe \xC3\xBC\""},
      {std::string(39, 'a') + "\xC3\xBC", "\"" + std::string(39, 'a') + "\"..."},
      {std::string(41, 'b'), "\"" + std::string(40, 'b') + "\"..."},
      {"\xFF", R"("\xFF")"},
  };
  for (const auto& [payload, shown] : rows) EXPECT_EQ(service::QuotePayload(payload), shown);
}

TEST(Utf8, AcceptsEveryPlaneAndRefusesWhatIsNotUtf8) {
  // Covers sequences of two, three and four bytes next to plain ASCII.
  EXPECT_TRUE(mqtt::IsUtf8("ON \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(mqtt::IsUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(mqtt::IsUtf8("\xE2\x82"));          // cut short
  EXPECT_FALSE(mqtt::IsUtf8("\xFF"));
}

TEST(BoardJson, IsTheOneFormWithTheKeysHomeAssistantReadsBeside) {
  mqtt::BoardView view;
  view.outputs = {true, false, true, false};
  view.frame = std::string("\x0C\xA0", 2);
  view.confirmed = false;
  view.changed =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'798'916'041'123));
  // The number given here is the address, which is why the JSON is expected to show 12 without it
  // being set again.
  registry::Board board = registry::UnnamedBoard(12);
  board.id = "greenhouse";
  board.label = "Greenhouse";
  board.port = 3;
  board.outputs[0].id = "pump";
  // Parsing throws on malformed text, so this line also checks that the output is valid JSON.
  const auto json = nlohmann::ordered_json::parse(mqtt::BoardJson(view, board, ""));
  // The same keys and forms as the HTTP API and vostemctl state --json.
  EXPECT_EQ(json["id"], "greenhouse");
  EXPECT_EQ(json["port"], 3);
  EXPECT_EQ(json["address"], 12);
  EXPECT_EQ(json["outputs"][0]["id"], "pump");
  EXPECT_EQ(json["outputs"][0]["on"], true);
  // An output without an id must still have the key, holding null. The parsed value is const, so
  // reading a key does not add it when it is absent.
  EXPECT_TRUE(json["outputs"][1]["id"].is_null());
  EXPECT_EQ(json["frame"], "0C A0");
  EXPECT_EQ(json["confirmed"], false);
  EXPECT_EQ(json["changed"], "2027-01-02T18:54:01.123Z");
  // And the keys this topic always had.
  EXPECT_EQ(json["1"], "ON");
  // The top-level keys count outputs from 1, while the outputs array counts from 0, so "2" and
  // outputs[1] are the same output.
  EXPECT_EQ(json["2"], "OFF");
  EXPECT_EQ(json["4"], "OFF");
  EXPECT_EQ(json["error"], "");
  // A board on a numbered port has no device key; it appears only when the line is named by its
  // path, as a later test shows.
  EXPECT_FALSE(json.contains("device"));
}

TEST(BoardJson, CarriesTheRegistrysRulesAsHomeAssistantAttributes) {
  mqtt::BoardView view;
  view.outputs = {false, false, false, true};
  // Takes the board from registry text rather than filling in fields, so the test covers the way
  // from the configured rules to the published keys. The board is copied out, because the registry
  // it comes from is a temporary.
  const registry::Board board = registry::ReadRegistry(R"([[board]]
id = "shutter"
port = 1
address = 7
outputs = ["up", "down", { id = "heater", auto_off = "2h" }, { id = "fridge", keep = "on" }]
interlocks = [["up", "down"]]
start = "off"
)",
                                                       "boards.toml")
                                    .boards.at(0);
  const auto json = nlohmann::json::parse(mqtt::BoardJson(view, board, ""));
  // The registry pairs outputs by id, but the JSON gives their numbers counted from 1: "up" and
  // "down" become 1 and 2.
  EXPECT_EQ(json["interlocks"], nlohmann::json::parse("[[1,2]]"));
  // The registry text above sets no dead time, so this is the default.
  EXPECT_EQ(json["dead_time"], "100ms");
  EXPECT_EQ(json["start"], "off");
  EXPECT_EQ(json["outputs"][2]["auto_off"], "2h");
  EXPECT_EQ(json["outputs"][3]["keep"], "on");
  EXPECT_TRUE(json["outputs"][0]["keep"].is_null() && json["outputs"][0]["auto_off"].is_null());
}

// Home Assistant's attributes show when vostemd switches an output off by itself.
TEST(BoardJson, CarriesEachOutputsAutoOffDeadline) {
  mqtt::BoardView view;
  view.outputs = {false, false, true, false};
  view.changed =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'798'916'041'123));
  // Set apart from the time of the last change, to show which of the two the deadline counts from.
  // The output went on at 18:24:01.123, and two hours later is 20:24:01.123; counting from the
  // change at 18:54:01.123 would give 20:54:01.123.
  view.wentOn[2] = *view.changed - std::chrono::minutes(30);
  registry::Board board = registry::UnnamedBoard(12);
  board.id = "shutter";
  board.outputs[2].autoOff = std::chrono::hours(2);
  const auto json = nlohmann::ordered_json::parse(mqtt::BoardJson(view, board, ""));
  EXPECT_EQ(json["outputs"][2]["auto_off_at"], "2027-01-02T20:24:01.123Z");
  EXPECT_TRUE(json["outputs"][0]["auto_off_at"].is_null());
}

TEST(BoardJson, NamesALineByItsPathAndKeepsAnyErrorOneString) {
  mqtt::BoardView view;
  view.outputs = {true, false, true, false};
  registry::Board board = registry::UnnamedBoard(12);
  board.device = "/dev/serial/by-id/usb-\"relay\"";
  // The error holds quotes, a line break and a byte that is not UTF-8, and the result must still
  // parse.
  const auto json = nlohmann::json::parse(
      mqtt::BoardJson(view, board, "Port \"COM3\" is not open\n\xFF (the line went away)"));
  EXPECT_EQ(json["device"], "/dev/serial/by-id/usb-\"relay\"");
  // With a device path set, port carries the same path instead of a number.
  EXPECT_EQ(json["port"], "/dev/serial/by-id/usb-\"relay\"");
  EXPECT_EQ(json["address"], 12);
  // The first 24 characters end with the line break, just before the invalid byte, so the test
  // leaves open what that byte is replaced with.
  EXPECT_EQ(json["error"].get<std::string>().substr(0, 24), "Port \"COM3\" is not open\n");
  EXPECT_EQ(json["1"], "ON");
}

TEST(Discovery, OneSwitchPerOutputAsHomeAssistantReadsIt) {
  mqtt::BrokerConfig broker;
  broker.clientId = "vostem-lab";
  broker.baseTopic = "home/relays";
  registry::Board board;
  board.id = "greenhouse";
  board.label = "Greenhouse";
  board.port = 3;
  board.address = 12;
  const char* labels[] = {"pump", "fan", "lamp", "heater"};
  for (int i = 0; i < 4; ++i) board.outputs[i].label = labels[i];
  // Outputs are numbered from 1 here, so 2 selects outputs[1], whose label is "fan".
  const mqtt::Discovery d = mqtt::DiscoveryFor(broker, board, 2, "1.4.0");
  EXPECT_EQ(d.topic, "homeassistant/switch/vostem-lab/greenhouse_2/config");
  const auto json = nlohmann::json::parse(d.json);
  const nlohmann::json online = "online", offline = "offline";
  // The value is a JSON value, so one table can mix strings, numbers and booleans and the
  // comparison also checks the type: a qos of "2" would not match 2.
  struct Key {
    const char* pointer;
    nlohmann::json value;
  };
  const Key keys[] = {
      {"/unique_id", "vostem-lab_greenhouse_2"},
      // The entity id from the board's id and the output's number, not from the labels.
      {"/default_entity_id", "switch.greenhouse_2"},
      {"/object_id", "greenhouse_2"},
      {"/name", "fan"},
      {"/command_topic", "home/relays/greenhouse/2/set"},
      {"/state_topic", "home/relays/greenhouse/2"},
      {"/payload_on", "ON"},
      {"/payload_off", "OFF"},
      {"/availability/0/topic", "home/relays/bridge/state"},
      {"/availability/0/payload_available", online},
      {"/availability/0/payload_not_available", offline},
      {"/availability/1/topic", "home/relays/greenhouse/availability"},
      {"/availability/1/payload_available", online},
      {"/availability/1/payload_not_available", offline},
      {"/availability_mode", "all"},
      {"/json_attributes_topic", "home/relays/greenhouse"},
      {"/qos", 2},
      {"/retain", false},
      {"/device/identifiers/0", "vostem-lab_greenhouse"},
      {"/device/name", "Greenhouse"},
      {"/device/manufacturer", "Vostem"},
      {"/device/model", "4-output relay board"},
      {"/device/sw_version", "1.4.0"},
      {"/origin/name", "vostemd"},
      {"/origin/sw_version", "1.4.0"},
  };
  for (const Key& key : keys) {
    const nlohmann::json::json_pointer pointer(key.pointer);
    // Checked before the value is read, so a missing key stops the test with its name and the
    // whole record printed.
    ASSERT_TRUE(json.contains(pointer)) << key.pointer << " in " << d.json;
    EXPECT_EQ(json[pointer], key.value) << key.pointer;
  }
  // Nothing beside them: the old availability_topic would be read instead of the list, and
  // the line and address are configuration, not what the device is.
  EXPECT_EQ(json.flatten().size(), std::size(keys)) << d.json;
  EXPECT_FALSE(json.contains("availability_topic"));
}

// A kept output is shown, never offered to switch: a sensor of its value, and after a reload
// that keeps it the switch record it had is the one to empty (and the other way round).
TEST(Discovery, AKeptOutputIsASensorWithNothingToCommand) {
  mqtt::BrokerConfig broker;
  broker.clientId = "vostem-lab";
  broker.baseTopic = "home/relays";
  registry::Board board;
  board.id = "shutter";
  board.outputs[3].label = "fridge";
  board.outputs[3].keep = true;
  // The kind of entity is part of the topic, so keeping an output moves its record to another
  // topic instead of replacing the old one.
  const mqtt::Discovery kept = mqtt::DiscoveryFor(broker, board, 4);
  EXPECT_EQ(kept.topic, "homeassistant/binary_sensor/vostem-lab/shutter_4/config");
  const auto json = nlohmann::json::parse(kept.json);
  EXPECT_EQ(json["default_entity_id"], "binary_sensor.shutter_4");
  EXPECT_EQ(json["state_topic"], "home/relays/shutter/4");
  EXPECT_EQ(json["payload_on"], "ON");
  EXPECT_FALSE(json.contains("command_topic")) << kept.json;
  EXPECT_FALSE(json.contains("retain")) << kept.json;
  // Keeping output 4 does not affect its neighbour, which remains a switch.
  EXPECT_EQ(mqtt::DiscoveryFor(broker, board, 3).topic,
            "homeassistant/switch/vostem-lab/shutter_3/config");
  // Gives, for each output, the topic of the kind it does not have now: a sensor topic for the
  // switches 1 to 3, and a switch topic for the kept output 4.
  const std::vector<std::string> former = mqtt::FormerDiscoveries(broker, board);
  ASSERT_EQ(former.size(), 4u);
  EXPECT_EQ(former[2], "homeassistant/binary_sensor/vostem-lab/shutter_3/config");
  EXPECT_EQ(former[3], "homeassistant/switch/vostem-lab/shutter_4/config");
  // The sweep looks under the sensors' node too, or a sensor left by a removed board stays.
  EXPECT_TRUE(mqtt::InDiscoveryNode(broker, former[2]));
}

// The board's button, one tap from any state to a known one, in the same device as its
// switches.
TEST(Discovery, OneAllOffButtonPerBoardAsHomeAssistantReadsIt) {
  mqtt::BrokerConfig broker;
  broker.clientId = "vostem-lab";
  broker.baseTopic = "home/relays";
  registry::Board board;
  board.id = "greenhouse";
  board.label = "Greenhouse";
  board.port = 3;
  board.address = 12;
  const std::vector<mqtt::Discovery> all = mqtt::DiscoveriesFor(broker, board, "1.4.0");
  // The four outputs come first and the button last, at index 4. The size is asserted because the
  // lines below index into the vector.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].topic, "homeassistant/switch/vostem-lab/greenhouse_1/config");
  const mqtt::Discovery& d = all[4];
  EXPECT_EQ(d.topic, "homeassistant/button/vostem-lab/greenhouse_all_off/config");
  const auto json = nlohmann::json::parse(d.json);
  struct Key {
    const char* pointer;
    nlohmann::json value;
  };
  const Key keys[] = {
      {"/unique_id", "vostem-lab_greenhouse_all_off"},
      {"/default_entity_id", "button.greenhouse_all_off"},
      {"/object_id", "greenhouse_all_off"},
      {"/name", "All off"},
      {"/command_topic", "home/relays/greenhouse/set"},
      {"/payload_press", "0000"},
      {"/availability/0/topic", "home/relays/bridge/state"},
      {"/availability/0/payload_available", "online"},
      {"/availability/0/payload_not_available", "offline"},
      {"/availability/1/topic", "home/relays/greenhouse/availability"},
      {"/availability/1/payload_available", "online"},
      {"/availability/1/payload_not_available", "offline"},
      {"/availability_mode", "all"},
      {"/json_attributes_topic", "home/relays/greenhouse"},
      {"/qos", 2},
      {"/retain", false},
      {"/device/identifiers/0", "vostem-lab_greenhouse"},
      {"/device/name", "Greenhouse"},
      {"/device/manufacturer", "Vostem"},
      {"/device/model", "4-output relay board"},
      {"/device/sw_version", "1.4.0"},
      {"/origin/name", "vostemd"},
      {"/origin/sw_version", "1.4.0"},
  };
  for (const Key& key : keys) {
    const nlohmann::json::json_pointer pointer(key.pointer);
    ASSERT_TRUE(json.contains(pointer)) << key.pointer << " in " << d.json;
    EXPECT_EQ(json[pointer], key.value) << key.pointer;
  }
  // Flattening gives one entry per leaf value. With every listed key already found, an equal count
  // means the record holds nothing else, so a key added to the record needs a row here too.
  EXPECT_EQ(json.flatten().size(), std::size(keys)) << d.json;
  // What it sends is a whole-board payload the command topic takes, at any state.
  const mqtt::Parsed pressed =
      mqtt::ParseCommand("home/relays", json["command_topic"].get<std::string>(),
                         json["payload_press"].get<std::string>());
  ASSERT_TRUE(pressed.command);
  // An empty entry does not compare equal to Off, so this also proves that the button names all
  // four outputs and leaves none as it was.
  for (const auto& change : pressed.command->changes) EXPECT_EQ(change, Off);
}

}  // namespace
