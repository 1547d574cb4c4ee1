/*
 * Pins down how the text of a network port link is read. ParseNetAddress gives a variant holding
 * either a NetAddress or an error text, and one table of rows covers each outcome. IsNetUrl is the
 * looser check, deciding by form alone whether a text is a URL or a path.
 */
#include <gtest/gtest.h>

#include "portmap/NetAddress.h"

using portmap::IsNetUrl;
using portmap::NetAddress;
using portmap::NetProtocol;
using portmap::ParseNetAddress;

namespace {

TEST(NetAddress, ReadsBothKindsAndEveryFormOfHost) {
  struct Row {
    const char* text;
    NetProtocol protocol;
    const char* host;
    std::uint16_t port;
  };
  // Ports 1 and 65535 are the ends of the accepted range. The scheme matches in any case while the
  // host keeps its own, brackets are dropped from an IPv6 host, and 00023 reads as decimal 23.
  const Row rows[] = {
      {"rfc2217://lab-pi:7000", NetProtocol::Rfc2217, "lab-pi", 7000},
      {"RFC2217://Lab-Pi.example.org:1", NetProtocol::Rfc2217, "Lab-Pi.example.org", 1},
      {"tcp://192.168.1.20:65535", NetProtocol::RawTcp, "192.168.1.20", 65535},
      {"tcp://[::1]:2000", NetProtocol::RawTcp, "::1", 2000},
      {"rfc2217://[fe80::1%eth0]:7000", NetProtocol::Rfc2217, "fe80::1%eth0", 7000},
      {"tcp://serial_server:00023", NetProtocol::RawTcp, "serial_server", 23},
  };
  for (const Row& row : rows) {
    auto parsed = ParseNetAddress(row.text);
    // The error text is fetched only when the assertion fails; on a parsed address that std::get
    // would throw.
    ASSERT_TRUE(std::holds_alternative<NetAddress>(parsed))
        << row.text << ": " << std::get<std::string>(parsed);
    const NetAddress& a = std::get<NetAddress>(parsed);
    EXPECT_EQ(a.protocol, row.protocol) << row.text;
    EXPECT_EQ(a.host, row.host) << row.text;
    EXPECT_EQ(a.port, row.port) << row.text;
    EXPECT_EQ(a.url, row.text);
  }
}

TEST(NetAddress, RefusesWithAReasonThatNamesThePart) {
  struct Row {
    const char* text;
    const char* reason;
  };
  const Row rows[] = {
      {"lab-pi:7000", "write it as rfc2217://HOST:PORT or tcp://HOST:PORT"},
      {"socket://lab-pi:7000", "\"socket\" is not a kind of serial server"},
      {"rfc2217://lab-pi", "the port number is missing"},
      {"rfc2217://:7000", "\"\" is not a host name"},
      {"tcp://::1:7000", "an IPv6 address goes in brackets"},
      {"tcp://[::1:7000", "no closing ]"},
      {"tcp://[lab-pi]:7000", "\"lab-pi\" is not an IPv6 address"},
      {"tcp://[::1]7000", "the port number is missing"},
      {"tcp://lab-pi:0", "from 1 to 65535"},
      {"tcp://lab-pi:65536", "from 1 to 65535"},
      {"tcp://lab-pi:70000/", "from 1 to 65535"},
      {"tcp://lab pi:7000", "is not a host name"},
      {"tcp://-lab:7000", "is not a host name"},
      {"tcp://lab..pi:7000", "is not a host name"},
      {"tcp://user@lab:7000", "is not a host name"},
  };
  for (const Row& row : rows) {
    auto parsed = ParseNetAddress(row.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << row.text;
    const std::string& error = std::get<std::string>(parsed);
    EXPECT_NE(error.find(row.reason), std::string::npos) << row.text << ": " << error;
    EXPECT_NE(error.find(std::string("\"") + row.text + "\""), std::string::npos) << error;
  }
}

TEST(NetAddress, OnlyASchemeAndTwoSlashesMakeATextAUrl) {
  EXPECT_TRUE(IsNetUrl("rfc2217://x:1"));
  // An unsupported kind still counts as a URL, so ParseNetAddress can refuse it by name.
  EXPECT_TRUE(IsNetUrl("socket://x:1"));
  EXPECT_FALSE(IsNetUrl("/dev/ttyUSB0"));
  // A slash or dot ahead of the :// keeps the text a path.
  EXPECT_FALSE(IsNetUrl("../dev/tty://x"));
  EXPECT_FALSE(IsNetUrl("://x:1"));
  EXPECT_FALSE(IsNetUrl("/home/a b/tcp://x"));
}

}  // namespace
