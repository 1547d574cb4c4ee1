#include "service/http/Connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "service/http/Microhttpd.h"

namespace http {
namespace {

// How soon a refused client may try again: connections free up as requests end, and a slow
// one is cut off within Limits::requestTime.
constexpr int kRetryAfterSeconds = 5;
// How long a refused connection's input is read and thrown away, and how much of it at most.
constexpr std::chrono::seconds kLinger{5};
constexpr std::size_t kLingerBytes = 65536;
// Connections accepted in one go before the refused ones' input is looked at again.
constexpr int kAcceptsAtOnce = 64;
// How long accepting pauses when the process is out of descriptors (rather than spin on a
// connection it cannot take).
constexpr std::chrono::milliseconds kStarvedPause{100};

std::runtime_error CannotListen(const http::Listen& listen, int error) {
  return std::runtime_error("cannot listen on " + listen.Text() +
                            " for HTTP: " + std::strerror(error));
}

}  // namespace

Connections::Connections(const Limits& limits, bool tls, Server::Log log)
    : limits_(limits), tls_(tls), log_(std::move(log)) {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Connections::~Connections() {
  Stop();
  for (int socket : listening_) close(socket);
  close(wake_);
}

void Connections::Listen(const http::Listen& listen) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (listen.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(listen.port));
    inet_pton(AF_INET6, listen.address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(listen.port));
    inet_pton(AF_INET, listen.address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  const int socket =
      ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (socket < 0) throw CannotListen(listen, errno);
  const int on = 1;
  // A restarted service gets its port back at once; another listener on it is still refused.
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // [::] is IPv6 alone, so that 0.0.0.0 on the same port may be listened on too.
  if (listen.ipv6) setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(socket, SOMAXCONN) != 0) {
    const int error = errno;
    close(socket);
    throw CannotListen(listen, error);
  }
  listening_.push_back(socket);
}

std::vector<int> Connections::Ports() const {
  std::vector<int> ports;
  for (int socket : listening_) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int port = 0;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = address.ss_family == AF_INET6
                 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
                 : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    ports.push_back(port);
  }
  return ports;
}

void Connections::Start(Hand hand) {
  hand_ = std::move(hand);
  thread_ = std::thread([this] { Run(); });
}

void Connections::Stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  thread_.join();
}

void Connections::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = Clock::now();
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    const bool accepting = now >= pausedUntil_;
    if (accepting) {
      for (int socket : listening_) fds.push_back({socket, POLLIN, 0});
    }
    const std::size_t first = fds.size();
    for (const Lingering& l : lingering_) fds.push_back({l.socket, POLLIN, 0});
    std::optional<Clock::time_point> until;
    if (!lingering_.empty()) until = lingering_.front().until;
    if (!accepting && (!until || pausedUntil_ < *until)) until = pausedUntil_;
    int timeout = -1;
    if (until) {
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(std::max(*until - now, Clock::duration{}))
              .count());
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR) {
        // Only the kernel's memory can run out here: wait for it rather than stop accepting.
        log_(std::string("http: waiting for connections: ") + std::strerror(errno));
        std::this_thread::sleep_for(kStarvedPause);
      }
      continue;
    }
    if (fds[0].revents) break;
    // Backwards, so that closing one leaves the others' places as they are.
    for (std::size_t i = lingering_.size(); i-- > 0;) {
      if (fds[first + i].revents) Drain(i);
    }
    const auto after = Clock::now();
    while (!lingering_.empty() && lingering_.front().until <= after) {
      close(lingering_.front().socket);
      lingering_.pop_front();
    }
    if (accepting) {
      for (std::size_t i = 0; i < listening_.size(); ++i) {
        if (fds[1 + i].revents) Accept(listening_[i]);
      }
    }
  }
  for (const Lingering& l : lingering_) close(l.socket);
  lingering_.clear();
}

void Connections::Accept(int listening) {
  for (int i = 0; i < kAcceptsAtOnce; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int socket = accept4(listening, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection waits in the kernel's queue meanwhile; nothing is dropped by us.
        if (!starved_) {
          log_(std::string("http: cannot accept connections: ") + std::strerror(errno) +
               "; raise the service's descriptor limit (LimitNOFILE)");
        }
        starved_ = true;
        pausedUntil_ = Clock::now() + kStarvedPause;
      }
      return;  // EAGAIN: all taken; ECONNABORTED and the like: the client has gone
    }
    starved_ = false;
    Admit(socket, reinterpret_cast<const sockaddr*>(&address), length);
  }
}

void Connections::Admit(int socket, const sockaddr* address, socklen_t length) {
  auto ticket = std::make_unique<Ticket>();
  ticket->address = mhd::AddressText(address);
  ticket->prefix = AddressPrefix(ticket->address);
  std::unique_lock lock(mutex_);
  const auto count = [](const std::map<std::string, unsigned>& counts, const std::string& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0u : found->second;
  };
  if (count(perAddress_, ticket->address) >= limits_.perAddress) {
    ticket->refusal =
        Refusal("too many connections from this address (" + std::to_string(limits_.perAddress) +
                " at once); close some or try again later");
  } else if (count(perPrefix_, ticket->prefix) >= limits_.perPrefix) {
    ticket->refusal =
        Refusal("too many connections from the addresses of " + ticket->prefix + " (" +
                std::to_string(limits_.perPrefix) + " at once); close some or try again later");
  } else if (total_ >= limits_.connections) {
    ticket->refusal = Refusal("the service has as many connections as it takes (" +
                              std::to_string(limits_.connections) + "); try again later");
  } else {
    ++perAddress_[ticket->address];
    ++perPrefix_[ticket->prefix];
    ++total_;
    return Give(lock, socket, std::move(ticket), address, length);
  }
  if (!tls_) return Answer(socket, ticket->refusal);
  // The answer must go through TLS, which is the library's: it gets the connection, bounded
  // apart from the admitted ones, and answers the first request with the refusal.
  if (refusedOpen_ >= limits_.connections) {
    close(socket);  // a flood beyond twice the limit: no handshake is spent on it
    return;
  }
  ++refusedOpen_;
  ticket->refused = true;
  Give(lock, socket, std::move(ticket), address, length);
}

void Connections::Give(std::unique_lock<std::mutex>& lock, int socket,
                       std::unique_ptr<Ticket> ticket, const sockaddr* address, socklen_t length) {
  handed_[socket] = std::move(ticket);
  // Kept until the library has the connection: when it cannot take it (no thread to be had,
  // say) it closes its descriptor, and the client is still answered through this one. Over
  // HTTPS there is no answer without the library.
  const int spare = tls_ ? -1 : fcntl(socket, F_DUPFD_CLOEXEC, 0);
  // Unlocked: the library may report the connection started before it returns.
  lock.unlock();
  const bool taken = hand_(socket, address, length);
  lock.lock();
  if (taken) {
    if (spare >= 0) close(spare);
    return;
  }
  const auto found = handed_.find(socket);
  if (found != handed_.end()) {
    Release(*found->second);
    handed_.erase(found);
  }
  if (spare >= 0) {
    Answer(spare, Refusal("the service cannot take another connection just now; try again later"));
  }
}

void Connections::Answer(int socket, const Reply& reply) {
  // A fresh connection's send buffer takes the answer whole.
  const std::string wire = Wire(reply);
  [[maybe_unused]] const ssize_t sent =
      send(socket, wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(socket, SHUT_WR);
  if (lingering_.size() >= limits_.connections) {
    close(lingering_.front().socket);
    lingering_.pop_front();
  }
  lingering_.push_back({socket, Clock::now() + kLinger});
}

void Connections::Drain(std::size_t index) {
  Lingering& l = lingering_[index];
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(l.socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) l.read += static_cast<std::size_t>(n);
    if (n <= 0 || l.read > kLingerBytes) break;  // the client has closed, or sends on and on
  }
  close(l.socket);
  lingering_.erase(lingering_.begin() + static_cast<std::ptrdiff_t>(index));
}

Connections::Ticket* Connections::Started(int socket) {
  std::lock_guard lock(mutex_);
  const auto found = handed_.find(socket);
  if (found == handed_.end()) return nullptr;
  Ticket* ticket = found->second.release();
  handed_.erase(found);
  return ticket;
}

void Connections::Ended(Ticket* ticket) {
  if (!ticket) return;
  {
    std::lock_guard lock(mutex_);
    Release(*ticket);
  }
  delete ticket;
}

// Called with mutex_ held.
void Connections::Release(const Ticket& ticket) {
  if (ticket.refused) {
    --refusedOpen_;
    return;
  }
  --total_;
  for (auto* counts : {&perAddress_, &perPrefix_}) {
    const auto found = counts->find(counts == &perAddress_ ? ticket.address : ticket.prefix);
    if (found != counts->end() && --found->second == 0) counts->erase(found);
  }
}

Reply Connections::Refusal(const std::string& detail) {
  Reply reply = Problem(503, detail);
  reply.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
  reply.headers.emplace_back("Connection", "close");
  return reply;
}

std::string Connections::Wire(const Reply& reply) {
  std::string wire = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(StatusTitle(reply.status)) + "\r\n";
  wire += "Content-Type: " + reply.contentType + "\r\n";
  wire += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [name, value] : mhd::kCommonHeaders) {
    wire += std::string(name) + ": " + value + "\r\n";
  }
  for (const auto& [name, value] : reply.headers) wire += name + ": " + value + "\r\n";
  return wire + "\r\n" + reply.body;
}

}  // namespace http
