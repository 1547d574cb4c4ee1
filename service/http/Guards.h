#pragma once

// What is refused before a request reaches its route: a Host this service was not told it has,
// another site's Origin, a body too large; and the watchdog that closes a connection whose
// request keeps trickling in past its deadline.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/http/Api.h"
#include "service/http/Library.h"

namespace http {

class HostGuard {
 public:
  // `allowedHosts` as the configuration gives them (any case); `tls` for the expected Origin.
  HostGuard(std::vector<std::string> allowedHosts, bool tls);

  // Why the request is refused before anything else is looked at; nothing when it may go on.
  std::optional<Reply> Misdirected(MHD_Connection* connection) const;

 private:
  std::vector<std::string> allowedHosts_;
  bool tls_;
};

// A 431 when the request's headers take more than `limit` bytes, as problem+json: the library
// would answer past its memory limit with its own page, which no script reads.
std::optional<Reply> HeadersTooLarge(MHD_Connection* connection, std::size_t limit);

// A request's body while it arrives, never more than kMaxBody of it.
struct RequestBody {
  // 413 when the request says beforehand that its body is too large.
  static std::optional<Reply> DeclaredTooLarge(MHD_Connection* connection);
  static Reply TooLarge();

  void Append(const char* data, std::size_t size);

  std::string text;
  bool tooLarge = false;
  bool answered = false;  // refused before the body: the rest is ignored
};

// The connections whose request is still arriving, and when it must have arrived. The library
// cuts off only silence; this closes a connection that keeps trickling past its deadline.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog();
  ~Watchdog();  // stops the thread
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A connection opened on `socket`; its first request (or its headers, until Arrived() says
  // otherwise) must have arrived by `deadline`.
  void Opened(MHD_Connection* connection, int socket, Clock::time_point deadline);
  // The headers of the request on `connection` have arrived: the whole request is due `whole`
  // after its time began (the connection opened, or its previous request ended).
  void HeadersArrived(MHD_Connection* connection, Clock::duration whole);
  // The request on `connection` has arrived (no deadline), or the next one must by `deadline`.
  void Arrived(MHD_Connection* connection, std::optional<Clock::time_point> deadline);
  void Closed(MHD_Connection* connection);

 private:
  struct Arrival {
    int socket = -1;
    Clock::time_point since;  // when the time of its request began
    std::optional<Clock::time_point> deadline;
  };
  void Run();
  void WakeFor(Clock::time_point deadline);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<MHD_Connection*, Arrival> arrivals_;
  bool stopping_ = false;
  // When the thread wakes next by itself: only an earlier deadline needs to wake it (each
  // request would otherwise cost a switch to its thread).
  std::optional<Clock::time_point> wakes_;
  std::thread thread_;
};

}  // namespace http
