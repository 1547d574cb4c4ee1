/*
 * Runs the state store against real files in a temporary folder. A BoardState goes in through
 * Store::Write under the LineLock of its line, and comes back from Read or List as a Recalled,
 * whose status tells a known board from one without a record or with an unusable one. Tests of
 * damage plant files directly at the path BoardFile gives, after MakeFolder, and expect an
 * explained status rather than an exception. The last fixture checks how the environment chooses
 * the state folder, and puts the variables back afterwards because they belong to the whole
 * process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "state/Store.h"
#include "tests/support/TempFolder.h"

namespace {

using state::Recalled;
using Status = Recalled::Status;

using testing_support::ReadText;

// Goes around the store and takes no lock, so a test can plant any content. Binary mode keeps the
// bytes as given, NULs and line breaks included. The folder must exist already, since a stream
// does not make one.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Uses lstat so that a link would be judged itself, not its target. The mask keeps the
// set-group-ID bit as well as the permissions, which the comparison with 02770 needs.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A fresh folder per test, with the state folder inside it not yet made.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the X
    // characters.
    char pattern[] = "/tmp/vostem-state-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ + "/states";
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  state::BoardState Board(const std::string& line, int address, const char* outputs,
                          bool confirmed = true) {
    state::BoardState board;
    board.line = line;
    board.address = address;
    // Parse's result is dereferenced unchecked, so callers must pass outputs text that it accepts,
    // such as "1010".
    board.outputs = *relay::Outputs::Parse(outputs);
    board.confirmed = confirmed;
    // 1'797'000'000 seconds is 2026-12-11T14:40:00Z. The extra 123 ms show whether a record keeps
    // the fraction, and tests compare with the resulting text.
    board.changed =
        std::chrono::system_clock::from_time_t(1'797'000'000) + std::chrono::milliseconds(123);
    return board;
  }

  // Locks the board's own line and releases it on return. A caller that still holds a lock on that
  // line would make this one wait, so tests close their lock's scope before they record again.
  void Record(const state::Store& store, const state::BoardState& board) {
    state::LineLock lock(store, board.line);
    store.Write(lock, board);
  }

  std::string root_, folder_;
};

TEST_F(StoreTest, RecordsAndRecallsABoardInAPrivateFolder) {
  const state::Store store(folder_);
  const std::string line = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  // Unconfirmed here, unlike the helper's default, so that both values of the flag make the round
  // trip somewhere in these tests.
  Record(store, Board(line, 12, "1010", false));

  const Recalled recalled = store.Read(line, 12);
  // The message shows the problem text, which explains a status other than known; the board's
  // fields are compared only once the status is right.
  ASSERT_EQ(recalled.status, Status::kKnown) << recalled.problem;
  EXPECT_EQ(recalled.board.line, line);
  EXPECT_EQ(recalled.board.address, 12);
  EXPECT_EQ(recalled.board.outputs.Text(), "1010");
  EXPECT_FALSE(recalled.board.confirmed);
  EXPECT_EQ(state::IsoTime(recalled.board.changed), "2026-12-11T14:40:00.123Z");
  EXPECT_EQ(recalled.path, store.BoardFile(line, 12));
  // rfind from position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(recalled.path.rfind(folder_ + "/", 0), 0u);

  // Private whatever the umask: the folder 0700, the file 0600, no unfinished file left.
  EXPECT_EQ(ModeOf(folder_), 0700u);
  EXPECT_EQ(ModeOf(recalled.path), 0600u);
  // The new content is prepared under the name with ".new" added; after a finished write that name
  // must be gone.
  EXPECT_NE(access((recalled.path + ".new").c_str(), F_OK), 0);

  // A person can read it, and it names its board.
  const std::string text = ReadText(recalled.path);
  EXPECT_NE(text.find("vostem-state 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("line " + line + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("address 12\n"), std::string::npos) << text;
  EXPECT_NE(text.find("outputs 1010\n"), std::string::npos) << text;
  EXPECT_NE(text.find("confirmed no\n"), std::string::npos) << text;
  EXPECT_NE(text.find("changed 2026-12-11T14:40:00.123Z\n"), std::string::npos) << text;

  // Other boards and lines are untouched by it.
  EXPECT_EQ(store.Read(line, 13).status, Status::kNone);
  EXPECT_EQ(store.Read("/dev/ttyS0", 12).status, Status::kNone);
}

TEST_F(StoreTest, AGroupWritableFolderSharesItsFilesWithTheGroup) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  // Set separately because the umask narrows the mode given to mkdir but not the one given to
  // chmod.
  ASSERT_EQ(chmod(folder_.c_str(), 02770), 0);
  const state::Store store(folder_);
  // This umask would strip the group's bits from any file created in the ordinary way, so the 0660
  // expected below cannot be left to the creation mode alone. It holds for the whole process and
  // is put back right after the record.
  const mode_t old = umask(077);
  Record(store, Board("/dev/ttyUSB0", 1, "0001"));
  umask(old);
  EXPECT_EQ(ModeOf(store.BoardFile("/dev/ttyUSB0", 1)), 0660u);
  EXPECT_EQ(ModeOf(store.LockFile("/dev/ttyUSB0")), 0660u);
  EXPECT_EQ(ModeOf(folder_), 02770u);  // a folder that exists is left as it is
}

TEST_F(StoreTest, ANewRecordReplacesTheOldOneWhole) {
  const state::Store store(folder_);
  Record(store, Board("/dev/ttyUSB0", 7, "1111"));
  // Turns outputs off as well as on: if the old record were merged in, the result would still be
  // "1111".
  Record(store, Board("/dev/ttyUSB0", 7, "0010"));
  const Recalled recalled = store.Read("/dev/ttyUSB0", 7);
  ASSERT_EQ(recalled.status, Status::kKnown);
  EXPECT_EQ(recalled.board.outputs.Text(), "0010");
  EXPECT_TRUE(recalled.board.confirmed);
}

TEST_F(StoreTest, AnUnfinishedFileOfAKilledWriterIsNeitherReadNorWrittenThrough) {
  const state::Store store(folder_);
  Record(store, Board("/dev/ttyUSB0", 3, "1000"));
  const std::string path = store.BoardFile("/dev/ttyUSB0", 3);
  // A writer killed between creating its new file and renaming it; here even a link, which a
  // writer that opened the file by name would write through.
  const std::string victim = root_ + "/victim";
  WriteText(victim, "keep me");
  ASSERT_EQ(symlink(victim.c_str(), (path + ".new").c_str()), 0);
  // The leftover must not disturb a reader: the last finished record still counts.
  EXPECT_EQ(store.Read("/dev/ttyUSB0", 3).board.outputs.Text(), "1000");
  // Nor may it block the next writer, which has to get past the existing name without following
  // the link; the victim's text is compared afterwards to prove that.
  Record(store, Board("/dev/ttyUSB0", 3, "0100"));
  EXPECT_EQ(store.Read("/dev/ttyUSB0", 3).board.outputs.Text(), "0100");
  EXPECT_EQ(ReadText(victim), "keep me");
}

// Lines are outside text: whatever they hold, each board gets one plain file of its own in the
// folder, and the file names it in full.
TEST_F(StoreTest, AnyLineTextMakesOnePlainFileInTheFolder) {
  const state::Store store(folder_);
  // 315 characters, well over the 180 a key may have. The second long line differs only in its
  // last character, so keys made by cutting the text short would be the same for both.
  const std::string longLine = "rfc2217://" + std::string(300, 'a') + ":2217";
  const std::string longLine2 = "rfc2217://" + std::string(300, 'a') + ":2218";
  // Several entries would collide or escape under a simpler scheme: "%2F" equals an escaped "/"
  // unless the percent sign is escaped too, ".." names the parent folder, and the empty line still
  // needs a key that is not empty or hidden.
  const std::vector<std::string> lines = {"/dev/ttyUSB0",
                                          "rfc2217://10.0.0.5:4001",
                                          "tcp://[::1]:7000",
                                          "..",
                                          ".",
                                          "",
                                          "../../etc/passwd",
                                          "a/../b",
                                          "line\nwith\nbreaks",
                                          "esc\x1b]0;title\x07",
                                          "%2F",
                                          "/",
                                          "a@1.state",
                                          "ü/ß",
                                          "x.lock",
                                          longLine,
                                          longLine2};
  std::set<std::string> names;
  for (const std::string& line : lines) {
    const std::string key = state::LineKey(line);
    EXPECT_EQ(key.find('/'), std::string::npos) << key;
    EXPECT_EQ(key.find('@'), std::string::npos) << key;
    EXPECT_NE(key[0], '.') << key;
    EXPECT_LE(key.size(), 180u) << key;
    // insert reports false for a key already present, which would mean two lines writing to the
    // same files.
    EXPECT_TRUE(names.insert(key).second) << "two lines share " << key;
    // Two boards for each line, at addresses 0 and 255, so the address has to take part in the
    // file name as well.
    for (int address : {0, 255}) {
      Record(store, Board(line, address, "0110"));
      const Recalled recalled = store.Read(line, address);
      ASSERT_EQ(recalled.status, Status::kKnown) << recalled.problem;
      // The line comes back byte for byte, line breaks and control characters included, though the
      // file itself is made of lines.
      EXPECT_EQ(recalled.board.line, line);
      EXPECT_EQ(recalled.path.substr(0, folder_.size() + 1), folder_ + "/");
      // No further slash after the folder's own, so the file lies directly in it.
      EXPECT_EQ(recalled.path.find('/', folder_.size() + 1), std::string::npos) << recalled.path;
    }
  }
  const std::vector<Recalled> listed = store.List();
  // 17 lines with two boards each make 34 entries. Lock files stay behind after their locks are
  // released, and must not be listed.
  ASSERT_EQ(listed.size(), lines.size() * 2);
  for (const Recalled& board : listed) EXPECT_EQ(board.status, Status::kKnown) << board.problem;
  // Nothing outside the folder was made.
  EXPECT_NE(access((root_ + "/etc").c_str(), F_OK), 0);
}

TEST_F(StoreTest, ForgettingRemovesOneBoardOrAllOfALine) {
  const state::Store store(folder_);
  for (int address : {1, 2, 3}) Record(store, Board("/dev/ttyUSB0", address, "1111"));
  Record(store, Board("/dev/ttyUSB1", 1, "1111"));
  // Matching file names by the beginning of the line would take this board along when
  // "/dev/ttyUSB0" is forgotten.
  Record(store, Board("/dev/ttyUSB01", 1, "1111"));  // a line whose name begins alike
  {
    state::LineLock lock(store, "/dev/ttyUSB0");
    EXPECT_EQ(store.Forget(lock, 2), 1);
    // Forgetting a board without a record is no error: the result is the number removed, here 0.
    EXPECT_EQ(store.Forget(lock, 2), 0);
  }
  EXPECT_EQ(store.Read("/dev/ttyUSB0", 2).status, Status::kNone);
  EXPECT_EQ(store.Read("/dev/ttyUSB0", 1).status, Status::kKnown);
  {
    state::LineLock lock(store, "/dev/ttyUSB0");
    // The line comes from the lock, so only a line that is held can be forgotten. Board 2 went
    // earlier, which leaves boards 1 and 3 to count.
    EXPECT_EQ(store.ForgetLine(lock), 2);
  }
  EXPECT_EQ(store.Read("/dev/ttyUSB0", 1).status, Status::kNone);
  EXPECT_EQ(store.Read("/dev/ttyUSB0", 3).status, Status::kNone);
  EXPECT_EQ(store.Read("/dev/ttyUSB1", 1).status, Status::kKnown);
  EXPECT_EQ(store.Read("/dev/ttyUSB01", 1).status, Status::kKnown);
}

TEST_F(StoreTest, TheLockKeepsASecondHolderOutUntilReleased) {
  const state::Store store(folder_);
  // Held by pointer so that it can be released in the middle of the test.
  auto first = std::make_unique<state::LineLock>(store, "/dev/ttyUSB0");
  // flock belongs to the open file, so a second lock in this same process waits like another
  // program would.
  EXPECT_THROW(state::LineLock(store, "/dev/ttyUSB0", std::chrono::milliseconds(30)),
               state::StateError);
  // Taken while the first lock is still held: locks of different lines do not hinder each other.
  state::LineLock otherLine(store, "/dev/ttyUSB1", std::chrono::milliseconds(30));
  first.reset();
  // Has no expectation of its own; if the released lock were still taken, the constructor would
  // throw and fail the test.
  state::LineLock second(store, "/dev/ttyUSB0", std::chrono::milliseconds(30));
}

TEST_F(StoreTest, WritingNeedsTheLockOfTheBoardsLine) {
  const state::Store store(folder_);
  state::LineLock lock(store, "/dev/ttyUSB1");
  // Holding some lock is not enough. Write compares the lock's line with the board's and refuses
  // before it records anything, as the read below confirms.
  EXPECT_THROW(store.Write(lock, Board("/dev/ttyUSB0", 1, "1111")), state::StateError);
  EXPECT_EQ(store.Read("/dev/ttyUSB0", 1).status, Status::kNone);
}

TEST_F(StoreTest, AFolderThatCannotBeMadeIsAClearError) {
  WriteText(folder_, "a file where the folder should be");
  // Constructing a Store does not touch the folder, so the obstacle shows only when the lock needs
  // it.
  const state::Store store(folder_);
  try {
    state::LineLock lock(store, "/dev/ttyUSB0");
    FAIL() << "locked in a file";
  } catch (const state::StateError& e) {
    EXPECT_NE(std::string(e.what()).find(folder_), std::string::npos) << e.what();
  }
  // Listing only looks, so a folder that cannot be used gives an empty list and not an exception.
  EXPECT_TRUE(store.List().empty());
}

// A file that cannot be used makes its board unknown: the message names the file in full and
// says how to get a fresh state; nothing throws.
struct BadFileCase {
  const char* name;
  std::string text;
  const char* says;
};

class BadFileTest : public StoreTest, public testing::WithParamInterface<BadFileCase> {};

constexpr char kLine[] = "/dev/ttyUSB0";

// The valid record that the damaged ones are derived from. Its line and address match the board
// the tests read, kLine at address 5, so each row is wrong only in what it changes.
std::string GoodText() {
  return "vostem-state 1\nline /dev/ttyUSB0\naddress 5\noutputs 1010\nconfirmed yes\n"
         "changed 2026-12-15T15:43:39Z\n";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Changes the first match only. If the text is not found, replace throws out_of_range, so a row
  // that no longer fits GoodText cannot pass on an unchanged record.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST_P(BadFileTest, MakesTheBoardUnknownNamingTheFileAndTheRemedy) {
  const state::Store store(folder_);
  // The file is planted without the store, so nothing else would have made the folder yet.
  store.MakeFolder();
  const std::string path = store.BoardFile(kLine, 5);
  WriteText(path, GetParam().text);
  const Recalled recalled = store.Read(kLine, 5);
  EXPECT_EQ(recalled.status, Status::kUnknown);
  EXPECT_NE(recalled.problem.find(path), std::string::npos) << recalled.problem;
  EXPECT_NE(recalled.problem.find("vostemctl set"), std::string::npos) << recalled.problem;
  EXPECT_NE(recalled.problem.find(GetParam().says), std::string::npos) << recalled.problem;
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_EQ(store.List()[0].status, Status::kUnknown);
  // The line has to be recovered from the file's name: an empty file holds none, and the row
  // LineOfAnotherBoard holds a different one.
  EXPECT_EQ(store.List()[0].board.line, kLine);

  // A whole-board record always works and makes the board known again.
  Record(store, Board(kLine, 5, "0001"));
  EXPECT_EQ(store.Read(kLine, 5).status, Status::kKnown);
}

// CutOff drops 12 characters and ends at "changed 2026-12-1". Garbage passes its length, 9,
// because it contains NULs, and splits the literal so that the E is not read as part of the hex
// escape. The year 4000 has a 29 February, but lies past 2262, where 64 bits of nanoseconds end.
// Seconds take no fraction or exactly three digits. Huge adds only a comment, so nothing but its
// size is wrong. The row names become test names and must be unique, of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Damaged, BadFileTest,
    testing::Values(
        BadFileCase{"Empty", "", "damaged"},
        BadFileCase{"CutOff", GoodText().substr(0, GoodText().size() - 12), "damaged"},
        BadFileCase{"Garbage",
                    std::string("\x7f"
                                "ELF\x02\x01\x01\0\0",
                                9) +
                        "\n",
                    "damaged"},
        BadFileCase{"OtherVersion", Replace(GoodText(), "state 1", "state 2"), "version 2"},
        BadFileCase{"NoVersion", Replace(GoodText(), "vostem-state 1\n", ""), "damaged"},
        BadFileCase{"FiveOutputs", Replace(GoodText(), "1010", "10101"), "outputs"},
        BadFileCase{"OutputsNotBits", Replace(GoodText(), "1010", "1a10"), "outputs"},
        BadFileCase{"AddressOfAnotherBoard", Replace(GoodText(), "address 5", "address 6"),
                    "another file"},
        BadFileCase{"AddressTooLarge", Replace(GoodText(), "address 5", "address 300"), "address"},
        BadFileCase{"LineOfAnotherBoard", Replace(GoodText(), "ttyUSB0", "ttyUSB1"),
                    "another file"},
        BadFileCase{"FieldTwice", GoodText() + "outputs 0000\n", "twice"},
        BadFileCase{"FieldMissing", Replace(GoodText(), "confirmed yes\n", ""), "confirmed"},
        BadFileCase{"UnknownField", GoodText() + "colour blue\n", "colour"},
        BadFileCase{"NotADate", Replace(GoodText(), "2026-12-15", "2026-02-30"), "changed"},
        BadFileCase{"BeyondTheClock", Replace(GoodText(), "2026-12-15", "4000-02-29"), "changed"},
        BadFileCase{"TwoDigitsOfMilliseconds", Replace(GoodText(), "15:43:39Z", "15:43:39.12Z"),
                    "changed"},
        BadFileCase{"FourDigitsOfMilliseconds", Replace(GoodText(), "15:43:39Z", "15:43:39.1234Z"),
                    "changed"},
        BadFileCase{"ConfirmedMaybe", Replace(GoodText(), "yes", "maybe"), "confirmed"},
        BadFileCase{"BadEscape", Replace(GoodText(), "ttyUSB0", "tty\\qUSB0"), "line"},
        BadFileCase{"Huge", GoodText() + "#" + std::string(100'000, 'x') + "\n", "larger"}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

TEST_F(StoreTest, CommentsAndBlankLinesAreAllowedAroundTheFields) {
  const state::Store store(folder_);
  store.MakeFolder();
  // The comment comes before the version line too, so the version need not be the very first line
  // of the file.
  WriteText(store.BoardFile(kLine, 5), "# hand-written\n\n" + GoodText() + "\n# end\n");
  const Recalled recalled = store.Read(kLine, 5);
  ASSERT_EQ(recalled.status, Status::kKnown) << recalled.problem;
  EXPECT_EQ(recalled.board.outputs.Text(), "1010");
}

TEST_F(StoreTest, AFileOfWholeSecondsStillReadsAndAFreshOneKeepsMilliseconds) {
  const state::Store store(folder_);
  store.MakeFolder();
  WriteText(store.BoardFile(kLine, 5), GoodText());
  const Recalled old = store.Read(kLine, 5);
  ASSERT_EQ(old.status, Status::kKnown) << old.problem;
  // A time without a fraction reads as zero milliseconds and is always shown with three digits.
  EXPECT_EQ(state::IsoTime(old.board.changed), "2026-12-15T15:43:39.000Z");

  // What is shown when a change is made is what is read back afterwards, to the millisecond.
  state::BoardState board = Board(kLine, 5, "0110");
  // Makes 123.999 ms. Both the file and IsoTime must cut this to .123; if either rounded, it would
  // become .124 and the two texts could differ.
  board.changed += std::chrono::microseconds(999);  // the clock is finer than the file
  Record(store, board);
  const Recalled fresh = store.Read(kLine, 5);
  ASSERT_EQ(fresh.status, Status::kKnown) << fresh.problem;
  EXPECT_EQ(state::IsoTime(fresh.board.changed), state::IsoTime(board.changed));
  EXPECT_EQ(state::IsoTime(fresh.board.changed), "2026-12-11T14:40:00.123Z");
}

TEST_F(StoreTest, WhatIsNotAPlainFileMakesTheBoardUnknown) {
  const state::Store store(folder_);
  store.MakeFolder();
  struct Planted {
    int address;
    const char* says;
  };
  const std::string folderBoard = store.BoardFile(kLine, 1);
  ASSERT_EQ(mkdir(folderBoard.c_str(), 0700), 0);
  const std::string target = root_ + "/good";
  // A valid record for address 2, so the link is the only reason to refuse it.
  WriteText(target, Replace(GoodText(), "address 5", "address 2"));
  ASSERT_EQ(symlink(target.c_str(), store.BoardFile(kLine, 2).c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(mkfifo(store.BoardFile(kLine, 3).c_str(), 0600), 0);  // must not hang the reader
  for (const Planted& planted :
       {Planted{1, "a folder"}, Planted{2, "symbolic link"}, Planted{3, "FIFO"}}) {
    const Recalled recalled = store.Read(kLine, planted.address);
    EXPECT_EQ(recalled.status, Status::kUnknown) << planted.says;
    EXPECT_NE(recalled.problem.find(planted.says), std::string::npos) << recalled.problem;
    EXPECT_NE(recalled.problem.find(recalled.path), std::string::npos) << recalled.problem;
    // The advice differs from that for damaged files, which points to "vostemctl set": here the
    // thing in the way has to be removed.
    EXPECT_NE(recalled.problem.find("Remove it"), std::string::npos) << recalled.problem;
  }
  // Such entries are listed as well, so an unusable board does not silently drop out of the
  // overview.
  EXPECT_EQ(store.List().size(), 3u);
}

TEST_F(StoreTest, AnUnreadableFileMakesTheBoardUnknown) {
  // Permission bits do not stop root, so the read below would succeed and the test would fail for
  // no reason.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const state::Store store(folder_);
  Record(store, Board(kLine, 5, "1010"));
  ASSERT_EQ(chmod(store.BoardFile(kLine, 5).c_str(), 0), 0);
  const Recalled recalled = store.Read(kLine, 5);
  EXPECT_EQ(recalled.status, Status::kUnknown);
  EXPECT_NE(recalled.problem.find("Permission denied"), std::string::npos) << recalled.problem;
}

TEST_F(StoreTest, ControlCharactersOfALineNeverReachAMessageRaw) {
  const state::Store store(folder_);
  store.MakeFolder();
  // Holds the terminal sequence that clears the screen, which would act on the reader's terminal
  // if a message printed it as it is.
  const std::string line = "/dev/\x1b[2Jtty";
  WriteText(store.BoardFile(line, 5), "junk\n");
  const Recalled recalled = store.Read(line, 5);
  ASSERT_EQ(recalled.status, Status::kUnknown);
  // The message names the file as well, so neither the line nor the path made from it may bring in
  // the raw escape byte.
  EXPECT_EQ(recalled.problem.find('\x1b'), std::string::npos) << recalled.problem;
}

// Where the states live, rule by rule; each row sets the environment as a user's session would.
struct FolderCase {
  const char* name;
  const char* stateDir;  // nullptr: unset
  const char* xdg;
  const char* home;
  const char* folder;
};

class FolderTest : public testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override {
    for (const char* name : {"VOSTEM_STATE_DIR", "XDG_STATE_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      // Copies the value, since the pointer from getenv may not survive a later setenv. An unset
      // variable is kept as nullopt, apart from one set to an empty string, so TearDown can
      // restore either case exactly.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }
  // nullptr removes the variable while "" sets it to empty; the EmptyXdg row depends on that
  // difference.
  static void Set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_P(FolderTest, FollowsTheRulesInOrder) {
  struct stat st {};
  // Only rows without an explicit folder are skipped, because VOSTEM_STATE_DIR comes before the
  // shared folder and gives the same answer on every machine.
  if (stat("/var/lib/vostem", &st) == 0 && access("/var/lib/vostem", W_OK) == 0 &&
      !GetParam().stateDir) {
    GTEST_SKIP() << "this machine shares /var/lib/vostem, which comes before the user's folder";
  }
  Set("VOSTEM_STATE_DIR", GetParam().stateDir);
  Set("XDG_STATE_HOME", GetParam().xdg);
  Set("HOME", GetParam().home);
  EXPECT_EQ(state::StateFolder(), GetParam().folder);
}

// An explicit folder is used as it stands, while XDG_STATE_HOME gets "/vostem" appended. An empty
// or relative XDG_STATE_HOME counts as unset, so "st" falls back to the folder below HOME.
INSTANTIATE_TEST_SUITE_P(
    Rules, FolderTest,
    testing::Values(
        FolderCase{"Explicit", "/srv/relays", "/x", "/home/u", "/srv/relays"},
        FolderCase{"XdgStateHome", nullptr, "/home/u/st", "/home/u", "/home/u/st/vostem"},
        FolderCase{"Default", nullptr, nullptr, "/home/u", "/home/u/.local/state/vostem"},
        FolderCase{"EmptyXdg", nullptr, "", "/home/u", "/home/u/.local/state/vostem"},
        FolderCase{"RelativeXdgIgnored", nullptr, "st", "/home/u", "/home/u/.local/state/vostem"}),
    [](const testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

}  // namespace
