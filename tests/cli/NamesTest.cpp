// vostemctl by the registry's ids: boards and outputs by name through the simulated line, the
// frames checked; what the registry names shown beside the state; the refusals that name the
// registry and what it holds; completion from the registry.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/cli/Cli.h"
#include "tests/support/Pty.h"

using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::RunResult;
using testing_support::ScopedEnv;

namespace {

// Checks that vostemctl turns the ids of a registry file into the port, address and output bits
// that can also be given by number. The fixture writes a registry of two boards, greenhouse
// reached through port 1 and cellar through a device path, and points VOSTEM_BOARDS at it. Tests
// run commands through Ctl and read what was sent from the pseudo-terminals line and cellar.
// Commands build on each other: a set leaves a remembered state, which on, toggle, pulse, state
// and forget then work from. Sent frames wait until they are read, so earlier ones are taken out
// before later ones are checked.
class NamesTest : public testing_support::CliTest {
 protected:
  NamesTest() {
    folder.Link(1, line.SlavePath());
    std::ofstream(registryFile) << R"([[board]]
id = "greenhouse"
label = "Grow\u001b[2Jhouse"
port = 1
address = 12
outputs = ["pump", "fan", { id = "lamp", label = "Grow lamp" }, { id = "door", pulse = "40ms" }]

[[board]]
id = "cellar"
port = ")" + cellar.SlavePath() + R"("
address = 3
outputs = ["heater"]
)";
    // A registry that others may write is refused, so the mode is set here instead of being left
    // to the umask. The temporary stream above is closed at the end of its statement, so the text
    // is on disk by now.
    chmod(registryFile.c_str(), 0600);
  }

  RunResult Ctl(std::vector<std::string> args) { return Vostemctl(std::move(args)); }

  // The outputs' on or off, output 1 first, of a board as state --json writes it.
  static nlohmann::json OnOf(const nlohmann::json& board) {
    // Starts as an array because a default json value is null, and a board without outputs would
    // then compare as null and not as [].
    nlohmann::json on = nlohmann::json::array();
    for (const auto& output : board["outputs"]) on.push_back(output["on"]);
    return on;
  }

  // The bytes of one command: the address, then the four outputs in the upper half of the second
  // byte with output 1 highest. Frame(12, 0b1000) is 0C 80. The string is built from a list of two
  // characters, so the zero byte of Frame(12, 0) is kept and the length is still 2.
  static std::string Frame(int address, int outputs) {
    return std::string({static_cast<char>(address), static_cast<char>(outputs << 4)});
  }

  PortFolder folder;
  Pty line, cellar;
  // Must stand before boards: members are initialised in the order they are declared, and boards
  // is given this path.
  std::string registryFile = home.Path() + "/boards.toml";
  ScopedEnv boards{"VOSTEM_BOARDS", registryFile};
};

// Each row: a command by name and the frame it sends board 12 (all outputs off before).
struct NamedRow {
  std::vector<std::string> command;
  // The four outputs as Frame takes them, output 1 as the highest bit: 0b0101 is fan and door.
  int sent;
};

class NamedChange : public NamesTest, public testing::WithParamInterface<NamedRow> {};

TEST_P(NamedChange, ReachesTheRegistrysBoardAndOutputs) {
  // on, off and toggle change a remembered state, so the row needs a known one to start from. The
  // frame of this set is read before the row's command runs, or it would be taken for the
  // command's own.
  RunResult r = Ctl({"set", "greenhouse", "0000"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(line.ReadExactly(2), Frame(12, 0));
  r = Ctl(GetParam().command);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line.ReadExactly(2), Frame(12, GetParam().sent));
  // One command sends one frame: anything left on the line after those two bytes fails the row.
  EXPECT_EQ(line.Read(), "");
}

// Ids and numbers may be mixed: toggling 2 and lamp from 0000 flips outputs 2 and 3, which gives
// 0110 and the bytes 0C 60. Switching off pump, which is off already, still sends a frame.
INSTANTIATE_TEST_SUITE_P(Commands, NamedChange,
                         testing::Values(NamedRow{{"on", "greenhouse", "pump"}, 0b1000},
                                         NamedRow{{"on", "greenhouse", "fan", "door"}, 0b0101},
                                         NamedRow{{"toggle", "greenhouse", "2", "lamp"}, 0b0110},
                                         NamedRow{{"on", "greenhouse", "all"}, 0b1111},
                                         NamedRow{{"off", "greenhouse", "pump"}, 0b0000},
                                         NamedRow{{"set", "greenhouse", "1010"}, 0b1010},
                                         NamedRow{{"on", "-v", "greenhouse", "lamp"}, 0b0010}));

TEST_F(NamesTest, ABoardOnADevicePathIsPressedThereAndOnlyThere) {
  RunResult r = Ctl({"set", "-v", "cellar", "0001"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cellar.ReadExactly(2), Frame(3, 0b0001));
  EXPECT_NE(r.out.find("the line " + cellar.SlavePath()), std::string::npos) << r.out;
  // heater is output 1, so the toggle flips outputs 1 and 4 of the remembered 0001: output 1 goes
  // on, output 4 goes off, and 1000 is sent as 03 80.
  r = Ctl({"toggle", "cellar", "heater", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cellar.ReadExactly(2), Frame(3, 0b1000));
  // Neither command for cellar may reach port 1, where greenhouse is.
  EXPECT_EQ(line.Read(), "");
  // The remembered state is the line's, whichever way the board was named.
  const nlohmann::json state = nlohmann::json::parse(Ctl({"state", "cellar", "--json"}).out);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0]["id"], "cellar");
  EXPECT_EQ(state[0]["address"], 3);
  EXPECT_EQ(OnOf(state[0]), nlohmann::json({true, false, false, false}));
}

TEST_F(NamesTest, APulseWithoutDurationTakesTheOutputsPulseAndSwitchesBack) {
  ASSERT_EQ(Ctl({"set", "greenhouse", "1000"}).status, 0);
  ASSERT_EQ(line.ReadExactly(2), Frame(12, 0b1000));
  // A dry run that sent anything would put its bytes ahead of the real pulse's, and the four bytes
  // read below would not match.
  const RunResult r = Ctl({"pulse", "-n", "greenhouse", "door"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("then, 40ms later"), std::string::npos) << r.out;
  ASSERT_EQ(Ctl({"pulse", "greenhouse", "door"}).status, 0);
  // The pulse starts from the remembered 1000. Door is output 4, so 1001 goes out first and 1000
  // follows; pump stays on throughout.
  EXPECT_EQ(line.ReadExactly(4), Frame(12, 0b1001) + Frame(12, 0b1000));
  // --for still wins; an output without its own pulse keeps the default.
  EXPECT_NE(Ctl({"pulse", "-n", "--for", "2s", "greenhouse", "door"}).out.find("2s later"),
            std::string::npos);
  EXPECT_NE(Ctl({"pulse", "-n", "greenhouse", "pump"}).out.find("1s later"), std::string::npos);
}

struct Refusal {
  std::vector<std::string> command;
  // Pieces of the error text, each looked for on its own. The word FILE stands for the registry's
  // path, which is not known when the table of rows is built.
  std::vector<std::string> says;
};

class NamedRefusal : public NamesTest, public testing::WithParamInterface<Refusal> {};

TEST_P(NamedRefusal, IsAUsageErrorThatNamesTheRegistryAndSendsNothing) {
  const RunResult r = Ctl(GetParam().command);
  EXPECT_EQ(r.status, 2) << r.err;
  // Taken by value, since FILE is replaced here and the row itself must stay as it is.
  for (std::string says : GetParam().says) {
    if (says == "FILE") says = registryFile;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }
  EXPECT_EQ(line.Read(), "");
  EXPECT_EQ(cellar.Read(), "");
}

// The rows cover an unknown board, an unknown output, no outputs at all, a board given both by id
// and by number, and a bad output pattern. In the last one greenhouse is a valid id, so the
// refusal has to come from 10x0.
INSTANTIATE_TEST_SUITE_P(
    Commands, NamedRefusal,
    testing::Values(Refusal{{"on", "attic", "pump"},
                            {"'attic' is not a board of", "FILE", "greenhouse, cellar"}},
                    Refusal{{"set", "attic", "1010"}, {"FILE", "greenhouse, cellar"}},
                    Refusal{{"state", "attic"}, {"FILE", "greenhouse, cellar"}},
                    Refusal{{"on", "greenhouse", "heater"},
                            {"'heater' is not an output of 'greenhouse'", "FILE",
                             "pump, fan, lamp, door"}},
                    Refusal{{"on", "greenhouse"}, {"name the outputs of 'greenhouse'"}},
                    Refusal{{"on", "-p", "1", "-a", "12", "greenhouse", "pump"}, {"one way only"}},
                    Refusal{{"set", "-p", "1", "greenhouse", "1010"}, {"one way only"}},
                    Refusal{{"set", "greenhouse", "10x0"}, {"OUTPUTS must be four characters"}}));

TEST_F(NamesTest, WithoutARegistryABoardIdSaysWhereRegistriesAreLookedFor) {
  // Covers the fixture's own setting for the length of this test. The registry file still exists,
  // but the variable now names a path where there is none.
  ScopedEnv none("VOSTEM_BOARDS", home.Path() + "/missing.toml");
  const RunResult r = Ctl({"on", "greenhouse", "pump"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("there is no registry of boards"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(home.Path() + "/.config/vostem/boards.toml"), std::string::npos) << r.err;
  // By number everything works as before.
  ASSERT_EQ(Ctl({"set", "-p", "1", "-a", "12", "0100"}).status, 0);
  EXPECT_EQ(line.ReadExactly(2), Frame(12, 0b0100));
  // rfind with position 0 can match at the start alone, so this asks whether the output begins
  // with the words.
  EXPECT_EQ(Ctl({"boards"}).out.rfind("No registry of boards", 0), 0u);
}

TEST_F(NamesTest, StateAndBoardsShowIdsAndLabelsEscaped) {
  ASSERT_EQ(Ctl({"set", "greenhouse", "0011"}).status, 0);
  // Board 7 shares port 1 with greenhouse but is not in the registry, so the list holds one board
  // with names and one without.
  ASSERT_EQ(Ctl({"set", "-p", "1", "-a", "7", "1111"}).status, 0);
  line.ReadExactly(4);
  const RunResult text = Ctl({"state"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "a label reached the terminal raw";
  EXPECT_NE(text.out.find("greenhouse"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Grow"), std::string::npos) << text.out;

  const nlohmann::json list = nlohmann::json::parse(Ctl({"state", "--json"}).out);
  ASSERT_EQ(list.size(), 2u);
  for (const nlohmann::json& board : list) {
    EXPECT_TRUE(board.contains("ports") && board.contains("line") && board.contains("confirmed"));
    if (board["address"] == 12) {
      EXPECT_EQ(board["id"], "greenhouse");
      // JSON carries the label as the registry means it: parsing gives back the real escape
      // character, which the text output above must not contain.
      EXPECT_EQ(board["label"], "Grow\x1b[2Jhouse");
      EXPECT_EQ(board["output_names"][2]["id"], "lamp");
      EXPECT_EQ(board["output_names"][2]["label"], "Grow lamp");
    } else {
      // A board the registry does not know still has both keys, with null as their value, so a
      // reader of the JSON need not test for their presence.
      EXPECT_TRUE(board["id"].is_null());
      EXPECT_TRUE(board["output_names"].is_null());
    }
  }
  const nlohmann::json only = nlohmann::json::parse(Ctl({"state", "greenhouse", "--json"}).out);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(OnOf(only[0]), nlohmann::json({false, false, true, true}));

  const RunResult shown = Ctl({"boards"});
  EXPECT_EQ(shown.out.rfind("Registry: " + registryFile + "\n", 0), 0u) << shown.out;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
  const nlohmann::json registry = nlohmann::json::parse(Ctl({"boards", "--json"}).out);
  EXPECT_EQ(registry["registry"], registryFile);
  // The port keeps the type it has in the registry: a number for greenhouse, a path as a string
  // for cellar.
  EXPECT_EQ(registry["boards"][0]["port"], 1);
  EXPECT_EQ(registry["boards"][1]["port"], cellar.SlavePath());
  EXPECT_EQ(registry["boards"][0]["outputs"][3]["pulse"], "40ms");
}

TEST_F(NamesTest, StateNamesTheOutputsByTheirIdsForOneBoardAndInTheList) {
  ASSERT_EQ(Ctl({"set", "greenhouse", "0110"}).status, 0);
  ASSERT_EQ(Ctl({"set", "cellar", "1000"}).status, 0);
  ASSERT_EQ(Ctl({"set", "-p", "1", "-a", "7", "1111"}).status, 0);
  line.ReadExactly(4);
  cellar.ReadExactly(2);
  // The pattern 0110 in words. The third output goes by its id, lamp, and not by its label, Grow
  // lamp.
  const std::string greenhouse = "pump off  fan ON  lamp ON  door off\n";
  const RunResult one = Ctl({"state", "greenhouse"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find(greenhouse), std::string::npos) << one.out;
  const RunResult all = Ctl({"state"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find(greenhouse), std::string::npos) << all.out;
  // An output the registry gives no id goes by its number; a board it does not name keeps its
  // digits alone.
  EXPECT_NE(all.out.find("heater ON  2 off  3 off  4 off\n"), std::string::npos) << all.out;
  // Counting the line ends shows that board 7 got no line of outputs: 1 heading, 3 boards and 2
  // lines of names make 6.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 6)
      << "a heading, three boards and two lines of named outputs: " << all.out;
}

TEST_F(NamesTest, ForgetTakesABoardByItsIdAndLeavesTheOthersOnItsLine) {
  ASSERT_EQ(Ctl({"set", "greenhouse", "1111"}).status, 0);
  ASSERT_EQ(Ctl({"set", "-p", "1", "-a", "7", "1111"}).status, 0);
  line.ReadExactly(4);
  const RunResult r = Ctl({"forget", "-v", "greenhouse"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("forgot 1 board on board greenhouse"), std::string::npos) << r.out;
  const nlohmann::json list = nlohmann::json::parse(Ctl({"state", "--json"}).out);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  // Boards on one line are remembered by address too: 12 is gone, 7 stays.
  EXPECT_EQ(list[0]["address"], 7);
  EXPECT_EQ(line.Read(65536, 30), "") << "forgetting sends nothing";
  // Switching one output means sending all four, so without a remembered state there is nothing to
  // fill in the other three, and the command is refused.
  EXPECT_EQ(Ctl({"on", "greenhouse", "pump"}).status, 2) << "its state is not known now";

  // Refused as the other commands refuse a board: with the registry's ids, or named twice.
  const RunResult unknown = Ctl({"forget", "attic"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("'attic' is not a board of " + registryFile), std::string::npos)
      << unknown.err;
  EXPECT_NE(unknown.err.find("greenhouse, cellar"), std::string::npos) << unknown.err;
  const RunResult twice = Ctl({"forget", "-p", "1", "greenhouse"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("one way only"), std::string::npos) << twice.err;
}

// The board part is one form: boards --json writes it from the registry, state --json the same
// keys in the same order with the state after them, for the same board.
TEST_F(NamesTest, BoardsAndStateWriteABoardInOneForm) {
  ASSERT_EQ(Ctl({"set", "greenhouse", "1001"}).status, 0);
  line.ReadExactly(2);
  // The ordered form keeps the keys as they were written. The plain json type sorts them, and the
  // order of the keys is part of what is compared here.
  const nlohmann::ordered_json registry =
      nlohmann::ordered_json::parse(Ctl({"boards", "--json"}).out)["boards"][0];
  const nlohmann::ordered_json state =
      nlohmann::ordered_json::parse(Ctl({"state", "greenhouse", "--json"}).out)[0];
  std::vector<std::string> keys, stateKeys;
  for (const auto& item : registry.items()) keys.push_back(item.key());
  for (const auto& item : state.items()) stateKeys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "port", "address", "outputs",
                                            "interlocks", "dead_time", "start"}));
  EXPECT_EQ(stateKeys,
            (std::vector<std::string>{"id", "label", "port", "address", "outputs", "interlocks",
                                      "dead_time", "start", "frame", "confirmed", "changed",
                                      "changed_by", "changed_through", "problem", "error", "ports",
                                      "line", "output_names"}));
  for (const std::string& key : keys) {
    // The outputs differ on purpose, as state adds keys to each of them, so they are compared one
    // by one below.
    if (key == "outputs") continue;
    EXPECT_EQ(registry[key], state[key]) << key;
  }
  for (int i = 0; i < 4; ++i) {
    // A copy, because the two keys that only state writes are erased before comparing, and state
    // is used again after the loop.
    nlohmann::ordered_json output = state["outputs"][i];
    EXPECT_EQ(output["on"], i == 0 || i == 3) << i;
    EXPECT_TRUE(output["auto_off_at"].is_null()) << "no auto_off: " << i;
    output.erase("on");
    output.erase("auto_off_at");
    EXPECT_EQ(output, registry["outputs"][i]) << i;
  }
  EXPECT_EQ(state["outputs"][3]["pulse"], "40ms");
  // Address 12 is 0C, and 1001 in the upper half of the byte is 90.
  EXPECT_EQ(state["frame"], "0C 90");
  EXPECT_EQ(state["changed"].get<std::string>().size(), 24u) << state["changed"];
  // An output without an id is null in both, never "".
  const nlohmann::json cellar = nlohmann::json::parse(Ctl({"boards", "--json"}).out)["boards"][1];
  EXPECT_EQ(cellar["outputs"][0]["id"], "heater");
  EXPECT_TRUE(cellar["outputs"][1]["id"].is_null()) << cellar.dump();
}

TEST_F(NamesTest, ARegistryOthersMayWriteIsRefused) {
  // The content is still valid, so the mode alone brings about the refusal, and the message has to
  // give the command that puts it right.
  chmod(registryFile.c_str(), 0666);
  const RunResult r = Ctl({"on", "greenhouse", "pump"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("chmod go-w " + registryFile), std::string::npos) << r.err;
  EXPECT_EQ(line.Read(), "");
}

TEST_F(NamesTest, BashCompletesBoardAndOutputIds) {
  const auto complete = [](const std::vector<std::string>& words) { return Complete(words); };

  EXPECT_EQ(complete({VOSTEMCTL, "on", ""}), "greenhouse\ncellar\n");
  EXPECT_EQ(complete({VOSTEMCTL, "set", "g"}), "greenhouse\n");
  EXPECT_EQ(complete({VOSTEMCTL, "state", "c"}), "cellar\n");
  EXPECT_EQ(complete({VOSTEMCTL, "forget", "g"}), "greenhouse\n");
  EXPECT_EQ(complete({VOSTEMCTL, "toggle", "greenhouse", "l"}), "lamp\n");
  // An output that is on the command line already is still offered: pump appears again after pump.
  EXPECT_EQ(complete({VOSTEMCTL, "pulse", "greenhouse", "pump", ""}),
            "pump\nfan\nlamp\ndoor\n1\n2\n3\n4\nall\n");
  // A board given by number gets no output ids, even though port 1 and address 12 are those of
  // greenhouse.
  EXPECT_EQ(complete({VOSTEMCTL, "on", "-p", "1", "-a", "12", ""}), "1\n2\n3\n4\nall\n");
  // After its board, set takes a pattern of digits and not ids, so nothing is offered; an empty
  // answer shows as a lone line end.
  EXPECT_EQ(complete({VOSTEMCTL, "set", "greenhouse", ""}), "\n");
}

}  // namespace
