#include <gtest/gtest.h>

#include "platform/commctl/Rfc2217.h"

using commctl::LineSettings;
using commctl::Rfc2217Session;
using commctl::StopBits;

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// What ser2net 4.3 sends when a client connects, then its answers to the four settings of
// 2400,N,8,1 after a modem-state notice: recorded from the real server.
const std::string kGreeting =
    Bytes({0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE,
           0x01, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C});
const std::string kAnswers =
    Bytes({0xFF, 0xFA, 0x2C, 0x6B, 0x00, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00,
           0x09, 0x60, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0, 0xFF, 0xFA,
           0x2C, 0x67, 0x01, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0});

const LineSettings k2400N81{2400, 'N', 8, StopBits::One};

TEST(Rfc2217, TheOpeningBatchAsksForTheOptionAndSetsTheLine) {
  Rfc2217Session session;
  EXPECT_EQ(session.OpeningRequest(k2400N81),
            Bytes({0xFF, 0xFB, 0x2C, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00,        // options
                   0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x09, 0x60, 0xFF, 0xF0,  // 2400 baud
                   0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0,                    // 8 data bits
                   0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0,                    // no parity
                   0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0}));                 // 1 stop bit
  EXPECT_FALSE(session.SettingsAnswered());
}

TEST(Rfc2217, EveryParityAndStopSizeHasItsCode) {
  struct Row {
    LineSettings settings;
    int dataSize, parity, stopSize;
  };
  const Row rows[] = {
      {{9600, 'E', 7, StopBits::Two}, 7, 3, 2},
      {{110, 'O', 5, StopBits::OneAndHalf}, 5, 2, 3},
      {{300, 'M', 6, StopBits::One}, 6, 4, 1},
      {{300, 'S', 8, StopBits::One}, 8, 5, 1},
  };
  for (const Row& row : rows) {
    Rfc2217Session session;
    const std::string request = session.SettingsRequest(row.settings);
    EXPECT_NE(request.find(Bytes({0x2C, 0x02, row.dataSize, 0xFF, 0xF0})), std::string::npos);
    EXPECT_NE(request.find(Bytes({0x2C, 0x03, row.parity, 0xFF, 0xF0})), std::string::npos);
    EXPECT_NE(request.find(Bytes({0x2C, 0x04, row.stopSize, 0xFF, 0xF0})), std::string::npos);
  }
}

// However the server's bytes are cut into pieces, they are read the same.
TEST(Rfc2217, ReadsTheServersAnswerInAnyPieces) {
  for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    Rfc2217Session session;
    session.OpeningRequest(k2400N81);
    const std::string stream = kGreeting + kAnswers;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      session.Receive(std::string_view(stream).substr(i, piece));
      if (i + piece < stream.size()) {
        ASSERT_FALSE(session.SettingsAnswered()) << piece;
      }
    }
    EXPECT_TRUE(session.SettingsAnswered()) << piece;
    EXPECT_FALSE(session.ComPortRefused());
    EXPECT_EQ(session.ServerText(), "");
    // Suppress-go-ahead is taken both ways, the server's echo refused; what this client asked
    // for itself needs no second word.
    EXPECT_EQ(session.TakeReplies(), Bytes({0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x03, 0xFF, 0xFE, 0x01}))
        << piece;
    EXPECT_EQ(session.TakeReplies(), "");
  }
}

TEST(Rfc2217, ARefusalIsPlainTextBeforeAnyAnswer) {
  Rfc2217Session session;
  session.OpeningRequest(k2400N81);
  session.Receive(kGreeting + "Port already in use\r\n");
  EXPECT_FALSE(session.SettingsAnswered());
  EXPECT_EQ(session.ServerText(), "Port already in use\r\n");
}

TEST(Rfc2217, AServerThatKeepsAskingGetsOneAnswerPerOption) {
  Rfc2217Session session;
  session.OpeningRequest(k2400N81);
  std::string pestering;
  for (int i = 0; i < 100; ++i) pestering += Bytes({0xFF, 0xFD, 0x18, 0xFF, 0xFB, 0x01});
  session.Receive(pestering);
  EXPECT_EQ(session.TakeReplies(), Bytes({0xFF, 0xFC, 0x18, 0xFF, 0xFE, 0x01}));
  // An option turned off and on again is a change each time, answered each time.
  session.Receive(kGreeting + Bytes({0xFF, 0xFC, 0x03, 0xFF, 0xFB, 0x03}));
  EXPECT_EQ(session.TakeReplies(),
            Bytes({0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x03, 0xFF, 0xFE, 0x03, 0xFF, 0xFD, 0x03}));
}

TEST(Rfc2217, AServerThatWillNotTakeTheOptionIsNoticed) {
  Rfc2217Session session;
  session.OpeningRequest(k2400N81);
  session.Receive(Bytes({0xFF, 0xFE, 0x2C}));
  EXPECT_TRUE(session.ComPortRefused());
}

TEST(Rfc2217, TheEscapeByteIsDoubledOutAndUndoubledIn) {
  EXPECT_EQ(Rfc2217Session::EscapeData(Bytes({0xFF, 0xA0})), Bytes({0xFF, 0xFF, 0xA0}));
  EXPECT_EQ(Rfc2217Session::EscapeData(Bytes({0x0D, 0x00, 0xFF, 0xFF})),
            Bytes({0x0D, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
  Rfc2217Session session;
  session.OpeningRequest(k2400N81);
  // Data with an escaped 0xFF, a subnegotiation with one inside its value, and a no-operation.
  session.Receive(Bytes(
      {'a', 0xFF, 0xFF, 'b', 0xFF, 0xFA, 0x2C, 0x6A, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xF1, 'c'}));
  EXPECT_EQ(session.ServerText(), Bytes({'a', 0xFF, 'b', 'c'}));
  EXPECT_FALSE(session.SettingsAnswered());
}

TEST(Rfc2217, SettingsMadeAgainWaitForTheirOwnAnswer) {
  Rfc2217Session session;
  session.OpeningRequest(k2400N81);
  session.SettingsRequest({9600, 'N', 8, StopBits::One});
  session.Receive(kGreeting + kAnswers);
  EXPECT_FALSE(session.SettingsAnswered()) << "one answer for two requests";
  session.Receive(kAnswers);
  EXPECT_TRUE(session.SettingsAnswered());
}

TEST(Rfc2217, ServerTextIsKeptOnlyUpToItsLimit) {
  Rfc2217Session session;
  session.Receive(std::string(10000, 'x'));
  EXPECT_EQ(session.ServerText().size(), Rfc2217Session::kMaxServerText);
}

}  // namespace
