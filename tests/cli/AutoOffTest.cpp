// vostemctl and a board with an auto_off: what switches such an output on warns when no
// vostemd is there to switch it off, and the state shows when it goes off.

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "state/ServiceLock.h"
#include "state/Store.h"
#include "tests/cli/Cli.h"
#include "tests/support/Pty.h"

using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::RunResult;
using testing_support::ScopedEnv;

namespace {

// Runs vostemctl on a pseudo-terminal linked as port 1, with a registry in which only the third
// output, heater, has an auto_off. The parameterized test checks the warning of each command with
// and without a ServiceLock, which the test process holds in place of a running vostemd. The other
// tests read the recorded state both through the state command and through state::Store. Each test
// begins with a set, so that the commands after it start from a known state.
class AutoOffCli : public testing_support::CliTest {
 protected:
  AutoOffCli() {
    folder.Link(1, line.SlavePath());
    std::ofstream(registryFile) << R"([[board]]
id = "shutter"
port = 1
address = 7
outputs = ["up", "down", { id = "heater", auto_off = "2h" }, "lamp"]
)";
    chmod(registryFile.c_str(), 0600);
  }

  PortFolder folder;
  Pty line;
  // Declared before boards, which takes its value: members are initialized in the order they are
  // declared.
  std::string registryFile = home.Path() + "/boards.toml";
  ScopedEnv boards{"VOSTEM_BOARDS", registryFile};
};

// Here warns is true for commands that leave the heater on. It is false for the lamp, which has no
// auto_off, for an off, and for a pulse, which ends by itself.
struct WarnRow {
  std::vector<std::string> command;
  bool warns;  // without a vostemd
};

class AutoOffWarning : public AutoOffCli,
                       public testing::WithParamInterface<std::tuple<WarnRow, bool>> {};

TEST_P(AutoOffWarning, SaysTheOutputStaysOnOnlyWhenNoVostemdRuns) {
  const auto& [row, serviceRuns] = GetParam();
  // With all outputs off first, the row that toggles output 3 switches the heater on; from a
  // heater already on it would switch it off.
  ASSERT_EQ(Vostemctl({"set", "shutter", "0000"}).status, 0);
  std::optional<state::ServiceLock> running;
  // The optional lives outside the if, so the lock is held until the test ends and covers the
  // command below.
  if (serviceRuns) running.emplace(state::Store(states.Path()));
  const RunResult r = Vostemctl(row.command);
  EXPECT_EQ(r.status, 0) << r.err;
  const bool warned = r.err.find("Warning: heater of board shutter stays on") != std::string::npos;
  EXPECT_EQ(warned, row.warns && !serviceRuns) << r.err;
  if (warned) {
    EXPECT_NE(r.err.find("auto-off after 2h is done by vostemd, and no vostemd runs for this "
                         "state folder (" +
                         states.Path() + "). Start it: systemctl start vostemd"),
              std::string::npos)
        << r.err;
  }
}

// Seven commands, each with and without the lock. The heater is named by id, by its number 3, by
// the third digit of 0010, and as part of all.
INSTANTIATE_TEST_SUITE_P(
    Commands, AutoOffWarning,
    testing::Combine(testing::Values(WarnRow{{"on", "shutter", "heater"}, true},
                                     WarnRow{{"toggle", "shutter", "3"}, true},
                                     WarnRow{{"set", "shutter", "0010"}, true},
                                     WarnRow{{"on", "shutter", "all"}, true},
                                     WarnRow{{"on", "shutter", "lamp"}, false},
                                     WarnRow{{"pulse", "shutter", "heater", "--for", "20ms"},
                                             false},
                                     WarnRow{{"off", "shutter", "heater"}, false}),
                     testing::Bool()));

TEST_F(AutoOffCli, TheStateSaysWhenTheHeaterGoesOff) {
  ASSERT_EQ(Vostemctl({"set", "shutter", "0000"}).status, 0);
  ASSERT_EQ(Vostemctl({"on", "shutter", "heater"}).status, 0);
  const RunResult text = Vostemctl({"state", "shutter"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("heater goes off in 2h00m, at "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" UTC (auto_off 2h)\n"), std::string::npos) << text.out;

  const nlohmann::json json = nlohmann::json::parse(Vostemctl({"state", "shutter", "--json"}).out);
  const state::Recalled r = state::Store(states.Path()).Read(line.SlavePath(), 7);
  ASSERT_EQ(r.status, state::Recalled::Status::kKnown);
  // Must hold before the time is dereferenced below. Index 2 is the heater, counted from zero.
  ASSERT_TRUE(r.board.wentOn[2]);
  EXPECT_EQ(json[0]["outputs"][2]["auto_off_at"],
            state::IsoTime(*r.board.wentOn[2] + std::chrono::hours(2)));
  EXPECT_TRUE(json[0]["outputs"][3]["auto_off_at"].is_null());
}

TEST_F(AutoOffCli, AnOverdueHeaterSaysWhoIsToSwitchItOff) {
  ASSERT_EQ(Vostemctl({"set", "shutter", "0010"}).status, 0);
  // As if it had gone on three hours ago, and no vostemd had run since.
  const state::Store store(states.Path());
  state::Recalled r = store.Read(line.SlavePath(), 7);
  ASSERT_EQ(r.status, state::Recalled::Status::kKnown);
  // Three hours back with an auto_off of 2h puts the due time one hour before the recorded change.
  r.board.wentOn[2] = r.board.changed - std::chrono::hours(3);
  {
    // Write takes the line's lock, and the inner block gives it back before vostemctl runs again.
    const state::LineLock lock(store, line.SlavePath());
    store.Write(lock, r.board);
  }
  RunResult text = Vostemctl({"state", "shutter"});
  EXPECT_NE(text.out.find("heater was due off at "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("no vostemd runs for this state folder to switch it off; start it: "
                          "systemctl start vostemd"),
            std::string::npos)
      << text.out;
  // Held from here to the end of the test, so the same overdue state now gets the other sentence.
  const state::ServiceLock running(store);
  text = Vostemctl({"state", "shutter"});
  EXPECT_NE(text.out.find("(auto_off 2h): vostemd switches it off now"), std::string::npos)
      << text.out;
}

}  // namespace
