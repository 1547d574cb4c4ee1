#pragma once

#include <exception>
#include <string>

// The base of every error this program raises itself. Its message is 8-bit text in the ANSI
// code page; ClassName() names the error's kind for the start-up error box.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message);

  const std::string& Message() const { return message_; }
  virtual const char* ClassName() const { return "Exception"; }
  const char* what() const noexcept override { return message_.c_str(); }
  // Where in the program the error was made, for reports that point at the failing code.
  const void* RaiseAddress() const { return address_; }

 private:
  std::string message_;
  const void* address_;
};
