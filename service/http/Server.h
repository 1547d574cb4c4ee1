#pragma once

// The HTTP face: the page, the JSON API and the event stream on libmicrohttpd. Who may ask, from
// where and how much is decided here; what the answer is, in Api.cpp. Each connection has its own
// thread, so a change waiting for its frame (or a login being slowed) holds only its own client.
// By job: Connections (accepting, the connection limits and their 503), Guards (Host, Origin,
// sizes, slow senders), Logins (users, sessions, the throttle), EventStream, Routes (the
// addresses and their handlers), Microhttpd (the library's calls); Server.cpp joins them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/http/Boards.h"
#include "service/http/Config.h"

namespace http {

// Bounds that keep one client from stopping the service or another client. Not in the
// configuration file: the defaults suit every board service; the tests make them small.
struct Limits {
  // Open connections; one beyond any of these is answered 503 with Retry-After and closed.
  // Sized so that a few hosts cannot take them all: a prefix (AddressPrefix: a /24 or a /64) is
  // what one host may fill with addresses of its own.
  unsigned connections = 512;  // in all
  unsigned perPrefix = 32;     // from one address prefix
  unsigned perAddress = 8;     // from one client address
  unsigned idleSeconds = 15;   // a connection that sends nothing for this long is closed
  // A new connection's first request line and headers must have arrived this long after it
  // opened, and each request whole (headers and body) this long after its connection opened
  // or its previous request ended, however it trickles in; its connection is closed otherwise.
  std::chrono::milliseconds headersTime{5000};
  std::chrono::milliseconds requestTime{30000};
  std::size_t requestMemory = 16384;           // request line and headers (431 beyond)
  unsigned eventStreams = 16;                  // open /api/events at once (503 beyond)
  std::chrono::milliseconds keepAlive{10000};  // a comment on an idle event stream
  unsigned pendingEvents = 256;  // events waiting for a slow stream before it is closed
  // Failed logins from one address prefix: each one after the first few waits longer, up to a
  // cap; too many within the window are refused (429) until the window has passed.
  unsigned loginFailuresFree = 3;
  std::chrono::milliseconds loginDelay{500};
  std::chrono::milliseconds loginDelayCap{4000};
  unsigned loginFailuresRefused = 10;
  std::chrono::seconds loginWindow{600};
  // Failed logins from anywhere within the window beyond which a prefix that failed at all is
  // refused, and the others' password checks take turns this far apart.
  unsigned loginFailuresInAll = 100;
  std::chrono::milliseconds loginTurn{250};
  unsigned loginPrefixes = 4096;  // prefixes whose failures are remembered at once
  // Logins that passed are remembered this long (HTTP Basic sends the password every time).
  unsigned loginCache = 64;
  std::chrono::milliseconds loginCacheTime{60000};
  std::chrono::seconds sessionLifetime{12 * 3600};
  unsigned sessions = 1024;
};

class Server {
 public:
  // Called from any of the face's threads at once.
  using Log = std::function<void(const std::string& line)>;

  // Listens on every address of `config` and starts answering. Throws ConfigError for a users
  // file, certificate or key that cannot be used, std::runtime_error when an address cannot be
  // listened on. Logs one warning when passwords would cross the network in clear.
  Server(Boards& boards, const Config& config, const Limits& limits, Log log);
  ~Server();  // closes the streams, waits for the requests in progress
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The list of boards changed (the registry read again): every open event stream is sent all
  // boards again, as when it opened.
  void BoardsChanged();

  // Reads the users file again (it is also read again by itself as soon as it changes): a user
  // removed or with a new password is refused from now on, and their sessions and event
  // streams end. Logs what changed, or why the file cannot be used (the users then stay as they
  // were). Nothing without a users file.
  void ReloadUsers();

  // The port each listen address got (a port of 0 in the configuration: any free one).
  std::vector<int> Ports() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
