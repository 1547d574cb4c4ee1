#include "platform/ole/Exception.h"

#include <utility>

// Kept out of line so that its return address lies in the caller. One byte back from there is
// still inside the call instruction, so the address maps to the caller's own line.
__attribute__((noinline)) const void* CallSiteAddress() {
  return static_cast<const char*>(__builtin_extract_return_addr(__builtin_return_address(0))) - 1;
}

Exception::Exception(std::string message, const void* raisedAt)
    : message_(std::move(message)), address_(raisedAt) {}
