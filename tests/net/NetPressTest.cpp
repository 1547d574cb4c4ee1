// Boards behind the real ser2net, reached the way users reach them: the window's action with the
// real serial control, and the real vostemctl program. Port 5 is linked to ser2net's telnet
// (RFC 2217) accepter, port 6 to its raw one, each in front of a pseudo-terminal the test holds.

#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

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

  // A press of the window's button; the error box's text, or empty. A note the press shows
  // instead (a plain message, no error) is kept in `note`.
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
    note.clear();
    std::string error;
    for (const auto& d : dialogs.seen) (d.icon == QMessageBox::NoIcon ? note : error) = d.text;
    return error;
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
  std::string note;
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
      const RunResult r = Vostemctl(
          {"set", "-p", std::to_string(port), "-a", std::to_string(address), Bits(boxes)});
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

// Neither kind of ser2net accepter can say that a frame left its serial line (ser2net drops
// what is unsent when the client goes, and reports no transmitter state), so every face says
// the frame was handed over, as a success, and the state is remembered unconfirmed.
TEST_P(NetPressPortTest, APressSaysTheServerCannotConfirmItAndTheStateIsUnconfirmed) {
  const int port = GetParam();
  const std::string place = "Port " + std::to_string(port) + " (" + folder.Path() + "/com" +
                            std::to_string(port) + " -> " + server.Url(port == 5 ? 0 : 1) +
                            "): the frame was handed to the network serial " +
                            "server, which cannot confirm that it reached the board";
  ASSERT_EQ(PressWindow(port, 12, 10), "");
  EXPECT_EQ(note.rfind(place, 0), 0u) << note;
  EXPECT_EQ(LineOf(port).ReadExactly(2), Frame(12, 10));
  const RunResult r = Vostemctl({"set", "-p", std::to_string(port), "-a", "12", "0101"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("vostemctl: " + place, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("remembered as unconfirmed."), std::string::npos) << r.err;
  EXPECT_EQ(LineOf(port).ReadExactly(2), Frame(12, 5));
  const RunResult state = Vostemctl({"state", "-p", std::to_string(port), "-a", "12", "--json"});
  EXPECT_NE(state.out.find("\"confirmed\": false"), std::string::npos) << state.out;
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
  EXPECT_EQ(dry.out, "would send 0C A0 to port 5 (" + folder.Path() + "/com5 -> " + server.Url(0) +
                         "), a network serial server\n");
  EXPECT_EQ(rfcLine.Read(65536, 50), "") << "a dry run opens nothing";
  const RunResult sent = Vostemctl({"set", "-v", "-p", "6", "-a", "12", "1010"});
  EXPECT_EQ(sent.out, "sent 0C A0 to port 6 (" + folder.Path() + "/com6 -> " + server.Url(1) +
                          "), a network serial server\n");
  EXPECT_EQ(rawLine.ReadExactly(2), Frame(12, 10));
}

// A raw TCP server that takes the connection and drops what it gets: nothing can tell, so the
// press must not claim the frame arrived.
TEST_F(NetPressTest, ARawServerThatDropsTheFrameLeavesTheStateUnconfirmed) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  std::thread sink([listener] {
    const int client = accept(listener, nullptr, nullptr);
    char dropped[64];
    while (client >= 0 && read(client, dropped, sizeof dropped) > 0) {
    }
    if (client >= 0) close(client);
  });
  folder.Link(8, "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  const RunResult r = Vostemctl({"set", "-p", "8", "-a", "3", "1111"});
  sink.join();
  close(listener);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cannot confirm that it reached the board (a raw TCP server reports "
                       "nothing of its serial line)"),
            std::string::npos)
      << r.err;
  const RunResult state = Vostemctl({"state", "-p", "8", "-a", "3", "--json"});
  EXPECT_NE(state.out.find("\"confirmed\": false"), std::string::npos) << state.out;
  const RunResult shown = Vostemctl({"state", "-p", "8", "-a", "3"});
  EXPECT_NE(shown.out.find(" no "), std::string::npos) << shown.out;
}

}  // namespace
