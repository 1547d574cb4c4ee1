#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/commctl/LineSettings.h"
#include "platform/commctl/NetAddress.h"
#include "platform/commctl/Rfc2217.h"

namespace commctl {

// A serial port on a network serial server (ser2net or a hardware server speaking the same):
// one TCP connection for the length of one opening of the port. Every wait is bounded, so a
// server that does not answer gives an error instead of freezing the caller:
//   finding the host and connecting    kConnectTimeoutMs
//   the server's answer to the settings kSettingsTimeoutMs (telnet servers only)
//   handing the data to the connection  kWriteTimeoutMs plus the data's time on the line
//   closing                             the data's time on the remote line, plus kHoldMarginMs
class NetLine {
 public:
  static constexpr int kConnectTimeoutMs = 3000;
  static constexpr int kSettingsTimeoutMs = 2000;
  static constexpr int kWriteTimeoutMs = 2000;
  static constexpr int kHoldMarginMs = 20;

  // `where` names the port in every message: "Port 5 (com5 -> rfc2217://lab-pi:7000)".
  NetLine(std::string where, NetAddress address);
  ~NetLine();
  NetLine(const NetLine&) = delete;
  NetLine& operator=(const NetLine&) = delete;

  // Connects and, on a telnet server, sets the line and waits until the server says the line
  // is ready. Raises PortError; nothing is sent to the device when this fails.
  void Open(const LineSettings& settings);
  // New settings while connected: sent to a telnet server and awaited; a raw server's line is
  // set by its own configuration, so they are only kept for timing.
  void Apply(const LineSettings& settings);
  void Write(std::string_view bytes);
  // Keeps the connection until the data has had time to leave the remote line, then closes.
  // Raises when the server went away before that: the data may not have arrived. The
  // connection is closed even when this raises.
  void Close();

  bool IsOpen() const { return fd_ >= 0; }

 private:
  using Clock = std::chrono::steady_clock;

  void Connect();
  void AwaitSettingsAnswer();
  void SendAll(std::string_view bytes, Clock::time_point deadline, const char* what);
  // Reads what the server sent so far, waiting at most `waitMs`; false once it has gone.
  bool ReadAvailable(int waitMs);
  [[noreturn]] void Fail(int code, const std::string& message);
  std::string Server() const;
  // The first line of plain text the server sent, such as its reason for refusing.
  std::string ServerSaid() const;
  std::string RefusalAdvice(const std::string& said) const;
  void Release();

  std::string where_;
  NetAddress address_;
  LineSettings settings_;
  Rfc2217Session session_;
  int fd_ = -1;
  std::string rawText_;
  bool serverGone_ = false;
  std::size_t bytesSent_ = 0;
  Clock::time_point lastWrite_{};
};

}  // namespace commctl
