// vostemctl against what comes from outside the program: link targets, folder names and a
// server's words that try to steer the terminal, port folders others could write to, and a
// user's file where a link is expected.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/TerminalText.h"
#include "tests/cli/Cli.h"
#include "tests/support/HostileServer.h"
#include "tests/support/Pty.h"

using testing_support::HostileServer;
using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::RunResult;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

namespace fs = std::filesystem;

namespace {

// Sets the window title, clears the screen, then a C1 control (CSI) as a character and as a
// raw byte, and a right-to-left override.
const std::string kHostile = "\x1B]0;owned\x07\x1B[2J\xC2\x9B\x9B\xE2\x80\xAE";
const std::string kHostileShown = "\\x1B]0;owned\\x07\\x1B[2J\\u009B\\x9B\\u202E";

// Nothing that steers a terminal: no control character but the line feed, no C1 control or
// bidirectional control, and valid UTF-8 throughout.
void ExpectSafeForATerminal(const std::string& text) {
  EXPECT_EQ(base::TerminalText(text, base::LineBreaks::Kept), text) << text;
  EXPECT_EQ(text.find('\x1B'), std::string::npos) << text;
}

class OutsideTest : public testing_support::CliTest {
 protected:
  PortFolder folder;
};

TEST_F(OutsideTest, ALinkTargetReachesTheTerminalEscaped) {
  folder.Link(3, "/tmp/vostem-nothing-" + kHostile);
  const RunResult set = Vostemctl({"set", "-p", "3", "-a", "1", "1010"});
  EXPECT_EQ(set.status, 1);
  ExpectSafeForATerminal(set.err);
  EXPECT_NE(set.err.find("\\x1B]0;owned\\x07\\x1B[2J"), std::string::npos) << set.err;

  const RunResult dry = Vostemctl({"set", "-n", "-p", "3", "-a", "1", "1010"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  ExpectSafeForATerminal(dry.out);
  EXPECT_NE(dry.out.find("/tmp/vostem-nothing-" + kHostileShown), std::string::npos) << dry.out;

  const RunResult unlinked = Vostemctl({"unlink", "-v", "3"});
  EXPECT_EQ(unlinked.status, 0) << unlinked.err;
  EXPECT_EQ(unlinked.out,
            "removed " + folder.Path() + "/com3 (-> /tmp/vostem-nothing-" + kHostileShown + ")\n");
}

TEST_F(OutsideTest, AFolderNameReachesTheTerminalEscapedAfterSending) {
  const std::string hostileFolder = folder.Path() + "/" + kHostile;
  fs::create_directory(hostileFolder);
  ScopedEnv portDir("VOSTEM_PORT_DIR", hostileFolder);
  Pty line;
  fs::create_symlink(line.SlavePath(), hostileFolder + "/com1");
  const RunResult r = Vostemctl({"set", "-v", "-p", "1", "-a", "12", "1010"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line.ReadExactly(2), "\x0C\xA0");
  ExpectSafeForATerminal(r.out);
  // Quoted, as the shell would need it.
  EXPECT_EQ(r.out, "sent 0C A0 to port 1 ('" + folder.Path() + "/" + kHostileShown + "/com1' -> " +
                       line.SlavePath() + ")\n");
}

TEST_F(OutsideTest, AServersRefusalReachesTheTerminalEscaped) {
  HostileServer::Behaviour behaviour;
  behaviour.refusal = "Port \x1B[2Jin use \xC2\x85\xE2\x81\xA6now\r\n";
  HostileServer server(behaviour);
  folder.Link(6, server.Url());
  const RunResult r = Vostemctl({"set", "-p", "6", "-a", "1", "1010"});
  EXPECT_EQ(r.status, 1);
  ExpectSafeForATerminal(r.err);
  EXPECT_NE(r.err.find("in use \\u0085\\u2066now"), std::string::npos) << r.err;
  EXPECT_EQ(server.Data(), "");
}

// A comN decides where frames go: the folders that hold the user's own are made for the user
// alone, whatever the umask says.
TEST_F(OutsideTest, TheOwnPortFolderIsMadeForTheUserAlone) {
  unsetenv("VOSTEM_PORT_DIR");  // the port folder puts it back at the end
  Pty line;
  const mode_t old = umask(0);
  const RunResult r = Vostemctl({"link", "7", line.SlavePath()});
  umask(old);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string folder : {"/.config", "/.config/vostem", "/.config/vostem/ports"}) {
    struct stat st {};
    ASSERT_EQ(stat((home.Path() + folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_EQ(fs::read_symlink(home.Path() + "/.config/vostem/ports/com7"), line.SlavePath());
}

// The XDG rules: a relative XDG_CONFIG_HOME is ignored, so nothing is read from or written under
// the current folder.
TEST_F(OutsideTest, ARelativeConfigHomeIsIgnoredForReadingAndWriting) {
  unsetenv("VOSTEM_PORT_DIR");
  TempFolder here;
  const fs::path before = fs::current_path();
  fs::current_path(here.Path());
  ScopedEnv relative("XDG_CONFIG_HOME", "config");
  Pty planted, line;
  fs::create_directories("config/vostem/ports");
  fs::create_symlink(planted.SlavePath(), "config/vostem/ports/com8");
  const RunResult set = Vostemctl({"set", "-p", "8", "-a", "1", "1010"});
  const RunResult link = Vostemctl({"link", "7", line.SlavePath()});
  fs::current_path(before);
  EXPECT_EQ(set.status, 1) << set.err;
  EXPECT_EQ(planted.Read(), "");
  EXPECT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(fs::read_symlink(home.Path() + "/.config/vostem/ports/com7"), line.SlavePath());
  EXPECT_FALSE(fs::exists(fs::symlink_status(here.Path() + "/config/vostem/ports/com7")));
}

TEST_F(OutsideTest, ForceReplacesLinksButNeverAFile) {
  Pty line;
  const std::string entry = folder.Path() + "/com5";
  std::ofstream(entry) << "my notes\n";
  const RunResult r = Vostemctl({"link", "--force", "5", line.SlavePath()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(entry + " is there already and is not a symbolic link, so it was left "
                               "alone"),
            std::string::npos)
      << r.err;
  std::ifstream kept(entry);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "my notes");
}

}  // namespace
