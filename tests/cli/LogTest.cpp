// vostemctl log: the presses of several programs at once each logged once, the filters, and the
// origin the state keeps; through the simulated line, as a script runs it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "state/Origin.h"
#include "tests/cli/Cli.h"
#include "tests/support/Pty.h"

using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::RunResult;
using testing_support::ScopedEnv;

namespace {

// Checks what vostemctl records of its presses by running the real program on a pseudo-terminal
// linked as port 1, with greenhouse registered at address 12. A press goes out through Switch,
// which also takes its frame off the line; Log then reads the records back as JSON, and Afters
// reduces them to the states they ended in. Because Switch leaves no frame behind, the test with
// several programs at once can match the remaining bytes to its own records one by one.
class LogTest : public testing_support::CliTest {
 protected:
  LogTest() {
    folder.Link(1, line.SlavePath());
    std::ofstream(registryFile) << R"([[board]]
id = "greenhouse"
port = 1
address = 12
outputs = ["pump", "fan", "lamp", "door"]
)";
    chmod(registryFile.c_str(), 0600);
  }

  RunResult Ctl(std::vector<std::string> args) { return Vostemctl(std::move(args)); }
  // A failed ASSERT leaves only this helper, not the calling test. Reading the two bytes here
  // keeps them from being taken for a later press's frame.
  void Switch(std::vector<std::string> args) {
    const RunResult r = Ctl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(line.ReadExactly(2).size(), 2u);
  }
  // The caller's arguments follow the fixed ones: Log({"-n", "2"}) runs log --json -n 2. EXPECT is
  // used because ASSERT cannot return from a function with a result.
  nlohmann::json Log(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"log", "--json"});
    const RunResult r = Ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }
  static std::vector<std::string> Afters(const nlohmann::json& records) {
    std::vector<std::string> out;
    // A record with a null after becomes "-", so the list keeps one entry per record.
    for (const auto& r : records) out.push_back(r["after"].is_null() ? "-" : r["after"]);
    return out;
  }

  PortFolder folder;
  Pty line;
  std::string registryFile = home.Path() + "/boards.toml";
  ScopedEnv boards{"VOSTEM_BOARDS", registryFile};
};

TEST_F(LogTest, EveryPressIsLoggedWithWhoAndTheFaceAndTheStateNamesWho) {
  EXPECT_EQ(Ctl({"log"}).out, "No press is logged.\n");
  Switch({"set", "greenhouse", "1000"});
  // Output 2 is added to the recorded 1000, giving 1100. The board is given by port and address
  // here, not by id.
  Switch({"on", "-p", "1", "-a", "12", "2"});
  // Refused for a state not known: nothing sent, and still logged.
  EXPECT_EQ(Ctl({"on", "-p", "1", "-a", "13", "2"}).status, 2);
  const nlohmann::json records = Log();
  ASSERT_EQ(records.size(), 3u) << records.dump();
  EXPECT_EQ(records[0]["board"], "greenhouse") << "named by its id";
  // Nothing was recorded for the board before the first press, so there is no earlier state to
  // name.
  EXPECT_EQ(records[0]["before"], nullptr);
  EXPECT_EQ(records[0]["after"], "1000");
  // Address 12 is 0C, and the outputs 1000 fill the upper four bits of the second byte, giving 80.
  EXPECT_EQ(records[0]["frame"], "0C 80");
  EXPECT_EQ(records[1]["before"], "1000");
  EXPECT_EQ(records[1]["after"], "1100");
  EXPECT_EQ(records[2]["outcome"], "refused");
  EXPECT_EQ(records[2]["address"], 13);
  EXPECT_NE(records[2]["reason"].get<std::string>().find("not known"), std::string::npos);
  for (const auto& r : records) {
    EXPECT_EQ(r["face"], "vostemctl");
    EXPECT_EQ(r["who"], state::LocalUser());
    EXPECT_EQ(r["line"], line.SlavePath());
  }
  EXPECT_EQ(records[0]["outcome"], "confirmed");
  // The state keeps who made the last change; the table shows it.
  const nlohmann::json state = nlohmann::json::parse(Ctl({"state", "greenhouse", "--json"}).out);
  EXPECT_EQ(state[0]["changed_by"], state::LocalUser());
  EXPECT_EQ(state[0]["changed_through"], "vostemctl");
  EXPECT_NE(Ctl({"state"}).out.find(state::LocalUser() + " (vostemctl)"), std::string::npos);
  const std::string text = Ctl({"log"}).out;
  EXPECT_NE(text.find("greenhouse   12      -      1000  confirmed   vostemctl"), std::string::npos)
      << text;
}

TEST_F(LogTest, FiltersByBoardTimeAndCount) {
  Switch({"set", "greenhouse", "1000"});
  Switch({"set", "-p", "1", "-a", "12", "0100"});  // its place, without its id
  Switch({"set", "-p", "1", "-a", "7", "0010"});   // another board on the line
  const nlohmann::json all = Log();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(Afters(Log({"greenhouse"})), (std::vector<std::string>{"1000", "0100"}));
  EXPECT_EQ(Afters(Log({"-n", "2"})), (std::vector<std::string>{"0100", "0010"}));
  EXPECT_EQ(Afters(Log({"greenhouse", "-n", "1"})), (std::vector<std::string>{"0100"}));
  // The bound is inclusive: the third record's own time still lists that record, and drops the two
  // before it.
  EXPECT_EQ(Afters(Log({"--since", all[2]["time"]})), (std::vector<std::string>{"0010"}));
  EXPECT_TRUE(Log({"--since", "2200-01-01T00:00:00+01:00"}).empty());
  // A date alone is accepted, while the first row below, a date and time without a zone, is
  // refused.
  EXPECT_EQ(Afters(Log({"--since", "1970-01-02"})).size(), 3u);

  struct Bad {
    std::vector<std::string> args;
    const char* says;
  };
  // Each row pairs a refused command with a piece of the message it must give. An unknown board,
  // attic, is answered with the name of the registered one.
  for (const Bad& bad :
       {Bad{{"log", "--since", "2027-01-02T03:00"}, "with its zone"},
        Bad{{"log", "--since", "yesterday"}, "ISO 8601"}, Bad{{"log", "-n", "-1"}, "not a number"},
        Bad{{"log", "attic"}, "greenhouse"}, Bad{{"log", "greenhouse", "cellar"}, "one board"}}) {
    const RunResult r = Ctl(bad.args);
    EXPECT_EQ(r.status, 2) << bad.args[1];
    EXPECT_NE(r.err.find(bad.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(LogTest, ProgramsSwitchingAtOnceAreEachLoggedOnceInTheOrderOfTheirFrames) {
  // The toggles need a known state to start from. Switch also takes this frame off the line, so
  // only those of the toggles are read below.
  Switch({"set", "greenhouse", "0000"});
  constexpr int kPrograms = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kPrograms; ++i) {
    // Outputs 1 to 4 are each toggled twice, so programs compete for the same output as well as
    // for the line.
    std::vector<std::string> all = {
        VOSTEMCTL, "toggle", "-p", "1", "-a", "12", std::to_string(i % 4 + 1)};
    // The pointers lead into the strings of all, which must stay unchanged until posix_spawn
    // returns; the list ends with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VOSTEMCTL, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    pids.push_back(pid);
  }
  // Every program has to end before the log is read, or its record might still be absent.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string frames = line.ReadExactly(2 * kPrograms);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(2 * kPrograms));
  // The count leaves out the opening set, so record i belongs to frame i.
  const nlohmann::json records = Log({"-n", std::to_string(kPrograms)});
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kPrograms));
  // Logged under the line's lock: each record's before is the one before's after, and the
  // frames on the line come in the log's order.
  for (int i = 0; i < kPrograms; ++i) {
    const auto& r = records[static_cast<std::size_t>(i)];
    EXPECT_EQ(r["outcome"], "confirmed");
    if (i > 0) {
      EXPECT_EQ(r["before"], records[static_cast<std::size_t>(i - 1)]["after"]);
    }
    // The second byte of frame i holds the outputs in its upper half. The cast keeps a byte such
    // as 90 from being negative before the shift; it gives 9, which the loop below spells 1001,
    // output 1 first.
    const int mask = static_cast<unsigned char>(frames[static_cast<std::size_t>(2 * i + 1)]) >> 4;
    std::string after;
    for (int bit = 3; bit >= 0; --bit) after += (mask >> bit) & 1 ? '1' : '0';
    EXPECT_EQ(r["after"], after) << "frame " << i;
  }
}

// Comparing the whole output also shows that nothing else is offered for these words.
TEST_F(LogTest, CompletionOffersTheBoardsAndTheOptions) {
  EXPECT_EQ(Complete({VOSTEMCTL, "log", "g"}), "greenhouse\n");
  EXPECT_EQ(Complete({VOSTEMCTL, "log", "--s"}), "--since=\n");
  EXPECT_EQ(Complete({VOSTEMCTL, "log", "greenhouse", "--j"}), "--json\n");
}

}  // namespace
