// vostemctl boards: the registry of boards as the commands read it, and where it was found.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/TerminalText.h"
#include "cli/Command.h"
#include "cli/Names.h"
#include "registry/BoardJson.h"
#include "relay/Duration.h"

namespace vostemctl {
namespace {

// Implements the boards command, a read-only listing of the registry of boards. BoardsCommand
// parses the options, settles help and surplus operands before anything is read, then loads the
// registry once and prints it in one of three forms: bare ids, a JSON object, or a table for
// people. RuleLines serves only the table, turning a board's settings into the sentences printed
// under its row. A failed step returns its own status at once, while a registry that was not found
// or names no board still ends in kDone.
void PrintBoardsHelp() {
  std::printf(
      "Usage: vostemctl boards [--json]\n"
      "Shows the registry of boards (boards.toml) the commands read: which file it is, and each\n"
      "board's id, label, port (a port number, a device path or a network serial server),\n"
      "address and outputs, and under it the board's rules: outputs of which one at a time may\n"
      "be on, kept outputs, auto-off, what vostemd starts it with. The registry is the first\n"
      "of $VOSTEM_BOARDS, ${XDG_CONFIG_HOME:-~/.config}/vostem/boards.toml and\n"
      "/etc/vostem/boards.toml that exists.\n"
      "\n"
      "      --json             print one JSON object: registry (the file, or null), and boards,\n"
      "                         each with id, label, port, address, outputs (number, id,\n"
      "                         label, pulse, keep, auto_off), interlocks, dead_time and\n"
      "                         start, as vostemctl state --json and vostemd write them\n"
      "      --ids [BOARD]      print the boards' ids, or BOARD's output ids, one a line\n"
      "  -h, --help             show this help\n"
      "\n"
      "See boards.toml(5).\n");
}

// The board's rules, one line each under its row, so that who reads the list sees what every
// face will refuse or do by itself before trying it.
std::vector<std::string> RuleLines(const registry::Board& board) {
  std::vector<std::string> lines;
  for (const relay::Outputs set : board.interlocks) {
    lines.push_back("one at a time: " + board.SetText(set) + " (" +
                    relay::DurationText(board.deadTime) + " off between)");
  }
  // Gathered into two lists so that each direction takes one line however many outputs it covers.
  std::string keptOn, keptOff;
  for (const registry::Output& output : board.outputs) {
    // keep has three states: unset means no rule, while a set value of false is a rule of its own,
    // kept off. Hence the test for presence here before the value is read below.
    if (!output.keep) continue;
    std::string& list = *output.keep ? keptOn : keptOff;
    list += (list.empty() ? "" : ", ") + board.OutputName(output.number);
  }
  if (!keptOn.empty()) lines.push_back("kept on: " + keptOn);
  if (!keptOff.empty()) lines.push_back("kept off: " + keptOff);
  for (const registry::Output& output : board.outputs) {
    if (output.autoOff) {
      lines.push_back(board.OutputName(output.number) + " is switched off by vostemd after " +
                      relay::DurationText(*output.autoOff) + " on");
    }
  }
  switch (board.start) {
    case registry::Start::kNothing:
      break;
    case registry::Start::kOff:
      // Kept outputs are an exception to starting with everything off, so the wording changes as
      // soon as the board has one.
      lines.push_back(board.Kept().None() ? "vostemd starts it with every output off"
                                          : "vostemd starts it with every output off but "
                                            "those kept");
      break;
    case registry::Start::kRestore:
      lines.push_back("vostemd starts it as it was last switched");
      break;
    case registry::Start::kOutputs:
      lines.push_back("vostemd starts it with " + board.startOutputs.Text());
      break;
  }
  return lines;
}

}  // namespace

int BoardsCommand(const Arguments& args) {
  // Codes for options with no short form start at 1000, beyond any character, so they cannot
  // collide with 'h'.
  enum { kJson = 1000, kIds };
  static const option longOptions[] = {{"json", no_argument, nullptr, kJson},
                                       {"ids", no_argument, nullptr, kIds},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  bool json = false, ids = false, help = false;
  std::vector<std::string> operands;
  const int read = ReadOptions(
      args, "h", longOptions,
      [&](int c, const char*) {
        if (c == kJson)
          json = true;
        else if (c == kIds)
          ids = true;
        else
          help = true;
        return true;
      },
      operands);
  if (read != kDone) return read;
  // Help comes before the operand check and the registry, so it is printed even beside a stray
  // operand or when the registry cannot be read.
  if (help) {
    PrintBoardsHelp();
    return kDone;
  }
  // Only --ids takes an operand, and at most one: "boards a" is refused naming a, "boards --ids a
  // b" naming b.
  if (operands.size() > (ids ? 1u : 0u)) {
    return UsageError("boards", "'" + base::TerminalText(operands.back()) + "' is not known here");
  }
  registry::Registry known;
  if (const int status = ReadRegistry(known); status != kDone) return status;
  // Tested before json, so --ids wins when both are given.
  if (ids) {
    // For completion and scripts: nothing but ids, so a shell can take them word by word.
    if (operands.empty()) {
      for (const registry::Board& board : known.boards) std::printf("%s\n", board.id.c_str());
      return kDone;
    }
    const registry::Board* board = nullptr;
    if (const int status = FindBoard("boards", known, operands[0], board); status != kDone) {
      return status;
    }
    for (const registry::Output& output : board->outputs) {
      // An output without an id has nothing to be named by here; skipping it avoids a blank line
      // in the list.
      if (!output.id.empty()) std::printf("%s\n", output.id.c_str());
    }
    return kDone;
  }
  if (json) {
    // Made an array explicitly: with no boards it prints as [], where a default-constructed value
    // would print as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const registry::Board& board : known.boards) list.push_back(registry::BoardJson(board));
    const nlohmann::ordered_json all = {
        {"registry",
         known.file.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(known.file)},
        {"boards", list}};
    std::printf("%s\n", registry::JsonText(all, 2).c_str());
    return kDone;
  }
  // Only the table needs this case spelled out; the JSON form has already shown it as a null
  // registry.
  if (known.file.empty()) {
    std::string looked;
    for (const std::string& file : registry::RegistryCandidates()) {
      looked += (looked.empty() ? "" : ", ") + file;
    }
    std::printf("No registry of boards (looked for %s). See boards.toml(5).\n",
                base::TerminalText(looked).c_str());
    return kDone;
  }
  std::printf("Registry: %s\n", base::TerminalText(known.file).c_str());
  if (known.boards.empty()) {
    std::printf("It names no board.\n");
    return kDone;
  }
  // These widths repeat those of the row format below, and the rule lines indent by the first
  // column's 12; change them together.
  std::printf("\n%-12s %-20s %-7s %-20s %s\n", "BOARD", "PORT", "ADDRESS", "LABEL", "OUTPUTS");
  for (const registry::Board& board : known.boards) {
    std::string outputs;
    for (const registry::Output& output : board.outputs) {
      if (output.id.empty()) continue;
      // Output 1 with id pump and label Water pump gives "1=pump (Water pump)"; a label equal to
      // the id is not repeated.
      outputs += (outputs.empty() ? "" : " ") + std::to_string(output.number) + "=" + output.id;
      if (output.label != output.id) outputs += " (" + output.label + ")";
    }
    // A device, when set, is shown in place of the port number.
    std::printf("%-12s %-20s %-7d %-20s %s\n", board.id.c_str(),
                base::TerminalText(board.device.empty() ? std::to_string(board.port) : board.device)
                    .c_str(),
                board.address, base::TerminalText(board.label).c_str(),
                base::TerminalText(outputs.empty() ? "-" : outputs).c_str());
    for (const std::string& rule : RuleLines(board)) {
      std::printf("%-12s %s\n", "", base::TerminalText(rule).c_str());
    }
  }
  return kDone;
}

}  // namespace vostemctl
