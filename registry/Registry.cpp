/*
 * Finds the registry file, refuses one whose file or folder others could change, and turns its
 * TOML into checked Board values that the rest of the program queries. LoadRegistry and
 * ReadRegistry both end in FromTable, which calls ReadBoard per table; ReadBoard fills one Board
 * in stages, and the later stages use what the earlier ones stored. Problems in the content go
 * through TomlReader's Fail with a source position, and the code after such a call relies on it
 * not returning. The Board methods then apply the keeps and interlocks to frames and word the
 * messages about them, so the parser and later callers share one set of rules.
 */
#include "registry/Registry.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "portmap/NetAddress.h"
#include "registry/TomlReader.h"
#include "relay/Duration.h"
#include "relay/Inputs.h"
#include "state/FolderTrust.h"

namespace registry {
namespace {

// std::string may not be built from a null pointer, which is what getenv gives for an unset
// variable.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Joins with ", ", so {"up", "down"} gives "up, down". RuleProblem searches its result for that
// separator, so the two must change together.
std::string List(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text.empty() ? "none" : text;
}

// The wording of IsId's rule for messages; a change to the length or the characters there has to
// be made here too.
constexpr char kIdRule[] = "1 to 64 letters, digits, '_' or '-'";

// `what` begins the message and names the kind of table, as the same reading serves boards and
// outputs. The missing id is reported at the table, since there is no node to point at; a
// malformed one is reported at its own value.
std::string ReadId(const TomlReader& reader, const toml::table& table, const std::string& what) {
  const auto id = reader.Text(table, "id");
  if (!id) reader.Fail(table.source(), what + " has no id (for instance id = \"greenhouse\")");
  if (!IsId(*id)) {
    reader.Fail(table.get("id")->source(), what + " id \"" + *id + "\" must be " + kIdRule +
                                               ": it stands in commands and topics");
  }
  return *id;
}

// An absent label comes back as nothing and the callers put the id in its place. An empty one is
// refused instead of being treated as absent.
std::optional<std::string> ReadLabel(const TomlReader& reader, const toml::table& table) {
  const auto label = reader.Text(table, "label");
  if (label && label->empty()) {
    reader.Fail(table.get("label")->source(), "label is empty: leave it out to show the id");
  }
  return label;
}

// An output id must not read as what the commands already take in an output's place.
void CheckOutputId(const TomlReader& reader, const toml::node& where, const std::string& id) {
  // Digits alone are refused whatever their value: "12" fails although outputs only go to 4, while
  // "2b" passes. FindOutput depends on this, as it tries a single digit as a number before it
  // looks at ids.
  if (id == "all" || id.find_first_not_of("0123456789") == std::string::npos) {
    reader.Fail(where.source(), "output id \"" + id +
                                    "\" would read as an output number or as all: give it a "
                                    "name with a letter in it");
  }
}

// A duration in quotes under `key` of `table`, in the one grammar; nothing when it is absent.
std::optional<std::chrono::milliseconds> ReadDuration(const TomlReader& reader,
                                                      const toml::table& table,
                                                      std::string_view key) {
  // Absence returns before anything can fail, so an empty duration further down means that the key
  // is there but unusable.
  const toml::node* node = table.get(key);
  if (!node) return std::nullopt;
  std::string why;
  std::optional<std::chrono::milliseconds> duration;
  if (node->is_integer() || node->is_floating_point()) {
    // A TOML number is a number without a unit, whichever way it is written.
    why =
        node->is_integer()
            ? relay::NoUnitProblem(std::to_string(node->as_integer()->get())) + ", in quotes"
            : "a number has no unit: write it in quotes, as " + std::string(relay::kDurationForms);
  } else if (const auto text = reader.Text(table, key)) {
    duration = relay::ParseDuration(*text, why);
  }
  // A bare number and a text that does not parse both arrive here with no duration and the reason
  // in `why`, so one call reports either, at the value's own position.
  if (!duration) reader.Fail(node->source(), std::string(key) + ": " + why);
  return duration;
}

// Fills board.outputs by position: the first entry of the list is output 1. Needs board.id set
// already, for the message about a repeated id.
void ReadOutputs(const TomlReader& reader, const toml::table& table, Board& board) {
  // All four get their number and a default label first, so a list of two leaves outputs 3 and 4
  // usable by number, with an empty id and the labels "Output 3" and "Output 4". The same holds
  // when `outputs` is absent.
  for (int n = 1; n <= 4; ++n) board.outputs[n - 1] = {n, "", "Output " + std::to_string(n), {}};
  const toml::node* node = table.get("outputs");
  if (!node) return;
  const toml::array* list = node->as_array();
  // The upper bound also protects the indexing below, as board.outputs has exactly four places. A
  // shorter list, even an empty one, is accepted.
  if (!list || list->size() > 4) {
    reader.Fail(node->source(),
                "outputs must be a list of at most four outputs, output 1 first: ids such as "
                "\"pump\", or tables such as { id = \"lamp\", label = \"Grow lamp\" }");
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::node& item = (*list)[i];
    Output& output = board.outputs[i];
    if (const auto* text = item.as_string()) {
      if (!IsId(text->get())) {
        reader.Fail(item.source(), "output id \"" + text->get() + "\" must be " + kIdRule);
      }
      output.id = text->get();
      output.label = output.id;
    } else if (const auto* entry = item.as_table()) {
      reader.OnlyKeys(*entry, {"id", "label", "pulse", "keep", "auto_off"}, "an output");
      output.id = ReadId(reader, *entry, "an output");
      output.label = ReadLabel(reader, *entry).value_or(output.id);
      output.pulse = ReadDuration(reader, *entry, "pulse");
      output.autoOff = ReadDuration(reader, *entry, "auto_off");
      if (const auto keep = reader.Text(*entry, "keep")) {
        if (*keep != "on" && *keep != "off") {
          reader.Fail(entry->get("keep")->source(),
                      "keep \"" + *keep +
                          "\" must be \"on\" or \"off\": the value the output is "
                          "held at, or leave keep out to let it be switched");
        }
        // `keep` has three states: nothing when the key is absent, true for "on" and false for
        // "off". Code that asks whether an output is kept must test for a value, not for true.
        output.keep = *keep == "on";
        // A pulse or an auto-off needs the output to be switched, which a keep rules out. With
        // both present, auto_off is the one named.
        const char* contradiction = output.autoOff ? "auto_off" : output.pulse ? "pulse" : nullptr;
        if (contradiction) {
          reader.Fail(entry->get("keep")->source(),
                      "output \"" + output.id + "\" is kept " + *keep + " and has " +
                          contradiction + ", but a kept output is never switched: drop one");
        }
      }
    } else {
      reader.Fail(item.source(),
                  "an output must be an id in quotes or a table with id, label, "
                  "pulse, keep and auto_off");
    }
    CheckOutputId(reader, item, output.id);
    // Comparing with the earlier entries is enough, since each later entry makes the same
    // comparison when its turn comes. Outputs without an entry have no id and are not compared.
    for (std::size_t j = 0; j < i; ++j) {
      if (board.outputs[j].id == output.id) {
        reader.Fail(item.source(), "board \"" + board.id + "\" has two outputs with the id \"" +
                                       output.id + "\": give each its own");
      }
    }
  }
}

// Sets either board.device or board.port, never both; the other keeps its default. Other methods
// tell the two cases apart by whether device is empty.
void ReadPlace(const TomlReader& reader, const toml::table& table, Board& board) {
  const toml::node* node = table.get("port");
  if (!node) {
    reader.Fail(table.source(), "board \"" + board.id +
                                    "\" has no port (a port number, a device path such as "
                                    "/dev/ttyUSB0, or rfc2217://HOST:PORT)");
  }
  // Set by an integer and by a port number written as text, so that both pass the one range check
  // below. It stays empty for a path or a URL, which leaves board.port at 0.
  std::optional<std::int64_t> number;
  if (const auto* integer = node->as_integer()) {
    number = integer->get();
  } else if (const auto* text = node->as_string()) {
    const std::string& value = text->get();
    if (portmap::IsNetUrl(value)) {
      // The parse serves only as a check here: its result is either an address or a message, and
      // the board keeps the URL as it was written.
      auto address = portmap::ParseNetAddress(value);
      if (const auto* problem = std::get_if<std::string>(&address)) {
        reader.Fail(node->source(), "port \"" + value + "\": " + *problem);
      }
      // Paths must be absolute. A TOML string can hold a NUL character, at which a C call would
      // end the path, so the device opened would differ from the text shown.
      board.device = value;
    } else if (!value.empty() && value.front() == '/' && value.find('\0') == std::string::npos) {
      board.device = value;
    } else if (const auto read = relay::ReadPortNumber(value)) {
      number = *read;
    } else {
      reader.Fail(node->source(), "port \"" + value +
                                      "\" is neither a port number, a device path (/dev/...) "
                                      "nor a network address (rfc2217://HOST:PORT or "
                                      "tcp://HOST:PORT)");
    }
  } else {
    reader.Fail(node->source(), "port must be a port number, a device path or a network address");
  }
  if (number) {
    if (!portmap::IsPortNumber(*number)) {
      reader.Fail(node->source(), "port " + std::to_string(*number) + " is not a port number " +
                                      portmap::PortRangeText());
    }
    board.port = static_cast<int>(*number);
  }
  // Starts null and is read only after an address was found, so a missing address is reported at
  // the table and a wrong one at its value.
  const toml::node* where = nullptr;
  const auto address = reader.Number(table, "address", relay::ReadBoardAddress, where);
  if (!address) reader.Fail(table.source(), "board \"" + board.id + "\" has no address");
  if (*address < 0 || *address > 255) {
    reader.Fail(where->source(), "address " + std::to_string(*address) + " is not 0 to 255");
  }
  board.address = static_cast<int>(*address);
}

// One set of `interlocks`: outputs by id or number, at least two, each once.
relay::Outputs ReadSet(const TomlReader& reader, const toml::node& node, const Board& board) {
  const toml::array* list = node.as_array();
  const std::string form =
      "write each set as a list of two or more output ids or numbers, as interlocks = "
      "[[\"up\", \"down\"]]";
  if (!list) reader.Fail(node.source(), "an interlock must be a list of outputs: " + form);
  relay::Outputs set;
  for (const toml::node& item : *list) {
    const Output* output = nullptr;
    std::string named;
    if (const auto* number = item.as_integer()) {
      named = std::to_string(number->get());
      // A number outside 1 to 4 leaves `output` null, as an unknown id does, and both are reported
      // by the same check below.
      if (number->get() >= 1 && number->get() <= 4) output = &board.outputs[number->get() - 1];
    } else if (const auto* text = item.as_string()) {
      named = "\"" + text->get() + "\"";
      output = board.FindOutput(text->get());
    } else {
      reader.Fail(item.source(), "an interlock names outputs by id or number: " + form);
    }
    if (!output) {
      reader.Fail(item.source(), "interlock names output " + named + ", which board \"" + board.id +
                                     "\" does not have (its outputs: " + board.OutputIds() +
                                     ", or the numbers 1 to 4)");
    }
    // Compared by number and not by spelling, so an output named once by id and once by number is
    // caught: with "up" as output 1, ["up", 1] is refused.
    if (set.IsOn(output->number)) {
      reader.Fail(item.source(), "interlock names " + board.OutputName(output->number) +
                                     " twice: name each output of a set once");
    }
    set |= relay::Outputs::Only(output->number);
  }
  // Repeats were refused above, so the length of the list equals the number of different outputs
  // in the set.
  if (list->size() < 2) {
    reader.Fail(node.source(), "an interlock of fewer than two outputs locks nothing: " + form);
  }
  return set;
}

// Must run after ReadOutputs: the sets name outputs by id, and the checks here use the keeps.
void ReadRules(const TomlReader& reader, const toml::table& table, Board& board) {
  if (const toml::node* node = table.get("interlocks")) {
    const toml::array* sets = node->as_array();
    if (!sets) {
      reader.Fail(node->source(),
                  "interlocks must be a list of sets, as interlocks = [[\"up\", \"down\"]]");
    }
    for (const toml::node& item : *sets) {
      const relay::Outputs set = ReadSet(reader, item, board);
      const relay::Outputs keptOn = set & board.KeptOn();
      // Clearing the lowest set bit leaves something only when two or more were set: 6 & 5 is 4,
      // so two are on, while 4 & 3 is 0, so one is. Refusing such a set here means that the kept
      // outputs alone can never break an interlock, which StartFrame relies on.
      if (keptOn.Bits() & (keptOn.Bits() - 1)) {
        reader.Fail(item.source(), "interlock " + board.SetText(set) + " holds " +
                                       board.SetText(keptOn) +
                                       ", all kept on, but at most one of a set may be on: "
                                       "keep only one of them on, or drop the set");
      }
      board.interlocks.push_back(set);
    }
  }
  // Read after the sets, because it is refused when there are none. Without sets deadTime stays 0;
  // with sets and no key it becomes kDefaultDeadTime.
  const auto deadTime = ReadDuration(reader, table, "dead_time");
  if (deadTime && board.interlocks.empty()) {
    reader.Fail(table.get("dead_time")->source(),
                "dead_time without interlocks has nothing to wait between: add interlocks, or "
                "drop dead_time");
  }
  if (!board.interlocks.empty()) board.deadTime = deadTime.value_or(kDefaultDeadTime);

  if (const auto start = reader.Text(table, "start")) {
    const toml::node& where = *table.get("start");
    if (*start == "off") {
      board.start = Start::kOff;
    } else if (*start == "restore") {
      board.start = Start::kRestore;
    } else if (const auto outputs = relay::Outputs::Parse(*start)) {
      board.start = Start::kOutputs;
      board.startOutputs = *outputs;
      // Keeps and interlocks are both checked while loading, so StartFrame can return these
      // outputs unchanged. With output 2 kept on, "1000" is refused because it would switch that
      // output off.
      if (const std::string problem = board.RuleProblem(*outputs); !problem.empty()) {
        reader.Fail(where.source(), "start \"" + *start + "\": " + problem);
      }
    } else {
      reader.Fail(where.source(), "start \"" + *start +
                                      "\" must be \"off\", \"restore\" (the remembered state) "
                                      "or four digits 0 or 1, output 1 first, as \"1000\"");
    }
  }
}

// The order matters: the id comes first because later messages name the board by it, and the
// outputs come before the rules that refer to them. A new key has to be added to the accepted list
// as well as read below.
Board ReadBoard(const TomlReader& reader, const toml::table& table) {
  reader.OnlyKeys(table,
                  {"id", "label", "port", "address", "outputs", "interlocks", "dead_time", "start"},
                  "[[board]]");
  Board board;
  board.line = static_cast<int>(table.source().begin.line);
  board.id = ReadId(reader, table, "[[board]]");
  if (board.id == "bridge") {
    reader.Fail(table.get("id")->source(),
                "board id \"bridge\" is taken: BASE/bridge/state is the service's own topic");
  }
  board.label = ReadLabel(reader, table).value_or(board.id);
  ReadPlace(reader, table, board);
  ReadOutputs(reader, table, board);
  ReadRules(reader, table, board);
  return board;
}

// The line a board's place reaches, as far as the registry can tell without opening anything:
// two boards whose places lead to one line and share an address are one board.
std::string LineKey(const Board& board) {
  // A device path or URL is its own key. A port number whose link has a target is keyed by that
  // target, so two numbers leading to one device match, as do a number and that device's path
  // written out.
  if (!board.device.empty()) return board.device;
  const portmap::PortLocation where = portmap::LocatePort(board.port);
  return where.link.empty() || where.target.empty() ? where.path : where.target;
}

// The boards of a parsed file, checked.
Registry FromTable(const TomlReader& reader, const toml::table& root, const std::string& path) {
  reader.OnlyKeys(root, {"board"}, "the file");
  Registry registry;
  registry.file = path;
  const toml::node* boards = root.get("board");
  // A file without boards is valid. It gives an empty registry whose `file` is set, which tells it
  // from there being no registry at all.
  if (!boards) return registry;
  if (!boards->is_array_of_tables()) {
    reader.Fail(boards->source(), "board must be written as [[board]] tables");
  }
  // Runs parallel to registry.boards: lines[i] is the key of boards[i], so both vectors must grow
  // together. Keeping the keys avoids locating the earlier ports again for each new board.
  std::vector<std::string> lines;
  for (const toml::node& node : *boards->as_array()) {
    Board board = ReadBoard(reader, *node.as_table());
    const std::string line = LineKey(board);
    for (std::size_t i = 0; i < registry.boards.size(); ++i) {
      const Board& other = registry.boards[i];
      if (other.id == board.id) {
        reader.Fail(node.source(), "a second board with the id \"" + board.id +
                                       "\" (the first is on line " + std::to_string(other.line) +
                                       "): give each board its own id");
      }
      // Boards may share a line as long as their addresses differ; only the pair of line and
      // address has to be unique.
      if (lines[i] == line && other.address == board.address) {
        reader.Fail(node.source(), "board \"" + board.id + "\" is board \"" + other.id +
                                       "\" again (same line and address, line " +
                                       std::to_string(other.line) +
                                       "): remove one, or correct its port or address");
      }
    }
    lines.push_back(line);
    registry.boards.push_back(std::move(board));
  }
  return registry;
}

}  // namespace

// Spells out the ASCII ranges, so the answer does not depend on the locale and accented letters
// are refused. The length is counted in bytes, which for the accepted characters is the same as
// letters.
bool IsId(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!fits) return false;
  }
  return true;
}

// The pointer leads into this Board, so it must not outlive it. A digit 1 to 4 always finds its
// output, even one without an id.
const Output* Board::FindOutput(std::string_view idOrNumber) const {
  if (idOrNumber.size() == 1 && idOrNumber[0] >= '1' && idOrNumber[0] <= '4') {
    return &outputs[idOrNumber[0] - '1'];
  }
  for (const Output& output : outputs) {
    // Outputs without an id are passed over, or an empty operand would match the first of them.
    if (!output.id.empty() && output.id == idOrNumber) return &output;
  }
  return nullptr;
}

std::string Board::OutputIds() const {
  std::vector<std::string> ids;
  for (const Output& output : outputs) {
    if (!output.id.empty()) ids.push_back(output.id);
  }
  return List(ids);
}

// Includes the outputs kept off as well as those kept on: this is the mask of what may not be
// switched, while KeptOn gives the values to hold.
relay::Outputs Board::Kept() const {
  relay::Outputs kept;
  for (const Output& output : outputs) {
    if (output.keep) kept |= relay::Outputs::Only(output.number);
  }
  return kept;
}

relay::Outputs Board::KeptOn() const {
  relay::Outputs on;
  for (const Output& output : outputs) {
    if (output.keep.value_or(false)) on |= relay::Outputs::Only(output.number);
  }
  return on;
}

// `remembered` matters only for kRestore; the other cases are decided by the registry alone.
// Restoring first forces the keeps: with outputs 1 and 2 remembered on, 2 kept off and 3 kept on,
// the frame starts as 1 and 3.
std::optional<relay::Outputs> Board::StartFrame(std::optional<relay::Outputs> remembered) const {
  switch (start) {
    case Start::kNothing:
      return std::nullopt;
    case Start::kOff:
      return KeptOn();
    case Start::kOutputs:
      return startOutputs;
    case Start::kRestore:
      break;
  }
  if (!remembered) return std::nullopt;
  // A state another program left may break a rule added since: its kept outputs take their
  // kept values, and of a set with two on, none stays on.
  relay::Outputs frame = (*remembered & ~Kept()) | KeptOn();
  // Each set is tested against the frame as the earlier sets left it, so order counts where sets
  // overlap. With 1, 2 and 3 on and the sets {1, 2} and {2, 3}, the first set turns 1 and 2 off
  // and the second then finds only 3, which stays on. A step only removes outputs, so it cannot
  // break a set already dealt with.
  for (const relay::Outputs set : interlocks) {
    const relay::Outputs on = frame & set;
    // A kept-on output of the set is put back, and there is at most one because ReadRules refused
    // the rest.
    if (on.Bits() & (on.Bits() - 1)) frame = (frame & ~set) | (set & KeptOn());
  }
  return frame;
}

// `number` must be 1 to 4; it is used as an index without a check.
std::string Board::OutputName(int number) const {
  const Output& output = outputs[number - 1];
  return output.id.empty() ? "output " + std::to_string(number) : output.id;
}

// Unlike OutputIds, this includes outputs without an id, as "output 3", so a message can name
// whatever is in the set.
std::string Board::SetText(relay::Outputs set) const {
  std::vector<std::string> names;
  for (int n = 1; n <= relay::Outputs::kCount; ++n) {
    if (set.IsOn(n)) names.push_back(OutputName(n));
  }
  return List(names);
}

// Reports the first problem only, keeps before interlocks. It judges the whole next frame, so a
// caller has to pass all four outputs and not just those it means to change.
std::string Board::RuleProblem(relay::Outputs next) const {
  for (const Output& output : outputs) {
    if (output.keep && next.IsOn(output.number) != *output.keep) {
      return OutputName(output.number) + " is kept " + (*output.keep ? "on" : "off") +
             " (board \"" + id + "\") and is never switched";
    }
  }
  for (const relay::Outputs set : interlocks) {
    const relay::Outputs on = next & set;
    if (on.Bits() & (on.Bits() - 1)) {
      std::string both = SetText(on);
      // Turns the last separator into "and": "up, down" becomes "up and down". Ids cannot contain
      // a comma, so the match is always a separator and never part of a name.
      if (const std::size_t comma = both.rfind(", "); comma != std::string::npos) {
        both.replace(comma, 2, " and ");
      }
      return both + " would be on at once, but at most one of " + SetText(set) +
             " may be on (an interlock of board \"" + id + "\")";
    }
  }
  return {};
}

std::string Board::PlaceText() const {
  return device.empty() ? "port " + std::to_string(port) : device;
}

// The pointer leads into `boards` and holds only while this registry lives and the vector is
// unchanged; a caller of LiveRegistry::Now must keep the shared pointer for as long as it uses the
// board.
const Board* Registry::Find(std::string_view id) const {
  for (const Board& board : boards) {
    if (board.id == id) return &board;
  }
  return nullptr;
}

std::string Registry::Ids() const {
  std::vector<std::string> ids;
  for (const Board& board : boards) ids.push_back(board.id);
  return List(ids);
}

// Lists names without looking whether they exist, and their order is the precedence.
// LiveRegistry::Look walks the same list, so a change here reaches both searches.
std::vector<std::string> RegistryCandidates() {
  std::vector<std::string> files;
  if (std::string file = Env("VOSTEM_BOARDS"); !file.empty()) files.push_back(file);
  std::string config = Env("XDG_CONFIG_HOME");
  // A relative path is no configuration folder (as for the port folders).
  if (!config.empty() && config.front() != '/') config.clear();
  // Also taken when XDG_CONFIG_HOME was relative and has just been cleared. Without HOME either,
  // no per-user file is listed.
  if (config.empty() && !Env("HOME").empty()) config = Env("HOME") + "/.config";
  if (!config.empty()) files.push_back(config + "/vostem/boards.toml");
  files.push_back("/etc/vostem/boards.toml");
  return files;
}

// Uses lstat, so a link counts as found even when its target is gone, and the search does not move
// on to another file. LiveRegistry::Look repeats this rule and has to stay in step, or it would
// stamp a different file than the one this picks.
std::string FindRegistry() {
  for (const std::string& file : RegistryCandidates()) {
    struct stat st {};
    // A file this user may not look at still is the registry: passing over it would make the
    // commands switch other boards than the ones it names.
    if (lstat(file.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return file;
  }
  return {};
}

// Works on the text alone: "/etc/a.toml" gives "/etc", "/a.toml" gives "/" and "a.toml" gives ".".
// A link is not followed, so the result is the folder that holds the link.
std::string RegistryFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Folder and file are checked before Parse is called, so a loose registry is refused for that
// reason even when its content is broken too. When the folder cannot be looked at, `sticky` is
// false and the folder check still runs.
Registry LoadRegistry(const std::string& path) {
  const TomlReader reader(path);
  const std::string folder = RegistryFolder(path);
  struct stat folderStat {};
  // In a sticky folder (/tmp) others may add files but not replace this one: the file's own
  // mode is what counts there.
  const bool sticky = stat(folder.c_str(), &folderStat) == 0 && (folderStat.st_mode & S_ISVTX);
  if (std::string problem =
          sticky ? std::string()
                 : state::LooseFolderProblem(folder, "The registry's folder",
                                             "put another registry of boards in its place");
      !problem.empty()) {
    throw RegistryError(path + ": " + problem);
  }
  if (std::string problem =
          state::LooseFileProblem(path, "The registry", "send frames to other boards");
      !problem.empty()) {
    throw RegistryError(path + ": " + problem);
  }
  return FromTable(reader, reader.Parse(), path);
}

Registry ReadRegistry(std::string_view text, const std::string& file) {
  const TomlReader reader(file);
  return FromTable(reader, reader.Parse(text), file);
}

// Finding nothing is not an error and gives a registry with an empty `file`. A file that is found
// but refused throws, and no later candidate is tried.
Registry LoadRegistry() {
  const std::string file = FindRegistry();
  if (file.empty()) return {};
  return LoadRegistry(file);
}

portmap::PortLocation Locate(const Board& board) {
  if (board.device.empty()) return portmap::LocatePort(board.port);
  portmap::PortLocation where;
  where.path = board.device;
  // A URL fills path, url and target alike, while a device path sets only the path and leaves the
  // other two at their defaults.
  if (portmap::IsNetUrl(board.device)) {
    where.url = board.device;
    where.target = board.device;
  }
  return where;
}

}  // namespace registry
