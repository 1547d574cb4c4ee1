#include "platform/ole/Exception.h"

#include <utility>

// Kept out of line so that the return address is the code that made the error.
__attribute__((noinline)) Exception::Exception(std::string message)
    : message_(std::move(message)), address_(__builtin_return_address(0)) {}
