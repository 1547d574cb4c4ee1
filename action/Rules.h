#pragma once

// The rules of the board at a place, for a press that names its board by port and address
// rather than by the registry's id: a board reached by its place is no less interlocked, and
// the window and vostemctl look it up the same way.

#include <memory>
#include <optional>
#include <string>

#include "registry/Registry.h"

namespace action {

// The board `known` has at `line` (action::LineOf of its place) and `address`, or null.
// `port`, when the line was found through the port map's entry of that number, is a board's
// place without looking it up again: the window presses a port by its number.
const registry::Board* FindAt(const registry::Registry& known, const std::string& line, int address,
                              std::optional<int> port = std::nullopt);
// The same, as a copy.
std::optional<registry::Board> RulesAt(const registry::Registry& known, const std::string& line,
                                       int address, std::optional<int> port = std::nullopt);

// The rules in the registry as it is now (one registry::LiveRegistry for the whole program): a
// change to it holds from the next press on. Raises registry::RegistryError when the registry
// cannot be read; nothing when there is none or it has no board there.
std::optional<registry::Board> RulesAt(const std::string& line, int address,
                                       std::optional<int> port = std::nullopt);
// The same without a copy: the board within the registry it was read with, which lives as long
// as the pointer does; null when the registry has no board there.
std::shared_ptr<const registry::Board> KeptRulesAt(const std::string& line, int address,
                                                   std::optional<int> port = std::nullopt);

}  // namespace action
