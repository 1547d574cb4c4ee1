#include "bridge/SystemBoards.h"

#include <stdexcept>

namespace bridge {

std::unique_ptr<Boards> MakeSystemBoards(std::function<void(const std::string&)>) {
  throw std::runtime_error("the boards are not wired to the serial control yet");
}

}  // namespace bridge
