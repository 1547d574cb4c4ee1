#pragma once

#include <memory>
#include <optional>
#include <string>

#include "action/Port.h"
#include "line/Line.h"

namespace action {

// Every frame to a board goes on a line of 2400 baud, no parity, 8 data bits, 1 stop bit.
inline constexpr line::LineSettings kBoardLine{2400, 'N', 8, line::StopBits::One};

// The port of the programs without a window: the typed entry to the lines. It raises the lines'
// own failures (line::Failure); line::FailureText says them as the window does.
class LinePort : public Port {
 public:
  // `number` must be a port number the lines take (line::CheckPortNumber).
  explicit LinePort(int number, line::LineOpener open = nullptr);
  // A line the registry of boards names by its device path or network address: it is always
  // at `where` (no comN entry to look up again), and its messages name it as such.
  explicit LinePort(portmap::PortLocation where, line::LineOpener open = nullptr);
  ~LinePort() override;

  int Number() const override { return number_; }
  portmap::PortLocation Locate() override;
  void Open(const portmap::PortLocation& where) override;
  void Write(const std::string& frame) override;
  void Close() override;
  void CloseIfOpen() override;
  std::string Unconfirmed() const override { return unconfirmed_; }

 private:
  int number_;
  std::optional<portmap::PortLocation> fixed_;
  line::LineOpener open_;
  std::unique_ptr<line::Line> line_;
  std::string unconfirmed_;  // what the last line closed said it could not confirm
};

}  // namespace action
