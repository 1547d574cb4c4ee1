// vostemctl on a board with rules: the interlocked shutter and the kept fridge through the
// simulated line, named by id and by place; what is refused says which outputs and which rule,
// and sends nothing.

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/cli/Cli.h"
#include "tests/support/Pty.h"

using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::RunResult;
using testing_support::ScopedEnv;

namespace {

class RulesTest : public testing_support::CliTest {
 protected:
  RulesTest() {
    folder.Link(1, line.SlavePath());
    std::ofstream(registryFile) << R"([[board]]
id = "shutter"
port = 1
address = 7
outputs = ["up", "down", "heater", { id = "fridge", keep = "on" }]
interlocks = [["up", "down"]]
dead_time = "20ms"
)";
    chmod(registryFile.c_str(), 0600);
  }

  static std::string Frame(int outputs) {
    return std::string({static_cast<char>(7), static_cast<char>(outputs << 4)});
  }

  PortFolder folder;
  Pty line;
  std::string registryFile = home.Path() + "/boards.toml";
  ScopedEnv boards{"VOSTEM_BOARDS", registryFile};
};

struct Refused {
  std::vector<std::string> command;
  const char* says;
};

class RuleRefusal : public RulesTest, public testing::WithParamInterface<Refused> {};

TEST_P(RuleRefusal, ExitsTwoNamingTheOutputsAndTheRuleAndSendsNothing) {
  ASSERT_EQ(Vostemctl({"set", "shutter", "1001"}).status, 0);
  // Nothing was known of the board: up and down both off first.
  ASSERT_EQ(line.ReadExactly(4), Frame(0b0001) + Frame(0b1001));
  const RunResult r = Vostemctl(GetParam().command);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Nothing was sent"), std::string::npos) << r.err;
  EXPECT_EQ(line.Read(), "");
  const nlohmann::json state = nlohmann::json::parse(Vostemctl({"state", "shutter", "--json"}).out);
  EXPECT_EQ(state[0]["frame"], "07 90") << "the board is as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RuleRefusal,
    testing::Values(
        Refused{{"set", "shutter", "1101"},
                "up and down would be on at once, but at most one of up, down may be on"},
        Refused{{"set", "-p", "1", "-a", "7", "1101"}, "an interlock of board \"shutter\""},
        Refused{{"set", "shutter", "1000"}, "fridge is kept on"},
        Refused{{"off", "shutter", "fridge"}, "fridge is kept on"},
        Refused{{"on", "shutter", "up", "down"}, "at most one of up, down"}));

TEST_F(RulesTest, SwitchingOnTheOtherOfASetSwitchesTheFirstOffBefore) {
  ASSERT_EQ(Vostemctl({"set", "shutter", "1001"}).status, 0);
  // Nothing was known of the board: up and down both off first.
  ASSERT_EQ(line.ReadExactly(4), Frame(0b0001) + Frame(0b1001));
  const RunResult r = Vostemctl({"on", "shutter", "down"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line.ReadExactly(4), Frame(0b0001) + Frame(0b0101)) << "up off, then down on";
  EXPECT_EQ(line.Read(), "");
  // By place the board is as interlocked as by its id.
  const RunResult byPlace = Vostemctl({"on", "-p", "1", "-a", "7", "1"});
  ASSERT_EQ(byPlace.status, 0) << byPlace.err;
  EXPECT_EQ(line.ReadExactly(4), Frame(0b0001) + Frame(0b1001));
}

TEST_F(RulesTest, AllIsTheOutputsThatMayBeSwitched) {
  ASSERT_EQ(Vostemctl({"set", "shutter", "1011"}).status, 0);
  ASSERT_EQ(line.ReadExactly(4), Frame(0b0011) + Frame(0b1011));
  const RunResult r = Vostemctl({"off", "shutter", "all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line.ReadExactly(2), Frame(0b0001)) << "the fridge stays on";
  EXPECT_EQ(line.Read(), "");
}

TEST_F(RulesTest, BoardsListsEachBoardsRulesUnderItsRow) {
  const RunResult r = Vostemctl({"boards"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n             one at a time: up, down (20ms off between)\n"
                       "             kept on: fridge\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
