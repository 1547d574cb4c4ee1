// Whatever a serial server sends, the telnet reader neither fails nor grows without bound, never
// answers more than it was asked or past its bound, and reads the same bytes the same way
// however they are cut.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "line/Rfc2217.h"

using namespace line;

namespace {

struct Outcome {
  bool answered, refused;
  std::string text, replies, mismatch, protocolError;
  bool operator==(const Outcome&) const = default;
};

Outcome Read(std::string_view stream, std::size_t piece) {
  Rfc2217Session session;
  session.OpeningRequest({2400, 'N', 8, StopBits::One});
  for (std::size_t i = 0; i < stream.size(); i += piece) session.Receive(stream.substr(i, piece));
  return {session.SettingsAnswered(), session.ComPortRefused(),   session.ServerText(),
          session.TakeReplies(),      session.SettingsMismatch(), session.ProtocolError()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const Outcome whole = Read(stream, stream.size() + 1);
  // Every answer is three bytes, and only a three-byte request earns one.
  if (whole.replies.size() > stream.size() || whole.replies.size() % 3 != 0) std::abort();
  if (whole.text.size() > Rfc2217Session::kMaxServerText) std::abort();
  // However long the server goes on, the answers it gets stay within the bound.
  if (whole.replies.size() > 3 * Rfc2217Session::kMaxOptionChanges) std::abort();
  if (!(Read(stream, 1) == whole) || !(Read(stream, 5) == whole)) std::abort();
  return 0;
}
