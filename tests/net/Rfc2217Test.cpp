#include <gtest/gtest.h>

#include "line/Rfc2217.h"
#include "tests/net/BoardLine.h"

using line::LineSettings;
using line::Rfc2217Session;
using line::StopBits;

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

using testing_support::k2400N81;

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

// A server that flips an option without pause is stopped at the bound: the answers queued for
// it stay a few hundred bytes however long it goes on.
TEST(Rfc2217, AServerFlippingOptionsIsStoppedAtTheBound) {
  Rfc2217Session session;
  session.OpeningRequest(k2400N81);
  session.TakeReplies();
  session.Receive(kGreeting);
  EXPECT_EQ(session.ProtocolError(), "");
  std::string flips;
  for (int i = 0; i < 1000; ++i) flips += Bytes({0xFF, 0xFB, 0x00, 0xFF, 0xFC, 0x00});
  for (int i = 0; i < 100; ++i) session.Receive(flips);
  EXPECT_EQ(session.ProtocolError(),
            "the server asked for more than 64 changes of telnet options, which no serial server "
            "needs");
  EXPECT_LE(session.TakeReplies().size(), 3u * Rfc2217Session::kMaxOptionChanges);
  session.Receive(flips);
  EXPECT_EQ(session.TakeReplies(), "");
}

TEST(Rfc2217, AnswersThatMatchTheRequestAreNoMismatch) {
  Rfc2217Session session;
  session.OpeningRequest(k2400N81);
  session.Receive(kGreeting + kAnswers);
  ASSERT_TRUE(session.SettingsAnswered());
  EXPECT_EQ(session.SettingsMismatch(), "");
}

// Each answer is compared with its own request; only the last request's answers count.
TEST(Rfc2217, AnswersAreComparedWithTheLastRequest) {
  Rfc2217Session session;
  session.OpeningRequest({9600, 'E', 7, StopBits::Two});
  session.SettingsRequest(k2400N81);
  session.Receive(kGreeting +
                  Bytes({0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0, 0xFF,
                         0xFA, 0x2C, 0x66, 0x07, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x67, 0x03,
                         0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x68, 0x02, 0xFF, 0xF0}));
  EXPECT_FALSE(session.SettingsAnswered());
  session.Receive(kAnswers);
  ASSERT_TRUE(session.SettingsAnswered());
  EXPECT_EQ(session.SettingsMismatch(), "");

  session.SettingsRequest({9600, 'E', 7, StopBits::Two});
  session.Receive(kAnswers);
  ASSERT_TRUE(session.SettingsAnswered());
  EXPECT_EQ(session.SettingsMismatch(),
            "2400 baud, 8 data bits, no parity, 1 stop bit instead of 9600 baud, 7 data bits, "
            "even parity, 2 stop bits");
}

TEST(Rfc2217, ASettingLeftUnansweredIsAMismatch) {
  Rfc2217Session session;
  session.OpeningRequest(k2400N81);
  // Only the stop size, and a baud rate answer one byte short.
  session.Receive(Bytes({0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x09, 0x60, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C,
                         0x68, 0x01, 0xFF, 0xF0}));
  ASSERT_TRUE(session.SettingsAnswered());
  EXPECT_EQ(session.SettingsMismatch(),
            "no answer for the baud rate, no answer for the data bits, no answer for the parity, "
            "1 stop bit instead of 2400 baud, 8 data bits, no parity, 1 stop bit");
}

// In binary mode the data goes as it is, 0xFF doubled; without it a CR takes a NUL after it,
// which the server removes again.
// The query sent after the data asks for the rate without changing it. The server answers in
// turn, so an answer to a setting asked before it is not its answer, and its own answer, whatever
// rate it names, is no answer to a setting.
TEST(Rfc2217, TheHandOverQueryIsAnsweredInTurn) {
  Rfc2217Session session;
  session.OpeningRequest(k2400N81);
  session.Receive(kGreeting + kAnswers);
  ASSERT_TRUE(session.SettingsAnswered());
  EXPECT_TRUE(session.HandOverAnswered());

  session.SettingsRequest({9600, 'N', 8, StopBits::One});
  EXPECT_EQ(session.HandOverQuery(),
            Bytes({0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xF0}));
  EXPECT_FALSE(session.HandOverAnswered());
  const std::string answers9600 =
      Bytes({0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0, 0xFF,
             0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x67, 0x01,
             0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0});
  session.Receive(answers9600);
  EXPECT_TRUE(session.SettingsAnswered());
  EXPECT_FALSE(session.HandOverAnswered());

  // A second query, and the server answers both with a rate of its own.
  session.HandOverQuery();
  const std::string answerOf1200 =
      Bytes({0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x04, 0xB0, 0xFF, 0xF0});
  session.Receive(answerOf1200);
  EXPECT_FALSE(session.HandOverAnswered());
  session.Receive(answerOf1200);
  EXPECT_TRUE(session.HandOverAnswered());
  EXPECT_EQ(session.SettingsMismatch(), "");
}

TEST(Rfc2217, DataIsEncodedForTheModeTheServerAgreedTo) {
  const std::string data = Bytes({0x0D, 0x00, 0x0D, 0x0A, 0xFF, 0x41});
  Rfc2217Session unanswered;
  unanswered.OpeningRequest(k2400N81);
  EXPECT_FALSE(unanswered.BinaryToServer());
  EXPECT_EQ(unanswered.EncodeData(data),
            Bytes({0x0D, 0x00, 0x00, 0x0D, 0x00, 0x0A, 0xFF, 0xFF, 0x41}));

  Rfc2217Session agreed;
  agreed.OpeningRequest(k2400N81);
  agreed.Receive(kGreeting);
  EXPECT_TRUE(agreed.BinaryToServer());
  EXPECT_EQ(agreed.EncodeData(data), Bytes({0x0D, 0x00, 0x0D, 0x0A, 0xFF, 0xFF, 0x41}));

  Rfc2217Session refused;
  refused.OpeningRequest(k2400N81);
  refused.Receive(Bytes({0xFF, 0xFE, 0x00}));
  EXPECT_FALSE(refused.BinaryToServer());

  EXPECT_EQ(Rfc2217Session::FirstByteNotPlainText(Bytes({0x0D, 0x00, 0x7F})), std::string::npos);
  EXPECT_EQ(Rfc2217Session::FirstByteNotPlainText(Bytes({0x0D, 0x80, 0xFF})), 1u);
}

}  // namespace
