// The switch log: records appended, rotated and read back, torn ones skipped.

#include "state/SwitchLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/SystemError.h"
#include "state/FolderTrust.h"
#include "state/Store.h"
#include "state/StoreParts.h"

namespace state {

using namespace detail;

namespace {

// The writer puts this byte before each record, and ParseLog cuts the text at it. It cannot turn
// up inside a record, because JSON output writes control characters in strings as escapes. A
// reader can therefore find the next record even after a damaged one.
constexpr char kRecordStart = '\x1E';
constexpr char kFileName[] = "switch.log";
// A log is read whole; the rotation keeps each file near kRotateAt. A file far beyond any
// rotation was not grown by us, and only its end is read.
constexpr off_t kLargestRead = 16 * 1024 * 1024;

// Pairs a Face with the text that stands for it in the log. The same row serves writing (FaceName)
// and reading (ParseFace).
struct FaceEntry {
  Face face;
  std::string_view name;
};
// The rows are found by value, so their order is free. The names are part of the file format:
// RecordOf drops a record whose face is not listed here, so a renamed entry makes the records
// already written under the old name unreadable.
constexpr FaceEntry kFaces[] = {
    {Face::kWindow, "window"}, {Face::kCli, "vostemctl"},      {Face::kMqtt, "mqtt"},
    {Face::kHttp, "http"},     {Face::kPulseEnd, "pulse-end"}, {Face::kAutoOff, "auto-off"},
    {Face::kStart, "start"},   {Face::kRestore, "restore"},
};

// The position of each name is the value of its LogRecord::Outcome. OutcomeName indexes the array
// with the enumerator and RecordOf casts the position back, so both must keep the same order.
constexpr std::string_view kOutcomes[] = {"confirmed", "unconfirmed", "failed", "refused"};

// The time of a record as the file writes it (IsoTime), exactly.
std::optional<std::chrono::system_clock::time_point> RecordTime(std::string_view text) {
  // IsoTime writes 24 characters: 10 for the date, the T, 8 for the time, 4 for the point and
  // milliseconds, and the Z. The test shuts out forms a person may type but the log does not hold,
  // such as a bare date or an offset.
  if (text.size() != 24 || text.back() != 'Z') return std::nullopt;
  return ParseTimeArgument(text);
}

// Reads one JSON object back into a record, or gives nothing when any part does not fit, so no
// half-filled record gets out. All eleven keys that LogRecordJson writes must be present; further
// keys are ignored.
std::optional<LogRecord> RecordOf(std::string_view text) {
  // With exceptions switched off, text that is no JSON gives a discarded value, which is not an
  // object and so fails the next test.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  // Gives a pointer into `json`, not a copy, or null when the key is missing or holds something
  // else. The pointers below are good only as long as `json` lives.
  const auto string = [&](const char* key) -> const std::string* {
    const auto found = json.find(key);
    return found != json.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                     : nullptr;
  };
  // A null leaves `out` empty, the counterpart of orNull in LogRecordJson. A missing key is a
  // failure, not a null.
  const auto nullOrString = [&](const char* key, std::string& out) {
    const auto found = json.find(key);
    if (found == json.end()) return false;
    if (found->is_null()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
  };
  // Null means the outputs were not known and leaves `out` unset. Text that Outputs::Parse refuses
  // fails the whole record.
  const auto outputs = [&](const char* key, std::optional<relay::Outputs>& out) {
    std::string text;
    if (!nullOrString(key, text)) return false;
    if (text.empty()) return true;
    out = relay::Outputs::Parse(text);
    return out.has_value();
  };
  LogRecord record;
  const std::string* time = string("time");
  const std::string* line = string("line");
  const std::string* outcome = string("outcome");
  const std::string* face = string("face");
  const auto address = json.find("address");
  if (!time || !line || !outcome || !face || address == json.end() ||
      !address->is_number_integer()) {
    return std::nullopt;
  }
  const std::optional<std::chrono::system_clock::time_point> when = RecordTime(*time);
  const std::optional<Face> by = ParseFace(*face);
  const auto named = std::find(std::begin(kOutcomes), std::end(kOutcomes), *outcome);
  // The range is checked on the wide value, before the cast to int below, so a huge number cannot
  // wrap round into a valid address.
  const long long at = address->get<long long>();
  if (!when || !by || named == std::end(kOutcomes) || at < kFirstAddress || at > kLastAddress) {
    return std::nullopt;
  }
  if (!nullOrString("board", record.board) || !nullOrString("frame", record.frame) ||
      !nullOrString("reason", record.reason) || !nullOrString("who", record.origin.who) ||
      !outputs("before", record.before) || !outputs("after", record.after)) {
    return std::nullopt;
  }
  record.time = *when;
  record.line = *line;
  record.address = static_cast<int>(at);
  record.outcome = static_cast<LogRecord::Outcome>(named - std::begin(kOutcomes));
  record.origin.face = *by;
  return record;
}

// With a board id, line and address widen the choice instead of narrowing it: a record passes when
// it has the id or was made at that place, which also finds records without the id. Without a
// board id, each given field must match.
bool Passes(const LogRecord& record, const LogFilter& filter) {
  if (filter.since && record.time < *filter.since) return false;
  const bool atPlace = filter.line && filter.address && record.line == *filter.line &&
                       record.address == *filter.address;
  if (filter.board) return record.board == *filter.board || atPlace;
  if (filter.line && record.line != *filter.line) return false;
  if (filter.address && record.address != *filter.address) return false;
  return true;
}

// The text of one log file; empty when there is none.
std::string ReadLogFile(const std::string& path) {
  // No file is the normal state before the first press and gives empty text. ELOOP is what opening
  // a symbolic link without following it reports.
  const int fd = OpenNoFollow(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw StateError(
        "Cannot read the switch log " + Escaped(path) + ": " +
        (errno == ELOOP ? std::string("it is a symbolic link") : base::SystemReason(errno)) + ".");
  }
  struct stat st {};
  // Opening can succeed on a folder or a FIFO too, so the type is checked, and on the descriptor,
  // so that the answer is about the very thing that was opened.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw StateError("The switch log " + Escaped(path) + " is " + KindOf(st.st_mode) +
                     ", not a plain file. Remove it.");
  }
  // For a file of 20 MiB reading starts at 4 MiB. That is probably in the middle of a record,
  // whose rest ParseLog counts as torn.
  off_t from = 0;
  if (st.st_size > kLargestRead) from = st.st_size - kLargestRead;
  std::string text;
  char buffer[65536];
  for (off_t at = from;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the reason is kept first.
      const int error = errno;
      close(fd);
      throw StateError("Cannot read the switch log " + Escaped(path) + ": " +
                       base::SystemReason(error) + ".");
    }
    // The second test bounds the read when other programs append while it runs: once 16 MiB are
    // taken, the loop ends though more may follow.
    if (n == 0 || at - from >= kLargestRead) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  close(fd);
  return text;
}

// Builds the error without throwing it, so that callers can close their descriptor first.
StateError AppendError(const std::string& path, const std::string& what) {
  return StateError("Cannot append to the switch log " + Escaped(path) + ": " + what + ".");
}

}  // namespace

std::string_view FaceName(Face face) {
  for (const FaceEntry& entry : kFaces) {
    if (entry.face == face) return entry.name;
  }
  // A Face without a row in kFaces would be written under kCli's name and read back as kCli, so a
  // new enumerator needs its row.
  return "vostemctl";
}

std::optional<Face> ParseFace(std::string_view name) {
  for (const FaceEntry& entry : kFaces) {
    if (entry.name == name) return entry.face;
  }
  return std::nullopt;
}

std::string_view OutcomeName(LogRecord::Outcome outcome) {
  return kOutcomes[static_cast<int>(outcome)];
}

// The login name of the real user, or "uid 1000" for a user ID of 1000 when the user database
// gives no name. A lookup without a match returns 0 and leaves `found` null, so both are tested.
std::string LocalUser() {
  const uid_t uid = getuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name) {
    // The name lies in `buffer`; the returned string copies it before the buffer goes.
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

std::string FormatLogRecord(const LogRecord& record) {
  return kRecordStart + LogRecordJson(record) + '\n';
}

std::string LogJson(const std::vector<LogRecord>& records) {
  std::string text = "[";
  for (const LogRecord& record : records) {
    // Only the opening bracket is there before the first record, so a size of 1 means that no
    // comma is due. No records give "[]".
    text += text.size() == 1 ? "\n" : ",\n";
    text += LogRecordJson(record);
  }
  return text + (records.empty() ? "]" : "\n]");
}

std::string LogRecordJson(const LogRecord& record) {
  // An empty text is stored as null, and RecordOf turns null back into an empty text.
  const auto orNull = [](const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
  };
  const auto outputs = [](const std::optional<relay::Outputs>& out) {
    return out ? nlohmann::ordered_json(out->Text()) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps the keys in the order given here; the plain json type would sort them by
  // name.
  const nlohmann::ordered_json json = {
      {"time", IsoTime(record.time)},
      {"board", orNull(record.board)},
      {"line", record.line},
      {"address", record.address},
      {"before", outputs(record.before)},
      {"after", outputs(record.after)},
      {"frame", orNull(record.frame)},
      {"outcome", OutcomeName(record.outcome)},
      {"reason", orNull(record.reason)},
      {"face", FaceName(record.origin.face)},
      {"who", orNull(record.origin.who)},
  };
  // Texts from outside (labels never come here, but lines and login names may hold anything)
  // are written escaped and with bad UTF-8 replaced: one record stays one line.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Each piece runs from one record start to the next. If a killed writer left half a record and
// another followed, the half lacks its line feed and is counted as torn, while the one after it is
// read normally.
std::vector<LogRecord> ParseLog(std::string_view text, std::size_t* skipped) {
  std::vector<LogRecord> records;
  std::size_t torn = 0;
  std::size_t at = text.find(kRecordStart);
  // What comes before the first record start is the end of a record whose beginning was
  // rotated away, or was cut off when only the file's end was read.
  if (at != 0 && !text.empty()) ++torn;
  while (at != std::string_view::npos) {
    const std::size_t next = text.find(kRecordStart, at + 1);
    const std::string_view piece =
        text.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    at = next;
    // A whole record ends with its line feed; a torn one may not, and is never guessed at.
    std::optional<LogRecord> record;
    if (!piece.empty() && piece.back() == '\n')
      record = RecordOf(piece.substr(0, piece.size() - 1));
    if (record) {
      records.push_back(std::move(*record));
    } else {
      ++torn;
    }
  }
  if (skipped) *skipped = torn;
  return records;
}

std::optional<std::chrono::system_clock::time_point> ParseTimeArgument(std::string_view text) {
  // Reads exactly `count` digits and checks the length itself, so callers may ask past the end of
  // the text. Signs and spaces are refused.
  const auto digits = [&](std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
  if (!digits(0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day)) {
    return std::nullopt;
  }
  // A bare date ends here and skips the block below, keeping hour, minute and offset at 0:
  // midnight UTC.
  std::size_t at = 10;
  int offset = 0;  // minutes east of UTC
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') return std::nullopt;
    if (!digits(at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(at + 4, 2, minute)) {
      return std::nullopt;
    }
    // Moves past the separator, hour, colon and minute. Seconds are optional, and a fraction is
    // accepted only after them.
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!digits(at + 1, 2, second)) return std::nullopt;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        // Fractions beyond the millisecond are cut: the log keeps no finer time.
        std::size_t end = at + 1;
        int scale = 100;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
          // For ".25" this adds 2 * 100 and 5 * 10, giving 250. After three digits the scale is 0,
          // so further digits are consumed but add nothing.
          millis += (text[end] - '0') * scale;
          scale /= 10;
          ++end;
        }
        if (end == at + 1) return std::nullopt;
        at = end;
      }
    }
    if (at >= text.size()) return std::nullopt;  // a time names its zone
    if (text[at] == 'Z' || text[at] == 'z') {
      if (at + 1 != text.size()) return std::nullopt;
    } else if (text[at] == '+' || text[at] == '-') {
      int hours, minutes;
      // The colon inside the offset is optional: "+01:00" and "+0100" both pass, and the length
      // test below makes sure that nothing follows.
      const std::size_t colon = at + 3 < text.size() && text[at + 3] == ':' ? 1 : 0;
      if (!digits(at + 1, 2, hours) || !digits(at + 3 + colon, 2, minutes) ||
          at + 5 + colon != text.size() || hours > 23 || minutes > 59) {
        return std::nullopt;
      }
      offset = (hours * 60 + minutes) * (text[at] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  if (year < 1970 || year > 2200 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm normalises its argument in place, so the date asked for is kept to compare with. The
  // time of day is already in range; only month and day can move.
  const std::tm asked = tm;
  const std::time_t seconds = timegm(&tm);
  // timegm moves 30 February on to March: a date that does not come back unchanged is not one.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday) {
    return std::nullopt;
  }
  // The offset is east of UTC and so is taken away: 04:12 at +01:00 is 03:12 UTC.
  return std::chrono::system_clock::from_time_t(seconds) - std::chrono::minutes(offset) +
         std::chrono::milliseconds(millis);
}

// Only the folder's path is taken from the store; the log keeps no reference to it.
SwitchLog::SwitchLog(const Store& store) : SwitchLog(store.Folder()) {}

// path_ is built from folder_, not from the parameter, which has been moved from by then. This
// relies on folder_ being declared before path_.
SwitchLog::SwitchLog(std::string folder, off_t rotateAt)
    : folder_(std::move(folder)), path_(folder_ + "/" + kFileName), rotateAt_(rotateAt) {}

void SwitchLog::Append(const LogRecord& record) const {
  // Checked before anything is created or opened, so a refused folder is left as it was.
  if (std::string loose = LooseFolderProblem(folder_, "The state folder",
                                             "change what a board is remembered to have");
      !loose.empty()) {
    throw LooseFolderError(loose);
  }
  const std::string text = FormatLogRecord(record);
  const mode_t mode = FileMode(folder_);
  // Opens the log for appending and returns its descriptor with its status. Rotation needs a
  // second call, because the first descriptor stays with the renamed file.
  const auto open = [&] {
    int fd = OpenNoFollow(path_, O_WRONLY | O_APPEND | O_CREAT, mode);
    // O_CREAT makes the file but not its folder, so ENOENT here means the folder is missing. It is
    // made and the open tried once more.
    if (fd < 0 && errno == ENOENT) {
      MakeFolders(folder_);
      fd = OpenNoFollow(path_, O_WRONLY | O_APPEND | O_CREAT, mode);
    }
    if (fd < 0) {
      throw AppendError(
          path_, errno == ELOOP ? std::string("it is a symbolic link") : base::SystemReason(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      throw AppendError(path_, "it is " + KindOf(st.st_mode) + ", not a plain file");
    }
    return std::pair<int, struct stat>(fd, st);
  };
  auto [fd, st] = open();
  if (st.st_size >= rotateAt_) {
    // One appender rotates; the others wait the moment it takes, then append to the new file.
    // Whoever wrote to the old file meanwhile wrote into what is now the old file, still read.
    if (flock(fd, LOCK_EX) == 0) {
      struct stat now {};
      // Two appenders may both have opened the full file. The first renames it; when the second
      // gets the lock, the path is gone or names another inode, and it must not rename again, or
      // the fresh log would replace the old one just kept.
      if (stat(path_.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
        rename(path_.c_str(), OldPath().c_str());
      }
    }
    // Closing also gives up the flock and lets the next waiting appender go on.
    close(fd);
    std::tie(fd, st) = open();
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked; `done` marks where to go on, so no byte is written
  // twice.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      throw AppendError(path_, base::SystemReason(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // A new file's group must not be kept out of a shared folder's log by the umask.
  if (st.st_size == 0 && (st.st_mode & 0777) != mode) fchmod(fd, mode);
  if (close(fd) != 0 && errno != EINTR) throw AppendError(path_, base::SystemReason(errno));
}

std::vector<LogRecord> SwitchLog::Read(const LogFilter& filter) const {
  std::vector<LogRecord> records = ParseLog(ReadLogFile(OldPath()));
  std::vector<LogRecord> current = ParseLog(ReadLogFile(path_));
  records.insert(records.end(), std::make_move_iterator(current.begin()),
                 std::make_move_iterator(current.end()));
  // A record written to the old file while it was being rotated comes after newer ones.
  std::stable_sort(records.begin(), records.end(),
                   [](const LogRecord& a, const LogRecord& b) { return a.time < b.time; });
  std::vector<LogRecord> passed;
  for (LogRecord& record : records) {
    if (Passes(record, filter)) passed.push_back(std::move(record));
  }
  // With five records passed and `last` at 2, the first three go. The size test keeps the iterator
  // from running before the beginning when fewer passed.
  if (filter.last && passed.size() > *filter.last) {
    passed.erase(passed.begin(), passed.end() - static_cast<std::ptrdiff_t>(*filter.last));
  }
  return passed;
}

}  // namespace state
