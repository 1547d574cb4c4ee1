// The window definition reader takes any text without crashing: it either reads it or raises
// its own read error, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/vcl/Definition.h"

namespace {

std::size_t CountObjects(const DfmObject& object) {
  std::size_t n = 1;
  for (const DfmObject& child : object.children) n += CountObjects(child);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const DfmObject root = ParseDefinition(text);
    // Every object needs at least "object a:b end", 15 characters.
    if (CountObjects(root) * 15 > size + 15) std::abort();
  } catch (const EReadError&) {
  } catch (...) {
    std::abort();
  }
  return 0;
}
