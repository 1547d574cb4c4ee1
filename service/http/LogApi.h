#pragma once

// Who switched what, and how the service is doing, over HTTP: the answers of GET /api/log and
// GET /metrics as plain functions, so that the tests and the fuzzer reach them without a socket.

#include <optional>
#include <string>
#include <vector>

#include "service/http/Api.h"

namespace http {

// The query of GET /api/log, as it arrived (each argument absent or its text).
struct LogQuery {
  std::optional<std::string> board;  // a board's id
  std::optional<std::string> since;  // ISO 8601 with its zone
  std::optional<std::string> limit;  // the last N records, 1 to kMaxLogLimit
};

// Records an answer holds unless `limit` asks for another number, and at most.
inline constexpr std::size_t kDefaultLogLimit = 100;
inline constexpr std::size_t kMaxLogLimit = 10000;

// A JSON array of the log's records, oldest first: the last `limit` that pass the query.
// 400 for a query it cannot read, 404 for a board the registry does not have (boards.Find), 500
// when the log cannot be read.
Reply LogReply(Boards& boards, const LogQuery& query);

// GET /metrics: the service's metrics and the face's own (`faceText`), in Prometheus' text
// format.
Reply MetricsReply(Boards& boards, const std::string& faceText);

}  // namespace http
