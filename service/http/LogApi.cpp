/*
 * Turns the text arguments of a log query into a filter and answers with the matching records as
 * JSON, and joins two metrics texts into one plain-text reply. The arguments are checked in the
 * order board, since, limit, so the first bad one decides the answer, and the log is read only
 * once they have all passed.
 */
#include "service/http/LogApi.h"

#include <algorithm>

namespace http {

Reply LogReply(Boards& boards, const LogQuery& query) {
  state::LogFilter filter;
  if (query.board) {
    if (!boards.Find(*query.board)) return Problem(404, "there is no board with this id");
    filter.board = *query.board;
  }
  if (query.since) {
    filter.since = state::ParseTimeArgument(*query.since);
    if (!filter.since) {
      return Problem(400,
                     "since: give a time in ISO 8601 with its zone, as 2027-01-02T03:12:00Z or "
                     "2027-01-02T04:12:00+01:00");
    }
  }
  filter.last = kDefaultLogLimit;
  if (query.limit) {
    const std::string& text = *query.limit;
    std::size_t value = 0;
    // Six digits at most keep std::stoul within range: 010000 passes as 10000, 0 and 10001 fail
    // the range check below, and 1000000 fails by its length.
    const bool digits =
        !text.empty() && text.size() <= 6 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) value = std::stoul(text);
    if (!digits || value < 1 || value > kMaxLogLimit) {
      return Problem(400,
                     "limit: give a number of records from 1 to " + std::to_string(kMaxLogLimit));
    }
    filter.last = value;
  }
  Reply reply;
  try {
    reply.body = state::LogJson(boards.Log(filter));
  } catch (const state::StateError& e) {
    return Problem(500, e.what());
  }
  reply.body += '\n';
  return reply;
}

Reply MetricsReply(Boards& boards, const std::string& faceText) {
  Reply reply;
  reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
  reply.body = boards.Metrics() + faceText;
  return reply;
}

}  // namespace http
