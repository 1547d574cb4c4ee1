#pragma once

// What the HTTP benchmarks share: a program started on pipes that says its port, and one
// kept-open HTTP/1.1 connection that sends a request and reads its whole answer.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/http/Client.h"

namespace bench {

using namespace std::chrono_literals;

// A program with its standard input and output on pipes; it ends when its input closes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int port = 0;
};

inline Child Launch(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  child.in = in[1];
  std::string said;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (said.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0 &&
         read(out[0], &c, 1) == 1) {
    said += c;
  }
  close(out[0]);
  if (said.rfind("port ", 0) == 0) child.port = std::stoi(said.substr(5));
  return child;
}

inline void Stop(Child& child) {
  if (child.in >= 0) close(child.in);
  if (child.pid > 0) waitpid(child.pid, nullptr, 0);
  child = {};
}

// One kept-open HTTP/1.1 connection: a request out, its whole answer back.
class Connection {
 public:
  Connection(int port, const char* from = "127.0.0.1") : port_(port), socket_(port, from) {}

  void Send(const std::string& method, const std::string& path, const std::string& body = {},
            bool close = false) {
    std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (close) request += "Connection: close\r\n";
    if (method != "GET") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    socket_.Send(request + "\r\n" + body);
  }

  // The answer's status (0 when none came), its body in `body`.
  int Answer(std::string* body = nullptr) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!More()) return 0;
    }
    const fake::Answer head = fake::ParseAnswer(buffer_.substr(0, end + 4));
    std::size_t length = 0;
    const auto at = head.head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.head.substr(at + 16));
    while (buffer_.size() < end + 4 + length) {
      if (!More()) return 0;
    }
    if (body) *body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return head.status;
  }

  // What arrives until `until` is in it (an event stream's events).
  bool Await(const std::string& until) {
    while (buffer_.find(until) == std::string::npos) {
      if (!More()) return false;
    }
    buffer_.erase(0, buffer_.find(until) + until.size());
    return true;
  }

 private:
  bool More() {
    const std::string got = socket_.ReadSome(5s);
    buffer_ += got;
    return !got.empty();
  }

  int port_;
  fake::Socket socket_;
  std::string buffer_;
};

}  // namespace bench
