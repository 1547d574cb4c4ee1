/*
 * ParseIntField settles the syntax for both readers; each then applies its own range.
 */
#include "relay/Inputs.h"

#include "relay/IntField.h"

namespace relay {

std::optional<std::int32_t> ReadPortNumber(std::string_view text) {
  const std::optional<std::int32_t> port = ParseIntField(text);
  // $FFFF parses as 65535 and is refused, while -1 passes.
  if (!port || *port < -32768 || *port > 32767) return std::nullopt;
  return port;
}

std::optional<std::int32_t> ReadBoardAddress(std::string_view text) {
  const std::optional<std::int32_t> address = ParseIntField(text);
  if (!address || *address < 0 || *address > 255) return std::nullopt;
  return address;
}

}  // namespace relay
