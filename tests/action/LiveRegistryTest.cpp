// The registry kept between presses: the same one while nothing it was read from changed, and
// read again for every change a press must see at once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "action/Rules.h"
#include "registry/LiveRegistry.h"
#include "tests/support/TempFolder.h"

namespace {

using registry::LiveRegistry;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// A registry of one board, whose id tells which text was read.
std::string Board(const std::string& id) {
  // Only the id varies, so Board("a") and Board("b") have the same length. Replacing one with the
  // other leaves the file size unchanged, which makes the change harder to notice.
  return "[[board]]\nid = \"" + id + "\"\nport = 1\naddress = 1\n";
}

// The members build on each other in the order they are declared: the folders, the paths inside
// them, the two environment variables, and last the registry under test. Keep that order when
// adding one.
class LiveRegistryTest : public testing::Test {
 public:
  LiveRegistryTest() {
    // The tests below expect a folder writable by its group or by others to be refused, so both
    // start out closed to everyone but the owner.
    chmod(mine.Path().c_str(), 0700);
    chmod(user.Path().c_str(), 0700);
  }

  static void Write(const std::string& path, const std::string& text) {
    // The stream is a temporary, closed and flushed at the end of this statement, before the
    // chmod. It reports no failure: the folder must exist, so tests that use userFile create
    // "vostem" first.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
  }
  // The id of the one board read, "none" for a registry without boards.
  static std::string Id(const registry::Registry& known) {
    return known.boards.empty() ? "none" : known.boards[0].id;
  }

  TempFolder mine{"vostem-boards"}, user{"vostem-config"};
  std::string file = mine.Path() + "/boards.toml";
  std::string userFile = user.Path() + "/vostem/boards.toml";
  ScopedEnv boards{"VOSTEM_BOARDS", file};
  ScopedEnv config{"XDG_CONFIG_HOME", user.Path()};
  // Stamps are trusted at once: the tests below make changes a stat always tells.
  LiveRegistry live{std::chrono::nanoseconds(0)};
};

// One way to lay out the files before the first read. The function receives the fixture as an
// argument because the parameters are made before any fixture exists.
struct Setup {
  const char* name;
  std::function<void(LiveRegistryTest&)> make;
};

// GoogleTest calls this to show the parameter in its messages; otherwise it would print the raw
// bytes of the struct.
void PrintTo(const Setup& setup, std::ostream* out) { *out << setup.name; }

class KeptTest : public LiveRegistryTest, public testing::WithParamInterface<Setup> {};

TEST_P(KeptTest, IsTheSameRegistryWhileNothingChanged) {
  GetParam().make(*this);
  const auto first = live.Now();
  const auto second = live.Now();
  // Compares the objects, not their contents: a second reading of the same file would have the
  // same id but another address. `first` is still held here, so its address cannot have been used
  // again.
  EXPECT_EQ(first.get(), second.get()) << "read again";
  // The kept registry must also agree with one loaded afresh from the same environment.
  EXPECT_EQ(Id(*second), Id(registry::LoadRegistry()));
}

// "None" has neither file, so the empty registry must be kept as well. "ALink" uses a relative
// target, which is resolved from the folder of the link.
INSTANTIATE_TEST_SUITE_P(
    Registries, KeptTest,
    testing::Values(Setup{"AFile", [](LiveRegistryTest& t) { t.Write(t.file, Board("a")); }},
                    Setup{"ALink",
                          [](LiveRegistryTest& t) {
                            t.Write(t.mine.Path() + "/real.toml", Board("a"));
                            std::filesystem::create_symlink("real.toml", t.file);
                          }},
                    Setup{"TheUsersFile",
                          [](LiveRegistryTest& t) {
                            std::filesystem::create_directory(t.user / "vostem");
                            t.Write(t.userFile, Board("u"));
                          }},
                    Setup{"None", [](LiveRegistryTest&) {}}),
    [](const testing::TestParamInfo<Setup>& info) { return info.param.name; });

// One change made after the registry has been read, and what the next call must make of it.
struct Change {
  const char* name;
  std::function<void(LiveRegistryTest&)> make;
  // The id read after the change; empty when the registry must be refused.
  const char* reads;
};

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

class ChangeTest : public LiveRegistryTest, public testing::WithParamInterface<Change> {};

TEST_P(ChangeTest, IsSeenByTheNextCall) {
  // The starting point for each change: the file named by VOSTEM_BOARDS is a link to real.toml and
  // holds "a", while the user's own file holds "u". An answer of "u" therefore shows that the
  // first was passed over.
  Write(mine.Path() + "/real.toml", Board("a"));
  std::filesystem::create_symlink("real.toml", file);
  std::filesystem::create_directory(user / "vostem");
  Write(userFile, Board("u"));
  ASSERT_EQ(Id(*live.Now()), "a");
  // The second call lets the registry be answered from what was kept, so that the change is made
  // against a kept one and not against a first read.
  ASSERT_EQ(Id(*live.Now()), "a");
  GetParam().make(*this);
  if (*GetParam().reads) {
    EXPECT_EQ(Id(*live.Now()), GetParam().reads);
  } else {
    EXPECT_THROW(live.Now(), registry::RegistryError);
    // Asked twice, since the refusal must last as long as its cause and must not fall back on the
    // registry read before it.
    EXPECT_THROW(live.Now(), registry::RegistryError) << "a refused registry was kept";
  }
}

// The permission cases alter no content and no modification time, only the mode, so comparing size
// and time alone would miss them. "Removed" deletes the link and leaves real.toml in place.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeTest,
    testing::Values(
        Change{"Rewritten",
               [](LiveRegistryTest& t) { t.Write(t.mine.Path() + "/real.toml", Board("longer")); },
               "longer"},
        Change{"ReplacedByRename",
               [](LiveRegistryTest& t) {
                 t.Write(t.mine.Path() + "/new.toml", Board("b"));
                 // The path now leads to another file of the same length as the one before.
                 std::filesystem::rename(t.mine / "new.toml", t.mine / "real.toml");
               },
               "b"},
        Change{"LinkPointedElsewhere",
               [](LiveRegistryTest& t) {
                 t.Write(t.mine.Path() + "/other.toml", Board("b"));
                 std::filesystem::create_symlink("other.toml", t.mine / "link");
                 // rename replaces the link itself, not the file it points to. real.toml stays
                 // untouched, so watching only the old target would not show this change.
                 std::filesystem::rename(t.mine / "link", t.file);
               },
               "b"},
        Change{"Removed", [](LiveRegistryTest& t) { std::filesystem::remove(t.file); }, "u"},
        Change{"EnvironmentNamesAnother",
               [](LiveRegistryTest& t) { setenv("VOSTEM_BOARDS", t.userFile.c_str(), 1); }, "u"},
        Change{"FileWritableByOthers",
               [](LiveRegistryTest& t) { chmod((t.mine.Path() + "/real.toml").c_str(), 0666); },
               ""},
        Change{"FileWritableByItsGroup",
               [](LiveRegistryTest& t) { chmod((t.mine.Path() + "/real.toml").c_str(), 0620); },
               ""},
        Change{"FolderWritableByOthers",
               [](LiveRegistryTest& t) { chmod(t.mine.Path().c_str(), 0777); }, ""},
        Change{"FolderWritableByItsGroup",
               [](LiveRegistryTest& t) { chmod(t.mine.Path().c_str(), 0770); }, ""},
        Change{"Broken",
               [](LiveRegistryTest& t) {
                 // The board has an id but neither port nor address, so the text is refused though
                 // the file's mode is fine.
                 t.Write(t.mine.Path() + "/real.toml", "[[board]]\nid = \"b\"\n");
               },
               ""}),
    [](const testing::TestParamInfo<Change>& info) { return info.param.name; });

// The file named by VOSTEM_BOARDS is missing at first, and the user's file is read instead. That
// file never changes here, so the kept registry must also depend on the other one still being
// absent.
TEST_F(LiveRegistryTest, AnEarlierCandidateAppearingIsRead) {
  std::filesystem::create_directory(user / "vostem");
  Write(userFile, Board("u"));
  ASSERT_EQ(Id(*live.Now()), "u");
  ASSERT_EQ(Id(*live.Now()), "u");
  Write(file, Board("a"));
  EXPECT_EQ(Id(*live.Now()), "a");
}

// Only the folder's mode changes between the two calls; the file stays the same. A remembered
// refusal would make the last line fail.
TEST_F(LiveRegistryTest, ARefusedRegistryMadeSafeIsReadAgain) {
  Write(file, Board("a"));
  chmod(mine.Path().c_str(), 0777);
  EXPECT_THROW(live.Now(), registry::RegistryError);
  chmod(mine.Path().c_str(), 0700);
  EXPECT_EQ(Id(*live.Now()), "a");
}

// Two writes within one tick of the file system's clock leave the same stamps when the sizes
// agree: a file changed a moment ago is read again until it has settled.
TEST_F(LiveRegistryTest, AFreshFileIsReadAtEachCall) {
  // Built with the default settling time, unlike the fixture's `live`, whose time is zero.
  LiveRegistry settling;
  Write(file, Board("a"));
  const auto first = settling.Now();
  ASSERT_EQ(Id(*first), "a");
  Write(file, Board("b"));
  const auto second = settling.Now();
  EXPECT_EQ(Id(*second), "b");
  // Nothing was written since `second`, yet this call must give another object than the first. The
  // file is still too fresh to be relied on.
  EXPECT_NE(first.get(), settling.Now().get());
}

// A registry entry for address 7 and a press on the line of port 1, with whether the two belong
// together.
struct Place {
  const char* name;
  // Pasted into the TOML text as it stands: a bare number is a port, and a device path brings its
  // own quotes.
  const char* board;        // the registry's place of board 7
  std::optional<int> port;  // the port pressed, when pressed by number
  bool rules;
};

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

// Needs no LiveRegistry: the registry comes from a text, and only the port folder is set up on
// disk.
class PlaceTest : public testing::TestWithParam<Place> {};

// The line of port 1 is also reached through port 2's entry; port 3 leads elsewhere.
TEST_P(PlaceTest, TheBoardAtThePressedLineHasItsRules) {
  TempFolder ports{"vostem-ports"};
  const std::string line = "/dev/serial/by-id/usb-Test-if00-port0";
  // The targets need not exist, because a symbolic link can be made to a missing device.
  std::filesystem::create_symlink(line, ports / "com1");
  std::filesystem::create_symlink(line, ports / "com2");
  std::filesystem::create_symlink("/dev/ttyUSB9", ports / "com3");
  ScopedEnv portDir{"VOSTEM_PORT_DIR", ports.Path()};
  const registry::Registry known = registry::ReadRegistry(
      std::string("[[board]]\nid = \"b\"\naddress = 7\nport = ") + GetParam().board + "\n",
      "boards.toml");
  // The press is at address 7 on the line that com1 points to. A board entered with port 2 is
  // found too, since com2 has the same target; one with port 3 leads to /dev/ttyUSB9 and is not.
  const std::optional<registry::Board> found = action::RulesAt(known, line, 7, GetParam().port);
  EXPECT_EQ(found.has_value(), GetParam().rules);
  // The line alone is not enough: address 8 has no board in any of the cases, whatever the port.
  EXPECT_FALSE(action::RulesAt(known, line, 8, GetParam().port)) << "another address";
}

// "ThePressedPortLookedUp" gives no port number, so the board has to be found from the line alone.
// The two written-out paths show that an entry can match, or fail to match, without any port
// number of its own.
INSTANTIATE_TEST_SUITE_P(Places, PlaceTest,
                         testing::Values(Place{"ThePressedPort", "1", 1, true},
                                         Place{"ThePressedPortLookedUp", "1", std::nullopt, true},
                                         Place{"AnotherEntryToTheLine", "2", 1, true},
                                         Place{"AnEntryElsewhere", "3", 1, false},
                                         Place{"TheLineWrittenOut",
                                               "\"/dev/serial/by-id/usb-Test-if00-port0\"", 1,
                                               true},
                                         Place{"AnotherDevice", "\"/dev/ttyUSB9\"", 1, false}),
                         [](const testing::TestParamInfo<Place>& info) { return info.param.name; });

}  // namespace
