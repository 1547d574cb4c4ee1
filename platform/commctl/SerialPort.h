#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/commctl/LineSettings.h"
#include "platform/commctl/PortMap.h"

namespace commctl {

// Error numbers of the serial control, reported with the control facility.
enum class CommError : std::uint16_t {
  InvalidPropertyValue = 380,
  InvalidPortNumber = 8002,
  PortAlreadyOpen = 8005,
  PortOpenFailed = 8010,
  PortNotOpen = 8012,
  WriteFailed = 8020,
  CloseFailed = 8021,
};

// A failure with a text for the user: what failed, on which device, the system's reason and
// what to do about it. The text is UTF-8.
class PortError : public std::runtime_error {
 public:
  PortError(CommError code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  CommError Code() const { return code_; }

 private:
  CommError code_;
};

// One open serial device: exclusive, raw, with the given line settings. Every wait is bounded,
// so a device that stops taking data gives an error instead of freezing the caller.
class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  void Open(int port, const PortLocation& location, const LineSettings& settings);
  void Apply(const LineSettings& settings);
  // Writes every byte or raises; a stalled device raises after a few seconds.
  void Write(std::string_view bytes);
  // Waits until the written bytes have left (bounded), then releases and closes the device.
  // The device is closed even when this raises.
  void Close();

  // How long Write and Close wait for a device that does not take data.
  static constexpr int kWriteTimeoutMs = 2000;
  static constexpr int kDrainTimeoutMs = 3000;

 private:
  std::string Where() const;
  PortError NotASerialDevice() const;
  PortError Busy() const;
  void Release();

  int fd_ = -1;
  int port_ = 0;
  int baud_ = 9600;
  PortLocation location_;
};

}  // namespace commctl
