#include "base/SystemError.h"

#include <cstring>

namespace base {

std::string SystemReason(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which may or may not be in the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace base
