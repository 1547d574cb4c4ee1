#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace line {

// What went wrong on a line, named for what happened to it.
enum class FailureKind {
  kPortNumberRefused,  // the port number is outside the range the lines take
  kSettingsRefused,    // the device or server does not take the line settings
  kOpenFailed,         // the port could not be opened: nothing was sent
  kNotOpen,            // data was given to a port that is not open
  kDeviceFailed,       // the device or the system failed a call, as opposed to refusing a value
  kWriteFailed,        // the data could not be handed to the line
  kCloseFailed,        // closing could not confirm that the data left
};

// The step of a press on the line at which it failed.
enum class FailureStep {
  kOpen,      // looking the device up, opening and preparing it
  kSettings,  // reading or setting the line settings
  kWrite,     // handing the data to the line
  kClose,     // waiting for the data to leave, and closing
};

// A line's failure: what failed, at which step, on which port number and device or address,
// the system's reason (the errno text or the server's words, empty when there is none), whether
// the data may have arrived, and the sentence for people, whose text begins with the port and
// where it leads ("Port 3 (...) ...", see PortTexts.h) and says what the user can do. The text is
// UTF-8 and never blank: a failure raised without words is named by its step and port.
class Failure : public std::runtime_error {
 public:
  struct Where {
    int port = 0;          // the port number, or portmap::kNamedLine
    std::string device{};  // the device path or the server's address, or empty
  };

  Failure(FailureKind kind, FailureStep step, Where where, const std::string& text,
          std::string reason = {}, bool mayHaveArrived = false);

  FailureKind Kind() const { return kind_; }
  FailureStep Step() const { return step_; }
  int Port() const { return where_.port; }
  const std::string& Device() const { return where_.device; }
  const std::string& Reason() const { return reason_; }
  // True when part or all of the data may have reached the far end before the line failed.
  bool MayHaveArrived() const { return mayHaveArrived_; }

 private:
  FailureKind kind_;
  FailureStep step_;
  Where where_;
  std::string reason_;
  bool mayHaveArrived_;
};

// The sentence a person is shown for an error a line raised, by vostemctl and the service as by
// the window's error box, which shows the same description through the serial control: a
// Failure's text, trimmed and ended with one full stop; for any other exception (a fault of the
// program) words that say the line's code failed.
std::string FailureText(std::exception_ptr error);

}  // namespace line
