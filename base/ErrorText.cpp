#include "base/ErrorText.h"

#include "base/Utf8.h"

namespace base {

std::string TrimMessage(std::string message) {
  while (!message.empty() &&
         (static_cast<unsigned char>(message.back()) <= 32 || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

std::string ErrorDisplayText(const std::string& message) {
  if (message.empty()) return message;
  // The rule looks at the last character, which in UTF-8 may take several bytes: step back over
  // the continuation bytes to its first one.
  std::size_t last = message.size() - 1;
  while (last > 0 && message.size() - last < 4 &&
         (static_cast<unsigned char>(message[last]) & 0xC0) == 0x80) {
    --last;
  }
  std::string_view rest = std::string_view(message).substr(last);
  const char32_t code = NextCodePoint(rest);
  return code > U'.' ? message + "." : message;
}

}  // namespace base
