#pragma once

// A count with its noun, as people write it: "1 board", "2 boards", "0 boards".

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline std::string Count(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace base
