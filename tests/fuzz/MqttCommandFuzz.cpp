// Any message on a command topic (the first line is the topic, the rest the payload) becomes
// either one command for a well-named board, or a refusal whose text holds no control
// character: the refusal goes to the log and to the error topic, where it must not forge lines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/mqtt/Commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  const std::string topic = newline == std::string::npos ? text : text.substr(0, newline);
  const std::string payload = newline == std::string::npos ? "" : text.substr(newline + 1);
  const mqtt::Parsed p = mqtt::ParseCommand("vostem", topic, payload);
  if (p.command.has_value() == !p.refusal.empty()) std::abort();
  for (unsigned char c : p.refusal) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  if (p.command) {
    if (!registry::IsId(p.command->board) || p.command->board != p.board) std::abort();
    bool any = false;
    for (const auto& change : p.command->changes) any = any || change.has_value();
    if (!any) std::abort();
    if (p.command->kind == mqtt::Command::Kind::Pulse &&
        (p.command->duration.count() < 10 || p.command->duration.count() > 86400000)) {
      std::abort();
    }
  }
  return 0;
}
