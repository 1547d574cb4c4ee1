// vostemctl: the window's one action for scripts, and the port map for people who must find
// which port number reaches which device.

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "base/TerminalText.h"
#include "cli/Command.h"
#include "cli/Signals.h"

namespace vostemctl {
namespace {

struct CommandEntry {
  const char* name;
  int (*run)(const Arguments&);
};

constexpr CommandEntry kCommands[] = {
    {"set", SetCommand},
    {"ports", PortsCommand},
    {"link", LinkCommand},
    {"unlink", UnlinkCommand},
    {"on", OnCommand},
    {"off", OffCommand},
    {"toggle", ToggleCommand},
    {"pulse", PulseCommand},
    {"cycle", CycleCommand},
    {"state", ShowStateCommand},
    {"forget", ForgetStateCommand},
    {"boards", BoardsCommand},
    {"log", LogCommand},
};

void PrintHelp() {
  std::printf(
      "Usage: vostemctl COMMAND [OPTION]... [ARGUMENT]...\n"
      "Switches the four outputs of a relay board on a serial port as the Vostem window does,\n"
      "by the board's place (-p PORT -a ADDRESS) or its id in the registry of boards,\n"
      "switches single outputs on each board's remembered state, and lists and links the\n"
      "serial ports that port numbers reach.\n"
      "\n"
      "Commands:\n"
      "  set BOARD OUTPUTS                send a board of the registry its four outputs:\n"
      "                                   set greenhouse 1010\n"
      "  set -p PORT -a ADDRESS OUTPUTS   send a board its four outputs: set -p 1 -a 12 1010\n"
      "  on BOARD OUTPUT...               switch outputs on by the registry's ids: on greenhouse "
      "pump\n"
      "  on -p PORT -a ADDRESS OUTPUT...  switch outputs on, the others as remembered: on ... 2\n"
      "  off -p PORT -a ADDRESS OUTPUT... switch outputs off, the others as remembered\n"
      "  toggle -p PORT -a ADDRESS OUTPUT...\n"
      "                                   switch outputs over, the others as remembered\n"
      "  pulse -p PORT -a ADDRESS [--for DURATION] [--off] OUTPUT...\n"
      "                                   switch outputs on (off) for a while, then back\n"
      "  cycle BOARD [--off DURATION] OUTPUT...\n"
      "                                   power-cycle outputs: off, wait (5s), then on\n"
      "  state [BOARD | -p PORT [-a ADDRESS]] [--json]\n"
      "                                   show the boards' remembered states\n"
      "  forget BOARD | -p PORT [-a ADDRESS]\n"
      "                                   forget a board's remembered state\n"
      "  boards [--json]                  show the registry of boards (boards.toml)\n"
      "  log [BOARD] [--since TIME] [-n N] [--json]\n"
      "                                   show who switched what, oldest first\n"
      "  ports [--json]                   list port numbers and the machine's serial devices\n"
      "  link [--force] N DEVICE          make port number N reach DEVICE\n"
      "  unlink N                         remove your link for port number N\n"
      "\n"
      "Options:\n"
      "  -h, --help       show this help; COMMAND --help shows a command's\n"
      "  -V, --version    show the version\n"
      "\n"
      "Exit status: 0 done; 1 the serial port or a file operation failed; 2 a usage error or\n"
      "invalid input. See vostemctl(1).\n");
}

// Standard output may be a pipe or a full disk: a script must not take a lost line for success.
int FinishOutput(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno;
    std::fprintf(stderr, "vostemctl: cannot write the output: %s\n", std::strerror(error));
    return status == kDone ? kFailed : status;
  }
  return status;
}

// What is wrong with the option getopt_long just refused (`c` is what it returned), naming the
// option as the user wrote it, without any "=value".
std::string OptionProblem(const Arguments& args, const option* longOptions, int c) {
  const std::string seen = optind > 0 ? args.values[optind - 1] : "";
  std::string name = std::string("-") + static_cast<char>(optopt);
  bool takesNoValue = false;
  if (seen.rfind("--", 0) == 0) {
    const std::string longName = seen.substr(2, seen.find('=') - 2);
    const option* known = nullptr;
    for (const option* o = longOptions; o->name; ++o) {
      if (longName == o->name && o->val == optopt) known = o;
    }
    // A cluster of short options leaves the previous argument here; only a match counts.
    if (optopt == 0 || known) name = "--" + longName;
    takesNoValue = known && known->has_arg == no_argument && seen.find('=') != std::string::npos;
  }
  if (c == ':') return "option '" + name + "' needs a value";
  if (takesNoValue) return "option '" + name + "' takes no value";
  return "option '" + name + "' is not known here";
}

int Run(int argc, char** argv) {
  static const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, 'V'},
                                       {nullptr, 0, nullptr, 0}};
  opterr = 0;
  // The options before the command; "+" stops at the command's name.
  for (;;) {
    const int c = getopt_long(argc, argv, "+hV", longOptions, nullptr);
    if (c == -1) break;
    if (c == 'h') {
      PrintHelp();
      return kDone;
    }
    if (c == 'V') {
      std::printf("vostemctl (Vostem) %s\n", VOSTEM_VERSION);
      return kDone;
    }
    return UsageError("", OptionProblem({argc, argv}, longOptions, c));
  }
  if (optind >= argc) return UsageError("", "no command given");
  const std::string_view name = argv[optind];
  for (const CommandEntry& command : kCommands) {
    if (name == command.name) {
      const int first = optind;
      optind = 0;  // the command reads its own options from the start again
      return command.run(Arguments{argc - first, argv + first});
    }
  }
  return UsageError("", "unknown command '" + std::string(name) + "'");
}

}  // namespace

int Fail(const std::string& message, int status) {
  // Messages carry link targets, device names and servers' words: shown safe for a terminal.
  std::fprintf(stderr, "vostemctl: %s\n",
               base::TerminalText(message, base::LineBreaks::Kept).c_str());
  return status;
}

int UsageError(const std::string& command, const std::string& message) {
  const std::string where = command.empty() ? "" : command + ": ";
  std::fprintf(stderr, "vostemctl: %s%s\nTry 'vostemctl%s --help' for more information.\n",
               where.c_str(), base::TerminalText(message).c_str(),
               command.empty() ? "" : (" " + command).c_str());
  return kBadInput;
}

bool BoardOptions::Take(int option, const char* value) {
  switch (option) {
    case 'p':
      port = value;
      return true;
    case 'a':
      address = value;
      return true;
    case 'n':
      dryRun = true;
      return true;
    case 'v':
      verbose = true;
      return true;
    case 'h':
      help = true;
      return true;
    default:
      return false;
  }
}

int ReadOptions(const Arguments& args, const char* shortOptions, const option* longOptions,
                const std::function<bool(int option, const char* value)>& take,
                std::vector<std::string>& operands) {
  opterr = 0;
  const std::string optionString = std::string(":") + shortOptions;
  for (;;) {
    const int c = getopt_long(args.count, args.values, optionString.c_str(), longOptions, nullptr);
    if (c == -1) break;
    if (c == '?' || c == ':') {
      return UsageError(args.Name(), OptionProblem(args, longOptions, c));
    }
    if (!take(c, optarg)) return kBadInput;
  }
  operands.assign(args.values + optind, args.values + args.count);
  return kDone;
}

}  // namespace vostemctl

int main(int argc, char** argv) {
  // The system's reasons in error texts in the user's language, as the window's toolkit has
  // them, so that both say the same: the language of messages and the character set, which is
  // all this program's texts read. Taking every category (LC_ALL) would load about ten more
  // locale files on every run for nothing (a script may run this thousands of times): no text
  // here has a decimal point, a currency, a collated order or a local date.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  vostemctl::signals::Install();
  int status;
  try {
    status = vostemctl::Run(argc, argv);
  } catch (const std::exception& e) {
    // Whatever no command caught (out of memory, say) still ends with a message and a status.
    status = vostemctl::Fail(e.what(), vostemctl::kFailed);
  }
  status = vostemctl::FinishOutput(status);
  // A signal that came during a press ends the program now that the press is over.
  vostemctl::signals::ExitIfPending();
  return status;
}
