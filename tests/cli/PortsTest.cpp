// vostemctl ports, link and unlink on a made-up machine: a device tree of the test's own making
// whose device nodes are pseudo-terminals, and port folders in temporary places.

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/cli/Cli.h"
#include "tests/support/Pty.h"

using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::RunResult;

namespace fs = std::filesystem;

namespace {

// Checks how vostemctl finds, describes and links serial devices, using a folder tree that
// imitates /dev, /sys, /run and /proc. MadeUpMachine writes that tree through Write and Symlink;
// PortsTest fills it with three USB devices and two built-in ports, and the device nodes lead to
// pseudo-terminals. Tests put comN links into a port folder, run ports, link or unlink, and look
// at the text, the JSON or the links left on disk. Devices have to be added before SetConsole
// names them, because it looks up the numbers stored when they were added.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // Opening the stream empties a file that exists, so a second call replaces the text. An empty
  // text still leaves a line end in the file.
  std::ofstream(file) << text << "\n";
}

// The target is stored as given and need not exist. A link that is there already makes
// create_symlink throw, so one name cannot be added twice.
void Symlink(const std::string& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// Lays out what the kernel, udev and sysfs show of a machine's serial devices below `root`:
// /dev nodes (links to pseudo-terminals), /dev/serial/by-id, /sys/class/tty and the devices
// behind it, udev's records in /run/udev/data and processes in /proc.
class MadeUpMachine {
 public:
  // Later paths are joined to root with relative parts, and must be: joining an absolute path with
  // / would drop the root and write to the real machine.
  explicit MadeUpMachine(const std::string& root) : root_(root) {}

  struct Usb {
    // Callers fill these by position, so the order matters: two texts and a serial number first,
    // then the two ids as sysfs writes them, in hexadecimal without a prefix.
    std::string maker, product, serial, vendor, product_id, driver;
  };

  // A USB device: a ttyUSB (the driver's port below the interface) or a ttyACM (the interface
  // itself). Returns the device node.
  std::string AddUsb(const std::string& name, const std::string& pty, const Usb& usb,
                     const std::string& numbers) {
    // The counter gives each device a folder of its own: the first is 1-1, the next 1-2.
    // AddBuiltIn counts on with the same number.
    const fs::path device = root_ / "sys/devices/pci0000:00/usb1" / ("1-" + std::to_string(++n_));
    Write(device / "idVendor", usb.vendor);
    Write(device / "idProduct", usb.product_id);
    Write(device / "manufacturer", usb.maker);
    Write(device / "product", usb.product);
    // A device without a serial number has no such file at all, which is not the same as an empty
    // one.
    if (!usb.serial.empty()) Write(device / "serial", usb.serial);
    // The interface folder repeats the device's name, as in 1-1/1-1:1.0. A ttyUSB gets one more
    // level below it, so what reads the tree has to climb a different number of folders to reach
    // idVendor.
    fs::path tty = device / (device.filename().string() + ":1.0");
    if (name.rfind("ttyUSB", 0) == 0) tty /= name;
    // Nothing is created at the target, so the driver's name can be had from the text of the link
    // only.
    Symlink("../../../bus/drivers/" + usb.driver, tty / "driver");
    AddTty(name, tty, numbers);
    Symlink(pty, root_ / "dev" / name);
    // udev's name: maker, product and serial number with spaces as underscores.
    std::string byId = "usb-" + usb.maker + "_" + usb.product + "_" + usb.serial + "-if00" +
                       (name.rfind("ttyUSB", 0) == 0 ? "-port0" : "");
    // For the FTDI adapter this gives usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0.
    std::replace(byId.begin(), byId.end(), ' ', '_');
    // Relative to dev/serial/by-id, so two steps up lead to dev and the node made above.
    Symlink("../../" + name, root_ / "dev/serial/by-id" / byId);
    return (root_ / "dev" / name).string();
  }

  // A built-in port; `uart` 0 is a port the kernel lists without a chip behind it.
  void AddBuiltIn(const std::string& name, int uart, const std::string& pty) {
    const fs::path device = root_ / "sys/devices/platform/serial8250" / name;
    // The minor number comes from the shared counter: with three USB devices added before it,
    // ttyS0 becomes 4:67 here. Tests must not count on the usual 4:64.
    AddTty(name, device, "4:" + std::to_string(64 + n_++));
    Write(root_ / "sys/class/tty" / name / "type", std::to_string(uart));
    // Without a pseudo-terminal the port is listed in sysfs but has no node in dev.
    if (!pty.empty()) Symlink(pty, root_ / "dev" / name);
  }

  // The consoles as the kernel lists them in /proc/consoles, by their device numbers: what
  // counts. tty0 stands for the virtual terminal in front, which the kernel gives as tty1's.
  void SetConsole(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
      // at throws for a name that was not added before, so a misspelt console stops the test
      // instead of writing a wrong list.
      list += name + "                 -W- (EC p a)    " +
              (name == "tty0" ? std::string("4:1") : numbers_.at(name)) + "\n";
    }
    // Replaces the whole list; names from an earlier call are not kept.
    Write(root_ / "proc/consoles", list);
  }
  // The consoles by name only, which the kernel keeps in sysfs as well; asked when
  // /proc/consoles is not there.
  void SetActiveConsole(const std::string& names) {
    Write(root_ / "sys/class/tty/console/active", names);
  }
  void RemoveConsoleList() { fs::remove(root_ / "proc/consoles"); }
  // A process is a numbered folder in /proc with its name in comm. The number itself is of no
  // account.
  void RunModemManager() { Write(root_ / "proc/731/comm", "ModemManager"); }
  void UdevIgnoresForModemManager(const std::string& numbers) {
    // udev files its records under c, for a character device, and the device's numbers: 166:1 has
    // its record in c166:1. The E line is the property that keeps ModemManager away.
    Write(root_ / "run/udev/data" / ("c" + numbers), "S:serial/by-id/x\nE:ID_MM_DEVICE_IGNORE=1");
  }
  std::string ByIdFolder() const { return (root_ / "dev/serial/by-id").string(); }

 private:
  void AddTty(const std::string& name, const fs::path& device, const std::string& numbers) {
    fs::create_directories(device);
    const fs::path cls = root_ / "sys/class/tty" / name;
    // Gives the path from a kernel name to its device: the class entry's device link leads to the
    // folder that holds, or lies below, the USB descriptions.
    Symlink(device.string(), cls / "device");
    Write(cls / "dev", numbers);
    numbers_[name] = numbers;
  }

  fs::path root_;
  // Shared by USB devices and built-in ports, so folder names and minor numbers depend on the
  // order in which devices are added.
  int n_ = 0;
  std::map<std::string, std::string> numbers_;  // kernel name -> "major:minor"
};

class PortsTest : public testing_support::CliTest {
 protected:
  PortsTest() {
    ftdi = fake.AddUsb("ttyUSB0", usbLine.SlavePath(),
                       {"FTDI", "FT232R USB UART", "A1B2C3", "0403", "6001", "ftdi_sio"}, "188:0");
    arduino = fake.AddUsb("ttyACM0", acmLine.SlavePath(),
                          {"Arduino", "Uno", "85736323", "2341", "0043", "cdc_acm"}, "166:0");
    // The empty serial number is meant: this device can be told from others by its vendor and
    // product ids but not by a number of its own.
    fake.AddUsb("ttyACM1", otherAcmLine.SlavePath(),
                {"Acme", "Relay", "", "1234", "5678", "cdc_acm"}, "166:1");
    fake.AddBuiltIn("ttyS0", 4, builtInLine.SlavePath());
    fake.AddBuiltIn("ttyS1", 0, "");
    // Comes after the devices, whose numbers it needs. From here on ttyS0 counts as the system
    // console in tests that set no other.
    fake.SetConsole({"tty0", "ttyS0"});
  }

  std::string ByIdOf(const std::string& name) const {
    // Folder entries come in no fixed order, so the name asked for should fit one link only, as
    // FTDI or Arduino does. With no match the result is an empty string.
    for (const auto& e : fs::directory_iterator(fake.ByIdFolder())) {
      if (e.path().filename().string().find(name) != std::string::npos) return e.path().string();
    }
    return {};
  }

  nlohmann::json Json() {
    const RunResult r = Vostemctl({"ports", "--json"});
    // A failed status is noted but does not stop the test; output that is not JSON then makes
    // parse throw.
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }

  // The objects of the JSON list whose `key` has `value`.
  static std::vector<nlohmann::json> With(const nlohmann::json& list, const std::string& key,
                                          const nlohmann::json& value) {
    std::vector<nlohmann::json> found;
    for (const auto& o : list) {
      // at throws when an object lacks the key, so a row without it fails the test instead of
      // being passed over. A null value finds the rows whose key is null, and the order of the
      // list is kept.
      if (o.at(key) == value) found.push_back(o);
    }
    return found;
  }

  // Needs machine from the base class, which is set up before these members. The pseudo-terminals
  // follow, all ready when the constructor's body links them in.
  MadeUpMachine fake{machine.Path()};
  // plainLine is not part of the made-up machine, so it stands for a device that sysfs knows
  // nothing about.
  Pty usbLine, acmLine, otherAcmLine, builtInLine, plainLine;
  std::string ftdi, arduino;
  PortFolder folder;
};

TEST_F(PortsTest, ListsLinksDevicesAndWhatReachesEach) {
  folder.Link(2, ByIdOf("FTDI"));
  folder.Link(5, "/nonexistent/ttyUSB9");
  folder.Link(9, plainLine.SlavePath());
  const std::string file = folder.Path() + "/file";
  Write(file, "");
  folder.Link(6, file);
  // The same number in the user's own folder comes after VOSTEM_PORT_DIR: it is not used.
  Symlink(arduino, home.Path() + "/.config/vostem/ports/com2");

  const nlohmann::json list = Json();
  ASSERT_TRUE(list.is_array());
  for (const auto& o : list) {
    for (const char* key : {"port", "path", "link", "description"}) EXPECT_TRUE(o.contains(key));
  }

  const auto com2 = With(list, "port", 2);
  ASSERT_EQ(com2.size(), 2u);
  EXPECT_EQ(com2[0]["link"], folder.Path() + "/com2");
  // The path stops at the device node. Following the links to the end would give the
  // pseudo-terminal behind it.
  EXPECT_EQ(com2[0]["path"], ftdi);
  EXPECT_EQ(com2[0]["kind"], "usb");
  EXPECT_EQ(com2[0]["description"], "FTDI FT232R USB UART, serial number A1B2C3");
  EXPECT_EQ(com2[0]["serial"], "A1B2C3");
  EXPECT_EQ(com2[0]["driver"], "ftdi_sio");
  EXPECT_EQ(com2[0]["stable_name"], ByIdOf("FTDI"));
  EXPECT_EQ(com2[0]["shadowed_by"], nullptr);
  // A link that is not used is still listed, after the one that wins, and says which link comes
  // before it.
  EXPECT_EQ(com2[1]["link"], home.Path() + "/.config/vostem/ports/com2");
  EXPECT_EQ(com2[1]["shadowed_by"], folder.Path() + "/com2");

  const auto com5 = With(list, "port", 5);
  ASSERT_EQ(com5.size(), 1u);
  EXPECT_EQ(com5[0]["path"], "/nonexistent/ttyUSB9");
  EXPECT_EQ(com5[0]["kind"], "missing");
  EXPECT_EQ(com5[0]["description"], "points to nothing");
  EXPECT_EQ(With(list, "port", 6).at(0)["kind"], "not-serial");
  EXPECT_EQ(With(list, "port", 9).at(0)["kind"], "pseudo-terminal");
  EXPECT_EQ(With(list, "port", 9).at(0)["path"], plainLine.SlavePath());

  // Port 1 has no entry, so it reaches the first built-in port; ttyS1 has no chip behind it.
  const auto com1 = With(list, "port", 1);
  ASSERT_EQ(com1.size(), 1u);
  EXPECT_EQ(com1[0]["link"], nullptr);
  EXPECT_EQ(com1[0]["path"], machine.Path() + "/dev/ttyS0");
  EXPECT_EQ(com1[0]["console"], true);
  EXPECT_TRUE(With(list, "path", machine.Path() + "/dev/ttyS1").empty());

  // The ACM devices are reached by no port number (the shadowed com2 does not count).
  const auto unreached = With(list, "port", nullptr);
  // Of the four usable devices, com2 reaches the FTDI adapter and port 1 the built-in one, which
  // leaves the two ACM devices.
  ASSERT_EQ(unreached.size(), 2u);
  EXPECT_EQ(unreached[0]["path"], arduino);
  EXPECT_EQ(unreached[0]["kind"], "acm");
  EXPECT_EQ(unreached[0]["modemmanager_probes"], false) << "ModemManager is not running";

  const RunResult text = Vostemctl({"ports"});
  EXPECT_EQ(text.status, 0);
  // Each part is looked for on its own, so the order of the entries is free, but the line ends and
  // indents inside a part are fixed.
  for (const std::string& part : std::vector<std::string>{
           "2     " + ftdi + "  FTDI FT232R USB UART, serial number A1B2C3\n      " +
               folder.Path() + "/com2 -> " + ByIdOf("FTDI") + "\n",
           "not used: " + folder.Path() + "/com2 comes first",
           "5     /nonexistent/ttyUSB9  points to nothing\n",
           "vostemctl link --force 5 DEVICE",
           "1     " + machine.Path() +
               "/dev/ttyS0  built-in serial port, the system console\n"
               "      port 1 has no com1 entry, so it is the built-in " +
               machine.Path() + "/dev/ttyS0\n",
           "-     " + arduino + "  Arduino Uno, serial number 85736323\n",
           "vostemctl link N " + ByIdOf("Arduino") + "\n",
       }) {
    EXPECT_NE(text.out.find(part), std::string::npos) << "missing:\n"
                                                      << part << "\nin:\n"
                                                      << text.out;
  }
  EXPECT_EQ(text.out.find("ModemManager"), std::string::npos);
}

TEST_F(PortsTest, MarksTheConsoleByTheKernelsListAndByTheActiveNamesWithoutIt) {
  // The names in sysfs say ttyS0; the kernel's list, which counts, says the FTDI adapter.
  fake.SetActiveConsole("tty0 ttyS0");
  // Writes 188:0, the adapter's numbers, and drops ttyS0 from the list, so the two sources now
  // disagree.
  fake.SetConsole({"ttyUSB0"});
  nlohmann::json list = Json();
  EXPECT_EQ(With(list, "path", ftdi).at(0)["console"], true);
  EXPECT_EQ(With(list, "path", machine.Path() + "/dev/ttyS0").at(0)["console"], false);
  // Without the kernel's list, the names in sysfs decide.
  fake.RemoveConsoleList();
  list = Json();
  EXPECT_EQ(With(list, "path", ftdi).at(0)["console"], false);
  EXPECT_EQ(With(list, "path", machine.Path() + "/dev/ttyS0").at(0)["console"], true);
}

TEST_F(PortsTest, MarksTheAcmDevicesModemManagerWouldProbeWhileItRuns) {
  fake.RunModemManager();
  fake.UdevIgnoresForModemManager("166:1");  // the second one is kept away by a rule already
  const nlohmann::json list = Json();
  EXPECT_EQ(With(list, "path", arduino).at(0)["modemmanager_probes"], true);
  // Also an ACM device, but its numbers, 166:1, have a udev record that tells ModemManager to
  // ignore it.
  EXPECT_EQ(With(list, "path", machine.Path() + "/dev/ttyACM1").at(0)["modemmanager_probes"],
            false);
  EXPECT_EQ(With(list, "path", ftdi).at(0)["modemmanager_probes"], false) << "not an ACM device";

  const std::string out = Vostemctl({"ports"}).out;
  EXPECT_NE(out.find("warning: ModemManager is running"), std::string::npos) << out;
  EXPECT_NE(out.find("SUBSYSTEM==\"tty\", ATTRS{serial}==\"85736323\", "
                     "ENV{ID_MM_DEVICE_IGNORE}=\"1\""),
            std::string::npos)
      << out;
  // The first and the last find are the same place, so the name occurs once. The rule does not add
  // to this, as it holds ID_MM and not the full name.
  EXPECT_EQ(out.find("ModemManager"), out.rfind("ModemManager")) << "one device is marked";
}

TEST_F(PortsTest, WhatADeviceSaysOfItselfCannotReachTheTerminalOrARule) {
  fake.RunModemManager();
  Pty hostileLine;
  // The serial number contains a quote, which would end the value in a udev rule and let the rest
  // be read as a further part of it. The other texts carry an escape sequence, a C1 control both
  // as a character and as a raw byte, and a right-to-left override.
  fake.AddUsb("ttyACM7", hostileLine.SlavePath(),
              {"Evil\x1b]0;owned\x07\xc2\x9b\x9b", "Board\xe2\x80\xae", "1\", RUN+=\"sh", "abcd",
               "0001", "cdc_acm"},
              "166:7");
  const std::string out = Vostemctl({"ports"}).out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << out;
  EXPECT_NE(out.find("Evil\\x1B]0;owned\\x07\\u009B\\x9B Board\\u202E"), std::string::npos) << out;
  // With the serial number ruled out, the rule falls back on the vendor and product ids, which are
  // plain hexadecimal here.
  EXPECT_NE(out.find("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"abcd\", ATTRS{idProduct}==\"0001\", "
                     "ENV{ID_MM_DEVICE_IGNORE}=\"1\""),
            std::string::npos)
      << out;
}

// The rule's last resort, the kernel's name for the device, is held to the same test as what
// the device reports.
TEST_F(PortsTest, NoRuleIsMadeOfANameThatCannotStandInOne) {
  fake.RunModemManager();
  Pty line;
  // Quotes in the serial number, the vendor id and the kernel name close every way to a rule. The
  // fixture's own ACM devices get theirs from a serial number or from ids, so KERNEL== may not
  // occur anywhere in the output.
  fake.AddUsb("ttyACM\"9", line.SlavePath(), {"Acme", "Relay", "x\"y", "ab\"cd", "0001", "cdc_acm"},
              "166:9");
  const std::string out = Vostemctl({"ports"}).out;
  EXPECT_EQ(out.find("KERNEL=="), std::string::npos) << out;
  EXPECT_NE(out.find("Nothing this device\n      reports can safely stand in a udev rule"),
            std::string::npos)
      << out;
}

TEST_F(PortsTest, AnEmptyMachineSaysWhatToDo) {
  // The nodes in dev stay, which shows that devices are listed from sysfs: with it gone, not even
  // port 1 has a row.
  fs::remove_all(machine.Path() + "/sys");
  const RunResult r = Vostemctl({"ports"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("vostemctl link N DEVICE"), std::string::npos) << r.out;
  // The answer must be an empty list, not null or no output.
  EXPECT_EQ(Json(), nlohmann::json::array());
}

TEST_F(PortsTest, LinkPointsAtTheStableNameElseAtTheAbsolutePath) {
  EXPECT_EQ(Vostemctl({"link", "3", ftdi}).status, 0);
  // The device was given as its node, but the link holds the by-id name, which does not depend on
  // the order of plugging in.
  EXPECT_EQ(fs::read_symlink(folder.Path() + "/com3"), ByIdOf("FTDI"));

  // A relative path is made absolute from where the command runs.
  const std::string cwd = fs::current_path();
  // The command inherits this folder, in which the file name alone is enough to find the
  // pseudo-terminal. The old folder is put back before the checks, as the setting holds for the
  // whole test process.
  fs::current_path("/dev/pts");
  const RunResult relative =
      Vostemctl({"link", "-v", "$A", fs::path(plainLine.SlavePath()).filename().string()});
  fs::current_path(cwd);
  EXPECT_EQ(relative.status, 0) << relative.err;
  // $A is hexadecimal for 10, hence com10. plainLine has no by-id name, so the absolute path is
  // used.
  EXPECT_EQ(fs::read_symlink(folder.Path() + "/com10"), plainLine.SlavePath());
  EXPECT_EQ(relative.out, folder.Path() + "/com10 -> " + plainLine.SlavePath() + "\n");

  // The port numbers now reach the devices, for the serial control too.
  EXPECT_EQ(Vostemctl({"set", "-p", "3", "-a", "7", "0110"}).status, 0);
  // Address 7 is 07 and the pattern 0110 in the upper half of the byte is 60. They arrive through
  // com3, the by-id link and the node.
  EXPECT_EQ(usbLine.ReadExactly(2), "\x07\x60");
  // Sorted by value: as text, 10 would come before 3.
  EXPECT_EQ(Vostemctl({"ports", "--numbers"}).out, "3\n10\n");
}

TEST_F(PortsTest, LinkRefusesBadInputAndChangesNothing) {
  folder.Link(4, "/dev/ttyUSB7");
  const std::string file = machine.Path() + "/file";
  Write(file, "");
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows share one folder and run in order, so an earlier row that made a link by mistake
  // would also upset a later one: unlink 3 relies on com3 never having been made.
  const Row rows[] = {
      {{"link", "0", ftdi}, "'0' is not a port number: use a number from 1 to 255"},
      {{"link", "256", ftdi}, "'256' is not a port number"},
      {{"link", "3x", ftdi}, "'3x' is not a port number"},
      {{"link", "3", file}, file + " is not a serial device, so it was not linked"},
      {{"link", "3", "/dev/null"}, "/dev/null is not a serial device"},
      {{"link", "3", machine.Path() + "/dev/ttyUSB5"}, "/dev/ttyUSB5 does not exist"},
      {{"link", "3", machine.Path() + "/dev/ttyS0"},
       "/dev/ttyS0 is the system console, so it was not linked"},
      {{"link", "3", "rfc2217://relay.lab"}, "the port number is missing"},
      {{"link", "3", "socket://relay.lab:4000"}, "\"socket\" is not a kind of serial server"},
      {{"link", "4", ftdi}, "com4 is there already (-> /dev/ttyUSB7); add --force to replace it"},
      {{"link", "3"}, "give a port number and a device"},
      {{"unlink", "3"}, "there is no " + folder.Path() + "/com3"},
      {{"unlink", "0"}, "'0' is not a port number"},
  };
  for (const Row& row : rows) {
    const RunResult r = Vostemctl(row.args);
    EXPECT_EQ(r.status, 2) << row.args[1];
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder.Path())) left.push_back(e.path().filename());
  // com4 is the only entry put there, so a refused command may leave nothing behind, not even
  // half-made.
  EXPECT_EQ(left, std::vector<std::string>{"com4"});
  EXPECT_EQ(fs::read_symlink(folder.Path() + "/com4"), "/dev/ttyUSB7");
}

// A network serial server is linked by its URL and listed as one, whether or not it answers.
TEST_F(PortsTest, NetworkServersAreLinkedByTheirUrlAndListedAsSuch) {
  EXPECT_EQ(Vostemctl({"link", "5", "rfc2217://lab-pi:7000"}).status, 0);
  EXPECT_EQ(Vostemctl({"link", "6", "tcp://[fd00::5]:7001"}).status, 0);
  // Put there directly, because the port number is missing and the link command refuses such an
  // address.
  folder.Link(7, "rfc2217://lab-pi");  // made by hand, and wrong
  EXPECT_EQ(fs::read_symlink(folder.Path() + "/com5"), "rfc2217://lab-pi:7000");

  const RunResult text = Vostemctl({"ports"});
  EXPECT_NE(text.out.find("5     rfc2217://lab-pi:7000  network serial server (RFC 2217"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("6     tcp://[fd00::5]:7001  network serial server (raw TCP"),
            std::string::npos)
      << text.out;
  // The advice names the entry to replace and the form an address must have, not a device.
  EXPECT_NE(text.out.find("vostemctl link --force 7 rfc2217://HOST:PORT"), std::string::npos)
      << text.out;

  const nlohmann::json list = nlohmann::json::parse(Vostemctl({"ports", "--json"}).out);
  std::map<int, std::string> kinds;
  for (const auto& row : list) {
    // Devices that no port number reaches have null here, which get<int> could not convert.
    if (row["port"].is_number()) kinds[row["port"].get<int>()] = row["kind"].get<std::string>();
  }
  // A port missing from the list gives an empty string here and fails the comparison.
  EXPECT_EQ(kinds[5], "network");
  EXPECT_EQ(kinds[6], "network");
  EXPECT_EQ(kinds[7], "bad-address");

  const RunResult dry = Vostemctl({"set", "--dry-run", "-p", "5", "-a", "12", "1010"});
  // Address 12 is 0C and 1010 is A0. A dry run describes the server without needing an answer from
  // it.
  EXPECT_EQ(dry.out, "would send 0C A0 to port 5 (" + folder.Path() +
                         "/com5 -> rfc2217://lab-pi:7000), a network serial server\n");
}

TEST_F(PortsTest, ForceReplacesALinkAndUnlinkRemovesOnlyLinks) {
  folder.Link(4, "/dev/ttyUSB7");
  EXPECT_EQ(Vostemctl({"link", "--force", "4", arduino}).status, 0);
  EXPECT_EQ(fs::read_symlink(folder.Path() + "/com4"), ByIdOf("Arduino"));

  EXPECT_EQ(Vostemctl({"unlink", "4"}).status, 0);
  // symlink_status looks at the link itself. exists on the path would follow it, and a link left
  // behind with a missing target would pass for removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder.Path() + "/com4")));

  Write(folder.Path() + "/com5", "not a link");
  const RunResult r = Vostemctl({"unlink", "5"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is not a symbolic link, so it was left alone"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder.Path() + "/com5"));
}

TEST_F(PortsTest, WithoutVostemPortDirTheUsersOwnFolderIsMadeAndUsed) {
  unsetenv("VOSTEM_PORT_DIR");  // the port folder puts it back at the end
  const std::string own = home.Path() + "/.config/vostem/ports";
  // Makes sure it is the link command below that creates the folder.
  ASSERT_FALSE(fs::exists(own));
  EXPECT_EQ(Vostemctl({"link", "7", ftdi}).status, 0);
  EXPECT_EQ(fs::read_symlink(own + "/com7"), ByIdOf("FTDI"));
  EXPECT_EQ(Vostemctl({"unlink", "7"}).status, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(own + "/com7")));
}

TEST_F(PortsTest, BashCompletesCommandsOptionsAndPortNumbers) {
  // Two numbers with different first digits, so that a typed 1 leaves 12 alone.
  folder.Link(3, ftdi);
  folder.Link(12, ftdi);
  const auto complete = [](const std::vector<std::string>& words) { return Complete(words); };

  EXPECT_EQ(complete({VOSTEMCTL, "se"}), "set\n");
  EXPECT_EQ(complete({VOSTEMCTL, "s"}), "set\nstate\n");
  EXPECT_EQ(complete({VOSTEMCTL, ""}),
            "set\non\noff\ntoggle\npulse\ncycle\nstate\nforget\nboards\nlog\nports\nlink\nunlink\n-"
            "-help\n"
            "--version\n");
  EXPECT_EQ(complete({VOSTEMCTL, "set", "-p", ""}), "3\n12\n");
  // Bash splits a word at the equals sign, so --port=1 reaches the completion as three words.
  EXPECT_EQ(complete({VOSTEMCTL, "set", "--port", "=", "1"}), "12\n");
  EXPECT_EQ(complete({VOSTEMCTL, "set", "-p", "3", "--d"}), "--dry-run\n");
  EXPECT_EQ(complete({VOSTEMCTL, "ports", "--j"}), "--json\n");
  // The per-output commands: ports, then outputs; pulse's own options only for pulse.
  EXPECT_EQ(complete({VOSTEMCTL, "on", "-p", ""}), "3\n12\n");
  EXPECT_EQ(complete({VOSTEMCTL, "toggle", "-p", "3", "-a", "12", ""}), "1\n2\n3\n4\nall\n");
  // An option that takes a value is completed with the equals sign. The same word can differ by
  // command: --off is a plain switch for pulse but takes a duration for cycle.
  EXPECT_EQ(complete({VOSTEMCTL, "pulse", "--f"}), "--for=\n");
  EXPECT_EQ(complete({VOSTEMCTL, "pulse", "--o"}), "--off\n");
  EXPECT_EQ(complete({VOSTEMCTL, "cycle", "--o"}), "--off=\n");
  EXPECT_EQ(complete({VOSTEMCTL, "cycle", "-p", "3", "-a", "12", "--off", "5s", ""}),
            "1\n2\n3\n4\nall\n");
  // off has no --for, so the answer is empty.
  EXPECT_EQ(complete({VOSTEMCTL, "off", "--f"}), "\n");
  EXPECT_EQ(complete({VOSTEMCTL, "state", "--j"}), "--json\n");
  EXPECT_EQ(complete({VOSTEMCTL, "forget", "--port", "=", "1"}), "12\n");
  EXPECT_EQ(complete({VOSTEMCTL, "unlink", ""}), "3\n12\n");
  // The path without its last character ends in ttyUSB, which fits one node, so the completion
  // must come back with the full path.
  EXPECT_EQ(complete({VOSTEMCTL, "link", "-f", "3", ftdi.substr(0, ftdi.size() - 1)}), ftdi + "\n");
}

}  // namespace
