#pragma once

// /api/events: every open page's stream of the boards, text/event-stream. A stream starts with
// all boards and then gets each change; a client that does not read is closed rather than
// followed, and its page starts again from all boards.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "service/http/Boards.h"
#include "service/http/Library.h"
#include "service/http/Logins.h"
#include "service/http/Server.h"

namespace http {

class EventStreams {
 public:
  EventStreams(Boards& boards, const Limits& limits) : boards_(boards), limits_(limits) {}
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Answers a GET of the stream from `who`: the stream itself, or 503 when too many are open.
  // It ends when `who.until` has passed (the session it came with has expired), and at once
  // when `holds(who)` is false once it is open (the login ended before End() could see it).
  MHD_Result Open(MHD_Connection* connection, const Who& who,
                  const std::function<bool(const Who&)>& holds);

  // Ends the streams whose `who` is one of these (a session logged out, a user removed).
  void End(const std::function<bool(const Who&)>& whose);

  // One board changed: every stream gets it.
  void Changed(const std::string& board, const View& view);
  // The list itself changed: every stream starts again from all boards.
  void ListChanged();

  // How many streams are open now.
  std::size_t Count();

  // Ends every stream and opens none from now on. The library's threads still finish theirs.
  void Stop();

  struct Stream;

 private:
  struct Holder;
  static ssize_t Read(void* cls, std::uint64_t, char* buffer, std::size_t max);
  static void Free(void* cls);
  void Push(const std::string& event);

  Boards& boards_;
  const Limits& limits_;
  std::mutex mutex_;
  std::set<std::shared_ptr<Stream>> streams_;
  bool stopping_ = false;
};

}  // namespace http
