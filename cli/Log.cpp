// vostemctl log: who switched what, from the switch log beside the boards' states.

#include <cstdio>
#include <string>
#include <vector>

#include "action/Record.h"
#include "base/TerminalText.h"
#include "cli/Command.h"
#include "cli/Names.h"
#include "registry/Registry.h"
#include "state/Store.h"
#include "state/SwitchLog.h"

namespace vostemctl {
namespace {

void PrintLogHelp() {
  // printf reads this text as its format, so a percent sign added here would have to be doubled.
  std::printf(
      "Usage: vostemctl log [BOARD] [--since TIME] [-n N] [--json]\n"
      "Shows who switched what: every press any Vostem program made (the window, vostemctl,\n"
      "vostemd through MQTT, HTTP or its own rules), oldest first, with its time (UTC), the\n"
      "board, the outputs before and after (Output 1 first), how it ended, through which face\n"
      "and by whom.\n"
      "\n"
      "  BOARD             only the board with this id in the registry (also the presses that\n"
      "                    reached its place without naming it, as the window's)\n"
      "      --since=TIME  only presses from TIME on: ISO 8601 with its zone\n"
      "                    (2027-01-02T03:00Z, 2027-01-02T04:00:00+01:00) or a date (UTC)\n"
      "  -n, --last=N      only the last N presses\n"
      "      --json        one JSON array of records: time, board, line, address, before,\n"
      "                    after, frame, outcome (confirmed, unconfirmed, failed, refused),\n"
      "                    reason, face, who\n"
      "  -h, --help        show this help\n"
      "\n"
      "The log is switch.log in the state folder ($VOSTEM_STATE_DIR, else /var/lib/vostem\n"
      "when you may write it, else ${XDG_STATE_HOME:-~/.local/state}/vostem); past 1 MiB it\n"
      "becomes switch.log.1 and a new one begins. See vostemctl(1).\n");
}

// The table and the option errors pass outside text through here; the --json output goes out as
// state::LogJson returns it.
std::string Printable(const std::string& text) { return base::TerminalText(text); }

// The placeholder keeps a column from being blank, which would shift the later ones for a reader
// that splits rows at spaces.
std::string Or(const std::string& text, const char* none = "-") {
  return text.empty() ? none : text;
}

}  // namespace

// Builds one filter from the options and the optional board, reads the matching records in one go,
// then prints them as JSON or as a table. Bad arguments end it before the log is opened.
int LogCommand(const Arguments& args) {
  // Starting at 1000 keeps these values clear of every option letter and of the '?' and ':' that
  // getopt_long returns for errors.
  enum { kJson = 1000, kSince };
  static const option longOptions[] = {{"since", required_argument, nullptr, kSince},
                                       {"last", required_argument, nullptr, 'n'},
                                       {"json", no_argument, nullptr, kJson},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  bool json = false, help = false;
  state::LogFilter filter;
  // ReadOptions prints nothing when the callback returns false, so the callback leaves its message
  // here to be reported afterwards.
  std::string problem;
  std::vector<std::string> operands;
  const int read = ReadOptions(
      args, "n:h", longOptions,
      [&](int c, const char* value) {
        switch (c) {
          case kJson:
            json = true;
            return true;
          case kSince:
            filter.since = state::ParseTimeArgument(value);
            if (!filter.since) {
              problem = "--since: '" + Printable(value) +
                        "' is no time in ISO 8601 with its zone (2027-01-02T03:00Z, "
                        "2027-01-02T04:00:00+01:00) or date (2027-01-02)";
              return false;
            }
            return true;
          case 'n': {
            const std::string text = value;
            // std::stoul would throw on an empty text and would accept a sign, wrapping -5 to a
            // huge count, so only digits pass. Nine of them reach at most 999999999, which fits
            // even a 32-bit unsigned long.
            const bool digits = !text.empty() && text.size() <= 9 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            if (!digits) {
              problem = "-n: '" + Printable(text) + "' is not a number of presses";
              return false;
            }
            filter.last = std::stoul(text);
            return true;
          }
          // Only -h and --help arrive here, as ReadOptions turns unknown options and missing
          // values into usage errors itself.
          default:
            help = true;
            return true;
        }
      },
      operands);
  // This must come before the test of read: a refused value also makes read kBadInput, and
  // returning that first would end the command without a word.
  if (!problem.empty()) return UsageError("log", problem);
  if (read != kDone) return read;
  if (help) {
    PrintLogHelp();
    return kDone;
  }
  if (operands.size() > 1) return UsageError("log", "give one board at most");
  // The registry is read only when a board is named, so the whole log can be shown without it.
  if (!operands.empty()) {
    registry::Registry known;
    if (const int status = ReadRegistry(known); status != kDone) return status;
    const registry::Board* board = nullptr;
    if (const int status = FindBoard("log", known, operands[0], board); status != kDone) {
      return status;
    }
    // The id alone would miss presses logged without one, so the board's line and address go into
    // the filter too.
    filter.board = board->id;
    filter.line = action::LineOf(registry::Locate(*board));
    filter.address = board->address;
  }
  std::vector<state::LogRecord> records;
  // Opening the store and reading the log both sit inside the try, so a StateError from either
  // ends with status 1.
  try {
    records = state::SwitchLog(state::Store()).Read(filter);
  } catch (const state::StateError& e) {
    return Fail(e.what(), kFailed);
  }
  // Tested before the empty case, so that a script asking for JSON never gets the sentence meant
  // for people.
  if (json) {
    std::printf("%s\n", state::LogJson(records).c_str());
    return kDone;
  }
  // Finding nothing is no failure: the status is still 0.
  if (records.empty()) {
    std::printf("No press is logged%s.\n", filter.board || filter.since ? " that matches" : "");
    return kDone;
  }
  // The widths here and in the row format below must change together. A longer value is not cut
  // but pushes the rest of its row to the right.
  std::printf("%-24s %-12s %-7s %-6s %-5s %-11s %-9s %s\n", "TIME (UTC)", "BOARD", "ADDRESS",
              "BEFORE", "AFTER", "OUTCOME", "FACE", "WHO");
  for (const state::LogRecord& r : records) {
    std::printf("%-24s %-12s %-7d %-6s %-5s %-11s %-9s %s\n", state::IsoTime(r.time).c_str(),
                Printable(Or(r.board)).c_str(), r.address,
                r.before ? r.before->Text().c_str() : "-", r.after ? r.after->Text().c_str() : "-",
                std::string(state::OutcomeName(r.outcome)).c_str(),
                std::string(state::FaceName(r.origin.face)).c_str(),
                Printable(Or(r.origin.who, "?")).c_str());
    // The line says where a board without an id was, and the reason why it did not go well.
    if (r.board.empty()) std::printf("  on %s\n", Printable(r.line).c_str());
    // One press can therefore take up to three lines, the extra ones indented by two spaces.
    if (!r.reason.empty()) std::printf("  %s\n", Printable(r.reason).c_str());
  }
  return kDone;
}

}  // namespace vostemctl
