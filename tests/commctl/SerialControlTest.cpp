/*
 * Drives the serial control through its dispatch entry, as a host program would, against a
 * pseudo-terminal linked as port 1 in a port folder. The fixture's helpers put the port number,
 * settings, open state and output into the control, and the tests read the bytes and terminal
 * settings from the pseudo-terminal. A press runs number, settings, open, send and close in that
 * order, and many failure tests end with one to show that the control has recovered. Other tests
 * give the control their own function for opening a line, to record where it was sent or to raise
 * failures without a device.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "base/ErrorText.h"
#include "line/TtyLine.h"
#include "platform/commctl/CommControl.h"
#include "platform/ole/CodePage.h"
#include "platform/ole/Errors.h"
#include "relay/Frame.h"
#include "tests/line/AdapterKernel.h"
#include "tests/support/Pty.h"

using namespace ole;
using commctl::CommControl;
using testing_support::PortFolder;
using testing_support::Pty;

namespace {

// Outcome of one property write: the returned status and whatever description the call left in its
// exception record, empty if it left none.
struct Answer {
  HRESULT status;
  std::string description;  // UTF-8
};

// Members are destroyed in reverse order, so the control, with any line it still holds, goes
// before the pseudo-terminal and the port folder. The control sits behind a shared pointer so that
// a test can swap in one with a different opener.
class SerialControlTest : public testing::Test {
 protected:
  PortFolder folder;
  Pty pty;
  std::shared_ptr<CommControl> control = std::make_shared<CommControl>();

  SerialControlTest() { folder.Link(1, pty.SlavePath()); }

  // A property put passes its single value under the name DISPID_PROPERTYPUT; a put without that
  // name is refused, as the last test shows.
  Answer Put(DISPID id, const Variant& value) {
    ExcepInfo info;
    const HRESULT hr = control->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYPUT,
                                       DispParams{{value}, {DISPID_PROPERTYPUT}}, nullptr, &info);
    return {hr, WideToUtf8(info.description.Text())};
  }
  // A failed read is recorded but does not end the test; the variant is then returned as the call
  // left it.
  Variant Get(DISPID id) {
    Variant v;
    EXPECT_EQ(control->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYGET, {}, &v, nullptr), S_OK);
    return v;
  }
  // OLE's true is -1 rather than 1, so the bits are only compared with zero.
  bool IsOpen() { return Get(CommControl::kPortOpen).Bits() != 0; }

  Answer SetPort(int port) {
    // The number travels as a 16-bit integer, so callers must stay within -32768 to 32767; a
    // larger value would be changed by the cast before the control saw it.
    return Put(CommControl::kCommPort, Variant::I2(static_cast<std::int16_t>(port)));
  }
  Answer SetSettings(const std::u16string& text) {
    return Put(CommControl::kSettings, Variant::Bstr(WideString(text)));
  }
  Answer Open() { return Put(CommControl::kPortOpen, Variant::Bool(true)); }
  Answer Close() { return Put(CommControl::kPortOpen, Variant::Bool(false)); }
  Answer Send(std::string_view bytes) { return Put(CommControl::kOutput, AnsiTextVariant(bytes)); }

  // One press of the button, as the program makes it.
  void Press(int port, std::string_view frame) {
    ASSERT_EQ(SetPort(port).status, S_OK);
    ASSERT_EQ(SetSettings(u"2400,N,8,1").status, S_OK);
    // Comparing the description with empty text, not the status with S_OK, makes a failing press
    // print the control's own explanation. An ASSERT here leaves only this helper; the caller
    // carries on.
    ASSERT_EQ(Open().description, "");
    ASSERT_EQ(Send(frame).description, "");
    ASSERT_EQ(Close().description, "");
  }

  // The failure every case below checks: an error the user can act on, nothing on the line,
  // the port closed, and the control still good for the next press.
  void ExpectRefused(const Answer& answer, const std::vector<std::string>& phrases) {
    EXPECT_EQ(answer.status, DISP_E_EXCEPTION);
    for (const std::string& phrase : phrases) {
      EXPECT_NE(answer.description.find(phrase), std::string::npos)
          << "\"" << phrase << "\" missing from: " << answer.description;
    }
    // Bytes sent earlier and not yet read would count here too, so a test must read what it
    // expects before it checks a refusal.
    EXPECT_EQ(pty.Read(), "");
  }

  // Call this only with the port closed: a press begins by writing the port number, which an open
  // port refuses. Port 1 is linked to the fixture's pseudo-terminal again because several tests
  // point it elsewhere.
  void ExpectUsableAgain() {
    EXPECT_FALSE(IsOpen());
    folder.Link(1, pty.SlavePath());
    Press(1, std::string("\x05\x80", 2));
    EXPECT_EQ(pty.ReadExactly(2), std::string("\x05\x80", 2));
  }
};

// Runs 256 times 16, or 4096, full presses. The addresses include 0x0A, 0x0D, 0x11 and 0x13,
// values that a terminal in its usual mode may translate or take as flow control.
TEST_F(SerialControlTest, EveryAddressAndMaskArrivesAsExactlyItsTwoBytes) {
  for (int address = 0; address < 256; ++address) {
    for (int boxes = 0; boxes < 16; ++boxes) {
      // The bits of boxes are handed over from high to low: boxes 10 is 8 + 2, so the first and
      // third arguments are set and the other two are not.
      const std::string frame =
          relay::BuildFrame(address, relay::OutputMask(boxes & 8, boxes & 4, boxes & 2, boxes & 1));
      Press(1, frame);
      // Reading after each press ties a wrong byte to its address and mask; the assertion stops at
      // the first mismatch instead of reporting thousands.
      ASSERT_EQ(pty.ReadExactly(2, 500), frame) << "address " << address << " boxes " << boxes;
    }
  }
  EXPECT_EQ(pty.Read(65536, 20), "") << "nothing after the last frame";
}

// While the port is open; a pseudo-terminal gets its own settings back at close.
TEST_F(SerialControlTest, TheLineIsRaw2400EightNoneOne) {
  const termios before = pty.LineSettings();
  ASSERT_EQ(SetPort(1).status, S_OK);
  ASSERT_EQ(SetSettings(u"2400,N,8,1").status, S_OK);
  ASSERT_EQ(Open().description, "");
  // These two bytes are the ones output processing would alter: with newline translation on, 0x0A
  // would arrive as 0x0D 0x0A, and the reader would see three bytes instead of two.
  ASSERT_EQ(Send("\x0A\x0D").description, "");
  EXPECT_EQ(pty.ReadExactly(2), "\x0A\x0D") << "no byte added or changed";
  // Must be taken before the close, which puts the earlier settings back; the flag checks below
  // would otherwise look at those.
  const termios t = pty.LineSettings();
  ASSERT_EQ(Close().description, "");
  const termios after = pty.LineSettings();
  EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0) << "put back as they were";
  EXPECT_EQ(cfgetospeed(&t), B2400);
  EXPECT_EQ(cfgetispeed(&t), B2400);
  // The character size is a field of several bits, not a flag, so it is masked out and compared
  // with CS8, while the flags around it are only tested for being clear.
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_cflag & PARENB);
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  EXPECT_FALSE(t.c_cflag & CRTSCTS);
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_FALSE(t.c_iflag & (ICRNL | INLCR | IXON | ISTRIP));
}

TEST_F(SerialControlTest, ClosingReleasesTheDeviceForOthers) {
  // Neither number nor settings are written first: a new control starts at port 1 with 9600,N,8,1,
  // which other tests read back.
  ASSERT_EQ(Open().status, S_OK);
  EXPECT_TRUE(IsOpen());
  {
    const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // A flock lock belongs to one opening of the file, so this second opening conflicts with the
    // control's even though both are in the same process.
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "held exclusively while open";
    int exclusive = 0;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);
    close(other);
  }
  ASSERT_EQ(Close().status, S_OK);
  EXPECT_FALSE(IsOpen());
  const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  // Starts at the opposite of the expected answer, as its counterpart above does with 0, so a call
  // that left the variable untouched would not pass.
  int exclusive = 1;
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  close(other);
  EXPECT_EQ(Close().status, S_OK) << "closing a closed port does nothing";
}

TEST_F(SerialControlTest, SettingsWrittenWhileOpenApplyAtOnce) {
  ASSERT_EQ(SetSettings(u"2400,N,8,1").status, S_OK);
  ASSERT_EQ(Open().status, S_OK);
  // Both the speed and the stop bits differ from those used at opening, so neither value checked
  // below can be left over from it.
  ASSERT_EQ(SetSettings(u"9600,N,8,2").status, S_OK);
  const termios t = pty.LineSettings();
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_EQ(Get(CommControl::kSettings).String().Text(), u"9600,N,8,2");
  ASSERT_EQ(Close().status, S_OK);
}

TEST_F(SerialControlTest, PortNumbersOutsideOneTo255AreRefused) {
  // The values sit just outside the range on both sides and at the ends of 16 bits. The message
  // must repeat the number as signed, so -1 may not turn up as 65535.
  for (int port : {0, -1, 256, 32767, -32768}) {
    ExpectRefused(SetPort(port),
                  {"Port number " + std::to_string(port) + " is not valid", "from 1 to 255"});
  }
  EXPECT_EQ(Get(CommControl::kCommPort), Variant::I2(1)) << "the last good number stays";
  EXPECT_EQ(SetPort(255).status, S_OK);
  ExpectUsableAgain();
}

TEST_F(SerialControlTest, AnOpenPortKeepsItsNumberAndCannotOpenTwice) {
  ASSERT_EQ(Open().status, S_OK);
  // Port 2 is a valid number in itself; only the open port stands in the way of the change.
  ExpectRefused(SetPort(2), {"cannot change while port 1 is open"});
  ExpectRefused(Open(), {"Port 1 is already open"});
  EXPECT_TRUE(IsOpen());
  ASSERT_EQ(Close().status, S_OK);
  ExpectUsableAgain();
}

TEST_F(SerialControlTest, MalformedSettingsAreRefusedWhenWritten) {
  ExpectRefused(SetSettings(u"2400,X,8,1"), {"\"2400,X,8,1\"", "parity"});
  ExpectRefused(SetSettings(u""), {"not valid"});
  // Refused text leaves the stored settings alone, so the starting value is still there after both
  // attempts.
  EXPECT_EQ(Get(CommControl::kSettings).String().Text(), u"9600,N,8,1");
  ExpectUsableAgain();
}

TEST_F(SerialControlTest, AMissingDeviceSaysHowToLinkOne) {
  // Here the link exists and its target does not. Port 250 below has no link at all and falls back
  // to the built-in device, numbered one lower than the port: /dev/ttyS249. That case relies on
  // the machine having no such device.
  folder.Link(1, "/dev/vostem-no-such-device");
  ExpectRefused(Open(), {"Port 1 (" + folder.Path() + "/com1 -> /dev/vostem-no-such-device)",
                         "points to nothing", "Link a device to port 1 with: vostemctl link 1 ",
                         "Serial devices on this machine: "});
  ASSERT_EQ(SetPort(250).status, S_OK);
  ExpectRefused(Open(), {"Port 250 (/dev/ttyS249) has no device", "does not exist",
                         "Link a device to port 250 with: vostemctl link 250 ",
                         "Serial devices on this machine: "});
  ASSERT_EQ(SetPort(1).status, S_OK);
  ExpectUsableAgain();
}

TEST_F(SerialControlTest, APortHeldByAnotherProgramIsBusy) {
  const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  ExpectRefused(Open(), {"Port 1", pty.SlavePath(), "in use by another program"});
  close(other);
  ExpectUsableAgain();
}

// The plain file's size shows whether a byte was written to it. The null device is a character
// device, as a serial port is, so being one is not enough to pass for a terminal.
TEST_F(SerialControlTest, SomethingThatIsNotATerminalIsNeverWritten) {
  const std::string file = folder.Path() + "/plain-file";
  std::ofstream(file).close();
  folder.Link(1, file);
  ExpectRefused(Open(), {"is not a serial device", "nothing was"});
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  folder.Link(1, "/dev/null");
  ExpectRefused(Open(), {"/dev/null", "is not a serial device"});
  ExpectUsableAgain();
}

TEST_F(SerialControlTest, PermissionDeniedPointsToTheDialoutGroup) {
  if (geteuid() == 0) {
    // Root opens anything; the check runs in a child that gives up root. The child may look
    // into the port folder (else com1 would be no entry of its), but not open the device.
    ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group has to go first: once the process has given up the root user, it may no longer
      // change its group.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      const Answer answer = Open();
      const bool ok = answer.status == DISP_E_EXCEPTION &&
                      answer.description.find("dialout") != std::string::npos &&
                      answer.description.find("Permission denied") != std::string::npos;
      if (!ok) std::fprintf(stderr, "the press said: %s\n", answer.description.c_str());
      // The child reports through its exit status, since a failed expectation recorded in its copy
      // of the memory would be lost: 0 is the right refusal, 1 another answer, 2 that root could
      // not be given up. Using _exit keeps it from running the parent's exit handlers.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0), 0);
    ExpectRefused(Open(), {"Permission denied", "dialout"});
    // Access has to come back before the final press, which opens the same device.
    chmod(pty.SlavePath().c_str(), 0620);
  }
  EXPECT_EQ(pty.Read(), "");
  ExpectUsableAgain();
}

TEST_F(SerialControlTest, ADeviceThatVanishesIsReportedAndTheNextPressWorks) {
  ASSERT_EQ(Open().status, S_OK);
  pty.CloseMaster();
  const Answer lost = Send("\x01\x80");
  EXPECT_EQ(lost.status, DISP_E_EXCEPTION);
  EXPECT_NE(lost.description.find("went away"), std::string::npos) << lost.description;
  // The send has already reported the loss, so the close adds no second error. In the next test
  // the close is the first to learn of it and must report it.
  EXPECT_EQ(Close().status, S_OK);
  EXPECT_FALSE(IsOpen());

  Pty replacement;
  folder.Link(1, replacement.SlavePath());
  Press(1, "\x01\x80");
  EXPECT_EQ(replacement.ReadExactly(2), "\x01\x80");
}

TEST_F(SerialControlTest, ADeviceThatVanishesAfterTheWriteIsNotASuccess) {
  ASSERT_EQ(Open().status, S_OK);
  // Success here means only that the kernel took both bytes into its buffer, not that anyone has
  // read them.
  ASSERT_EQ(Send("\x0C\xA0").status, S_OK);
  pty.CloseMaster();  // the frame sits in the line's buffer; nobody will ever take it
  const Answer closed = Close();
  EXPECT_EQ(closed.status, DISP_E_EXCEPTION) << "a lost frame reported as sent";
  EXPECT_NE(closed.description.find("may not have arrived"), std::string::npos)
      << closed.description;
  EXPECT_FALSE(IsOpen());
}

TEST_F(SerialControlTest, AStalledLineGivesAnErrorInsteadOfWaitingForever) {
  ASSERT_EQ(Open().status, S_OK);
  // Stopped output (as after XOFF) takes no byte at all.
  const int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Stopping output acts on the terminal, not on one descriptor, so doing it through holder also
  // holds up the control's write.
  ASSERT_EQ(tcflow(holder, TCOOFF), 0);
  const Answer stalled = Send("\x0C\xA0");
  EXPECT_EQ(stalled.status, DISP_E_EXCEPTION);
  EXPECT_NE(stalled.description.find("did not take the data within 2 seconds (0 of 2 bytes sent)"),
            std::string::npos)
      << stalled.description;
  EXPECT_EQ(Close().status, S_OK) << "the write's error was the news; closing adds none";
  // Output must flow again before the last press, which would otherwise run into the same
  // two-second limit. It also makes the empty read below mean something: a frame left waiting
  // would come out now.
  ASSERT_EQ(tcflow(holder, TCOON), 0);
  close(holder);
  EXPECT_EQ(pty.Read(), "");
  ExpectUsableAgain();
}

TEST_F(SerialControlTest, OutputNeedsAnOpenPortAndSingleByteCharacters) {
  ExpectRefused(Send("\x01\x02"), {"Port 1 is not open"});
  ASSERT_EQ(Open().status, S_OK);
  // U+0100 is 256, the first value past a single byte. The character before it would fit, so the
  // empty read inside ExpectRefused shows that the good part of a bad text is not sent either.
  ExpectRefused(Put(CommControl::kOutput, Variant::Bstr(WideString(u"\u0001\u0100"))),
                {"not a single byte", "nothing was sent"});
  ExpectRefused(Put(CommControl::kOutput, Variant::I4(5)), {"Output takes text"});
  ASSERT_EQ(Close().status, S_OK);
  ExpectUsableAgain();
}

// The control that tells where each opening of its port was told to open.
class HandedPlaceTest : public SerialControlTest {
 protected:
  HandedPlaceTest() {
    // The place is noted before the line is opened, so an attempt that fails later is recorded
    // too, and an empty list proves that the control refused without calling the opener. Passing
    // the call on to line::OpenLine keeps the bytes arriving at the pseudo-terminal.
    control = std::make_shared<CommControl>(
        [this](int port, const portmap::PortLocation& where, const line::LineSettings& settings) {
          opened.push_back(where);
          return line::OpenLine(port, where, settings);
        });
  }
  void Hand(const portmap::PortLocation& where) {
    const auto typed = Query<commctl::IOpenAt>(std::static_pointer_cast<IUnknown>(control));
    ASSERT_NE(typed, nullptr) << "the control answers for its typed entry";
    // Handing over a place only stores it and succeeds even for a wrong one; whether it fits the
    // port number is decided at the next opening.
    ASSERT_EQ(typed->OpenNextAt(where), S_OK);
  }

  std::vector<portmap::PortLocation> opened;
};

// A place handed to the control serves the next opening alone, and the port is not looked up
// for it: the link's target is the one read when the place was, although the link has changed.
TEST_F(HandedPlaceTest, ServesTheNextOpeningWithoutALookAtThePortMap) {
  ASSERT_EQ(SetPort(1).status, S_OK);
  ASSERT_EQ(SetSettings(u"2400,N,8,1").status, S_OK);
  // Looked up while port 1 still leads to the fixture's pseudo-terminal. The new link made right
  // after gives the handed place and a fresh lookup different targets, so the two can be told
  // apart.
  const portmap::PortLocation looked = portmap::LocatePort(1);
  Pty other;
  folder.Link(1, other.SlavePath());
  Hand(looked);
  ASSERT_EQ(Open().description, "");
  ASSERT_EQ(Close().description, "");
  ASSERT_EQ(Open().description, "");
  ASSERT_EQ(Close().description, "");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].target, pty.SlavePath()) << "the place as handed";
  EXPECT_EQ(opened[1].target, other.SlavePath()) << "the next opening looks the port up";
  // A change of port number forgets a place handed before it.
  Hand(looked);
  // Writing the same number again is enough to drop the place; the value need not differ.
  ASSERT_EQ(SetPort(1).status, S_OK);
  ASSERT_EQ(Open().description, "");
  ASSERT_EQ(Close().description, "");
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2].target, other.SlavePath());
}

// A place that is not where the control's port number leads is never opened, and is forgotten.
TEST_F(HandedPlaceTest, APlaceOfAnotherPortIsRefusedAndNothingIsOpened) {
  // Port 2 leads to the same device as port 1, so refusing its place cannot rest on the device and
  // has to come from the entry.
  folder.Link(2, pty.SlavePath());
  const portmap::PortLocation ofPort1 = portmap::LocatePort(1);
  // Two places are bent from port 1's good one. In the first, path names the device while link
  // still names the entry; in the second, path and link agree but lie outside the port folder.
  portmap::PortLocation pathIsNotTheLink = ofPort1;
  pathIsNotTheLink.path = pty.SlavePath();
  portmap::PortLocation linkElsewhere = ofPort1;
  linkElsewhere.path = linkElsewhere.link = "/tmp/vostem-not-a-port-folder/com1";
  const struct {
    const char* name;
    portmap::PortLocation where;
  } rows[] = {
      {"port 2's entry", portmap::LocatePort(2)},
      {"port 2's built-in device", {portmap::SystemPath("/dev/ttyS1"), "", "", ""}},
      {"an entry in no port folder", linkElsewhere},
      {"a path that is not its entry", pathIsNotTheLink},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(SetPort(1).status, S_OK);
    Hand(row.where);
    ExpectRefused(Open(), {"is not where port 1 leads, so it was not opened. Nothing was sent"});
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(IsOpen());
  }
  ExpectUsableAgain();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].link, ofPort1.link) << "looked up, once the refused place was forgotten";
}

TEST_F(SerialControlTest, SettingsThePseudoTerminalRefusesCloseThePortAgain) {
  ASSERT_EQ(SetSettings(u"2400,E,8,1").status, S_OK) << "valid text is kept until opening";
  // The settings reach the device as part of opening, so this is where unsupported ones come to
  // light. The closing press then shows that no half-opened port was left behind.
  const Answer answer = Open();
  if (answer.status == S_OK) {
    GTEST_SKIP() << "this kernel takes parity on a pseudo-terminal";
  }
  ExpectRefused(answer, {"does not support the line settings \"2400,E,8,1\""});
  ASSERT_EQ(SetSettings(u"2400,N,8,1").status, S_OK);
  ExpectUsableAgain();
}

// An open pseudo-terminal is already raw at 2400 baud: asked for parity, which it cannot take, it
// takes nothing of the change, and the change is refused; the port stays open as it was.
TEST_F(SerialControlTest, AnOpenPseudoTerminalRefusesParityItCannotTake) {
  ASSERT_EQ(SetSettings(u"2400,N,8,1").status, S_OK);
  ASSERT_EQ(Open().description, "");
  const Answer answer = SetSettings(u"2400,E,8,1");
  // The skip goes by the flag the kernel kept, not by the control's answer: a control that
  // reported success while parity stayed off must still fail the check below.
  if (pty.LineSettings().c_cflag & PARENB) {
    GTEST_SKIP() << "this kernel takes parity on a pseudo-terminal";
  }
  ExpectRefused(answer, {"does not support the line settings \"2400,E,8,1\""});
  EXPECT_EQ(Get(CommControl::kSettings).String().Text(), u"2400,N,8,1") << "kept as it was";
  EXPECT_TRUE(IsOpen());
  ASSERT_EQ(Send("\x05\x80").description, "");
  EXPECT_EQ(pty.ReadExactly(2), std::string("\x05\x80", 2));
  ASSERT_EQ(Close().description, "");
}

// A port folder whose path has Cyrillic letters and a space, as a home folder may.
class CyrillicPortFolder {
 public:
  CyrillicPortFolder() : folder_("vostem Порты"), env_("VOSTEM_PORT_DIR", folder_.Path()) {}
  const std::string& Path() const { return folder_.Path(); }

 private:
  // The order matters: folder_ is built first because env_ takes its path, and env_ is destroyed
  // first, while the folder still exists.
  testing_support::TempFolder folder_;
  testing_support::ScopedEnv env_;
};

TEST_F(SerialControlTest, ErrorTextsKeepEveryCharacterOfAPathAndQuoteItsSpaces) {
  CyrillicPortFolder cyrillic;  // in place of the fixture's folder until the test ends
  const std::string link = cyrillic.Path() + "/com1";
  ASSERT_EQ(symlink("/dev/vostem-нет-устройства", link.c_str()), 0);
  const Answer answer = Open();
  EXPECT_EQ(answer.status, DISP_E_EXCEPTION);
  // Only the link's path stands in single quotes, because it contains a blank; the target has none
  // and stays bare.
  EXPECT_NE(answer.description.find("Port 1 ('" + link + "' -> /dev/vostem-нет-устройства)"),
            std::string::npos)
      << answer.description;
  // Set back by hand, because cyrillic lives until the test ends while the press below links its
  // device in the fixture's folder and needs the control to look there.
  setenv("VOSTEM_PORT_DIR", folder.Path().c_str(), 1);
  ExpectUsableAgain();
}

TEST_F(SerialControlTest, TheConsoleIsRefusedWithAdviceAndNothingSent) {
  auto kernel = std::make_shared<testing_support::AdapterKernel>();
  struct stat st {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &st), 0);
  // Marks the pseudo-terminal as the console by its device number, so the refusal does not hang on
  // the name of the path that leads to it.
  kernel->console = st.st_rdev;
  control = std::make_shared<CommControl>(
      [kernel](int port, const portmap::PortLocation& location,
               const line::LineSettings& settings) -> std::unique_ptr<line::Line> {
        return std::make_unique<line::TtyLine>(port, location, settings, kernel);
      });
  ExpectRefused(Open(), {"is the system console, so nothing was written to it",
                         "Link a device to port 1 with: vostemctl link 1 "});
  EXPECT_FALSE(IsOpen());
  // The refusal has to come before the device is even opened, not merely before something is
  // written.
  EXPECT_EQ(kernel->Count("open"), 0);
}

// A line that fails in ways no line is meant to: the control still answers, never aborts.
class UnforeseenLine : public line::Line {
 public:
  explicit UnforeseenLine(bool named) : named_(named) {}
  void Apply(const line::LineSettings&) override { Fail(); }
  void Write(std::string_view) override { Fail(); }
  void Close() override { Fail(); }

 private:
  // The first kind carries text that a handler for std::exception can quote. The bare integer can
  // be caught only by its type or by a catch-all, and has no text to give.
  void Fail() {
    if (named_) throw std::logic_error("a fault of its own");
    throw 42;
  }
  bool named_;
};

TEST_F(SerialControlTest, AnUnforeseenFailureIsAnErrorWithADescriptionNotAnAbort) {
  for (const bool named : {true, false}) {
    control = std::make_shared<CommControl>(
        [named](int, const portmap::PortLocation&, const line::LineSettings&) {
          return std::make_unique<UnforeseenLine>(named);
        });
    const std::string expected = named ? "The serial control failed: a fault of its own"
                                       : "The serial control failed for a reason it cannot name";
    ASSERT_EQ(Open().status, S_OK);
    const Answer sent = Send("\x01\x02");
    EXPECT_EQ(sent.status, DISP_E_EXCEPTION);
    // Searching backwards from position 0 matches at the start only, so the description must begin
    // with the expected sentence but may go on after it.
    EXPECT_EQ(sent.description.rfind(expected, 0), 0u) << sent.description;
    EXPECT_EQ(SetSettings(u"9600,N,8,1").status, DISP_E_EXCEPTION);
    const Answer closed = Close();
    EXPECT_EQ(closed.status, DISP_E_EXCEPTION);
    EXPECT_EQ(closed.description.rfind(expected, 0), 0u) << closed.description;
    EXPECT_FALSE(IsOpen()) << "a line that raised on closing is closed all the same";
    ASSERT_EQ(Open().status, S_OK);
    // This is the control's own Close, not the fixture's property put: the put reports the line's
    // failure, while this one answers S_OK in spite of it.
    EXPECT_EQ(control->Close(false), S_OK) << "the window going away is not stopped by it";
    ASSERT_EQ(Open().status, S_OK);
    control.reset();  // and neither is the control's end with the line still open
  }
  // The loop leaves the pointer null, and the fixture's helpers call through it.
  control = std::make_shared<CommControl>();
  ExpectUsableAgain();
}

line::Failure OpenFailed(const std::string& text) {
  return line::Failure(line::FailureKind::kOpenFailed, line::FailureStep::kOpen, {1}, text);
}

line::Failure WriteFailed(const std::string& text) {
  return line::Failure(line::FailureKind::kWriteFailed, line::FailureStep::kWrite, {1}, text);
}

// vostemctl and the bridge say a line's error with line::FailureText, the window with its
// error box over the control's exception: byte for byte the same sentence, for every kind of
// failure and every odd description (malformed UTF-8, trailing dots and blanks, none at all).
TEST(SerialControlErrors, TheTypedEntrySaysEachErrorAsTheWindowShowsTheControls) {
  // These are functions, not stored exceptions, because each is raised twice: inside the control's
  // opener, and again directly for the typed text. Port number 256 is one past the limit, so the
  // check itself raises.
  const std::vector<std::function<void()>> failures = {
      [] { throw OpenFailed("Port 1 (x): gone."); },
      [] { line::CheckPortNumber(256); },
      [] { throw OpenFailed("Port 1 (/dev/\xFFtty \xE2\x82): busy ..  \n"); },
      [] { throw WriteFailed(" ."); },
      [] { throw WriteFailed("ends in a quote \""); },
      [] { throw std::runtime_error("a fault of its own"); },
      [] { throw 3; },
  };
  for (std::size_t i = 0; i < failures.size(); ++i) {
    auto control = std::make_shared<CommControl>(
        [&](int, const portmap::PortLocation&,
            const line::LineSettings&) -> std::unique_ptr<line::Line> {
          failures[i]();
          return nullptr;
        });
    ExcepInfo info;
    const HRESULT hr =
        control->Invoke(CommControl::kPortOpen, GUID_NULL, 0, DISPATCH_PROPERTYPUT,
                        DispParams{{Variant::Bool(true)}, {DISPID_PROPERTYPUT}}, nullptr, &info);
    std::string shown;
    try {
      // Follows the window's route: the failed status and its exception record become an
      // EOleException, whose message then goes through the display formatting.
      DispatchCheck(hr, info);
    } catch (const EOleException& e) {
      shown = base::ErrorDisplayText(e.Message());  // the window's default error display
    }
    std::string typed;
    try {
      failures[i]();
    } catch (...) {
      // The exception has to be picked up inside the handler; after it, there is no current
      // exception left.
      typed = line::FailureText(std::current_exception());
    }
    // Two empty texts would compare equal, so a pair of silent failures has to be ruled out
    // separately.
    EXPECT_FALSE(shown.empty()) << i;
    EXPECT_EQ(typed, shown) << i;
  }
}

// The control alone turns a line's failure into one of its error numbers; the description is the
// failure's own text.
TEST(SerialControlErrors, EachKindOfLineFailureHasTheControlsNumber) {
  const struct {
    line::FailureKind kind;
    unsigned number;
  } rows[] = {
      {line::FailureKind::kPortNumberRefused, 8002}, {line::FailureKind::kSettingsRefused, 380},
      {line::FailureKind::kOpenFailed, 8010},        {line::FailureKind::kNotOpen, 8012},
      {line::FailureKind::kDeviceFailed, 8015},      {line::FailureKind::kWriteFailed, 8020},
      {line::FailureKind::kCloseFailed, 8021},
  };
  for (const auto& row : rows) {
    auto control = std::make_shared<CommControl>(
        [&](int, const portmap::PortLocation&,
            const line::LineSettings&) -> std::unique_ptr<line::Line> {
          // All rows raise at the opening step, even the kinds for writing and closing, which
          // shows that the number follows from the kind and not from the step.
          throw line::Failure(row.kind, line::FailureStep::kOpen, {1}, "Port 1 (x): it failed.");
        });
    ExcepInfo info;
    const HRESULT hr =
        control->Invoke(CommControl::kPortOpen, GUID_NULL, 0, DISPATCH_PROPERTYPUT,
                        DispParams{{Variant::Bool(true)}, {DISPID_PROPERTYPUT}}, nullptr, &info);
    EXPECT_EQ(hr, DISP_E_EXCEPTION) << row.number;
    // The returned status only says that an exception is described; the control's number is found
    // in the record's scode, packed with an error severity and the control facility.
    EXPECT_EQ(info.scode, MakeHResult(true, kFacilityControl, row.number)) << row.number;
    EXPECT_EQ(WideToUtf8(info.description.Text()), "Port 1 (x): it failed.") << row.number;
  }
}

TEST(SerialControlState, LoadsOnlyItsOwnStoredBlock) {
  CommControl control;
  std::vector<std::uint8_t> block(60, 0);
  // Read low byte first, these four bytes make 0x12344321. Changing the last one to 0x13 below
  // makes 0x13344321, and a block of the right length is refused.
  block[0] = 0x21, block[1] = 0x43, block[2] = 0x34, block[3] = 0x12;
  EXPECT_EQ(control.Load(block), S_OK);
  // One byte short of 60 with the right leading bytes, so the length alone decides.
  EXPECT_EQ(control.Load(std::span(block).first(59)), STG_E_READFAULT);
  block[3] = 0x13;
  EXPECT_EQ(control.Load(block), STG_E_READFAULT);
  EXPECT_EQ(control.InitNew(), S_OK);
}

TEST(SerialControlDispatch, UnknownMembersAndMalformedCallsAreRefused) {
  CommControl control;
  Variant v;
  EXPECT_EQ(control.Invoke(13, GUID_NULL, 0, DISPATCH_PROPERTYGET, {}, &v, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // The interface argument of Invoke is reserved and has to be the null GUID; even the dispatch
  // interface's own identifier is refused.
  EXPECT_EQ(control.Invoke(4, IDispatch::IID, 0, DISPATCH_PROPERTYGET, {}, &v, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(control.Invoke(4, GUID_NULL, 0, DISPATCH_PROPERTYPUT, {}, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  // There is a value but no name for it, which gives a different error from the put above that has
  // no value at all.
  EXPECT_EQ(control.Invoke(4, GUID_NULL, 0, DISPATCH_PROPERTYPUT, {{Variant::I2(2)}, {}}, nullptr,
                           nullptr),
            DISP_E_PARAMNOTFOUND);
}

}  // namespace
