// The network line against telnet servers that break the rules: each press ends within its
// bounds with an error that says what the server did, and nothing reaches the line that the
// board would read differently from what was meant.

#include <gtest/gtest.h>

#include <chrono>

#include "line/NetLine.h"
#include "portmap/PortMap.h"
#include "tests/net/BoardLine.h"
#include "tests/support/HostileServer.h"
#include "tests/support/Pty.h"

using line::Failure;
using line::Line;
using line::LineSettings;
using line::NetLine;
using line::StopBits;
using testing_support::HostileServer;
using testing_support::PortFolder;
using Flood = testing_support::HostileServer::Flood;

namespace {

using Clock = std::chrono::steady_clock;

using testing_support::k2400N81;

struct Outcome {
  std::string error;  // empty when the press succeeded
  Clock::duration took;
};

// One press on port 5 linked to the server: open, send the frame, close.
Outcome Press(const HostileServer& server, std::string_view frame) {
  PortFolder folder;
  folder.Link(5, server.Url());
  const auto start = Clock::now();
  try {
    std::unique_ptr<Line> line = line::OpenLine(5, portmap::LocatePort(5), k2400N81);
    line->Write(frame);
    line->Close();
    return {"", Clock::now() - start};
  } catch (const Failure& e) {
    return {e.what(), Clock::now() - start};
  }
}

// A server that never stops sending holds a press no longer than its bounds (the settings'
// wait, or the hold after the data), whatever it sends and whenever.
struct FloodRow {
  const char* name;
  Flood flood;
  const char* error;  // a part of the error, or empty for a press that succeeds
  bool dataSent;      // whether the frame reached the server
  std::chrono::milliseconds bound;
};

void PrintTo(const FloodRow& row, std::ostream* out) { *out << row.name; }

class FloodingServer : public testing::TestWithParam<FloodRow> {};

TEST_P(FloodingServer, IsBoundedInTimeAndAnswers) {
  const FloodRow& row = GetParam();
  HostileServer::Behaviour behaviour;
  behaviour.flood = row.flood;
  HostileServer server(behaviour);
  const Outcome outcome = Press(server, "\x2A\x90");
  EXPECT_LT(outcome.took, row.bound) << outcome.error;
  if (*row.error == '\0') {
    EXPECT_EQ(outcome.error, "");
  } else {
    EXPECT_NE(outcome.error.find(row.error), std::string::npos) << outcome.error;
  }
  EXPECT_EQ(server.Data(row.dataSent ? 2 : 0), row.dataSent ? "\x2A\x90" : "");
}

INSTANTIATE_TEST_SUITE_P(
    NetLine, FloodingServer,
    testing::Values(
        FloodRow{"OptionChangesBeforeAnyAnswer", Flood::OptionsAtOnce,
                 "the server asked for more than 64 changes of telnet options, which no serial "
                 "server needs. Nothing was sent.",
                 false, std::chrono::milliseconds(NetLine::kSettingsTimeoutMs)},
        FloodRow{"OptionChangesDuringTheHold", Flood::OptionsAfterData,
                 "the server asked for more than 64 changes of telnet options, which no serial "
                 "server needs. The data was sent before that, but it may not have arrived.",
                 true, std::chrono::milliseconds(1000)},
        // Text is only kept up to its bound; the hold ends when its time is up.
        FloodRow{"TextDuringTheHold", Flood::TextAfterData, "", true,
                 std::chrono::milliseconds(1000)}),
    [](const testing::TestParamInfo<FloodRow>& info) { return info.param.name; });

// A server that takes the data and never answers the query sent after it: the press waits
// for the answer no longer than its bound, then holds and closes as for a server that cannot
// say when it took the data. That is no error: the frame was handed over, unconfirmed.
TEST(NetLine, AServerThatNeverSaysItTookTheDataEndsThePressInTime) {
  HostileServer::Behaviour behaviour;
  behaviour.silentAfterData = true;
  HostileServer server(behaviour);
  const Outcome outcome = Press(server, "\x2A\x90");
  EXPECT_EQ(outcome.error, "");
  EXPECT_LT(outcome.took, std::chrono::milliseconds(NetLine::kHandOverTimeoutMs + 1000));
  EXPECT_EQ(server.Data(2), "\x2A\x90");
}

// The answers to the settings are what the server's line is set to: any that differs from
// what was asked means the board would not read the frame, so nothing is sent.
struct ReportRow {
  const char* name;
  HostileServer::ComPortSettings reports;
  const char* said;
};

void PrintTo(const ReportRow& row, std::ostream* out) { *out << row.name; }

class ServerReportingOtherSettings : public testing::TestWithParam<ReportRow> {};

TEST_P(ServerReportingOtherSettings, IsRefusedWithWhatItReported) {
  const ReportRow& row = GetParam();
  HostileServer::Behaviour behaviour;
  behaviour.reports = row.reports;
  HostileServer server(behaviour);
  const Outcome outcome = Press(server, "\x2A\x90");
  EXPECT_NE(outcome.error.find(std::string(": the server set its line to ") + row.said +
                               " instead of 2400 baud, 8 data bits, no parity, 1 stop bit. "
                               "Nothing was sent."),
            std::string::npos)
      << outcome.error;
  EXPECT_EQ(server.Data(), "");
}

INSTANTIATE_TEST_SUITE_P(
    NetLine, ServerReportingOtherSettings,
    testing::Values(
        ReportRow{"AllFour", {9600, 7, 3, 2}, "9600 baud, 7 data bits, even parity, 2 stop bits"},
        ReportRow{"Baud", {9600, 8, 1, 1}, "9600 baud, 8 data bits, no parity, 1 stop bit"},
        ReportRow{"DataSize", {2400, 7, 1, 1}, "2400 baud, 7 data bits, no parity, 1 stop bit"},
        ReportRow{"Parity", {2400, 8, 2, 1}, "2400 baud, 8 data bits, odd parity, 1 stop bit"},
        ReportRow{"StopSize", {2400, 8, 1, 3}, "2400 baud, 8 data bits, no parity, 1.5 stop bits"},
        ReportRow{"UnknownCodes",
                  {2400, 8, 9, 0},
                  "2400 baud, 8 data bits, parity code 9, stop size code 0"}),
    [](const testing::TestParamInfo<ReportRow>& info) { return info.param.name; });

// Without binary mode a telnet server reads CR NUL as a bare CR and may change a byte above
// 0x7F: a CR goes with its NUL, and data with such a byte is refused.
struct BinaryRow {
  const char* name;
  bool refuseBinary;
  std::string frame;
  std::string received;  // what the server must read as data
  const char* error;     // a part of the error, or empty for a press that succeeds
};

void PrintTo(const BinaryRow& row, std::ostream* out) { *out << row.name; }

class BinaryMode : public testing::TestWithParam<BinaryRow> {};

TEST_P(BinaryMode, NoByteIsSentThatTheServerWouldChange) {
  const BinaryRow& row = GetParam();
  HostileServer::Behaviour behaviour;
  behaviour.refuseBinary = row.refuseBinary;
  HostileServer server(behaviour);
  const Outcome outcome = Press(server, row.frame);
  if (*row.error == '\0') {
    EXPECT_EQ(outcome.error, "");
  } else {
    EXPECT_NE(outcome.error.find(row.error), std::string::npos) << outcome.error;
  }
  EXPECT_EQ(server.Data(row.received.size()), row.received);
}

INSTANTIATE_TEST_SUITE_P(
    NetLine, BinaryMode,
    testing::Values(
        BinaryRow{"AgreedCarriesEveryByte", false, std::string("\x0D\x00", 2),
                  std::string("\x0D\x00", 2), ""},
        BinaryRow{"AgreedDoublesTheEscape", false, "\xFF\x90", "\xFF\x90", ""},
        BinaryRow{"RefusedSendsCrWithItsNul", true, std::string("\x0D\x00", 2),
                  std::string("\x0D\x00\x00", 3), ""},
        BinaryRow{"RefusedKeepsALineFeedApart", true, "\x0D\x0A", std::string("\x0D\x00\x0A", 3),
                  ""},
        BinaryRow{"RefusedRefusesAHighByte", true, "\x0D\x90", "",
                  "the server did not agree to binary transmission, so it may change byte 0x90 "
                  "of the data. Nothing was sent."}),
    [](const testing::TestParamInfo<BinaryRow>& info) { return info.param.name; });

}  // namespace
