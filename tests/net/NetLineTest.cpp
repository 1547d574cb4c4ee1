// The network line against the real ser2net on loopback, each accepter in front of a
// pseudo-terminal the test holds, and against small servers that misbehave on purpose.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <thread>

#include "line/NetLine.h"
#include "portmap/PortMap.h"
#include "tests/net/BoardLine.h"
#include "tests/support/Pty.h"
#include "tests/support/Ser2net.h"

using line::Failure;
using line::Line;
using line::LineSettings;
using line::NetLine;
using line::StopBits;
using portmap::NetAddress;
using portmap::NetProtocol;
using testing_support::FreeTcpPort;
using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::Ser2net;

namespace {

using Clock = std::chrono::steady_clock;

using testing_support::k2400N81;

NetAddress Address(NetProtocol protocol, int port, std::string host = "127.0.0.1") {
  const std::string scheme = protocol == NetProtocol::Rfc2217 ? "rfc2217" : "tcp";
  return {protocol, host, static_cast<std::uint16_t>(port),
          scheme + "://" + host + ":" + std::to_string(port)};
}

// A listening socket that never accepts and never answers; the kernel completes connections
// into its queue all the same. With the queue filled, further connections are not answered at
// all.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    for (int fd : clients_) close(fd);
    close(fd_);
  }
  int Port() const { return port_; }
  void FillQueue() {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    clients_.push_back(c);
  }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> clients_;
};

class NetLineTest : public testing::Test {
 protected:
  PortFolder folder;
  Pty rfcLine, rawLine;
  Ser2net server{{{true, rfcLine.SlavePath()}, {false, rawLine.SlavePath()}}};
  NetAddress rfc = Address(NetProtocol::Rfc2217, server.Port(0));
  NetAddress raw = Address(NetProtocol::RawTcp, server.Port(1));

  std::string Where(const NetAddress& a) const {
    return "Port 5 (" + folder.Path() + "/com5 -> " + a.url + ")";
  }

  // Opens port 5, linked to the address, as the serial control opens a port.
  std::unique_ptr<Line> Open(const NetAddress& address) {
    folder.Link(5, address.url);
    return line::OpenLine(5, portmap::LocatePort(5), k2400N81);
  }

  // One press: open, send the frame, close. The error text, or empty on success.
  std::string Press(const NetAddress& address, std::string_view frame) {
    try {
      std::unique_ptr<Line> line = Open(address);
      line->Write(frame);
      line->Close();
      return "";
    } catch (const Failure& e) {
      return e.what();
    }
  }

  void ExpectWorks() {
    EXPECT_EQ(Press(rfc, "\x2A\x90"), "");
    EXPECT_EQ(rfcLine.ReadExactly(2), "\x2A\x90");
    EXPECT_EQ(Press(raw, "\x2B\x90"), "");
    EXPECT_EQ(rawLine.ReadExactly(2), "\x2B\x90");
  }
};

TEST_F(NetLineTest, TheTelnetServerSetsTheLineAsAskedAndTheRawOneAsConfigured) {
  // ser2net's own configuration says 9600 for both devices; it puts a device's settings back
  // when the client goes, so they are read while the connection is open.
  std::unique_ptr<Line> telnet = Open(rfc);
  const termios set = rfcLine.LineSettings();
  EXPECT_EQ(cfgetospeed(&set), B2400);
  EXPECT_EQ(set.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(set.c_cflag & (PARENB | CSTOPB));
  telnet->Close();

  std::unique_ptr<Line> bare = Open(raw);
  bare->Write("\x01\x02");
  EXPECT_EQ(rawLine.ReadExactly(2), "\x01\x02");
  const termios configured = rawLine.LineSettings();
  EXPECT_EQ(cfgetospeed(&configured), B9600);
  bare->Close();
}

// The failures a user meets: each a clear error within its bound, nothing on the line, and the
// next press working.
TEST_F(NetLineTest, NoListenerIsRefusedAtOnce) {
  const int nobody = FreeTcpPort();
  for (NetProtocol kind : {NetProtocol::Rfc2217, NetProtocol::RawTcp}) {
    const std::string error = Press(Address(kind, nobody), "\x01\x80");
    EXPECT_NE(error.find("nothing at 127.0.0.1 accepts connections on port " +
                         std::to_string(nobody) + " (connection refused)"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("Check that the serial server (ser2net) runs there"), std::string::npos);
  }
  ExpectWorks();
}

// Beside its text, a failure at the server says where and why: the address, the system's reason
// or the server's own words, and that nothing was sent.
TEST_F(NetLineTest, AFailureAtTheServerCarriesItsAddressAndReason) {
  const auto failureOf = [this](const NetAddress& address) -> std::optional<Failure> {
    try {
      Open(address);
    } catch (const Failure& e) {
      return e;
    }
    return std::nullopt;
  };
  const NetAddress nobody = Address(NetProtocol::Rfc2217, FreeTcpPort());
  std::unique_ptr<Line> other = Open(rfc);
  const struct {
    const NetAddress* address;
    const char* reason;
  } rows[] = {{&nobody, "Connection refused"}, {&rfc, "Port already in use"}};
  for (const auto& row : rows) {
    const std::optional<Failure> failure = failureOf(*row.address);
    ASSERT_TRUE(failure.has_value()) << row.address->url;
    EXPECT_EQ(failure->Kind(), line::FailureKind::kOpenFailed) << failure->what();
    EXPECT_EQ(failure->Step(), line::FailureStep::kOpen) << failure->what();
    EXPECT_EQ(failure->Port(), 5);
    EXPECT_EQ(failure->Device(), row.address->url);
    EXPECT_EQ(failure->Reason(), row.reason) << failure->what();
    EXPECT_FALSE(failure->MayHaveArrived());
  }
  other->Close();
  EXPECT_EQ(rfcLine.Read(), "");
  ExpectWorks();
}

TEST_F(NetLineTest, AServerThatNeverAnswersTheSettingsGivesUpInTime) {
  SilentServer silent;
  const auto start = Clock::now();
  const NetAddress address = Address(NetProtocol::Rfc2217, silent.Port());
  const std::string error = Press(address, "\x01\x80");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(NetLine::kSettingsTimeoutMs / 1000 + 2));
  EXPECT_NE(error.find(Where(address) + ": the server did not answer the line settings within 2 "
                                        "seconds, so it may not speak RFC 2217"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("link the port as tcp://127.0.0.1 port"), std::string::npos) << error;
  ExpectWorks();
}

TEST_F(NetLineTest, AHostThatDoesNotAcceptTheConnectionGivesUpInTime) {
  SilentServer full;
  full.FillQueue();
  const auto start = Clock::now();
  const std::string error = Press(Address(NetProtocol::RawTcp, full.Port()), "\x01\x80");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(NetLine::kConnectTimeoutMs / 1000 + 2));
  EXPECT_NE(error.find("did not accept the connection within 3 seconds"), std::string::npos)
      << error;
}

TEST_F(NetLineTest, AHostNameThatDoesNotResolveIsNamed) {
  const auto start = Clock::now();
  const std::string error =
      Press(Address(NetProtocol::Rfc2217, 7000, "no-such-host.invalid"), "\x01\x80");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(NetLine::kConnectTimeoutMs / 1000 + 2));
  const bool named =
      error.find("the host no-such-host.invalid was not found") != std::string::npos ||
      error.find("the host name no-such-host.invalid could not be looked up") != std::string::npos;
  EXPECT_TRUE(named) << error;
  ExpectWorks();
}

TEST_F(NetLineTest, ThePortHeldByAnotherClientShowsTheServersWords) {
  for (const NetAddress* address : {&rfc, &raw}) {
    std::unique_ptr<Line> other = Open(*address);
    const std::string error = Press(*address, "\x01\x80");
    EXPECT_NE(error.find("the server refused the connection: \"Port already in use\""),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("Another client is connected to that port"), std::string::npos) << error;
    other->Close();
  }
  EXPECT_EQ(rfcLine.Read(), "");
  EXPECT_EQ(rawLine.Read(), "");
  ExpectWorks();
}

// A server that gets no time to run for a while after the data was sent: over telnet the
// press keeps the connection until the server said it took the frame, so the frame is not
// thrown away with a connection closed under it, and reaches the line.
TEST_F(NetLineTest, ATelnetServerTooBusyToRunStillWritesTheFrame) {
  constexpr auto kPause = std::chrono::milliseconds(300);
  std::unique_ptr<Line> line = Open(rfc);
  server.Pause();
  const auto start = Clock::now();
  std::thread resume([this, kPause] {
    std::this_thread::sleep_for(kPause);
    server.Resume();
  });
  std::string error;
  try {
    line->Write("\x2A\x90");
    line->Close();
  } catch (const Failure& e) {
    error = e.what();
  }
  const auto took = Clock::now() - start;
  resume.join();
  EXPECT_EQ(error, "");
  EXPECT_GE(took, kPause);
  EXPECT_EQ(rfcLine.ReadExactly(2), "\x2A\x90");
  ExpectWorks();
}

TEST_F(NetLineTest, AServerInFrontOfAMissingDeviceSaysSo) {
  Ser2net broken{{{true, "/dev/vostem-no-such-device"}, {false, "/dev/vostem-no-such-device"}}};
  for (std::size_t i : {0u, 1u}) {
    const NetAddress address =
        Address(i == 0 ? NetProtocol::Rfc2217 : NetProtocol::RawTcp, broken.Port(i));
    const std::string error = Press(address, "\x01\x80");
    EXPECT_NE(error.find("the server refused the connection: \"Device open failure"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("cannot open its serial device"), std::string::npos) << error;
  }
  ExpectWorks();
}

TEST_F(NetLineTest, AServerThatStopsDuringThePressIsAnError) {
  for (const NetAddress* address : {&rfc, &raw}) {
    std::unique_ptr<Line> line = Open(*address);
    server.Stop();
    std::string error;
    try {
      line->Write("\x01\x80");
      line->Close();
    } catch (const Failure& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("the server closed the connection"), std::string::npos)
        << address->url << ": " << error;
    EXPECT_FALSE(static_cast<NetLine&>(*line).IsOpen());
    server.Start();
  }
  ExpectWorks();
}

}  // namespace
