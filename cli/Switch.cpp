// vostemctl on, off, toggle, pulse and cycle: one output or several, the others as the board's
// remembered state has them; and state and forget, to see and drop what is remembered.
// A per-output change reads, computes, sends and records under the line's lock, so several
// programs switching one board at once each build on the frame before.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "action/Port.h"
#include "base/TerminalText.h"
#include "cli/Command.h"
#include "cli/Names.h"
#include "cli/Press.h"
#include "cli/Signals.h"
#include "portmap/PortMap.h"
#include "registry/AutoOff.h"
#include "registry/BoardJson.h"
#include "relay/Duration.h"
#include "relay/Frame.h"
#include "relay/Inputs.h"
#include "relay/Outputs.h"
#include "state/ServiceLock.h"
#include "state/Store.h"

namespace vostemctl {
namespace {

using relay::Outputs;
using state::Recalled;

// A text from outside (a link target, an operand) as it may go to a terminal.
std::string Shown(const std::string& text) { return base::TerminalText(text); }

constexpr char kOutputHelp[] =
    "  BOARD                  a board's id in the registry of boards (boards.toml)\n"
    "  OUTPUT                 an output's id there, 1 to 4, several allowed (1 3), or all\n"
    "  -p, --port=PORT        the port number: comN in the port folders, else /dev/ttyS<N-1>\n"
    "  -a, --address=ADDRESS  the board's address, 0 to 255\n";

constexpr char kCommonHelp[] =
    "  -n, --dry-run          print the frame it would send; open nothing, record nothing\n"
    "  -v, --verbose          print the device and the frame after sending\n"
    "  -h, --help             show this help\n"
    "\n"
    "The outputs not named stay as the board's remembered state has them: the outputs of the\n"
    "last frame any Vostem program sent it. A board whose state is not known (never switched\n"
    "whole, forgotten, or its file damaged) is refused: switch all four once with\n"
    "'vostemctl set'. 'vostemctl state' shows what is remembered.\n"
    "\n"
    "Exit status: 0 sent (a state that could not be recorded is reported, and the board's\n"
    "state becomes unknown); 1 the serial port failed, or the line's lock could not be taken;\n"
    "2 a usage error, invalid input or a board whose state is not known; 128+N killed by\n"
    "signal N (after the press in progress has finished).\n";

void PrintChangeHelp(const std::string& command) {
  const char* what = command == "on"    ? "Switches the named outputs of a board on"
                     : command == "off" ? "Switches the named outputs of a board off"
                                        : "Switches the named outputs of a board over";
  std::printf(
      "Usage: vostemctl %s -p PORT -a ADDRESS [OPTION]... OUTPUT...\n"
      "  or:  vostemctl %s BOARD [OPTION]... OUTPUT...\n"
      "%s, and leaves the others as they are.\n\n%s%s",
      command.c_str(), command.c_str(), what, kOutputHelp, kCommonHelp);
}

void PrintPulseHelp() {
  std::printf(
      "Usage: vostemctl pulse -p PORT -a ADDRESS [--for DURATION] [--off] [OPTION]... OUTPUT...\n"
      "  or:  vostemctl pulse BOARD [--for DURATION] [--off] [OPTION]... OUTPUT...\n"
      "Switches the named outputs on (--off: off), waits, then switches them back: a door\n"
      "opener, a reset line, a power cycle. An output another command switched meanwhile is\n"
      "left as it now is. SIGINT, SIGTERM or SIGHUP during the wait switch back first.\n"
      "\n%s"
      "  -f, --for=DURATION     how long: 250ms, 2s, 1.5s, 1m, 2h (a number needs its unit);\n"
      "                         10ms to 24h (default: the outputs' pulse in the registry, else "
      "1s)\n"
      "      --off              switch the outputs off for the pulse instead of on\n"
      "%s",
      kOutputHelp, kCommonHelp);
}

void PrintCycleHelp() {
  std::printf(
      "Usage: vostemctl cycle -p PORT -a ADDRESS [--off DURATION] [OPTION]... OUTPUT...\n"
      "  or:  vostemctl cycle BOARD [--off DURATION] [OPTION]... OUTPUT...\n"
      "Power-cycles the named outputs: switches them off, waits, then switches them on, also\n"
      "those that were off before. An output another command switched meanwhile is left as it\n"
      "now is. SIGINT, SIGTERM or SIGHUP during the wait switch on first.\n"
      "\n%s"
      "  -o, --off=DURATION     how long the outputs stay off: 250ms, 2s, 1.5s, 1m (a number\n"
      "                         needs its unit); 10ms to 24h (default 5s)\n"
      "%s",
      kOutputHelp, kCommonHelp);
}

// OUTPUT operands: 1 to 4, or all; each may come once or more.
std::optional<Outputs> ReadSelection(const std::vector<std::string>& operands,
                                     std::string& problem) {
  if (operands.empty()) {
    problem = "name the outputs: 1 to 4, several allowed, or all";
    return std::nullopt;
  }
  Outputs selected;
  for (const std::string& operand : operands) {
    if (operand == "all") {
      selected |= Outputs::All();
    } else if (operand.size() == 1 && operand[0] >= '1' && operand[0] <= '4') {
      selected |= Outputs::Only(operand[0] - '0');
    } else {
      problem = "'" + Shown(operand) + "' is not an output: use 1 to 4, or all";
      return std::nullopt;
    }
  }
  return selected;
}

// A board named on the command line: its port number, address, where the port leads (looked
// up once) and so its line.
struct Board {
  int port = 0;  // portmap::kNamedLine for a line the registry names by path or address
  int address = 0;
  portmap::PortLocation where;
  std::string line;
  std::string id;  // the registry's id, when the board was named by it
  // The registry's rules for the board (interlocks, keeps), also when it was named by its place.
  std::optional<registry::Board> rules;
};

std::string Describe(const Board& b) {
  if (!b.id.empty()) {
    return "board " + b.id + " (address " + std::to_string(b.address) + " on " +
           Reach(b.port, b.where) + ")";
  }
  return "board " + std::to_string(b.address) + " on " + Reach(b.port, b.where);
}

// A board the registry names: its place as the registry gives it.
Board FromRegistry(const registry::Board& entry) {
  Board board;
  board.port = entry.device.empty() ? entry.port : portmap::kNamedLine;
  board.address = entry.address;
  board.where = registry::Locate(entry);
  board.line = action::LineOf(board.where);
  board.id = entry.id;
  board.rules = entry;
  return board;
}

// Why a per-output change is refused, and what to do about it.
int RefuseUnknown(const Board& b, const Recalled& recalled) {
  const std::string setCommand = b.id.empty() ? "vostemctl set -p " + std::to_string(b.port) +
                                                    " -a " + std::to_string(b.address) + " OUTPUTS"
                                              : "vostemctl set " + b.id + " OUTPUTS";
  if (recalled.status == Recalled::Status::kNone) {
    return Fail("the state of " + Describe(b) +
                " is not known: no Vostem program has switched it whole, or it was forgotten. "
                "Nothing was sent. Switch all four outputs once with '" +
                setCommand + "'.");
  }
  return Fail("the state of " + Describe(b) + " is not known. Nothing was sent. " +
              recalled.problem + " (" + setCommand + ")");
}

// The port and address options as every switching command reads them, checked in `set`'s
// order with `set`'s messages: the port text, the port number, then the address. Returns kDone
// and fills `board`, or the exit status.
int ReadBoard(const std::string& command, const std::optional<std::string>& port,
              const std::optional<std::string>& address, Board& board) {
  if (!port) return UsageError(command, "the port is missing: give it with -p PORT");
  if (!address) return UsageError(command, "the board address is missing: give it with -a ADDRESS");
  int portNumber = 0;
  if (const int status = ReadPort(*port, portNumber); status != kDone) return status;
  const std::optional<std::int32_t> addressNumber = relay::ReadBoardAddress(*address);
  if (!addressNumber) return Fail(relay::kInvalidAddressMessage);
  board.port = portNumber;
  board.address = *addressNumber;
  board.where = portmap::LocatePort(portNumber);
  board.line = action::LineOf(board.where);
  board.rules = RulesAt(board.line, board.address);
  return kDone;
}

struct ChangeRequest {
  std::string command;
  Board board;
  Outputs selected;
  relay::Change change = relay::Change::kOn;
  bool pulse = false;
  // A cycle: a pulse off whose end switches the outputs on, whatever they were before.
  bool cycle = false;
  std::chrono::milliseconds duration = relay::kDefaultPulse;
  bool dryRun = false, verbose = false;
};

// One frame of a per-output change, under the line's lock, from the state remembered at that
// moment. `compute` makes the frame's outputs of it, or nothing to refuse the board.
// `whereMayBeOld`: the port was looked up long before (a pulse's end), so the press looks again.
PressReport ChangeOnce(const ChangeRequest& r, const state::Store& store,
                       const std::function<std::optional<Outputs>(const Recalled&)>& compute,
                       Outputs& sent, bool whereMayBeOld = false) {
  action::RecordedPress press;
  press.address = r.board.address;
  press.where = r.board.where;
  press.whereMayBeOld = whereMayBeOld;
  press.store = &store;
  press.board = r.board.id;
  // A pulse's switch-back is this program's own rule, for the person who asked for the pulse.
  press.origin.face = whereMayBeOld ? state::Face::kPulseEnd : state::Face::kCli;
  press.rules = r.board.rules ? &*r.board.rules : nullptr;
  press.named = r.selected;
  press.compute = [&](const Recalled& recalled) {
    const std::optional<Outputs> outputs = compute(recalled);
    if (outputs) sent = *outputs;
    return outputs;
  };
  action::Pressed pressed;
  const PressReport report = PressRecorded(r.board.port, press, r.verbose, pressed);
  // A pulse ends by itself; what on, toggle and set leave on may stay on.
  if (!r.pulse) WarnWithoutAutoOff(press.rules, pressed, r.selected, &store);
  if (pressed.outcome == action::Pressed::Outcome::Refused && !pressed.outputs &&
      report.status == kDone) {
    return {RefuseUnknown(r.board, pressed.remembered), false};
  }
  return report;
}

// Where a pulse's outputs go back to: where they were, or on at the end of a cycle.
Outputs EndOf(const ChangeRequest& r, Outputs before) {
  return r.cycle ? before | r.selected : before;
}

int DryRun(const ChangeRequest& r, const state::Store& store) {
  const Recalled recalled = store.Read(r.board.line, r.board.address);
  if (recalled.status != Recalled::Status::kKnown) return RefuseUnknown(r.board, recalled);
  const Outputs before = recalled.board.outputs;
  const Outputs sent = relay::Apply(r.change, before, r.selected);
  std::printf("would send %s to %s\n",
              relay::FrameText(relay::BuildFrame(r.board.address, sent)).c_str(),
              Shown(Reach(r.board.port, r.board.where)).c_str());
  if (r.pulse) {
    const Outputs back = relay::SwitchBack(r.selected, EndOf(r, before), sent, sent);
    std::printf("then, %s later, %s\n", relay::DurationText(r.duration).c_str(),
                relay::FrameText(relay::BuildFrame(r.board.address, back)).c_str());
  }
  return kDone;
}

int RunChange(const ChangeRequest& r) {
  std::optional<state::Store> store;
  try {
    store.emplace();
  } catch (const state::StateError& e) {
    return Fail(e.what(), kFailed);
  }
  if (r.dryRun) return DryRun(r, *store);

  // From the first frame of a pulse until its switch-back, a signal must not end the program:
  // it shortens the wait instead.
  std::optional<signals::Remember> remember;
  Outputs before, sent;
  const PressReport first = ChangeOnce(
      r, *store,
      [&](const Recalled& recalled) -> std::optional<Outputs> {
        // Nothing is sent yet: a signal that came while this waited for the lock ends it here.
        signals::ExitIfPending();
        if (recalled.status != Recalled::Status::kKnown) return std::nullopt;
        if (r.pulse) remember.emplace();
        before = recalled.board.outputs;
        return relay::Apply(r.change, before, r.selected);
      },
      sent);
  // A pulse switches back whenever its first frame may have reached the board, also when the
  // press then failed (the frame may not have arrived): better one frame too many than an
  // output left switched.
  if (!r.pulse || !remember || !first.reachedLine) {
    remember.reset();
    signals::ExitIfPending();
    return first.status;
  }
  signals::WaitOrSignal(r.duration);
  Outputs back;
  const PressReport second = ChangeOnce(
      r, *store,
      [&](const Recalled& now) -> std::optional<Outputs> {
        // Forgotten or damaged meanwhile: the pulse still ends, from its own frame, which is all
        // that is known of the board.
        const Outputs current = now.status == Recalled::Status::kKnown ? now.board.outputs : sent;
        return relay::SwitchBack(r.selected, EndOf(r, before), sent, current);
      },
      back, true);
  remember.reset();
  signals::ExitIfPending();
  return first.status != kDone ? first.status : second.status;
}

const option kChangeOptions[] = {
    {"port", required_argument, nullptr, 'p'}, {"address", required_argument, nullptr, 'a'},
    {"dry-run", no_argument, nullptr, 'n'},    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};

// pulse has two options more; the other commands refuse them as unknown.
const option kPulseOptions[] = {
    {"port", required_argument, nullptr, 'p'}, {"address", required_argument, nullptr, 'a'},
    {"dry-run", no_argument, nullptr, 'n'},    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},       {"for", required_argument, nullptr, 'f'},
    {"off", no_argument, nullptr, 'O'},        {nullptr, 0, nullptr, 0}};

// cycle's --off takes the time off instead.
const option kCycleOptions[] = {{"port", required_argument, nullptr, 'p'},
                                {"address", required_argument, nullptr, 'a'},
                                {"dry-run", no_argument, nullptr, 'n'},
                                {"verbose", no_argument, nullptr, 'v'},
                                {"help", no_argument, nullptr, 'h'},
                                {"off", required_argument, nullptr, 'o'},
                                {nullptr, 0, nullptr, 0}};

int ChangeCommand(const Arguments& args, relay::Change change, bool pulse, bool cycle = false) {
  ChangeRequest r;
  r.command = args.Name();
  r.change = change;
  r.pulse = pulse || cycle;
  r.cycle = cycle;
  if (cycle) r.duration = relay::kDefaultCycleOff;
  BoardOptions o;
  std::optional<std::string> duration;
  std::vector<std::string> operands;
  const char* shortOptions = cycle ? "p:a:nvho:" : pulse ? "p:a:nvhf:" : "p:a:nvh";
  const option* longOptions = cycle ? kCycleOptions : pulse ? kPulseOptions : kChangeOptions;
  const int read = ReadOptions(
      args, shortOptions, longOptions,
      [&](int c, const char* value) {
        if (o.Take(c, value)) return true;
        if (c == 'f' || c == 'o')
          duration = value;
        else if (c == 'O')
          r.change = relay::Change::kOff;
        else
          o.help = true;
        return true;
      },
      operands);
  if (read != kDone) return read;
  if (o.help) {
    cycle ? PrintCycleHelp() : pulse ? PrintPulseHelp() : PrintChangeHelp(r.command);
    return kDone;
  }
  r.dryRun = o.dryRun;
  r.verbose = o.verbose;
  if (duration) {
    std::string why;
    const auto parsed = relay::ParseDuration(*duration, why);
    if (!parsed) return UsageError(r.command, (cycle ? "--off: " : "--for: ") + why);
    r.duration = *parsed;
  }
  if (!o.port && !o.address && !operands.empty() && !IsOutputOperand(operands[0])) {
    // The board by the registry's id, its outputs by theirs.
    registry::Registry known;
    if (const int status = ReadRegistry(known); status != kDone) return status;
    const registry::Board* entry = nullptr;
    if (const int status = FindBoard(r.command, known, operands[0], entry); status != kDone) {
      return status;
    }
    const std::vector<std::string> outputs(operands.begin() + 1, operands.end());
    if (const int status = ReadNamedSelection(r.command, known, *entry, outputs, r.selected);
        status != kDone) {
      return status;
    }
    if (pulse && !duration) {
      std::optional<std::chrono::milliseconds> length;
      if (const int status = RegistryPulse(r.command, *entry, r.selected, length);
          status != kDone) {
        return status;
      }
      if (length) r.duration = *length;
    }
    r.board = FromRegistry(*entry);
    return RunChange(r);
  }
  if (const int status = RefuseBoardWithPlace(r.command, operands); status != kDone) return status;
  std::string problem;
  const std::optional<Outputs> selected = ReadSelection(operands, problem);
  if (!o.port || !o.address) return ReadBoard(r.command, o.port, o.address, r.board);
  if (!selected) return UsageError(r.command, problem);
  r.selected = *selected;
  if (const int status = ReadBoard(r.command, o.port, o.address, r.board); status != kDone) {
    return status;
  }
  return RunChange(r);
}

// --- state ---

void PrintStateHelp() {
  std::printf(
      "Usage: vostemctl state [BOARD | -p PORT [-a ADDRESS]] [--json]\n"
      "Shows the remembered state of each board: its id and label in the registry of boards\n"
      "(boards.toml; - when it is not there), the port numbers that reach its line now, the\n"
      "line, the address, the four outputs (Output 1 first), whether the last frame was\n"
      "confirmed, when it changed (UTC) and by whom, through which face (window, vostemctl,\n"
      "mqtt, http, or vostemd's own pulse-end, auto-off, start, restore); below a board the\n"
      "registry names, its outputs by their ids (pump off  fan ON ...), and for each output\n"
      "on with an auto_off when vostemd switches it off (heater goes off in 1h59m, at ...).\n"
      "\n"
      "  BOARD                  only the board with this id in the registry\n"
      "  -p, --port=PORT        only the boards on the line port PORT reaches\n"
      "  -a, --address=ADDRESS  only the board at ADDRESS (with -p)\n"
      "      --json             print one JSON array of boards as every Vostem program writes\n"
      "                         them (id, label, port, address, outputs with number, id, label,\n"
      "                         on, pulse and auto_off_at, frame, confirmed, changed,\n"
      "                         problem), each with the ports that reach its line, the line,\n"
      "                         and output_names\n"
      "  -h, --help             show this help\n"
      "\n"
      "The states live in $VOSTEM_STATE_DIR, else /var/lib/vostem when you may write it, else\n"
      "${XDG_STATE_HOME:-~/.local/state}/vostem. See vostemctl(1).\n");
}

std::string PortList(const std::vector<int>& ports) {
  std::string text;
  for (int port : ports) text += (text.empty() ? "" : ",") + std::to_string(port);
  return text.empty() ? "-" : text;
}

// The outputs of a board the registry names, by their ids where it gives them: "pump off  fan ON
// lamp off  4 off". Nothing when it names none: the digits say it all then.
std::string NamedOutputs(const registry::Board& board, Outputs outputs) {
  if (board.OutputIds() == "none") return {};
  std::string text;
  for (const registry::Output& output : board.outputs) {
    if (!text.empty()) text += "  ";
    text += output.id.empty() ? std::to_string(output.number) : output.id;
    text += outputs.IsOn(output.number) ? " ON" : " off";
  }
  return text;
}

// How long until a deadline, in its two largest units, rounded up: "1h59m", "4m05s", "12s".
std::string Remaining(std::chrono::milliseconds left) {
  const long long seconds =
      std::max<long long>(0, std::chrono::ceil<std::chrono::seconds>(left).count());
  char text[48];
  if (seconds >= 3600) {
    const long long minutes = (seconds + 59) / 60;
    std::snprintf(text, sizeof text, "%lldh%02lldm", minutes / 60, minutes % 60);
  } else if (seconds >= 60) {
    std::snprintf(text, sizeof text, "%lldm%02llds", seconds / 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%llds", seconds);
  }
  return text;
}

// "2027-01-02 14:02:11 UTC": a deadline as a person reads it, to the second.
std::string ClockTime(std::chrono::system_clock::time_point time) {
  const std::string iso = state::IsoTime(time);
  return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
}

// One line for each output of a board the registry names that vostemd switches off by itself:
// "  heater goes off in 1h59m, at 2027-01-02 14:02:11 UTC (auto_off 2h)". Past its deadline it
// says who is to do it, and that nobody will while no vostemd runs for the folder.
void PrintAutoOffs(const registry::Board& board, const state::BoardState& known,
                   const state::Store& store) {
  const auto now = std::chrono::system_clock::now();
  std::optional<bool> running;
  for (const registry::Output& output : board.outputs) {
    const std::optional<registry::Time> at =
        registry::AutoOffAt(board, output.number, known.outputs, known.wentOn, known.changed);
    if (!at) continue;
    const std::string name = Shown(board.OutputName(output.number));
    const std::string rule = "auto_off " + relay::DurationText(*output.autoOff);
    if (*at > now) {
      std::printf("  %s goes off in %s, at %s (%s)\n", name.c_str(),
                  Remaining(std::chrono::ceil<std::chrono::milliseconds>(*at - now)).c_str(),
                  ClockTime(*at).c_str(), rule.c_str());
      continue;
    }
    if (!running) running = state::ServiceRuns(store);
    std::printf("  %s was due off at %s (%s): %s\n", name.c_str(), ClockTime(*at).c_str(),
                rule.c_str(),
                *running ? "vostemd switches it off now"
                         : "no vostemd runs for this state folder to switch it off; start it: "
                           "systemctl start vostemd");
  }
}

int StateCommand(const Arguments& args) {
  enum { kJson = 1000 };
  static const option longOptions[] = {{"port", required_argument, nullptr, 'p'},
                                       {"address", required_argument, nullptr, 'a'},
                                       {"json", no_argument, nullptr, kJson},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  BoardOptions o;
  bool json = false;
  std::vector<std::string> operands;
  const int read = ReadOptions(
      args, "p:a:h", longOptions,
      [&](int c, const char* value) {
        if (c == kJson)
          json = true;
        else if (!o.Take(c, value))
          o.help = true;
        return true;
      },
      operands);
  if (read != kDone) return read;
  if (o.help) {
    PrintStateHelp();
    return kDone;
  }
  if (operands.size() > 1 || (!operands.empty() && (o.port || o.address)))
    return UsageError("state", "'" + Shown(operands.back()) + "' is not known here");
  if (o.address && !o.port) return UsageError("state", "give the port with -p PORT for -a ADDRESS");
  std::optional<std::string> line;
  std::optional<int> onlyAddress;
  int portNumber = 0;
  portmap::PortLocation onlyWhere;
  // The registry names the boards; one that cannot be read leaves them unnamed here, with its
  // problem said, unless a board is asked for by its id.
  registry::Registry known;
  if (!operands.empty()) {
    if (const int status = ReadRegistry(known); status != kDone) return status;
    const registry::Board* entry = nullptr;
    if (const int status = FindBoard("state", known, operands[0], entry); status != kDone) {
      return status;
    }
    const Board board = FromRegistry(*entry);
    line = board.line;
    portNumber = board.port;
    onlyWhere = board.where;
    onlyAddress = board.address;
  } else {
    try {
      known = registry::LoadRegistry();
    } catch (const registry::RegistryError& e) {
      Fail(std::string(e.what()) + " The boards are shown without their ids.", kDone);
    }
  }
  const std::vector<KnownBoard> named = KnownBoards(known);
  if (o.port) {
    Board board;
    const int status = o.address ? ReadBoard("state", o.port, o.address, board)
                                 : ReadBoard("state", o.port, std::string("0"), board);
    if (status != kDone) return status;
    line = board.line;
    portNumber = board.port;
    onlyWhere = board.where;
    if (o.address) onlyAddress = board.address;
  }
  std::optional<state::Store> store;
  try {
    store.emplace();
  } catch (const state::StateError& e) {
    return Fail(e.what(), kFailed);
  }
  // Which port numbers reach each line now: a relinked port no longer shows an old line's boards.
  std::map<std::string, std::vector<int>> ports;
  for (int p = portmap::kFirstPort; p <= portmap::kLastPort; ++p)
    ports[action::LineOf(portmap::LocatePort(p))].push_back(p);

  std::vector<Recalled> boards;
  for (Recalled& recalled : store->List()) {
    if (line && recalled.board.line != *line) continue;
    if (onlyAddress && recalled.board.address != *onlyAddress) continue;
    boards.push_back(std::move(recalled));
  }
  if (json) {
    // Each board in the one form every face writes, with what only this machine can say: which
    // port numbers reach its line now, and the line.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Recalled& r : boards) {
      const registry::Board* name = BoardAt(named, r.board.line, r.board.address);
      nlohmann::ordered_json entry = registry::BoardJson(
          name ? *name : registry::UnnamedBoard(r.board.address), registry::RememberedOf(r));
      entry["ports"] = ports[r.board.line];
      entry["line"] = r.board.line;
      // Kept beside outputs for the scripts written before outputs carried ids and labels.
      nlohmann::ordered_json names = nullptr;
      if (name) {
        names = nlohmann::ordered_json::array();
        for (const registry::Output& output : name->outputs) {
          names.push_back({{"id", output.id.empty() ? nlohmann::ordered_json(nullptr)
                                                    : nlohmann::ordered_json(output.id)},
                           {"label", output.label}});
        }
      }
      entry["output_names"] = names;
      list.push_back(std::move(entry));
    }
    std::printf("%s\n", registry::JsonText(list, 2).c_str());
    return kDone;
  }
  if (boards.empty()) {
    std::printf("No board's state is remembered%s in %s.\n",
                line ? (" for " + Shown(Reach(portNumber, onlyWhere))).c_str() : "",
                Shown(store->Folder()).c_str());
    return kDone;
  }
  std::printf("%-12s %-8s %-7s %-7s %-9s %-24s %-20s %-16s %s\n", "BOARD", "PORTS", "ADDRESS",
              "OUTPUTS", "CONFIRMED", "CHANGED (UTC)", "BY", "LINE", "LABEL");
  std::vector<std::string> problems;
  for (const Recalled& r : boards) {
    const bool known = r.status == Recalled::Status::kKnown;
    const registry::Board* name = BoardAt(named, r.board.line, r.board.address);
    // Who made the change and through which face: "ada (http)"; - for a state recorded before
    // it kept them.
    const std::string by =
        known && r.board.by
            ? r.board.by->who + " (" + std::string(state::FaceName(r.board.by->face)) + ")"
            : "-";
    std::printf("%-12s %-8s %-7d %-7s %-9s %-24s %-20s %-16s %s\n", name ? name->id.c_str() : "-",
                PortList(ports[r.board.line]).c_str(), r.board.address,
                known ? r.board.outputs.Text().c_str() : "unknown",
                known ? (r.board.confirmed ? "yes" : "no") : "-",
                known ? state::IsoTime(r.board.changed).c_str() : "-", Shown(by).c_str(),
                Shown(r.board.line).c_str(), name ? Shown(name->label).c_str() : "-");
    if (known && name) {
      const std::string outputs = NamedOutputs(*name, r.board.outputs);
      if (!outputs.empty()) std::printf("  %s\n", outputs.c_str());
      PrintAutoOffs(*name, r.board, *store);
    }
    if (!known) problems.push_back(r.problem);
  }
  for (const std::string& problem : problems) std::printf("\n%s\n", Shown(problem).c_str());
  return kDone;
}

// --- forget ---

int ForgetCommand(const Arguments& args) {
  static const option longOptions[] = {{"port", required_argument, nullptr, 'p'},
                                       {"address", required_argument, nullptr, 'a'},
                                       {"verbose", no_argument, nullptr, 'v'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  BoardOptions o;
  std::vector<std::string> operands;
  const int read = ReadOptions(
      args, "p:a:vh", longOptions,
      [&](int c, const char* value) {
        if (!o.Take(c, value)) o.help = true;
        return true;
      },
      operands);
  if (read != kDone) return read;
  if (o.help) {
    std::printf(
        "Usage: vostemctl forget -p PORT [-a ADDRESS] [-v]\n"
        "  or:  vostemctl forget BOARD [-v]\n"
        "Forgets the remembered state of the board at ADDRESS on the line port PORT reaches, or\n"
        "of every board on that line, or of the board with the id BOARD in the registry of\n"
        "boards (boards.toml). Their outputs stay as they are; on, off, toggle and pulse refuse\n"
        "them until 'vostemctl set' has switched all four again.\n"
        "\n"
        "  -v, --verbose   say how many boards were forgotten\n"
        "  -h, --help      show this help\n");
    return kDone;
  }
  if (operands.size() > 1)
    return UsageError("forget", "'" + Shown(operands.back()) + "' is not known here");
  Board board;
  bool wholeLine = false;
  if (!operands.empty()) {
    if (o.port || o.address) {
      if (const int status = RefuseBoardWithPlace("forget", operands); status != kDone) {
        return status;
      }
      return UsageError("forget", "'" + Shown(operands[0]) + "' is not known here");
    }
    registry::Registry known;
    if (const int status = ReadRegistry(known); status != kDone) return status;
    const registry::Board* entry = nullptr;
    if (const int status = FindBoard("forget", known, operands[0], entry); status != kDone) {
      return status;
    }
    board = FromRegistry(*entry);
  } else {
    if (!o.port) {
      return UsageError("forget",
                        "the port is missing: give it with -p PORT, or name the board by its id "
                        "in the registry of boards");
    }
    const int status = ReadBoard("forget", o.port, o.address ? o.address : std::string("0"), board);
    if (status != kDone) return status;
    wholeLine = !o.address;
  }
  try {
    const state::Store store;
    const state::LineLock lock(store, board.line);
    const int forgotten = wholeLine ? store.ForgetLine(lock) : store.Forget(lock, board.address);
    if (o.verbose) {
      std::printf("forgot %d board%s on %s\n", forgotten, forgotten == 1 ? "" : "s",
                  Shown(wholeLine ? Reach(board.port, board.where) : Describe(board)).c_str());
    }
  } catch (const state::StateError& e) {
    return Fail(e.what(), kFailed);
  }
  return kDone;
}

}  // namespace

int OnCommand(const Arguments& args) { return ChangeCommand(args, relay::Change::kOn, false); }
int OffCommand(const Arguments& args) { return ChangeCommand(args, relay::Change::kOff, false); }
int ToggleCommand(const Arguments& args) {
  return ChangeCommand(args, relay::Change::kToggle, false);
}
int PulseCommand(const Arguments& args) { return ChangeCommand(args, relay::Change::kOn, true); }
int CycleCommand(const Arguments& args) {
  return ChangeCommand(args, relay::Change::kOff, false, true);
}
int ShowStateCommand(const Arguments& args) { return StateCommand(args); }
int ForgetStateCommand(const Arguments& args) { return ForgetCommand(args); }

}  // namespace vostemctl
