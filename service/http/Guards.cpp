#include "service/http/Guards.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "service/Payload.h"
#include "service/http/Microhttpd.h"

namespace http {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  return text;
}

}  // namespace

HostGuard::HostGuard(std::vector<std::string> allowedHosts, bool tls)
    : allowedHosts_(std::move(allowedHosts)), tls_(tls) {
  for (std::string& host : allowedHosts_) host = Lower(host);
}

std::optional<Reply> HostGuard::Misdirected(MHD_Connection* connection) const {
  const std::string hostHeader = mhd::Header(connection, "Host");
  const std::string host = parse::HostName(hostHeader);
  if (host.empty() ||
      std::find(allowedHosts_.begin(), allowedHosts_.end(), host) == allowedHosts_.end()) {
    // A name this service was not told it has: what a page on another site would send after
    // pointing its own name at this address (DNS rebinding).
    return Problem(403, "this service does not answer to the host name " +
                            service::QuotePayload(hostHeader) + " (see allowed_hosts)");
  }
  if (mhd::HasHeader(connection, "Origin")) {
    const std::string origin = mhd::Header(connection, "Origin");
    if (Lower(origin) != Lower(std::string(tls_ ? "https://" : "http://") + hostHeader)) {
      return Problem(403, "requests from another site's page are refused (Origin " +
                              service::QuotePayload(origin) + ")");
    }
  }
  return std::nullopt;
}

std::optional<Reply> RequestBody::DeclaredTooLarge(MHD_Connection* connection) {
  if (!mhd::HasHeader(connection, "Content-Length")) return std::nullopt;
  const std::string length = mhd::Header(connection, "Content-Length");
  if (std::strtoull(length.c_str(), nullptr, 10) > kMaxBody) return TooLarge();
  return std::nullopt;
}

std::optional<Reply> HeadersTooLarge(MHD_Connection* connection, std::size_t limit) {
  std::size_t size = 0;
  const auto add = [](void* total, MHD_ValueKind, const char* name,
                      const char* value) -> MHD_Result {
    // As on the wire: "Name: value" and its line end.
    *static_cast<std::size_t*>(total) += std::strlen(name) + (value ? std::strlen(value) : 0) + 4;
    return MHD_YES;
  };
  Web().get_connection_values(connection, MHD_HEADER_KIND, add, &size);
  if (size <= limit) return std::nullopt;
  return Problem(431, "the request's headers are " + std::to_string(size) +
                          " bytes, more than the " + std::to_string(limit) + " taken");
}

Reply RequestBody::TooLarge() {
  return Problem(413, "the body is larger than " + std::to_string(kMaxBody) + " bytes");
}

void RequestBody::Append(const char* data, std::size_t size) {
  if (answered) return;
  if (text.size() + size > kMaxBody) {
    tooLarge = true;
  } else {
    text.append(data, size);
  }
}

Watchdog::Watchdog() : thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
}

void Watchdog::Opened(MHD_Connection* connection, int socket, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  arrivals_[connection] = {socket, Clock::now(), deadline};
  WakeFor(deadline);
}

void Watchdog::HeadersArrived(MHD_Connection* connection, Clock::duration whole) {
  std::lock_guard lock(mutex_);
  const auto found = arrivals_.find(connection);
  if (found == arrivals_.end() || !found->second.deadline) return;
  // Never earlier than it was: a later request on the connection already has the whole time.
  const auto deadline = std::max(*found->second.deadline, found->second.since + whole);
  found->second.deadline = deadline;
  WakeFor(deadline);
}

void Watchdog::Arrived(MHD_Connection* connection, std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(mutex_);
  const auto found = arrivals_.find(connection);
  if (found == arrivals_.end()) return;
  found->second.deadline = deadline;
  if (deadline) {
    found->second.since = Clock::now();
    WakeFor(*deadline);
  }
}

void Watchdog::Closed(MHD_Connection* connection) {
  std::lock_guard lock(mutex_);
  arrivals_.erase(connection);
}

// Called with mutex_ held.
void Watchdog::WakeFor(Clock::time_point deadline) {
  if (!wakes_ || deadline < *wakes_) {
    wakes_ = deadline;
    wake_.notify_all();
  }
}

void Watchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [connection, arrival] : arrivals_) {
      if (!arrival.deadline) continue;
      if (*arrival.deadline <= now) {
        // The descriptor stays the connection's until the library reports it closed (which
        // takes this lock), so this never reaches another connection. The connection's thread
        // sees the end of its input and closes it.
        shutdown(arrival.socket, SHUT_RDWR);
        arrival.deadline.reset();
      } else if (!next || *arrival.deadline < *next) {
        next = arrival.deadline;
      }
    }
    wakes_ = next;
    if (next) {
      wake_.wait_until(lock, *next);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace http
