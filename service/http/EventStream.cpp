#include "service/http/EventStream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "service/http/Api.h"
#include "service/http/Microhttpd.h"

namespace http {
namespace {

// The events of the stream, as text/event-stream frames them.
std::string Event(std::string_view name, const std::string& data) {
  return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
}

}  // namespace

// One open stream: what is still to be sent to it. The connection's thread waits on both its
// client's socket and a wake-up descriptor, so that a client that leaves frees its slot at once
// rather than at the next keep-alive.
struct EventStreams::Stream {
  Stream() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  ~Stream() { close(wake); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Called with `mutex` held.
  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
  }

  std::mutex mutex;
  const int wake;
  int socket = -1;  // the client's connection
  std::deque<std::string> queue;
  std::string sending;
  std::size_t sent = 0;
  bool closed = false;
  std::chrono::milliseconds keepAlive{10000};
  Who who;
};

struct EventStreams::Holder {
  std::shared_ptr<Stream> stream;
  EventStreams* owner;
};

MHD_Result EventStreams::Open(MHD_Connection* connection, const Who& who,
                              const std::function<bool(const Who&)>& holds) {
  auto stream = std::make_shared<Stream>();
  stream->who = who;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return mhd::Send(connection, Problem(503, "the service is stopping"));
    if (streams_.size() >= limits_.eventStreams) {
      Reply reply = Problem(503, "too many event streams are open; close one or try later");
      reply.headers.emplace_back("Retry-After", "10");
      return mhd::Send(connection, reply);
    }
    // Registered before the first snapshot is read: a change after it is sent, never lost.
    streams_.insert(stream);
  }
  // Looked at once it is registered: a login that ends from now on closes it through End().
  if (!holds(who)) {
    {
      std::lock_guard lock(mutex_);
      streams_.erase(stream);
    }
    return mhd::Send(connection, Problem(401, "the login has just ended; log in again"));
  }
  stream->keepAlive = limits_.keepAlive;
  stream->socket = mhd::Socket(connection);
  stream->queue.push_back(Event("boards", boards_.ListJson()));
  // The library frees the response (and this) before MHD_stop_daemon returns, so the streams
  // outlive it.
  auto* holder = new Holder{stream, this};
  MHD_Response* response =
      Web().create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Read, holder, &Free);
  if (!response) {
    Free(holder);
    return MHD_NO;
  }
  Web().add_response_header(response, "Content-Type", "text/event-stream");
  mhd::AddCommonHeaders(response, false);
  const MHD_Result result = Web().queue_response(connection, 200, response);
  Web().destroy_response(response);
  return result;
}

ssize_t EventStreams::Read(void* cls, std::uint64_t, char* buffer, std::size_t max) {
  Stream& stream = *static_cast<Holder*>(cls)->stream;
  std::unique_lock lock(stream.mutex);
  while (stream.sending.size() == stream.sent) {
    if (stream.closed) return MHD_CONTENT_READER_END_OF_STREAM;
    if (!stream.queue.empty()) {
      stream.sending = std::move(stream.queue.front());
      stream.queue.pop_front();
      stream.sent = 0;
      break;
    }
    // The session it came with has expired: the page is asked to log in again.
    const auto now = std::chrono::steady_clock::now();
    if (stream.who.until && now >= *stream.who.until) return MHD_CONTENT_READER_END_OF_STREAM;
    auto wait = stream.keepAlive;
    if (stream.who.until) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*stream.who.until - now));
    }
    // A change queued after this point writes to `wake`, so none is missed while unlocked.
    pollfd fds[2] = {{stream.wake, POLLIN, 0}, {stream.socket, POLLRDHUP, 0}};
    lock.unlock();
    const int ready = poll(fds, stream.socket >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    lock.lock();
    if (ready < 0 && errno != EINTR) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      // The client left (a reader of events sends nothing more once it asked): its slot is
      // freed now.
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = read(stream.wake, &count, sizeof count);
    } else if (ready == 0 && stream.queue.empty() && !stream.closed &&
               !(stream.who.until && std::chrono::steady_clock::now() >= *stream.who.until)) {
      // A comment now and then keeps proxies from closing an idle stream.
      stream.sending = ": keep-alive\n\n";
      stream.sent = 0;
      break;
    }
  }
  const std::size_t n = std::min(max, stream.sending.size() - stream.sent);
  std::memcpy(buffer, stream.sending.data() + stream.sent, n);
  stream.sent += n;
  return static_cast<ssize_t>(n);
}

void EventStreams::Free(void* cls) {
  auto* holder = static_cast<Holder*>(cls);
  {
    std::lock_guard lock(holder->owner->mutex_);
    holder->owner->streams_.erase(holder->stream);
  }
  delete holder;
}

void EventStreams::Changed(const std::string& id, const View& view) {
  {
    std::lock_guard lock(mutex_);
    if (streams_.empty()) return;  // no page to tell: no need to write the board out
  }
  const std::optional<Board> board = boards_.Find(id);
  if (!board) return;
  Push(Event("board", BoardJson(*board, view)));
}

std::size_t EventStreams::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_.size();
}

void EventStreams::ListChanged() {
  {
    std::lock_guard lock(mutex_);
    if (streams_.empty()) return;
  }
  Push(Event("boards", boards_.ListJson()));
}

void EventStreams::Push(const std::string& event) {
  std::lock_guard lock(mutex_);
  for (const auto& stream : streams_) {
    std::lock_guard streamLock(stream->mutex);
    if (stream->queue.size() >= limits_.pendingEvents) {
      // A client that does not read holds no memory of ours: it is closed, and its page
      // reconnects and starts again from a full snapshot.
      stream->closed = true;
    } else {
      stream->queue.push_back(event);
    }
    stream->Wake();
  }
}

void EventStreams::End(const std::function<bool(const Who&)>& whose) {
  std::lock_guard lock(mutex_);
  for (const auto& stream : streams_) {
    std::lock_guard streamLock(stream->mutex);
    if (!whose(stream->who)) continue;
    stream->closed = true;
    stream->Wake();
  }
}

void EventStreams::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (const auto& stream : streams_) {
    std::lock_guard streamLock(stream->mutex);
    stream->closed = true;
    stream->Wake();
  }
}

}  // namespace http
