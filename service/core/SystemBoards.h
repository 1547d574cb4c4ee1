#pragma once

// The boards as every program of this machine sees them: the serial control through the shared
// press, and the shared state directory.

#include <functional>
#include <memory>
#include <string>

#include "service/core/Boards.h"

namespace core {

std::unique_ptr<Boards> MakeSystemBoards(std::function<void(const std::string&)> log);

}  // namespace core
