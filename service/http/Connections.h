#pragma once

// The connections the face takes. It listens and accepts itself and counts what is open, per
// client address, per address prefix (AddressPrefix) and in all, so that a connection beyond a
// limit is answered rather than dropped: libmicrohttpd closes one past its own limits without a
// word. An admitted connection is handed to the library; a refused one gets 503 with Retry-After
// and a problem+json body.

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/http/Api.h"
#include "service/http/Config.h"
#include "service/http/Server.h"

namespace http {

class Connections {
 public:
  // Gives an admitted connection to the library; false when the library could not take it
  // (it has closed the socket then).
  using Hand = std::function<bool(int socket, const sockaddr* address, socklen_t length)>;

  // What the library keeps with a connection it has started, until it has ended.
  struct Ticket {
    std::string address;
    std::string prefix;
    // Beyond a limit, over HTTPS: the library does the handshake, and the connection's first
    // request is answered with `refusal` (plain HTTP is answered before the library sees it).
    bool refused = false;
    Reply refusal;
  };

  // With `tls` a refusal needs the library's TLS, so it is answered at the first request.
  Connections(const Limits& limits, bool tls, Server::Log log);
  ~Connections();  // Stop()
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Listens on `listen`. Throws std::runtime_error naming the address and the system's reason.
  void Listen(const http::Listen& listen);
  // The port each Listen got, in their order.
  std::vector<int> Ports() const;

  // Starts accepting on every address, giving each admitted connection to `hand`.
  void Start(Hand hand);
  // Accepts no more connections; those refused and still lingering are closed. Those handed to
  // the library stay its own.
  void Stop();

  // The library started the connection on `socket`: its ticket, or null for a socket not
  // handed from here. Ended() with it when the library has ended the connection.
  Ticket* Started(int socket);
  void Ended(Ticket* ticket);

  // The answer to a connection beyond a limit.
  static Reply Refusal(const std::string& detail);
  // `reply` as bytes on the wire, for a socket the library never sees.
  static std::string Wire(const Reply& reply);

 private:
  using Clock = std::chrono::steady_clock;
  // A refused connection after its answer: its input is read and thrown away for a while, so
  // that closing it does not reset the connection and throw away the answer with it.
  struct Lingering {
    int socket;
    Clock::time_point until;
    std::size_t read = 0;
  };

  void Run();
  void Accept(int listening);
  void Admit(int socket, const sockaddr* address, socklen_t length);
  // Called with `lock` of mutex_ held, which is let go while the library takes the connection.
  void Give(std::unique_lock<std::mutex>& lock, int socket, std::unique_ptr<Ticket> ticket,
            const sockaddr* address, socklen_t length);
  // Writes `reply` on a socket the library never had, and lets it linger.
  void Answer(int socket, const Reply& reply);
  void Release(const Ticket& ticket);
  void Drain(std::size_t index);

  const Limits& limits_;
  const bool tls_;
  const Server::Log log_;
  std::vector<int> listening_;
  int wake_ = -1;  // an eventfd that stops the thread
  Hand hand_;
  std::thread thread_;

  std::mutex mutex_;
  std::map<std::string, unsigned> perAddress_;
  std::map<std::string, unsigned> perPrefix_;
  unsigned total_ = 0;
  unsigned refusedOpen_ = 0;                       // refusals over HTTPS waiting for their request
  std::map<int, std::unique_ptr<Ticket>> handed_;  // given to the library, not started yet

  std::deque<Lingering> lingering_;  // the accepting thread's alone
  Clock::time_point pausedUntil_{};  // out of descriptors: no accepting until then
  bool starved_ = false;
};

}  // namespace http
