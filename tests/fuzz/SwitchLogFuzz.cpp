// The switch log comes from a folder a whole group may write, and the times it is filtered by
// from people: any bytes must give whole records or none, each record must write back to one
// that reads the same, and a time read must be a time the log can show.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "state/Store.h"
#include "state/SwitchLog.h"

namespace {

[[noreturn]] void Fail() { std::abort(); }

bool Same(const state::LogRecord& a, const state::LogRecord& b) {
  return a.time == b.time && a.board == b.board && a.line == b.line && a.address == b.address &&
         a.before == b.before && a.after == b.after && a.frame == b.frame &&
         a.outcome == b.outcome && a.reason == b.reason && a.origin.face == b.origin.face &&
         a.origin.who == b.origin.who;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t skipped = 0;
  for (const state::LogRecord& record : state::ParseLog(text, &skipped)) {
    if (record.address < state::kFirstAddress || record.address > state::kLastAddress) Fail();
    const std::vector<state::LogRecord> again = state::ParseLog(state::FormatLogRecord(record));
    if (again.size() != 1 || !Same(record, again[0])) Fail();
  }
  if (const auto time = state::ParseTimeArgument(text)) {
    const auto back = state::ParseTimeArgument(state::IsoTime(*time));
    if (!back || *back != *time) Fail();
  }
  return 0;
}
