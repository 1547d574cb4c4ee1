#pragma once

// The switch log: who switched what. Every recorded press, from every program, appends one
// record beside the boards' states, so that "why did the pump go off at 03:12" has an answer.
//
// The file is Folder()/switch.log, a JSON text sequence (RFC 7464, application/json-seq): each
// record is the byte 0x1E, one JSON object on one line, and a line feed:
//
//   {"time":"2027-01-02T03:12:00.123Z","board":"greenhouse","line":"/dev/ttyUSB0","address":12,
//    "before":"1000","after":"0000","frame":"0C 00","outcome":"confirmed","reason":null,
//    "face":"auto-off","who":"vostemd"}
//
// A record is appended with one write on a file opened for appending, so records of programs
// pressing at once never mix. A process killed inside that write leaves at most one torn
// record, which the next record's 0x1E closes off: a reader skips it (it lacks its line feed or
// is no whole object) and never reads a wrong one. Past kRotateAt bytes the next appender
// renames the file to switch.log.1 (replacing the older one) and starts a new one: the log
// keeps between one and two times kRotateAt, about 5 000 to 10 000 records. The folder is the
// states' folder, with the same rules of trust (FolderTrust.h): a folder others may write gets
// no record, as it gets no state.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/Outputs.h"
#include "state/Origin.h"

namespace state {

class Store;

struct LogRecord {
  enum class Outcome {
    kConfirmed,    // sent, and known to have left the line
    kUnconfirmed,  // sent, or may have been: `reason` says why it is not confirmed
    kFailed,       // the line failed: `reason`
    kRefused,      // nothing was sent: `reason`
  };
  std::chrono::system_clock::time_point time;  // kept to the millisecond
  std::string board;                           // the registry's id; empty where none is known
  std::string line;
  int address = 0;
  std::optional<relay::Outputs> before;  // the remembered outputs, when they were known
  std::optional<relay::Outputs> after;   // the frame's outputs, when one was computed
  std::string frame;                     // "0C 80"; empty when none was computed
  Outcome outcome = Outcome::kConfirmed;
  std::string reason;
  Origin origin;
};

// "confirmed", "unconfirmed", "failed", "refused".
std::string_view OutcomeName(LogRecord::Outcome outcome);

// One record as the file holds it: 0x1E, the JSON object, a line feed.
std::string FormatLogRecord(const LogRecord& record);
// The JSON object alone, as vostemctl log --json and GET /api/log write each record.
std::string LogRecordJson(const LogRecord& record);
// The records as one JSON array, one record a line.
std::string LogJson(const std::vector<LogRecord>& records);

// The whole records of a log's text, in the order they were written. Torn or foreign records
// are skipped; `skipped`, when given, counts them.
std::vector<LogRecord> ParseLog(std::string_view text, std::size_t* skipped = nullptr);

// A time as a person gives it: ISO 8601 with its zone, "2027-01-02T03:12Z",
// "2027-01-02T04:12:00+01:00", "2027-01-02T03:12:00.250Z", or a bare date "2027-01-02" for its
// midnight UTC. Nothing for anything else (a time without its zone is refused, never guessed).
std::optional<std::chrono::system_clock::time_point> ParseTimeArgument(std::string_view text);

// Which records to read.
struct LogFilter {
  std::optional<std::string> line;  // with `address`: one board's place
  std::optional<int> address;
  std::optional<std::string> board;  // a registry id: records of that id, or at its place
  std::optional<std::chrono::system_clock::time_point> since;
  std::optional<std::size_t> last;  // only the last N that pass the rest
};

class SwitchLog {
 public:
  // Past this size the log is rotated: one old file is kept.
  static constexpr off_t kRotateAt = 1024 * 1024;

  // The log in the store's folder.
  explicit SwitchLog(const Store& store);
  // The log in a given folder, rotated at `rotateAt` bytes (tests use small sizes).
  explicit SwitchLog(std::string folder, off_t rotateAt = kRotateAt);

  const std::string& Path() const { return path_; }
  std::string OldPath() const { return path_ + ".1"; }

  // Appends one record with one write, rotating first when the file has grown past the limit.
  // Throws StateError (LooseFolderError for a folder others may write) naming the file and the
  // system's reason; nothing is written then.
  void Append(const LogRecord& record) const;

  // The records that pass `filter`, oldest first, from the old file and the current one. A
  // missing log holds none. Throws StateError when a file is there but cannot be read.
  std::vector<LogRecord> Read(const LogFilter& filter = {}) const;

 private:
  std::string folder_;
  std::string path_;
  off_t rotateAt_;
};

}  // namespace state
