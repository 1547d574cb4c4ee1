// The switch log: its records' form, what a torn or foreign record does to a reader, rotation,
// the filters, and the times a person may give.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "state/Store.h"
#include "state/SwitchLog.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using state::LogRecord;
using Clock = std::chrono::system_clock;

// The parsed time is dereferenced unchecked, so the text must be one that ParseTimeArgument
// accepts, with a zone if it gives a time of day.
Clock::time_point At(const char* text) { return *state::ParseTimeArgument(text); }

// The number n is carried by the time alone, one second a step, so a test can tell which sample it
// read back: Sample(3) is at 03:12:03.123, and subtracting Sample().time gives 3. The time is
// written at a fixed width, so samples format to equal lengths, which the rotation tests count on.
LogRecord Sample(int n = 0) {
  LogRecord record;
  record.time = At("2027-01-02T03:12:00.123Z") + std::chrono::seconds(n);
  record.board = "greenhouse";
  record.line = "/dev/ttyUSB0";
  record.address = 12;
  record.before = relay::Outputs::Parse("1000");
  record.after = relay::Outputs::Parse("0000");
  record.frame = "0C 00";
  record.outcome = LogRecord::Outcome::kConfirmed;
  record.origin = {state::Face::kAutoOff, "vostemd"};
  return record;
}

// Writes raw bytes past the log's own Append, to leave damage in the file. The temporary stream
// closes at the end of the statement, so the bytes are there before the next call.
void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

TEST(SwitchLogFormat, ARecordIsOneJsonTextOfASequence) {
  // Fixes the form byte for byte: a 0x1E before the object, a line feed after it, the order of the
  // fields, and null for an empty reason.
  EXPECT_EQ(state::FormatLogRecord(Sample()),
            "\x1E{\"time\":\"2027-01-02T03:12:00.123Z\",\"board\":\"greenhouse\",\"line\":\"/dev/"
            "ttyUSB0\",\"address\":12,\"before\":\"1000\",\"after\":\"0000\",\"frame\":\"0C 00\","
            "\"outcome\":\"confirmed\",\"reason\":null,\"face\":\"auto-off\",\"who\":\"vostemd\"}"
            "\n");
}

TEST(SwitchLogFormat, EveryFieldComesBackAsWritten) {
  // This record leaves out what may be absent, and its reason holds a line feed and a 0x1E, the
  // two bytes that frame a record. They must be escaped on writing and restored on reading.
  LogRecord refused = Sample();
  refused.board.clear();
  refused.before.reset();
  refused.after.reset();
  refused.frame.clear();
  refused.outcome = LogRecord::Outcome::kRefused;
  refused.reason = "the board's state is not known\n(line \x1E two)";
  refused.line = "rfc2217://host:7000";
  refused.origin = {state::Face::kMqtt, "vostem/greenhouse/pump/set"};
  for (const LogRecord& record : {Sample(), refused}) {
    const std::string text = state::FormatLogRecord(record);
    // One record stays one line whatever its texts hold, and holds one record start.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    // rfind gives the last 0x1E, so finding it at 0 proves that there is no second one.
    EXPECT_EQ(text.rfind('\x1E'), 0u);
    const std::vector<LogRecord> back = state::ParseLog(text);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].time, record.time);
    EXPECT_EQ(back[0].board, record.board);
    EXPECT_EQ(back[0].line, record.line);
    EXPECT_EQ(back[0].address, record.address);
    // An output state that was reset must come back as unset, not as four outputs that are off.
    EXPECT_EQ(back[0].before, record.before);
    EXPECT_EQ(back[0].after, record.after);
    EXPECT_EQ(back[0].frame, record.frame);
    EXPECT_EQ(back[0].outcome, record.outcome);
    EXPECT_EQ(back[0].reason, record.reason);
    EXPECT_EQ(back[0].origin.face, record.origin.face);
    EXPECT_EQ(back[0].origin.who, record.origin.who);
  }
}

// One log content and what reading it must give. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores and must differ from the others.
struct TornCase {
  const char* name;
  std::string text;
  std::vector<int> kept;  // the samples read back, by their number
  // Counts broken pieces, not bytes: a headless remainder of a record counts as one.
  std::size_t skipped;
};

std::string Whole(int n) { return state::FormatLogRecord(Sample(n)); }
// Keeps the first bytes of a record, as a write broken off would. It is torn only while keep is
// less than the record's size.
std::string Cut(int n, std::size_t keep) { return Whole(n).substr(0, keep); }

class SwitchLogTorn : public testing::TestWithParam<TornCase> {};

TEST_P(SwitchLogTorn, SkipsWhatIsNotAWholeRecordAndNeverGuesses) {
  std::size_t skipped = 0;
  const std::vector<LogRecord> records = state::ParseLog(GetParam().text, &skipped);
  std::vector<int> kept;
  for (const LogRecord& record : records) {
    // Dividing two durations gives a plain whole number, here the n that the sample was made with.
    kept.push_back(static_cast<int>((record.time - Sample().time) / 1s));
  }
  EXPECT_EQ(kept, GetParam().kept);
  EXPECT_EQ(skipped, GetParam().skipped);
}

// LastCutBeforeItsLineFeed keeps the whole JSON object and still counts as skipped: the line feed
// is what makes a record complete. UnknownFace, AddressOutOfRange and BadOutputs are well-formed
// JSON with one bad value each (256 is one above the largest byte), and the whole record is
// dropped rather than kept without that value.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchLogTorn,
    testing::Values(
        TornCase{"Empty", "", {}, 0}, TornCase{"Whole", Whole(0) + Whole(1), {0, 1}, 0},
        // A writer killed inside its write: the last record lacks its end.
        TornCase{"LastCutInTheObject", Whole(0) + Cut(1, 60), {0}, 1},
        TornCase{"LastCutBeforeItsLineFeed", Whole(0) + Cut(1, Whole(1).size() - 1), {0}, 1},
        TornCase{"OnlyItsStart", Whole(0) + "\x1E", {0}, 1},
        // The next record's start closes a torn one off: the records after it are read.
        TornCase{"TornInTheMiddle", Whole(0) + Cut(1, 80) + Whole(2), {0, 2}, 1},
        // Cut exactly after a closing brace of a value inside: still no whole object.
        TornCase{"CutAfterAnInnerBrace", Cut(0, Whole(0).find(",\"face\"")) + Whole(1), {1}, 1},
        // The end of a record whose beginning is gone (only a file's end was read).
        TornCase{"HeadlessStart", Whole(0).substr(30) + Whole(1), {1}, 1},
        TornCase{"NotJson", "\x1Enot json\n" + Whole(0), {0}, 1},
        TornCase{"AnotherProgramsObject", "\x1E{\"time\":\"yesterday\"}\n" + Whole(0), {0}, 1},
        TornCase{"UnknownFace",
                 "\x1E{\"time\":\"2027-01-02T03:12:00.123Z\",\"line\":\"x\",\"address\":1,"
                 "\"outcome\":\"confirmed\",\"face\":\"telepathy\"}\n",
                 {},
                 1},
        TornCase{"AddressOutOfRange",
                 "\x1E{\"time\":\"2027-01-02T03:12:00.123Z\",\"line\":\"x\",\"address\":256,"
                 "\"outcome\":\"confirmed\",\"face\":\"http\"}\n",
                 {},
                 1},
        TornCase{"BadOutputs",
                 "\x1E{\"time\":\"2027-01-02T03:12:00.123Z\",\"line\":\"x\",\"address\":1,"
                 "\"before\":\"10x0\",\"outcome\":\"confirmed\",\"face\":\"http\"}\n",
                 {},
                 1}),
    [](const testing::TestParamInfo<TornCase>& info) { return std::string(info.param.name); });

class SwitchLogFile : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each has a folder object of its own.
  testing_support::TempFolder folder;
};

TEST_F(SwitchLogFile, AppendsBesideTheStatesAndReadsOldestFirst) {
  // The states folder is not made by the test, so the mode checked below is the one the state code
  // gives it.
  const state::Store store(folder.Path() + "/states");
  const state::SwitchLog log(store);
  EXPECT_EQ(log.Path(), store.Folder() + "/switch.log");
  EXPECT_TRUE(log.Read().empty()) << "a missing log holds no records";
  for (int n = 0; n < 3; ++n) log.Append(Sample(n));
  const std::vector<LogRecord> records = log.Read();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.front().time, Sample(0).time);
  EXPECT_EQ(records.back().time, Sample(2).time);
  struct stat st {};
  ASSERT_EQ(stat(store.Folder().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is made private, as for the states";
  ASSERT_EQ(stat(log.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SwitchLogFile, AnAppendAfterATornRecordIsReadAndTheTornOneIsNot) {
  const state::SwitchLog log(folder.Path());
  log.Append(Sample(0));
  // The fragment has no line feed, so the 0x1E of the next record follows it on the same line. A
  // reader that split at line feeds alone would lose Sample(2) as well.
  Append(log.Path(), Cut(1, 50));  // a writer killed mid-record
  log.Append(Sample(2));
  const std::vector<LogRecord> records = log.Read();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].time, Sample(0).time);
  EXPECT_EQ(records[1].time, Sample(2).time);
}

TEST_F(SwitchLogFile, RotatesPastItsSizeKeepingOneOldFile) {
  const std::size_t one = Whole(0).size();
  // The limit is exactly three records: a file may reach it, and the record after that starts a
  // new file.
  const state::SwitchLog log(folder.Path(), static_cast<off_t>(3 * one));
  for (int n = 0; n < 10; ++n) log.Append(Sample(n));
  // Three records a file: 0-2 were rotated away twice over, 3-5 went to the old file, then 6-8
  // to it after another rotation; 9 is in the new one.
  EXPECT_EQ(std::filesystem::file_size(log.Path()), one);
  EXPECT_EQ(std::filesystem::file_size(log.OldPath()), 3 * one);
  // Read joins the old file and the current one, oldest first: 6, 7 and 8, then 9.
  const std::vector<LogRecord> records = log.Read();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records.front().time, Sample(6).time);
  EXPECT_EQ(records.back().time, Sample(9).time);
  EXPECT_FALSE(std::filesystem::exists(log.Path() + ".2")) << "only one old file is kept";
}

TEST_F(SwitchLogFile, ProcessesAppendingAtOnceLoseAndMixNoRecord) {
  const std::size_t one = Whole(0).size();
  // Small enough to rotate a few times while they write, large enough that nothing is rotated
  // away twice before it is read.
  const state::SwitchLog log(folder.Path(), static_cast<off_t>(one * 300));
  // 480 records are more than one file of about 300 holds and fewer than two, so one rotation
  // happens and nothing is discarded. Raising either number towards 600 in all would bring a
  // second rotation, and the count at the end would fail.
  constexpr int kProcesses = 6, kEach = 80;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child works on its own copy of the log object, so only what the processes share through
    // the file system can keep their appends and the rotation in order.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 0; n < kEach; ++n) {
        // Steps of 1000 keep the writers' times apart: the fifth record of writer 2 is sample
        // 2004.
        LogRecord record = Sample(p * 1000 + n);
        record.origin.who = "writer " + std::to_string(p);
        log.Append(record);
      }
      // Without this the child would go on with the parent's loop, fork in its turn and run the
      // rest of the tests. _exit also skips destructors, so the child does not tear down the
      // fixture that the parent still uses.
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    // All writers must have ended before the files are read, or a record still to come would be
    // missing from the count.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::size_t skipped = 0;
  // The two files are parsed directly, since log.Read gives no count of skipped pieces.
  std::size_t read = state::ParseLog(testing_support::ReadText(log.Path()), &skipped).size();
  read += state::ParseLog(testing_support::ReadText(log.OldPath()), &skipped).size();
  EXPECT_EQ(skipped, 0u) << "no record was torn or mixed with another";
  // 480 records rotate the log once at 300: every record is in one of the two files.
  EXPECT_TRUE(std::filesystem::exists(log.OldPath())) << "the log was rotated while they wrote";
  EXPECT_EQ(read, static_cast<std::size_t>(kProcesses * kEach));
}

TEST_F(SwitchLogFile, FiltersByBoardPlaceTimeAndCount) {
  const state::SwitchLog log(folder.Path());
  for (int n = 0; n < 6; ++n) {
    LogRecord record = Sample(n);
    if (n % 2) {
      // The window does not know the registry's id: its records are found by their place.
      record.board.clear();
      record.origin = {state::Face::kWindow, "ada"};
    }
    // Sample 5 has neither the board's id nor its address, so no filter for this board may find
    // it.
    if (n == 5) record.address = 13;
    log.Append(record);
  }
  // Turns the records a filter lets through into their sample numbers, in the order read.
  const auto times = [&](const state::LogFilter& filter) {
    std::vector<int> out;
    for (const LogRecord& r : log.Read(filter)) {
      out.push_back(static_cast<int>((r.time - Sample().time) / 1s));
    }
    return out;
  };
  EXPECT_EQ(times({}), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  state::LogFilter board;
  board.board = "greenhouse";
  EXPECT_EQ(times(board), (std::vector<int>{0, 2, 4}));
  // Adding the place widens the filter: a record passes by its id or by its line and address
  // together. Samples 1 and 3 now come in without an id, while 5 stays out with address 13.
  board.line = "/dev/ttyUSB0";
  board.address = 12;
  EXPECT_EQ(times(board), (std::vector<int>{0, 1, 2, 3, 4}));
  state::LogFilter since;
  // The bound is inclusive: the record made at exactly this time is kept.
  since.since = Sample(3).time;
  EXPECT_EQ(times(since), (std::vector<int>{3, 4, 5}));
  state::LogFilter last = board;
  // The count applies after the other filters. They leave 0 to 4, so the last two are 3 and 4;
  // counting first would take 4 and 5 and leave only 4.
  last.last = 2;
  EXPECT_EQ(times(last), (std::vector<int>{3, 4}));
  // Zero means no records, not no limit.
  last.last = 0;
  EXPECT_TRUE(times(last).empty());
}

TEST_F(SwitchLogFile, AFolderOthersMayWriteGetsNoRecord) {
  const std::string loose = folder.Path() + "/loose";
  std::filesystem::create_directory(loose);
  // The mode is set by chmod because the umask would take the write bits for others from a newly
  // created folder.
  chmod(loose.c_str(), 0777);
  const state::SwitchLog log(loose);
  // The refusal must come before the log is created, as the next check shows.
  EXPECT_THROW(log.Append(Sample()), state::LooseFolderError);
  EXPECT_FALSE(std::filesystem::exists(log.Path()));
}

TEST_F(SwitchLogFile, ALinkInPlaceOfTheLogIsNeitherWrittenNorRead) {
  const std::string target = folder.Path() + "/elsewhere";
  std::ofstream(target) << "theirs";
  const state::SwitchLog log(folder.Path());
  // The log's path now leads to the target, so following the link would add a record to that file
  // or read its text as a log.
  std::filesystem::create_symlink(target, log.Path());
  EXPECT_THROW(log.Append(Sample()), state::StateError);
  EXPECT_THROW(log.Read(), state::StateError);
  EXPECT_EQ(testing_support::ReadText(target), "theirs");
}

struct TimeCase {
  const char* text;
  const char* utc;  // nothing: refused
};

class TimeArgument : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeArgument, ReadsIso8601WithItsZoneOnly) {
  const std::optional<Clock::time_point> time = state::ParseTimeArgument(GetParam().text);
  if (!GetParam().utc) {
    // The message is evaluated only when the check fails, which is when there is a time to
    // dereference.
    EXPECT_FALSE(time) << state::IsoTime(*time);
  } else {
    ASSERT_TRUE(time);
    EXPECT_EQ(state::IsoTime(*time), GetParam().utc);
  }
}

// An offset is taken off to reach UTC: 04:12 at +01:00 and 01:42 at -0130 are both 03:12. A
// fraction is read as a decimal, so .5 is 500 milliseconds. A bare date stands for midnight UTC,
// though a time of day without a zone is refused. Days, hours and offsets out of range are refused
// rather than carried over, and so is text after the zone.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeArgument,
    testing::Values(TimeCase{"2027-01-02T03:12:00.123Z", "2027-01-02T03:12:00.123Z"},
                    TimeCase{"2027-01-02T03:12Z", "2027-01-02T03:12:00.000Z"},
                    TimeCase{"2027-01-02T04:12:00+01:00", "2027-01-02T03:12:00.000Z"},
                    TimeCase{"2027-01-02T01:42:00-0130", "2027-01-02T03:12:00.000Z"},
                    TimeCase{"2027-01-02t03:12:00.5z", "2027-01-02T03:12:00.500Z"},
                    TimeCase{"2027-01-02", "2027-01-02T00:00:00.000Z"},
                    TimeCase{"2027-01-02T03:12:00", nullptr},  // no zone: never guessed
                    TimeCase{"2027-02-30T00:00Z", nullptr}, TimeCase{"2027-01-02T24:00Z", nullptr},
                    TimeCase{"2027-01-02T03:12:00+25:00", nullptr},
                    TimeCase{"2027-01-02T03:12:00Zjunk", nullptr}, TimeCase{"yesterday", nullptr},
                    TimeCase{"1712345678", nullptr}, TimeCase{"", nullptr}));

TEST(StateFileOrigin, WhoMadeTheChangeIsKeptAndOlderFilesStillRead) {
  state::BoardState board;
  board.line = "/dev/ttyUSB0";
  board.address = 3;
  board.outputs = *relay::Outputs::Parse("1010");
  board.confirmed = true;
  board.changed = At("2027-01-02T03:12:00.123Z");
  // The state file is read by lines, so the line feed in this name must be escaped to stay within
  // its own line.
  board.by = state::Origin{state::Face::kHttp, "ada\nlovelace"};
  const std::string text = state::FormatStateFile(board);
  state::BoardState back;
  // An empty result means that the text was accepted.
  ASSERT_TRUE(state::ParseStateFile(text, back).empty());
  ASSERT_TRUE(back.by);
  EXPECT_EQ(back.by->face, state::Face::kHttp);
  EXPECT_EQ(back.by->who, "ada\nlovelace");

  // Written before the origin was kept: whole, with nobody named.
  board.by.reset();
  const std::string older = state::FormatStateFile(board);
  EXPECT_EQ(older.find("\nby "), std::string::npos);
  ASSERT_TRUE(state::ParseStateFile(older, back).empty());
  // back still held the origin from the first parse, so this also shows that parsing clears what
  // the file does not give.
  EXPECT_FALSE(back.by);

  state::BoardState bad;
  // The text before the added line was accepted above, so only that line can be the cause: here a
  // face that is not known, next a face with nobody named.
  EXPECT_FALSE(state::ParseStateFile(older + "by telepathy ada\n", bad).empty());
  EXPECT_FALSE(state::ParseStateFile(older + "by http\n", bad).empty());
}

TEST(StateFileOff, WhenEachOutputWentOffIsKeptAndOlderFilesStillRead) {
  state::BoardState board;
  board.line = "/dev/ttyUSB0";
  board.address = 3;
  board.outputs = *relay::Outputs::Parse("0101");
  board.confirmed = true;
  board.changed = At("2027-01-02T03:12:00.123Z");
  const std::string older = state::FormatStateFile(board);
  EXPECT_EQ(older.find("\noff "), std::string::npos) << "nothing known, nothing written";
  // Outputs 0 and 2 are the ones that are off in 0101. The line has one field for each of the four
  // outputs in order, with a dash where no time is known.
  board.wentOff[0] = At("2027-01-02T03:11:59.900Z");
  board.wentOff[2] = board.changed;
  const std::string text = state::FormatStateFile(board);
  EXPECT_NE(text.find("\noff 2027-01-02T03:11:59.900Z - 2027-01-02T03:12:00.123Z -\n"),
            std::string::npos)
      << text;
  state::BoardState back;
  ASSERT_TRUE(state::ParseStateFile(text, back).empty());
  EXPECT_EQ(back.wentOff, board.wentOff);
  ASSERT_TRUE(state::ParseStateFile(older, back).empty());
  // back held a time here from the parse before, and the older text must clear it.
  EXPECT_FALSE(back.wentOff[0]);

  state::BoardState bad;
  // A line needs exactly four fields, each a dash or a time, with single spaces between them. The
  // last case has four dashes and fails only by its doubled space.
  for (const char* line :
       {"off - - -\n", "off - - - - -\n", "off soon - - -\n", "off\n", "off - - -  -\n"}) {
    EXPECT_FALSE(state::ParseStateFile(older + line, bad).empty()) << line;
  }
}

TEST(StateFileOn, WhenEachOutputWentOnIsKeptBesideWhenItWentOff) {
  state::BoardState board;
  board.line = "/dev/ttyUSB0";
  board.address = 3;
  board.outputs = *relay::Outputs::Parse("0110");
  board.confirmed = true;
  board.changed = At("2027-01-02T03:12:00.123Z");
  const std::string older = state::FormatStateFile(board);
  EXPECT_EQ(older.find("\non "), std::string::npos) << "nothing known, nothing written";
  board.wentOn[1] = At("2027-01-02T01:00:00.001Z");
  board.wentOn[2] = board.changed;
  // An off time is set as well, so that both lines stand in one file and neither is read into the
  // other's times.
  board.wentOff[0] = At("2027-01-02T03:11:59.900Z");
  const std::string text = state::FormatStateFile(board);
  EXPECT_NE(text.find("\non - 2027-01-02T01:00:00.001Z 2027-01-02T03:12:00.123Z -\n"),
            std::string::npos)
      << text;
  state::BoardState back;
  ASSERT_TRUE(state::ParseStateFile(text, back).empty());
  EXPECT_EQ(back.wentOn, board.wentOn);
  EXPECT_EQ(back.wentOff, board.wentOff);
  ASSERT_TRUE(state::ParseStateFile(older, back).empty()) << "files without it still read";
  EXPECT_FALSE(back.wentOn[1]);

  state::BoardState bad;
  // The last line has the right number of fields but a thirteenth month, so the times are checked
  // as dates and not just by their shape.
  for (const char* line : {"on - - -\n", "on - - - - -\n", "on soon - - -\n", "on\n",
                           "on 2027-13-02T01:00:00Z - - -\n"}) {
    EXPECT_FALSE(state::ParseStateFile(older + line, bad).empty()) << line;
  }
  // The added line is valid by itself. It is refused because text already has an on line, so a
  // later one cannot silently replace the times.
  EXPECT_FALSE(state::ParseStateFile(text + "on - - - -\n", bad).empty()) << "given twice";
}

}  // namespace
