#pragma once

#include <exception>
#include <string>

// The address of the code that calls it. As a default argument it is evaluated where the call
// is written, so an error type that takes it names the place that raised the error, not a place
// inside its own constructor.
const void* CallSiteAddress();

// The base of every error this program raises itself. Its message is UTF-8 text for people:
// it keeps every character of a device's description, a translated system message or a path.
// ClassName() names the error's kind for the start-up error box.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message, const void* raisedAt = CallSiteAddress());

  const std::string& Message() const { return message_; }
  virtual const char* ClassName() const { return "Exception"; }
  const char* what() const noexcept override { return message_.c_str(); }
  // Where in the program the error was raised: an address inside the code that raised it, for
  // reports that point at the failing code.
  const void* RaiseAddress() const { return address_; }

 private:
  std::string message_;
  const void* address_;
};
