#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "line/Line.h"
#include "line/LineSettings.h"
#include "line/Rfc2217.h"
#include "portmap/NetAddress.h"

namespace line {

// A serial port on a network serial server (ser2net or a hardware server speaking the same):
// one TCP connection for the length of one opening of the port. Every wait is bounded, so a
// server that does not answer gives an error instead of freezing the caller. With t(n) the time
// the n bytes written take on the remote line at the line settings (8.4 ms for a relay frame at
// 2400 baud, 8N1):
//   opening: finding the host and connecting   at most kConnectTimeoutMs
//            the server's answer to the settings at most kSettingsTimeoutMs (telnet servers)
//   Write(n bytes)                             at most kWriteTimeoutMs + t(n)
//   Close()                                    t(n) + kHoldMarginMs after the server took
//                                              the data: over telnet when it answered the
//                                              query sent with the data (at most
//                                              kHandOverTimeoutMs after the last write),
//                                              over raw TCP the last write
// On a telnet server (rfc2217://) the line settings travel to the server's device, and its
// answer to them is the sign that the device is open and set. A raw server (tcp://) takes the
// bytes as they are onto a line its own configuration sets; nothing tells whether a device is
// behind it, so only a server that hangs up or refuses is noticed.
class NetLine final : public Line {
 public:
  static constexpr int kConnectTimeoutMs = 3000;
  static constexpr int kSettingsTimeoutMs = 2000;
  static constexpr int kWriteTimeoutMs = 2000;
  static constexpr int kHoldMarginMs = 20;
  // How long a telnet server may take to answer the query sent after the data. A server that
  // answered the settings answers it too; a busy one late, and then the hold runs from then.
  static constexpr int kHandOverTimeoutMs = 2000;

  // Connects to the server that port number `port` names at `location` and, on a telnet
  // server, sets the line and waits until the server says it is ready. Raises a Failure;
  // nothing reaches the device when this fails.
  NetLine(int port, const portmap::PortLocation& location, portmap::NetAddress address,
          const LineSettings& settings);
  ~NetLine() override;
  NetLine(const NetLine&) = delete;
  NetLine& operator=(const NetLine&) = delete;

  // New settings while connected: sent to a telnet server and awaited; a raw server's line is
  // set by its own configuration, so they are only kept for timing.
  void Apply(const LineSettings& settings) override;
  void Write(std::string_view bytes) override;
  // Keeps the connection until the data has had time to leave the remote line, then closes.
  // Raises when the server went away before that: the data may not have arrived. The
  // connection is closed even when this raises.
  void Close() override;
  // Neither kind of server confirms the data: a raw one says nothing of its line, and a telnet
  // one (ser2net) does not report when its transmitter is empty. Both drop what they have not
  // sent when the client hangs up, so the data is handed over, never known to have arrived.
  std::string Unconfirmed() const override { return unconfirmed_; }

  bool IsOpen() const { return fd_ >= 0; }

 private:
  using Clock = std::chrono::steady_clock;

  void Connect();
  void AwaitSettingsAnswer(FailureStep step);
  void SendAll(std::string_view bytes, Clock::time_point deadline, const char* what,
               FailureStep step);
  // Reads what the server sends until `deadline` at the latest, returning once something was
  // read and nothing more is waiting: false once the server has gone. A deadline already past
  // reads what is there, at most one buffer, so a server that never stops sending holds no
  // caller. Stops early, true, when the server broke the protocol's bounds, or with
  // `untilHandedOver` once the telnet server answered every hand-over query.
  bool ReadAvailable(Clock::time_point deadline, bool untilHandedOver = false);
  // Raises the telnet server's breach of the protocol's bounds, if there is one; `state` says
  // where the data is.
  void FailOnProtocolError(FailureKind kind, FailureStep step, const char* state,
                           bool mayHaveArrived = false);
  // Closes the connection and raises.
  [[noreturn]] void Fail(FailureKind kind, FailureStep step, const std::string& message,
                         std::string reason = {}, bool mayHaveArrived = false);
  // A server that hung up saying why: its words, then `consequence` ("Nothing was sent.").
  [[noreturn]] void FailRefused(FailureKind kind, FailureStep step, const std::string& said,
                                const std::string& consequence);
  std::string Server() const;
  // The first line of plain text the server sent, such as its reason for refusing.
  std::string ServerSaid() const;
  std::string RefusalAdvice(const std::string& said) const;
  void Release();

  std::string where_;    // "Port 5 (...)", for the texts
  Failure::Where spot_;  // the port and its address, for the failures
  portmap::NetAddress address_;
  LineSettings settings_;
  Rfc2217Session session_;
  int fd_ = -1;
  std::string rawText_;
  bool serverGone_ = false;
  std::size_t bytesSent_ = 0;
  Clock::time_point lastWrite_{};
  std::string unconfirmed_;
};

}  // namespace line
