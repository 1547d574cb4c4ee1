#pragma once

#include <string>

namespace base {

// The system's text for an error number, in the user's language: "Permission denied". Safe to
// call from any thread.
std::string SystemReason(int error);

}  // namespace base
