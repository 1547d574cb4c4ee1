#pragma once

// The window's port for the recorded press (action/RecordedPress.h): its serial control, set
// through the binding by the properties its form sets, in the form's order, and handed the
// place the press locked the line by for its opening (TMSComm::OpenNextAt).

#include <cstdint>
#include <string>

#include "action/Port.h"
#include "serial/MSCommLib_TLB.h"

namespace app {

class ControlPort : public action::Port {
 public:
  explicit ControlPort(TMSComm& control) : control_(control) {}

  // The first steps of every press, taken before the address is read: the port number and the
  // boards' line settings on the control.
  void Select(std::int32_t number);

  int Number() const override { return number_; }
  portmap::PortLocation Locate() override;
  // The control is handed `where` with its port number (TMSComm::OpenNextAt) and opens the line
  // there, without looking the port up again.
  void Open(const portmap::PortLocation& where) override;
  void Write(const std::string& frame) override;
  void Close() override;
  // Reads PortOpen and closes the port when it is open.
  void CloseIfOpen() override;
  std::string Unconfirmed() const override { return unconfirmed_; }

  // True once CloseIfOpen was called: the press reads PortOpen once on every way out.
  bool Tidied() const { return tidied_; }

 private:
  TMSComm& control_;
  std::int32_t number_ = 0;
  bool tidied_ = false;
  std::string unconfirmed_;  // the control's words for a frame it could only hand over
};

}  // namespace app
