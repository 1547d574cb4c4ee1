// The registry of boards is a file people write by hand: any bytes must give boards that keep
// the rules every face relies on (ids fit for commands and topics, places and addresses in
// range, output ids unique and never a number), or a reason that names the file.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "portmap/PortMap.h"
#include "registry/Registry.h"

namespace {

[[noreturn]] void Fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // No comN entry may be looked up on the machine that runs the fuzzer.
  setenv("VOSTEM_PORT_DIR", "/nonexistent", 1);
  setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
  try {
    const registry::Registry registry = registry::ReadRegistry(text, "boards.toml");
    std::set<std::string> ids;
    for (const registry::Board& board : registry.boards) {
      if (!registry::IsId(board.id) || !ids.insert(board.id).second) Fail();
      if (board.label.empty()) Fail();
      if (board.address < 0 || board.address > 255) Fail();
      if (board.device.empty() ? !portmap::IsPortNumber(board.port) : board.port != 0) Fail();
      std::set<std::string> outputs;
      for (int n = 1; n <= 4; ++n) {
        const registry::Output& output = board.outputs[n - 1];
        if (output.number != n || output.label.empty()) Fail();
        if (output.id.empty()) continue;
        if (!registry::IsId(output.id) || !outputs.insert(output.id).second) Fail();
        if (board.FindOutput(output.id) != &output) Fail();
      }
    }
  } catch (const registry::RegistryError& e) {
    if (std::string(e.what()).rfind("boards.toml", 0) != 0) Fail();
  }
  return 0;
}
