// Any request to the JSON API (first line the method, second the path, the rest the body)
// gets one of the API's statuses and a JSON body, a problem for every refusal; and the header
// readers of the HTTP face take any text. The boards answer at once, without lines.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "service/http/Api.h"

namespace {

class Boards : public http::Boards {
 public:
  std::vector<http::Board> List() override {
    http::Board board;
    board.id = "greenhouse";
    board.label = "Greenhouse";
    board.outputs = {http::Output{1, "pump", "Pump", std::chrono::milliseconds(500)},
                     http::Output{2, "lamp", "Lamp", std::nullopt},
                     http::Output{3, "", "", std::nullopt}, http::Output{4, "", "", std::nullopt}};
    return {board};
  }
  std::optional<http::View> Current(const std::string& board) override {
    if (board != "greenhouse") return std::nullopt;
    http::View view;
    view.outputs = std::array<bool, 4>{true, false, false, true};
    view.frame = std::string("\x0C\x90", 2);
    view.confirmed = true;
    return view;
  }
  http::Outcome Apply(const std::string& board, const http::Change& change) override {
    bool any = false;
    for (const auto& c : change.changes) any = any || c.has_value();
    if (!any) std::abort();  // a change that changes nothing must have been refused
    if (change.pulse && (change.pulse->count() < 10 || change.pulse->count() > 86400000)) {
      std::abort();
    }
    http::Outcome outcome;
    outcome.view = Current(board);
    return outcome;
  }
  void Watch(Listener) override {}
};

void Check(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  http::Request request;
  request.method = text.substr(0, first);
  request.path = first == std::string::npos ? "" : text.substr(first + 1, second - first - 1);
  request.body = second == std::string::npos ? "" : text.substr(second + 1);

  static Boards boards;
  const http::Reply reply = http::HandleApi(boards, request);
  static constexpr int kStatuses[] = {200, 400, 404, 405, 409, 413, 502, 503};
  bool known = false;
  for (int s : kStatuses) known = known || s == reply.status;
  if (!known) std::abort();
  // An output's value is the one answer in plain text: exactly 1 or 0, for lab tools.
  if (reply.contentType.rfind("text/plain", 0) == 0) {
    if (reply.status != 200 || (reply.body != "0" && reply.body != "1")) std::abort();
  } else {
    const auto json = nlohmann::json::parse(reply.body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) std::abort();
    if ((reply.status >= 400) != (reply.contentType == "application/problem+json")) std::abort();
    if (reply.status >= 400) Check(json["detail"].get<std::string>());
  }

  std::string name, password;
  if (http::parse::BasicCredentials(text, name, password) && name.find(':') != std::string::npos) {
    std::abort();
  }
  (void)http::parse::Cookie(text, "vostem_session");
  (void)http::parse::FormField(text, "password");
  for (char c : http::parse::HostName(text)) {
    if (c >= 'A' && c <= 'Z') std::abort();
    if (c == '/' || c == '@' || c == ' ' || c == '[') std::abort();
  }
  return 0;
}
