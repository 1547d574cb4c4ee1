#pragma once

// A raw HTTP/1.1 client for the HTTP face's tests: exact bytes out, the whole answer back, from a
// chosen loopback source address (so that tests can be "another client").

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace fake {

class Socket {
 public:
  // Connects to 127.0.0.1:port from `from` (any 127.x.y.z address).
  explicit Socket(int port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("bind");
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      throw std::runtime_error("connect");
    }
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // What arrives until `until` is in it, the peer closes, or `timeout` passes.
  std::string Read(std::chrono::milliseconds timeout, const std::string& until = {}) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        reset_ = n < 0 && (errno == ECONNRESET || errno == EPIPE);
        return got;
      }
      got.append(buffer, static_cast<std::size_t>(n));
      if (!until.empty() && got.find(until) != std::string::npos) return got;
    }
  }

  // What one read gives once anything arrived within `timeout`: for a reader that knows from
  // what it has when an answer is whole (a body without line ends, say).
  std::string ReadSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      reset_ = n < 0 && (errno == ECONNRESET || errno == EPIPE);
      return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  bool Closed() const { return closed_; }
  // Whether the peer reset the connection rather than closed it (what arrived may be lost).
  bool Reset() const { return reset_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  bool reset_ = false;
};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

inline Answer ParseAnswer(const std::string& raw) {
  Answer answer;
  if (raw.size() > 12 && raw.rfind("HTTP/1.", 0) == 0) answer.status = std::stoi(raw.substr(9, 3));
  const auto split = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, split);
  if (split != std::string::npos) answer.body = raw.substr(split + 4);
  return answer;
}

// One request on its own connection; `headers` are extra lines, each ending in \r\n.
inline Answer Ask(int port, const std::string& method, const std::string& path,
                  const std::string& body = {}, const std::string& headers = {},
                  const char* from = "127.0.0.1") {
  Socket socket(port, from);
  std::string request = method + " " + path + " HTTP/1.1\r\n";
  if (headers.find("Host:") == std::string::npos) {
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  request += headers + "Connection: close\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  socket.Send(request);
  return ParseAnswer(socket.Read(std::chrono::seconds(10)));
}

}  // namespace fake
