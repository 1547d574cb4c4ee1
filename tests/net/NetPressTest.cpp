// Boards behind the real ser2net, reached the way users reach them: the window's action with the
// real serial control, and the real vostemctl program. Port 5 is linked to ser2net's telnet
// (RFC 2217) accepter, port 6 to its raw one, each in front of a pseudo-terminal the test holds.

#include <termios.h>

#include "app/Unit1.h"
#include "platform/ole/Registry.h"
#include "relay/Frame.h"
#include "tests/cli/Cli.h"
#include "tests/support/Dialogs.h"
#include "tests/support/Pty.h"
#include "tests/support/Ser2net.h"

using testing_support::DialogAnswerer;
using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::RunResult;
using testing_support::Ser2net;

namespace {

class NetPressTest : public testing_support::CliTest {
 protected:
  NetPressTest() {
    ole::CoInitialize();
    folder.Link(5, server.Url(0));
    folder.Link(6, server.Url(1));
    form = new TFrmMain(nullptr);
  }
  ~NetPressTest() override {
    delete form;
    ole::CoUninitialize();
  }

  Pty& LineOf(int port) { return port == 5 ? rfcLine : rawLine; }

  // A press of the window's button; the error box's text, or empty.
  std::string PressWindow(int port, int address, int boxes) {
    form->TxtPort->SetText(std::to_string(port));
    form->TxtAddress->SetText(std::to_string(address));
    form->ChkOutput_1->SetChecked(boxes & 8);
    form->ChkOutput_2->SetChecked(boxes & 4);
    form->ChkOutput_3->SetChecked(boxes & 2);
    form->ChkOutput_4->SetChecked(boxes & 1);
    DialogAnswerer dialogs;
    form->Button1->Click();
    EXPECT_EQ(dialogs.stuck, 0);
    EXPECT_FALSE(form->MSComm1->PortOpen());
    return dialogs.seen.empty() ? "" : dialogs.seen.back().text;
  }

  static std::string Bits(int boxes) {
    std::string bits;
    for (int mask = 8; mask; mask >>= 1) bits += boxes & mask ? '1' : '0';
    return bits;
  }

  static std::string Frame(int address, int boxes) {
    return relay::BuildFrame(address,
                             relay::OutputMask(boxes & 8, boxes & 4, boxes & 2, boxes & 1));
  }

  PortFolder folder;
  Pty rfcLine, rawLine;
  Ser2net server{{{true, rfcLine.SlavePath()}, {false, rawLine.SlavePath()}}};
  TFrmMain* form = nullptr;
};

// Each kind of server in tests of its own, which can run side by side: a press waits for the
// line's speed and the server, not for the processor.
class NetPressPortTest : public NetPressTest, public testing::WithParamInterface<int> {};

TEST_P(NetPressPortTest, EveryMaskReachesTheBoardFromTheWindowAndFromVostemctl) {
  const int port = GetParam();
  for (int address : {0, 12, 255}) {
    for (int boxes = 0; boxes < 16; ++boxes) {
      ASSERT_EQ(PressWindow(port, address, boxes), "");
      ASSERT_EQ(LineOf(port).ReadExactly(2), Frame(address, boxes))
          << "window, port " << port << ", address " << address << ", boxes " << boxes;
      const RunResult r = Vostemctl({"set", "-p", std::to_string(port), "-a",
                                     std::to_string(address), Bits(boxes)});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(LineOf(port).ReadExactly(2), Frame(address, boxes))
          << "vostemctl, port " << port << ", address " << address << ", boxes " << boxes;
    }
  }
  EXPECT_EQ(LineOf(port).Read(65536, 50), "") << "nothing but the frames";
}

TEST_P(NetPressPortTest, FiveHundredPressesInARowLoseNoFrame) {
  const int port = GetParam();
  std::string sent, received;
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(PressWindow(port, i % 256, i % 16), "") << "port " << port << ", press " << i;
    sent += Frame(i % 256, i % 16);
    received += LineOf(port).ReadExactly(2, 1000);
  }
  EXPECT_EQ(received, sent) << "port " << port;
}

// Port 5 is linked to the telnet (RFC 2217) accepter, port 6 to the raw one.
INSTANTIATE_TEST_SUITE_P(Servers, NetPressPortTest, testing::Values(5, 6),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 5 ? "Telnet" : "Raw";
                         });

// A fault on the far side reads the same in the error box and from vostemctl, and names the
// port, its link and the server's own words; the next press works.
TEST_F(NetPressTest, AServerThatRefusesIsReportedAlikeByBothAndTheNextPressWorks) {
  Ser2net broken{{{true, "/dev/vostem-no-such-device"}}};
  folder.Link(7, broken.Url(0));
  const std::string shown = PressWindow(7, 12, 10);
  EXPECT_NE(shown.find("Port 7 (" + folder.Path() + "/com7 -> " + broken.Url(0) +
                       "): the server refused the connection: \"Device open failure"),
            std::string::npos)
      << shown;
  const RunResult r = Vostemctl({"set", "-p", "7", "-a", "12", "1010"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vostemctl: " + shown + "\n");

  EXPECT_EQ(PressWindow(5, 12, 10), "");
  EXPECT_EQ(rfcLine.ReadExactly(2), Frame(12, 10));
}

TEST_F(NetPressTest, VerboseAndDryRunNameTheServer) {
  const RunResult dry = Vostemctl({"set", "-n", "-p", "5", "-a", "12", "1010"});
  EXPECT_EQ(dry.out, "would send 0C A0 to port 5 (" + folder.Path() + "/com5 -> " +
                         server.Url(0) + "), a network serial server\n");
  EXPECT_EQ(rfcLine.Read(65536, 50), "") << "a dry run opens nothing";
  const RunResult sent = Vostemctl({"set", "-v", "-p", "6", "-a", "12", "1010"});
  EXPECT_EQ(sent.out, "sent 0C A0 to port 6 (" + folder.Path() + "/com6 -> " + server.Url(1) +
                          "), a network serial server\n");
  EXPECT_EQ(rawLine.ReadExactly(2), Frame(12, 10));
}

}  // namespace
