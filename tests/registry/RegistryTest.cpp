/*
 * Writes small board files into a temporary folder, loads them and checks either the values that
 * come out or the words of the RegistryError that is raised. The RegistryFile fixture supplies the
 * folder and the two helpers; two further fixtures add a table row as parameter, so a new bad file
 * or frame is a new row and needs no new test body. Loading from disk also runs the permission
 * checks on the file and its folder, which is why the helper sets the mode itself. The frame tests
 * skip the disk and parse text directly. The search test works through environment variables, and
 * there the scope of each ScopedEnv decides which file is found.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "registry/Registry.h"
#include "tests/support/TempFolder.h"

namespace {

using registry::LoadRegistry;
using registry::Registry;
using registry::RegistryError;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// Holds one board for each way to write a port: a number, a device path and a URL. The first two
// boards share an address, since "$0C" is hexadecimal for 12, but sit on different ports and so do
// not clash. The cellar leaves out label and outputs to show the defaults.
constexpr char kExample[] = R"([[board]]
id = "greenhouse"
label = "Gewächshaus"
port = 3
address = 12
outputs = ["pump", "fan", { id = "lamp", label = "Grow lamp" }, { id = "door", pulse = "800ms" }]

[[board]]
id = "cellar"
port = "/dev/ttyUSB0"
address = "$0C"

[[board]]
id = "barn-2"
port = "rfc2217://barn.local:4001"
address = 0
outputs = ["heater"]
)";

class RegistryFile : public ::testing::Test {
 protected:
  // Gives back the full path of the file. A second call with the same name replaces the text of
  // the first. The default name matters: the bad-file test looks for "boards.toml" followed by a
  // line number in the error.
  std::string Write(const std::string& text, const std::string& name = "boards.toml") {
    const std::string path = (folder_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the loader opens the file.
    std::ofstream(path) << text;
    // A umask of 002 would create the file as 0664, and the loader refuses a file its group may
    // write. Setting the mode here keeps the tests independent of the user's umask.
    chmod(path.c_str(), 0644);
    return path;
  }
  // The error LoadRegistry raises, or "" when it takes the file.
  std::string ErrorOf(const std::string& text) {
    const std::string path = Write(text);
    // Only RegistryError is turned into text. Another exception type leaves this function and
    // fails the test, so the rows of kBad check the type as well as the words.
    try {
      LoadRegistry(path);
      return "";
    } catch (const RegistryError& e) {
      return e.what();
    }
  }
  // Googletest builds a new fixture object for each test, so no test sees the files or modes
  // another one left. The loader checks this folder's mode too, not just the file's.
  TempFolder folder_{"vostem-registry"};
};

TEST_F(RegistryFile, TheExampleReadsWithIdsLabelsPlacesAndPulses) {
  const Registry registry = LoadRegistry(Write(kExample));
  // Stops the test if the count is wrong, because the lines below dereference what Find returns,
  // and Find gives nullptr for an id it does not know.
  ASSERT_EQ(registry.boards.size(), 3u);
  // The local variable called registry does not hide the namespace here: a name in front of :: is
  // looked up among namespaces and types only.
  const registry::Board& greenhouse = *registry.Find("greenhouse");
  EXPECT_EQ(greenhouse.label, "Gewächshaus");
  EXPECT_EQ(greenhouse.port, 3);
  EXPECT_EQ(greenhouse.address, 12);
  EXPECT_EQ(greenhouse.outputs[0].id, "pump");
  // An output written as a bare string uses its id as its label too.
  EXPECT_EQ(greenhouse.outputs[0].label, "pump");
  EXPECT_EQ(greenhouse.outputs[2].label, "Grow lamp");
  EXPECT_EQ(greenhouse.outputs[3].pulse, std::chrono::milliseconds(800));
  // Without a pulse key the field is empty, which differs from a pulse of zero length.
  EXPECT_FALSE(greenhouse.outputs[0].pulse);
  // Output numbers count from 1 while the vector counts from 0, so lamp at index 2 is number 3.
  EXPECT_EQ(greenhouse.FindOutput("lamp")->number, 3);
  // FindOutput takes an id or a number written as text. That is why the loader refuses "2" as an
  // output id: the two readings would collide.
  EXPECT_EQ(greenhouse.FindOutput("2")->id, "fan");
  EXPECT_EQ(greenhouse.FindOutput("heater"), nullptr);
  EXPECT_EQ(greenhouse.FindOutput("5"), nullptr);
  EXPECT_EQ(greenhouse.OutputIds(), "pump, fan, lamp, door");

  const registry::Board& cellar = *registry.Find("cellar");
  // The id stands in for a missing label.
  EXPECT_EQ(cellar.label, "cellar");
  // Port 0 marks a board whose place is not a number; the text of the path is in device instead.
  EXPECT_EQ(cellar.port, 0);
  EXPECT_EQ(cellar.device, "/dev/ttyUSB0");
  EXPECT_EQ(cellar.address, 12);
  // The outputs are there even though the file lists none. They get a numbered label but no id, so
  // OutputIds has nothing to list and says "none".
  EXPECT_EQ(cellar.outputs[1].label, "Output 2");
  EXPECT_EQ(cellar.OutputIds(), "none");
  // Locate sorts the port text by its form: a device path fills path and leaves url empty, while
  // the rfc2217 address of the barn fills url.
  EXPECT_EQ(registry::Locate(cellar).path, "/dev/ttyUSB0");
  EXPECT_TRUE(registry::Locate(cellar).url.empty());

  const registry::Board& barn = *registry.Find("barn-2");
  EXPECT_EQ(registry::Locate(barn).url, "rfc2217://barn.local:4001");
  EXPECT_EQ(barn.outputs[0].id, "heater");
  // The ids come in the order of the file, not sorted.
  EXPECT_EQ(registry.Ids(), "greenhouse, cellar, barn-2");
  EXPECT_EQ(registry.Find("attic"), nullptr);
}

TEST_F(RegistryFile, AnEmptyFileIsARegistryWithoutBoards) {
  // No text at all is a valid file, so nothing is thrown here.
  EXPECT_TRUE(LoadRegistry(Write("")).boards.empty());
}

// Each bad file: the line the error names and a piece of what it says.
struct Bad {
  // Becomes the end of the googletest name, so it must be unique in the table and made of letters
  // and digits.
  const char* name;
  const char* text;
  // The rows hold only the part after the file name, such as ":5:"; the test puts "boards.toml" in
  // front.
  const char* where;  // "boards.toml:N:" or "boards.toml:" for a file-wide problem
  // An empty string is found in every message, so the NotToml row checks the line alone and leaves
  // the parser's wording open.
  const char* says;
};

// A small valid file for the permission and search tests, where the content does not matter as
// long as it loads.
constexpr char kBoard[] = "[[board]]\nid = \"greenhouse\"\nport = 3\naddress = 12\n";

const Bad kBad[] = {
    {"UnknownTopKey", "boards = 1\n", ":1:", "unknown key \"boards\""},
    {"UnknownBoardKey", "[[board]]\nid = \"a\"\nport = 3\naddress = 1\nname = \"a\"\n",
     ":5:", "unknown key \"name\" in [[board]]"},
    {"UnknownOutputKey",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [{ id = \"x\", colour = 1 }]\n",
     ":5:", "unknown key \"colour\" in an output"},
    {"NoId", "[[board]]\nport = 3\naddress = 1\n", ":1:", "has no id"},
    {"BadId", "[[board]]\nid = \"green house\"\nport = 3\naddress = 1\n", ":2:", "letters, digits"},
    {"ReservedId", "[[board]]\nid = \"bridge\"\nport = 3\naddress = 1\n", ":2:", "is taken"},
    {"BadOutputId", "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [\"pump/1\"]\n",
     ":5:", "output id \"pump/1\""},
    {"NumericOutputId", "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [\"2\"]\n",
     ":5:", "would read as an output number"},
    {"AllAsOutputId", "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [\"all\"]\n",
     ":5:", "would read as an output number or as all"},
    {"DuplicateOutputId",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [\"pump\", { id = \"pump\" }]\n",
     ":5:", "two outputs with the id \"pump\""},
    {"FiveOutputs",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [\"a\",\"b\",\"c\",\"d\",\"e\"]\n",
     ":5:", "at most four"},
    {"PulseTooShort",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [{ id = \"door\", pulse = \"5ms\" "
     "}]\n",
     ":5:", "pulse: \"5ms\" is not from 10ms to 24h"},
    {"PulseWithoutUnit",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [{ id = \"door\", pulse = \"500\" "
     "}]\n",
     ":5:", "pulse: 500 has no unit: write 500ms or 500s"},
    {"PulseAsTomlNumber",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [{ id = \"door\", pulse = 800 }]\n",
     ":5:", "pulse: 800 has no unit: write 800ms or 800s, in quotes"},
    {"EmptyLabel", "[[board]]\nid = \"a\"\nlabel = \"\"\nport = 3\naddress = 1\n",
     ":3:", "label is empty"},
    {"DuplicateBoardId",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\n"
     "[[board]]\nid = \"a\"\nport = 4\naddress = 1\n",
     ":5:", "a second board with the id \"a\""},
    {"SameLineAndAddress",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\n"
     "[[board]]\nid = \"b\"\nport = \"$03\"\naddress = \"1\"\n",
     ":5:", "board \"b\" is board \"a\" again"},
    {"SameDeviceAndAddress",
     "[[board]]\nid = \"a\"\nport = \"/dev/ttyUSB0\"\naddress = 1\n"
     "[[board]]\nid = \"b\"\nport = \"/dev/ttyUSB0\"\naddress = 1\n",
     ":5:", "same line and address"},
    {"PortOutOfRange", "[[board]]\nid = \"a\"\nport = 256\naddress = 1\n",
     ":3:", "not a port number from 1 to 255"},
    {"PortNeitherForm", "[[board]]\nid = \"a\"\nport = \"ttyUSB0\"\naddress = 1\n",
     ":3:", "neither a port number, a device path"},
    {"PortBadUrl", "[[board]]\nid = \"a\"\nport = \"rfc2217://barn\"\naddress = 1\n",
     ":3:", "port \"rfc2217://barn\""},
    {"PortOfWrongType", "[[board]]\nid = \"a\"\nport = true\naddress = 1\n", ":3:", "port must be"},
    {"NoPort", "[[board]]\nid = \"a\"\naddress = 1\n", ":1:", "has no port"},
    {"NoAddress", "[[board]]\nid = \"a\"\nport = 3\n", ":1:", "has no address"},
    {"AddressOutOfRange", "[[board]]\nid = \"a\"\nport = 3\naddress = 300\n",
     ":4:", "address 300 is not 0 to 255"},
    {"BoardNotATableList", "board = 3\n", ":1:", "[[board]] tables"},
    {"NotToml", "[[board]\n", ":1:", ""},
    {"InterlockUnknownOutput",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [\"up\", \"down\"]\n"
     "interlocks = [[\"up\", \"sideways\"]]\n",
     ":6:", "output \"sideways\", which board \"a\" does not have (its outputs: up, down"},
    {"InterlockNumberOutOfRange",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\ninterlocks = [[1, 5]]\n",
     ":5:", "output 5, which board"},
    {"InterlockOfOne",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [\"up\"]\ninterlocks = "
     "[[\"up\"]]\n",
     ":6:", "fewer than two outputs locks nothing"},
    {"InterlockTwiceTheSame",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [\"up\"]\ninterlocks = "
     "[[\"up\", 1]]\n",
     ":6:", "names up twice"},
    {"InterlockNotAList", "[[board]]\nid = \"a\"\nport = 3\naddress = 1\ninterlocks = [1, 2]\n",
     ":5:", "an interlock must be a list of outputs"},
    {"InterlocksNotAList", "[[board]]\nid = \"a\"\nport = 3\naddress = 1\ninterlocks = \"12\"\n",
     ":5:", "interlocks must be a list of sets"},
    {"InterlockOfTwoKeptOn",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [{ id = \"x\", keep = \"on\" "
     "}, { id = \"y\", keep = \"on\" }]\ninterlocks = [[\"x\", \"y\", 3]]\n",
     ":6:", "holds x, y, all kept on"},
    {"DeadTimeWithoutInterlocks",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\ndead_time = \"500ms\"\n",
     ":5:", "dead_time without interlocks"},
    {"DeadTimeWithoutUnit",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\ninterlocks = [[1, 2]]\ndead_time = 500\n",
     ":6:", "dead_time: 500 has no unit: write 500ms or 500s, in quotes"},
    {"AutoOffBad",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [{ id = \"heater\", auto_off "
     "= \"2 hours\" }]\n",
     ":5:", "auto_off: \"2 hours\""},
    {"KeepNeitherOnNorOff",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [{ id = \"fridge\", keep = "
     "\"yes\" }]\n",
     ":5:", "keep \"yes\" must be \"on\" or \"off\""},
    {"KeepWithAutoOff",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [{ id = \"fridge\", keep = "
     "\"on\", auto_off = \"1h\" }]\n",
     ":5:", "kept on and has auto_off"},
    {"KeepWithPulse",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [{ id = \"fridge\", keep = "
     "\"off\", pulse = \"1s\" }]\n",
     ":5:", "kept off and has pulse"},
    {"StartUnknown", "[[board]]\nid = \"a\"\nport = 3\naddress = 1\nstart = \"on\"\n",
     ":5:", "start \"on\" must be \"off\", \"restore\""},
    {"StartBreaksAnInterlock",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [\"up\", \"down\"]\n"
     "interlocks = [[\"up\", \"down\"]]\nstart = \"1100\"\n",
     ":7:", "start \"1100\": up and down would be on at once, but at most one of up, down"},
    {"StartBreaksAKeep",
     "[[board]]\nid = \"a\"\nport = 3\naddress = 1\noutputs = [\"p\", \"q\", \"r\", { id "
     "= \"fridge\", keep = \"on\" }]\nstart = \"0000\"\n",
     ":6:", "start \"0000\": fridge is kept on"},
};

// Uses WithParamInterface because RegistryFile already derives from testing::Test; TestWithParam
// would bring in that base a second time.
class BadRegistry : public RegistryFile, public ::testing::WithParamInterface<Bad> {};

TEST_P(BadRegistry, IsRefusedWithItsLineAndWhatIsWrong) {
  const Bad& bad = GetParam();
  const std::string error = ErrorOf(bad.text);
  // An empty error means that the loader took the file. The row's text is printed so the case can
  // be read without looking it up.
  ASSERT_FALSE(error.empty()) << bad.text;
  // Searched for rather than compared whole, so a folder path in front of the file name does not
  // matter.
  EXPECT_NE(error.find(std::string("boards.toml") + bad.where), std::string::npos) << error;
  EXPECT_NE(error.find(bad.says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Files, BadRegistry, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryFile, TheRulesReadAsSetsKeepsDeadTimesAndAStart) {
  const Registry read = LoadRegistry(Write(R"([[board]]
id = "shutter"
port = 1
address = 7
outputs = ["up", "down", { id = "heater", auto_off = "2h" }, { id = "fridge", keep = "on" }]
interlocks = [["up", "down"], [2, "heater"]]
dead_time = "500ms"
start = "off"

[[board]]
id = "plain"
port = 2
address = 1
interlocks = [[1, 2]]
start = "restore"

[[board]]
id = "lamp"
port = 3
address = 1
start = "1010"
)"));
  const registry::Board& shutter = read.boards[0];
  ASSERT_EQ(shutter.interlocks.size(), 2u);
  // The four flags stand for outputs 1 to 4 in order, so the set of up and down is the first two.
  EXPECT_EQ(shutter.interlocks[0], relay::Outputs(true, true, false, false));
  // The set is written as [2, "heater"]: numbers and ids may be mixed, and both end up as
  // positions, here 2 and 3. Down belongs to both sets.
  EXPECT_EQ(shutter.interlocks[1], relay::Outputs(false, true, true, false)) << "sets may overlap";
  EXPECT_EQ(shutter.deadTime, std::chrono::milliseconds(500));
  EXPECT_EQ(shutter.outputs[2].autoOff, std::chrono::hours(2));
  EXPECT_EQ(shutter.outputs[3].keep, true);
  // keep has three states: kept on, kept off, and empty for an output that may be switched freely.
  EXPECT_FALSE(shutter.outputs[0].keep.has_value());
  EXPECT_EQ(shutter.start, registry::Start::kOff);
  // nullopt means that no earlier state is known. With start = "off" this still gives a frame,
  // 0001, because the fridge is kept on.
  EXPECT_EQ(shutter.StartFrame(std::nullopt), relay::Outputs(false, false, false, true))
      << "off leaves the kept outputs as they are kept";
  // A board with interlocks but no dead_time gets the default; the third board, which has no
  // interlocks, gets zero.
  EXPECT_EQ(read.boards[1].deadTime, registry::kDefaultDeadTime);
  EXPECT_EQ(read.boards[1].start, registry::Start::kRestore);
  // With start = "restore" and no earlier state there is no frame to send, which is not the same
  // as a frame with all outputs off.
  EXPECT_EQ(read.boards[1].StartFrame(std::nullopt), std::nullopt) << "nothing to restore";
  EXPECT_EQ(read.boards[2].deadTime, std::chrono::milliseconds(0)) << "no sets, no dead time";
  // Start given as digits names the frame itself, output 1 first: "1010" switches on outputs 1 and
  // 3.
  EXPECT_EQ(read.boards[2].StartFrame(std::nullopt), relay::Outputs(true, false, true, false));
}

// What a single frame may not do on the shutter, and what a restore makes of a state left by a
// program that knew no rules.
struct Frame {
  // Four digits, output 1 first, here up, down, heater, fridge. The string also serves as the
  // test's name, so a frame can appear only once in the table.
  const char* outputs;
  const char* problem;   // a piece of RuleProblem's sentence, "" when the frame breaks nothing
  const char* restored;  // what start = "restore" sends for it
};

// A restore switches off the whole of a broken set instead of choosing a winner: 1101 has up and
// down on, so both go and 0001 is left. In 1111 dropping up and down also settles the second set,
// because heater is then alone in it and may stay, giving 0011. For 1000 the kept fridge is
// switched back on, giving 1001.
const Frame kFrames[] = {
    {"0001", "", "0001"},
    {"1001", "", "1001"},
    {"0101", "", "0101"},
    {"0011", "", "0011"},
    {"1101", "up and down would be on at once, but at most one of up, down may be on", "0001"},
    {"0111", "down and heater would be on at once, but at most one of down, heater", "0001"},
    {"1011", "", "1011"},
    {"1000", "fridge is kept on (board \"shutter\") and is never switched", "1001"},
    {"1111", "up and down would be on at once", "0011"},
};

class ShutterFrame : public RegistryFile, public ::testing::WithParamInterface<Frame> {};

TEST_P(ShutterFrame, BreaksTheRulesItShouldAndARestoreKeepsThem) {
  // Parses the text without a file, so no permission check takes part.
  const Registry read = ::registry::ReadRegistry(R"([[board]]
id = "shutter"
port = 1
address = 7
outputs = ["up", "down", "heater", { id = "fridge", keep = "on" }]
interlocks = [["up", "down"], ["down", "heater"]]
start = "restore"
)",
                                                 "boards.toml");
  const registry::Board& shutter = read.boards[0];
  const Frame& frame = GetParam();
  // Parse gives an optional that is dereferenced unchecked, so each row must hold a frame it can
  // read.
  const relay::Outputs outputs = *relay::Outputs::Parse(frame.outputs);
  const std::string problem = shutter.RuleProblem(outputs);
  // The empty case needs its own exact comparison: searching for "" succeeds in any string and
  // would hide a problem reported for a good frame.
  if (*frame.problem == '\0') {
    EXPECT_EQ(problem, "");
  } else {
    EXPECT_NE(problem.find(frame.problem), std::string::npos) << problem;
  }
  EXPECT_EQ(shutter.StartFrame(outputs), relay::Outputs::Parse(frame.restored));
  // Whatever the expected column says, the restored frame must itself pass the rules. This catches
  // a row whose expectation is wrong as well as a restore that fixes one rule and breaks another.
  EXPECT_EQ(shutter.RuleProblem(*shutter.StartFrame(outputs)), "");
}

INSTANTIATE_TEST_SUITE_P(Shutter, ShutterFrame, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.outputs); });

TEST_F(RegistryFile, AFileOrFolderOthersMayWriteIsRefusedWithTheRemedy) {
  const std::string path = Write(kBoard);
  // Write permission for the group alone is enough for a refusal.
  chmod(path.c_str(), 0664);
  try {
    LoadRegistry(path);
    // ADD_FAILURE lets the test go on, unlike FAIL, so the modes are still set back further down.
    ADD_FAILURE() << "a group-writable registry was read";
  } catch (const RegistryError& e) {
    EXPECT_NE(std::string(e.what()).find("chmod go-w " + path), std::string::npos) << e.what();
  }
  // With the file's mode in order again, a refusal further down can only come from the folder.
  chmod(path.c_str(), 0644);
  EXPECT_NO_THROW(LoadRegistry(path));
  // Whoever may write to a folder can replace the files in it, so a file with a good mode is still
  // refused here.
  chmod(folder_.Path().c_str(), 0777);
  try {
    LoadRegistry(path);
    ADD_FAILURE() << "a registry in a folder every user may write was read";
  } catch (const RegistryError& e) {
    // The advice must name the folder, not the file, or following it would change nothing.
    EXPECT_NE(std::string(e.what()).find("chmod go-w " + folder_.Path()), std::string::npos)
        << e.what();
  }
  chmod(folder_.Path().c_str(), 0700);
}

TEST_F(RegistryFile, TheFirstOfTheSearchedFilesThatExistsIsTheRegistry) {
  const std::string mine = Write(kBoard);
  std::filesystem::create_directories(folder_ / "config/vostem");
  const std::string user = (folder_ / "config/vostem/boards.toml").string();
  // Points the per-user search into the temporary folder, so a registry belonging to the person
  // who runs the tests cannot be found.
  ScopedEnv home("XDG_CONFIG_HOME", (folder_ / "config").string());
  {
    // Lives in its own block so that it ends before the second ScopedEnv sets the same variable.
    ScopedEnv boards("VOSTEM_BOARDS", mine);
    EXPECT_EQ(registry::RegistryCandidates().front(), mine);
    EXPECT_EQ(registry::FindRegistry(), mine);
  }
  // The variable now names a file that does not exist. It does not end the search: FindRegistry
  // goes on to the next candidate.
  ScopedEnv boards("VOSTEM_BOARDS", (folder_ / "missing.toml").string());
  // Candidates are listed whether or not they exist; this file is only written further down.
  EXPECT_EQ(registry::RegistryCandidates()[1], user);
  EXPECT_EQ(registry::RegistryCandidates().back(), "/etc/vostem/boards.toml");
  // Must be written before FindRegistry is called, because the search picks the first candidate
  // that exists.
  std::ofstream(user) << kBoard;
  EXPECT_EQ(registry::FindRegistry(), user);
}

}  // namespace
