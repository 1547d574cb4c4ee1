#pragma once

// What the commands of vostemctl share: their exit statuses, how they report, and how each
// reads its own options.

#include <getopt.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vostemctl {

enum ExitStatus : int {
  kDone = 0,
  kFailed = 1,    // the serial control or a file operation failed
  kBadInput = 2,  // a usage error or invalid input
};

// A command's arguments, its name first, as getopt_long wants them.
struct Arguments {
  int count;
  char** values;
  std::string Name() const { return values[0]; }
};

// Prints "vostemctl: message" to standard error and returns kBadInput or the given status.
int Fail(const std::string& message, int status = kBadInput);

// A usage error: the message, then where to read more.
int UsageError(const std::string& command, const std::string& message);

// Reads a command's options with getopt_long, handing each to `take` (which returns false to
// stop with a usage error of its own). Unknown options and missing values become usage errors.
// Returns kDone and leaves the operands in `operands`, or the exit status to end with.
int ReadOptions(const Arguments& args, const char* shortOptions, const option* longOptions,
                const std::function<bool(int option, const char* value)>& take,
                std::vector<std::string>& operands);

// The options the board commands share: -p PORT, -a ADDRESS, -n, -v and -h (each command's
// option string says which of them it takes).
struct BoardOptions {
  std::optional<std::string> port, address;
  bool dryRun = false, verbose = false, help = false;
  // Keeps `option` when it is one of these; false for an option of the command's own.
  bool Take(int option, const char* value);
};

int SetCommand(const Arguments& args);
int PortsCommand(const Arguments& args);
int LinkCommand(const Arguments& args);
int UnlinkCommand(const Arguments& args);
int OnCommand(const Arguments& args);
int OffCommand(const Arguments& args);
int ToggleCommand(const Arguments& args);
int PulseCommand(const Arguments& args);
int CycleCommand(const Arguments& args);
int ShowStateCommand(const Arguments& args);
int ForgetStateCommand(const Arguments& args);
int BoardsCommand(const Arguments& args);
int LogCommand(const Arguments& args);

}  // namespace vostemctl
