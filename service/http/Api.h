#pragma once

// The JSON API as plain functions of a request: no sockets, no HTTP library, so that the tests
// and the fuzzer reach every route. The server (Server.cpp) decides who may ask; this file decides
// what the answer is.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http/Boards.h"

namespace http {

struct Request {
  std::string method;  // GET, PUT, POST...
  std::string path;    // decoded, without the query
  std::string body;
  // Who asks: the login's name, or "loopback" where the face needs no login.
  std::string who;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Bodies larger than this are refused unread (413): no change needs more.
inline constexpr std::size_t kMaxBody = 1024;

// An answer in application/problem+json: {"title","status","detail"}.
Reply Problem(int status, std::string_view detail);
// The standard title of a status ("Not Found").
std::string_view StatusTitle(int status);

// A board as the API shows it (BOARD).
std::string BoardJson(const Board& board, const View& view);
// The `data` of the event stream's first event: {"boards":[BOARD...]}.
std::string BoardsJson(Boards& boards, const std::vector<Board>& list);

// Answers a request under /api/boards: the list from boards.ListJson(), a board's own addresses
// from the board as boards.Find() has it, asked once.
Reply HandleApi(Boards& boards, const Request& request);

// Parts of requests read here rather than in the HTTP library.
namespace parse {
// The name and password of an "Authorization: Basic ..." header.
bool BasicCredentials(std::string_view header, std::string& name, std::string& password);
// A cookie's value from a Cookie header; empty when absent.
std::string Cookie(std::string_view header, std::string_view name);
// A field of an application/x-www-form-urlencoded body, decoded; nothing when absent or bad.
std::optional<std::string> FormField(std::string_view body, std::string_view name);
// The host of a Host header, lower case, without the port or an IPv6 address's brackets;
// empty when the header is not a host.
std::string HostName(std::string_view header);
}  // namespace parse

}  // namespace http
