/*
 * Answers HTTP requests that read or switch relay boards, and parses a few header and form
 * formats. HandleApi splits the path, finds the board and the output, and lets one of the body
 * readers turn the payload into a Change. That change goes through Boards::Apply, and its Outcome
 * becomes either a refusal as problem JSON or the board's new state. A single output's value is
 * served apart, as a bare digit. No state is kept here between calls: what is known of a board
 * comes from the Boards object passed in. The parsers under parse stand alone.
 */
#include "service/http/Api.h"

#include <nlohmann/json.hpp>

#include "registry/BoardJson.h"
#include "relay/Duration.h"
#include "state/Store.h"

namespace http {
namespace {

using nlohmann::ordered_json;

// Empty segments are dropped, so "/api//boards/" gives "api" and "boards", the same as
// "/api/boards". The views point into `path`, whose text must outlive them; nothing is
// percent-decoded.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return segments;
}

// The board in the one form every face writes (registry/BoardJson.h); its frame follows from
// its address and outputs.
ordered_json BoardObject(const Board& board, const View& view) {
  registry::Remembered state;
  // Left unset when the outputs are not known, so that the JSON is written from "unknown" and not
  // from four outputs that look off.
  if (view.outputs) state.outputs = relay::Outputs::Of(*view.outputs);
  state.confirmed = view.confirmed;
  state.changed = view.changed;
  state.by = view.by;
  state.wentOn = view.wentOn;
  state.problem = view.problem;
  state.error = view.error;
  return registry::BoardJson(board, state);
}

Reply Json(int status, const ordered_json& json) {
  Reply reply;
  reply.status = status;
  // Labels are outside text: replaced where they are not UTF-8 rather than refused.
  reply.body = registry::JsonText(json);
  return reply;
}

// An output by its id or its number.
std::optional<int> FindOutput(const Board& board, std::string_view key) {
  // Digits are tried first, so an output whose id is "2" but which stands elsewhere cannot be
  // reached by that id. "1" to "4" become the indexes 0 to 3 used from here on.
  if (key.size() == 1 && key[0] >= '1' && key[0] <= '4') return key[0] - '1';
  for (int i = 0; i < 4; ++i) {
    // Outputs without an id are skipped, or an empty key would match the first of them.
    if (!board.outputs[i].id.empty() && board.outputs[i].id == key) return i;
  }
  return std::nullopt;
}

Reply MethodNotAllowed(std::string_view allowed) {
  Reply reply = Problem(405, "this address takes " + std::string(allowed) +
                                 " only: state changes only by POST or PUT");
  // HTTP requires a 405 to name the permitted methods in this header; the same list is in the
  // message for people.
  reply.headers.emplace_back("Allow", std::string(allowed));
  return reply;
}

// A JSON body's object, or nothing when the body is not one. A key named twice makes it a
// broken one: which of the two was meant cannot be known.
std::optional<ordered_json> JsonObject(std::string_view body) {
  const std::string_view text = service::TrimPayload(body);
  // Only the first character decides between JSON and plain text: "ON" or "500ms" returns nothing
  // here, and the caller reads the text itself.
  if (text.empty() || text.front() != '{') return std::nullopt;
  std::string duplicate;
  ordered_json json = service::ParseObject(text, duplicate);
  // The null value is not an object, so the callers' is_object() check fails and they answer 400.
  // Returning nothing instead would make them read the broken JSON as plain text.
  if (json.is_discarded() || !duplicate.empty()) return ordered_json();  // a JSON body, but broken
  return json;
}

// Takes plain text such as ON or the object form, and sets only this output's slot in the change.
// On failure `why` holds the sentence for the 400.
std::optional<Change> ReadOutputChange(std::string_view body, int output, std::string& why) {
  std::string text(body);
  if (const auto json = JsonObject(body)) {
    // The order matters: contains() must pass before the lookup, as looking up a missing key in a
    // const object is undefined, and is_string() must pass before get, which throws on another
    // type.
    if (!json->is_object() || json->size() != 1 || !json->contains("state") ||
        !(*json)["state"].is_string()) {
      why =
          "body " + service::QuotePayload(body) + " is not {\"state\":\"ON\"} (ON, OFF or TOGGLE)";
      return std::nullopt;
    }
    text = (*json)["state"].get<std::string>();
  }
  const auto change = service::ParseSwitch(text);
  if (!change) {
    why = "payload " + service::QuotePayload(body) + " is not ON, OFF or TOGGLE";
    return std::nullopt;
  }
  Change result;
  result.changes[output] = change;
  return result;
}

// The length comes from plain text, from "for", or else from the output's own setting in the
// registry. For example {"for":"2s","off":true} gives a change to off with a pulse of 2000 ms,
// while "2s" alone pulses the output on.
std::optional<Change> ReadPulse(std::string_view body, const Output& output, int index,
                                std::string& why) {
  // Right as it stands for a plain text body. For a JSON body this is the whole object's text, and
  // has to be replaced by "for" or cleared below.
  std::string duration(service::TrimPayload(body));
  bool off = false;
  if (const std::optional<ordered_json> json = JsonObject(body)) {
    bool fine = json->is_object();
    if (fine) {
      for (const auto& [key, value] : json->items()) {
        if (key == "for" && value.is_string()) {
          duration = value.template get<std::string>();
        } else if (key == "for" && value.is_number()) {
          // A JSON number has no unit either: refused below with both of its readings.
          duration = value.dump();
        } else if (key == "off" && value.is_boolean()) {
          off = value.template get<bool>();
        } else {
          // An unknown key or a wrong type refuses the whole body, so a misspelt "off" cannot
          // quietly pulse the output the other way.
          fine = false;
        }
      }
    }
    if (!fine) {
      why = "body " + service::QuotePayload(body) +
            " is not {\"for\":\"500ms\",\"off\":false} (\"off\":true pulses the output off)";
      return std::nullopt;
    }
    // Without this, {"off":true} would hand its own JSON text to the duration parser instead of
    // falling back to the registry's duration.
    if (!json->contains("for")) duration.clear();
  }
  std::optional<std::chrono::milliseconds> length;
  // Reached by an empty body, by an object without "for" and by an empty "for".
  if (duration.empty()) {
    length = output.pulse;
    if (!length) {
      why = "output " + std::to_string(index + 1) +
            " has no pulse duration in the registry: say how long, as " + service::kDurationsAre;
      return std::nullopt;
    }
  } else {
    length = service::ParseDuration(duration, why);
    if (!length) {
      why = "payload: " + why;
      return std::nullopt;
    }
  }
  Change change;
  change.changes[index] = off ? relay::Change::kOff : relay::Change::kOn;
  change.pulse = length;
  return change;
}

// The answer to a change that did not end in its frame; nothing for one that did.
std::optional<Reply> Refusal(const Board& board, const Outcome& outcome) {
  // There is no default case: a kind that none of the cases handles falls through to the 500 at
  // the end.
  switch (outcome.kind) {
    case Outcome::Kind::Done:
      return std::nullopt;
    case Outcome::Kind::UnknownBoard:
      return Problem(404, "no board " + service::QuotePayload(board.id));
    case Outcome::Kind::UnknownState:
    case Outcome::Kind::Broken:
      return Problem(409, outcome.message);
    case Outcome::Kind::LineFailed: {
      Reply reply = Problem(502, outcome.message);
      // Problem() returns finished text, so it is parsed again to add the two fields that only
      // this answer carries. The board's state goes along when the outcome has one, since the
      // frame may have arrived despite the failure.
      auto json = ordered_json::parse(reply.body);
      json["mayHaveArrived"] = outcome.mayHaveArrived;
      if (outcome.view) json["board"] = BoardObject(board, *outcome.view);
      reply.body = registry::JsonText(json);
      return reply;
    }
    case Outcome::Kind::Busy: {
      Reply reply =
          Problem(503, outcome.message.empty() ? "the board has too many changes waiting; try again"
                                               : outcome.message);
      reply.headers.emplace_back("Retry-After", "1");
      return reply;
    }
  }
  return Problem(500, "unknown outcome");
}

// `who`: the login's name, or "loopback", for the switch log.
Reply Carry(Boards& boards, const Board& board, Change change, const std::string& who) {
  // Set here for the changes HandleApi's readers build, as they see only the body and not who sent
  // it.
  change.who = who;
  const Outcome outcome = boards.Apply(board.id, change);
  // The refusal comes before the view: a failed line may bring a view too, and must not be
  // answered with 200.
  if (auto refusal = Refusal(board, outcome)) return *refusal;
  if (outcome.view) return Json(200, BoardObject(board, *outcome.view));
  return Problem(500, "the change was made but the board's state could not be read");
}

Reply Text(std::string body) {
  Reply reply;
  reply.contentType = "text/plain; charset=utf-8";
  reply.body = std::move(body);
  return reply;
}

// An output's value as one character, 1 on and 0 off, for tools that switch power ports by a
// URL (labgrid's rest model reads exactly "1" or "0", without a line end). An output whose
// value is not known for sure is an error, never a 0: a lab tool must not take a board that may
// be on for one that is off.
Reply OutputValue(Boards& boards, const Board& board, int output, const Request& request) {
  const std::string number = std::to_string(output + 1);
  // The three checks below run from the least known to the most: no outputs at all, a last frame
  // that failed, a last frame never confirmed. Only a state that passes them all is put into a
  // digit.
  if (request.method == "GET" || request.method == "HEAD") {
    const auto view = boards.Current(board.id);
    if (!view) return Problem(404, "no board " + service::QuotePayload(board.id));
    if (!view->outputs) {
      return Problem(409, "the state of board " + board.id + " is not known (" + view->problem +
                              "), so output " + number +
                              " may be on or off: switch all four outputs once (PUT /api/boards/" +
                              board.id + " with four digits, or 'vostemctl set " + board.id +
                              " OUTPUTS')");
    }
    if (!view->failed.empty()) {
      return Problem(502, "the last frame for board " + board.id + " failed (" + view->failed +
                              "): output " + number +
                              " may not be as asked; switch it again once the line works");
    }
    if (!view->confirmed) {
      return Problem(502, "the last frame for board " + board.id +
                              " was sent but the line failed before it was confirmed: output " +
                              number + " may not be as asked; switch it again");
    }
    return Text((*view->outputs)[output] ? "1" : "0");
  }
  if (request.method != "PUT") return MethodNotAllowed("GET, PUT");
  const std::string_view text = service::TrimPayload(request.body);
  // Compared after trimming, so a "1" sent with a line end is taken. ON and OFF are refused here,
  // unlike at the output's own address.
  if (text != "0" && text != "1") {
    return Problem(400,
                   "body " + service::QuotePayload(request.body) + " is not 1 (on) or 0 (off)");
  }
  Change change;
  change.changes[output] = text == "1" ? relay::Change::kOn : relay::Change::kOff;
  change.who = request.who;
  // Applied directly rather than through Carry(), whose success answer is the board's JSON; this
  // address answers with the bare digit.
  const Outcome outcome = boards.Apply(board.id, change);
  if (auto refusal = Refusal(board, outcome)) return *refusal;
  // Sent and confirmed: what was asked is on the board, also when it could not be recorded.
  return Text(std::string(text));
}

// A power cycle's body: empty for 5 s off, "2s", or {"off":"2s"}.
std::optional<Change> ReadCycle(std::string_view body, int index, std::string& why) {
  std::string duration(service::TrimPayload(body));
  if (const std::optional<nlohmann::json> json = JsonObject(body)) {
    // A number passes this check only so that the duration parser can refuse it with a better
    // message. As above, contains() has to come before the lookups.
    if (!json->is_object() || json->size() != 1 || !json->contains("off") ||
        !((*json)["off"].is_string() || (*json)["off"].is_number())) {
      why = "body " + service::QuotePayload(body) + " is not {\"off\":\"5s\"}";
      return std::nullopt;
    }
    // A JSON number has no unit either: refused below with both of its readings.
    duration =
        (*json)["off"].is_string() ? (*json)["off"].get<std::string>() : (*json)["off"].dump();
  }
  // Stays in force for an empty body and for {"off":""}; any other text must parse, and a bad one
  // is refused rather than replaced by this default.
  std::chrono::milliseconds length = relay::kDefaultCycleOff;
  if (!duration.empty()) {
    const auto parsed = service::ParseDuration(duration, why);
    if (!parsed) {
      why = "payload: " + why;
      return std::nullopt;
    }
    length = *parsed;
  }
  Change change;
  // The change is an off with a length, as ReadPulse() builds for "off":true; `cycle` is what
  // tells the two apart. "2s" gives off, 2000 ms, cycle true.
  change.changes[index] = relay::Change::kOff;
  change.pulse = length;
  change.cycle = true;
  return change;
}

}  // namespace

std::string_view StatusTitle(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Builds the error answers of this API: the title follows from the status, and `detail` is the
// sentence for the person asking. Refusal() parses this body again, so it has to stay a JSON
// object.
Reply Problem(int status, std::string_view detail) {
  ordered_json json;
  json["title"] = StatusTitle(status);
  json["status"] = status;
  json["detail"] = detail;
  Reply reply;
  reply.status = status;
  reply.contentType = "application/problem+json";
  reply.body = registry::JsonText(json);
  return reply;
}

std::string BoardJson(const Board& board, const View& view) {
  return registry::JsonText(BoardObject(board, view));
}

std::string BoardsJson(Boards& boards, const std::vector<Board>& list) {
  // Board by board, each written and let go before the next: a thousand boards never stand in
  // memory as one tree of JSON values, which would leave the service that much larger.
  std::string json = "{\"boards\":[";
  for (const Board& board : list) {
    View view;
    // A board can be listed and yet have no state to read. It stays in the list with a problem and
    // no outputs, so one such board does not fail the whole answer.
    if (auto current = boards.Current(board.id)) {
      view = std::move(*current);
    } else {
      view.problem = "the board's state cannot be read";
    }
    // The text ends in '[' only until the first board is written, so this puts commas between
    // boards and none before the first.
    if (json.back() != '[') json += ',';
    json += BoardJson(board, view);
  }
  json += "]}";
  return json;
}

std::string Boards::ListJson() { return BoardsJson(*this, List()); }

// Searches a list asked for anew on each call, by exact id, and hands out the board itself rather
// than a pointer into that list.
std::optional<Board> Boards::Find(const std::string& id) {
  for (Board& board : List()) {
    if (board.id == id) return std::move(board);
  }
  return std::nullopt;
}

std::vector<state::LogRecord> Boards::Log(const state::LogFilter& filter) {
  return state::SwitchLog(state::Store()).Read(filter);
}

// The address is settled before the body is read: unknown boards and outputs give 404 whatever the
// method, then a wrong method gives 405, then a bad body 400. With "api" and "boards" counted, a
// path has 3 segments for a board, 5 for an output, and 6 for its value, pulse or cycle.
Reply HandleApi(Boards& boards, const Request& request) {
  const std::vector<std::string_view> path = Segments(request.path);
  const std::string& method = request.method;
  if (path.size() < 2 || path[0] != "api") return Problem(404, "no such address");
  if (path[1] != "boards") return Problem(404, "no such address");
  if (path.size() == 2) {
    if (method != "GET" && method != "HEAD") return MethodNotAllowed("GET");
    Reply reply;
    reply.body = boards.ListJson();
    return reply;
  }
  const std::optional<Board> found = boards.Find(std::string(path[2]));
  // Points into `found`, which lives until the function returns.
  const Board* board = found ? &*found : nullptr;
  if (!board) return Problem(404, "no board " + service::QuotePayload(path[2]));
  // Checked before any reader runs, because the readers quote the body in their messages.
  if (!service::IsUtf8(request.body)) return Problem(400, "payload is not valid UTF-8");
  if (path.size() == 3) {
    if (method == "GET" || method == "HEAD") {
      const auto view = boards.Current(board->id);
      if (!view) return Problem(404, "no board " + service::QuotePayload(path[2]));
      return Json(200, BoardObject(*board, *view));
    }
    if (method != "PUT") return MethodNotAllowed("GET, PUT");
    std::string why;
    // The parser knows the payload's form but not this board's output names, so it is given
    // FindOutput() to turn keys into indexes.
    const auto changes = service::ParseBoardPayload(
        request.body, why, [board](std::string_view key) { return FindOutput(*board, key); });
    if (!changes) return Problem(400, why);
    Change change;
    change.changes = *changes;
    return Carry(boards, *board, change, request.who);
  }
  // At least four segments are certain here, as two and three were answered above, so path[3]
  // exists. A path ending at "outputs" has no answer of its own.
  if (path[3] != "outputs" || path.size() < 5 || path.size() > 6) {
    return Problem(404, "no such address");
  }
  const auto output = FindOutput(*board, path[4]);
  if (!output) {
    return Problem(404, "board " + board->id + " has no output " + service::QuotePayload(path[4]));
  }
  // Taken out before the POST check below, since this address takes GET and PUT.
  if (path.size() == 6 && path[5] == "value") return OutputValue(boards, *board, *output, request);
  if (path.size() == 6 && path[5] != "pulse" && path[5] != "cycle") {
    return Problem(404, "no such address");
  }
  if (method != "POST") return MethodNotAllowed("POST");
  std::string why;
  const auto change = path.size() == 5 ? ReadOutputChange(request.body, *output, why)
                      : path[5] == "cycle"
                          ? ReadCycle(request.body, *output, why)
                          : ReadPulse(request.body, board->outputs[*output], *output, why);
  if (!change) return Problem(400, why);
  return Carry(boards, *board, *change, request.who);
}

namespace parse {

namespace {
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Reads a Basic Authorization header. `name` and `password` are written only on success; on false
// they keep what they held.
bool BasicCredentials(std::string_view header, std::string& name, std::string& password) {
  if (header.size() < 6) return false;
  for (int i = 0; i < 5; ++i) {
    // Setting bit 0x20 turns upper case letters into lower case, so "BASIC" and "basic" match as
    // well.
    if ((header[i] | 0x20) != "basic"[i]) return false;
  }
  if (header[5] != ' ') return false;
  std::string_view encoded = service::TrimPayload(header.substr(6));
  while (!encoded.empty() && encoded.back() == '=') encoded.remove_suffix(1);
  // Bounds the work and memory spent on a header before anything is decoded; 1024 characters make
  // at most 768 bytes.
  if (encoded.size() > 1024) return false;
  std::string decoded;
  unsigned bits = 0;
  int count = 0;
  for (char c : encoded) {
    const int v = Base64Value(c);
    if (v < 0) return false;
    // Each character adds 6 bits, and a byte is taken out whenever 8 or more are waiting. For
    // "YTpi", Y is 24 and T is 19: 24 * 64 + 19 = 1555, with 12 bits waiting; shifted right by 4
    // that is 97, an 'a', and 4 bits stay. The whole gives "a:b". Old high bits drop out of the
    // unsigned value harmlessly, as only the low ones are still read.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // The first colon divides the two, so a password may contain colons and a name cannot. A NUL
  // byte refuses the whole header.
  const auto colon = decoded.find(':');
  if (colon == std::string::npos || decoded.find('\0') != std::string::npos) return false;
  name = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

// The first cookie of that name wins, compared with case and returned without any decoding. An
// empty result means either no such cookie or one with an empty value.
std::string Cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semicolon = header.find(';');
    std::string_view pair = service::TrimPayload(header.substr(0, semicolon));
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return std::string(pair.substr(equals + 1));
    }
    if (semicolon == std::string_view::npos) break;
    header.remove_prefix(semicolon + 1);
  }
  return {};
}

// The first field of that name wins. Nothing is returned both when it is missing and when its
// value has a broken escape; a field without '=' gives an empty string instead. Field names are
// compared as sent, without decoding.
std::optional<std::string> FormField(std::string_view body, std::string_view name) {
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      const std::string_view raw =
          equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
      std::string value;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          value += ' ';
        } else if (raw[i] == '%') {
          // Both hex digits must be there: "%4" at the end is refused, while "%41" of length 3
          // passes with i at 0 and gives 'A'.
          if (i + 2 >= raw.size()) return std::nullopt;
          const int high = HexValue(raw[i + 1]);
          const int low = HexValue(raw[i + 2]);
          if (high < 0 || low < 0) return std::nullopt;
          value += static_cast<char>(high * 16 + low);
          i += 2;
        } else {
          value += raw[i];
        }
      }
      return value;
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Takes the port off a Host header and gives the name in lower case, ready to compare:
// "Example.COM:80" gives "example.com" and "[::1]:8080" gives "::1". An empty result means the
// header is empty or malformed, so callers must not take it for a host.
std::string HostName(std::string_view header) {
  header = service::TrimPayload(header);
  std::string_view host;
  if (!header.empty() && header.front() == '[') {
    const auto close = header.find(']');
    if (close == std::string_view::npos) return {};
    host = header.substr(1, close - 1);
    header.remove_prefix(close + 1);
    // After the closing bracket only a port may follow; "[::1]x" is refused.
    if (!header.empty() && header.front() != ':') return {};
  } else {
    // An IPv6 address without brackets is cut at its first colon, and the rest then fails the port
    // check.
    const auto colon = header.find(':');
    host = header.substr(0, colon);
    header = colon == std::string_view::npos ? std::string_view() : header.substr(colon);
  }
  if (!header.empty()) {  // ":PORT"
    // The colon counts in the size, so 2 to 6 means one to five digits; a colon with nothing after
    // it is refused.
    if (header.size() < 2 || header.size() > 6 ||
        header.find_first_not_of("0123456789", 1) != std::string_view::npos) {
      return {};
    }
  }
  std::string name;
  for (char c : host) {
    // One character outside this set refuses the whole name instead of being dropped, so two
    // different headers cannot shrink to the same host.
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == ':' || c == '_';
    if (!fine) return {};
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return name;
}

}  // namespace parse

}  // namespace http
