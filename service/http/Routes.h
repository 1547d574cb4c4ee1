#pragma once

// What each address of the face answers, once a request has passed the guards and its body has
// arrived: a flat table of small handlers (Routes.cpp), with the login asked for on every route
// but the login page and the page's style and script.

#include <atomic>
#include <cstdint>
#include <string>

#include "service/http/Boards.h"
#include "service/http/EventStream.h"
#include "service/http/Library.h"
#include "service/http/Logins.h"

namespace http {

// The parts of the face the handlers use.
struct Face {
  Boards& boards;
  Logins& logins;
  EventStreams& streams;
  // Logins refused for a wrong name or password, for the metrics.
  std::atomic<std::uint64_t> failedLogins{0};
};

// One request, arrived whole.
struct Call {
  MHD_Connection* connection;
  const std::string& url;
  const std::string& method;
  const std::string& body;

  bool Get() const { return method == "GET" || method == "HEAD"; }

  // Filled in by the routing: the port the client came to, and who it is once logged in.
  int port = 0;
  Who who{};
};

// Answers `call` on its connection.
MHD_Result Route(Face& face, const Call& call);

}  // namespace http
