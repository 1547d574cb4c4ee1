#pragma once

// The rules of the board at a place, for a press that names its board by port and address
// rather than by the registry's id: a board reached by its place is no less interlocked, and
// the window and vostemctl look it up the same way.

#include <optional>
#include <string>

#include "registry/Registry.h"

namespace action {

// The board `known` has at `line` (action::LineOf of its place) and `address`, or nothing.
std::optional<registry::Board> RulesAt(const registry::Registry& known, const std::string& line,
                                       int address);

// The same in the registry as it is now (registry::LoadRegistry): read at each call, so that a
// change to it holds from the next press on. Raises registry::RegistryError when the registry
// cannot be read; nothing when there is none or it has no board there.
std::optional<registry::Board> RulesAt(const std::string& line, int address);

}  // namespace action
