#pragma once

// A telnet serial server that breaks the rules on purpose, on a loopback port of its own, run
// on a thread for the length of a test. It reads what the client sends as telnet (options,
// com-port settings, data) and answers as its behaviour says: it floods option changes or
// text, reports settings other than those asked, or refuses binary mode. Everything the
// client sent as data is kept for the test to check.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {

class HostileServer {
 public:
  enum class Flood {
    None,
    OptionsAtOnce,     // WILL/WONT pairs from the moment the client connects, no answers
    OptionsAfterData,  // answers properly, then WILL/WONT pairs once data arrived
    TextAfterData,     // answers properly, then plain text without pause once data arrived
  };
  // The settings as the com-port option codes them (parity 1 none, 3 even; stop 2 is two).
  struct ComPortSettings {
    std::uint32_t baud;
    std::uint8_t dataSize, parity, stopSize;
  };
  struct Behaviour {
    Flood flood = Flood::None;
    // Answer the client's WILL BINARY with DONT BINARY.
    bool refuseBinary = false;
    // Answer the settings with these instead of what was asked.
    std::optional<ComPortSettings> reports;
    // A flood stops by itself after this long, so that a client that does not bound its
    // reading is seen to take that long rather than hang the test.
    std::chrono::milliseconds floodFor{5000};
    // When set: sends this at once and hangs up, as a server refusing a client does.
    std::string refusal;
    // Answers nothing once data arrived: takes the data and never says so.
    bool silentAfterData = false;
  };

  explicit HostileServer(Behaviour behaviour) : behaviour_(behaviour) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0 || pipe(stop_) != 0) {
      throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HostileServer() {
    const char stop = 1;
    (void)!write(stop_[1], &stop, 1);
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // The data bytes every client sent, telnet's doubled 0xFF undone and nothing else: a CR NUL
  // stays two bytes. Waits up to a second for `atLeast` bytes, since the server reads on its
  // own thread.
  std::string Data(std::size_t atLeast = 0) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (data_.size() >= atLeast || std::chrono::steady_clock::now() > until) return data_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                                SE = 240;

  enum class State { Data, Command, Option, Sub, SubCommand };

  // A connection's reading state and what is still to be written to it.
  struct Client {
    int fd = -1;
    State state = State::Data;
    std::uint8_t verb = 0;
    std::string sub;
    std::string out;
    bool sawData = false;
    std::optional<std::chrono::steady_clock::time_point> floodSince;
  };

  bool Stopping() const {
    pollfd p{stop_[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  void Run() {
    while (!Stopping()) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      Serve(fd);
      close(fd);
    }
  }

  void Serve(int fd) {
    if (!behaviour_.refusal.empty()) {
      (void)!send(fd, behaviour_.refusal.data(), behaviour_.refusal.size(), MSG_NOSIGNAL);
      return;
    }
    Client c;
    c.fd = fd;
    if (behaviour_.flood == Flood::OptionsAtOnce) c.floodSince = std::chrono::steady_clock::now();
    char buffer[4096];
    for (;;) {
      const bool flooding =
          c.floodSince && std::chrono::steady_clock::now() - *c.floodSince < behaviour_.floodFor;
      while (flooding && c.out.size() < 65536) c.out += FloodPiece();
      pollfd p[2] = {{fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0},
                     {stop_[0], POLLIN, 0}};
      if (poll(p, 2, 100) < 0 || (p[1].revents & POLLIN)) return;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        if (n > 0) Read(c, std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      if (!c.out.empty() && (p[0].revents & POLLOUT)) {
        const ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
      }
    }
  }

  std::string FloodPiece() const {
    if (behaviour_.flood == Flood::TextAfterData) return std::string(1024, 'x');
    std::string piece;
    for (int i = 0; i < 128; ++i) {
      piece += {static_cast<char>(IAC), static_cast<char>(WILL), 0,
                static_cast<char>(IAC), static_cast<char>(WONT), 0};
    }
    return piece;
  }

  void Read(Client& c, std::string_view bytes) {
    for (char ch : bytes) {
      const auto b = static_cast<std::uint8_t>(ch);
      switch (c.state) {
        case State::Data:
          if (b == IAC) {
            c.state = State::Command;
          } else {
            TakeData(c, ch);
          }
          break;
        case State::Command:
          if (b == IAC) {
            TakeData(c, ch);
            c.state = State::Data;
          } else if (b >= WILL && b <= DONT) {
            c.verb = b;
            c.state = State::Option;
          } else {
            c.state = b == SB ? State::Sub : State::Data;
            c.sub.clear();
          }
          break;
        case State::Option:
          Negotiate(c, c.verb, b);
          c.state = State::Data;
          break;
        case State::Sub:
          if (b == IAC) {
            c.state = State::SubCommand;
          } else {
            c.sub += ch;
          }
          break;
        case State::SubCommand:
          if (b == SE) {
            AnswerSetting(c);
            c.state = State::Data;
          } else {
            c.sub += ch;
            c.state = State::Sub;
          }
          break;
      }
    }
  }

  void TakeData(Client& c, char ch) {
    {
      std::lock_guard lock(mutex_);
      data_ += ch;
    }
    if (!c.sawData &&
        (behaviour_.flood == Flood::OptionsAfterData || behaviour_.flood == Flood::TextAfterData)) {
      c.floodSince = std::chrono::steady_clock::now();
    }
    c.sawData = true;
  }

  void Negotiate(Client& c, std::uint8_t verb, std::uint8_t option) {
    if (behaviour_.flood == Flood::OptionsAtOnce) return;
    std::uint8_t answer;
    if (verb == WILL) {
      answer = option == 0 && behaviour_.refuseBinary ? DONT : DO;
    } else if (verb == DO) {
      answer = WILL;
    } else {
      return;
    }
    c.out += {static_cast<char>(IAC), static_cast<char>(answer), static_cast<char>(option)};
  }

  void AnswerSetting(Client& c) {
    if (behaviour_.flood == Flood::OptionsAtOnce) return;
    if (behaviour_.silentAfterData && c.sawData) return;
    if (c.sub.size() < 3 || static_cast<std::uint8_t>(c.sub[0]) != 44) return;
    const auto code = static_cast<std::uint8_t>(c.sub[1]);
    std::string value = c.sub.substr(2);
    if (behaviour_.reports) {
      const ComPortSettings& r = *behaviour_.reports;
      switch (code) {
        case 1:
          value = {static_cast<char>(r.baud >> 24), static_cast<char>(r.baud >> 16),
                   static_cast<char>(r.baud >> 8), static_cast<char>(r.baud)};
          break;
        case 2:
          value = std::string(1, static_cast<char>(r.dataSize));
          break;
        case 3:
          value = std::string(1, static_cast<char>(r.parity));
          break;
        case 4:
          value = std::string(1, static_cast<char>(r.stopSize));
          break;
        default:
          break;
      }
    }
    c.out += {static_cast<char>(IAC), static_cast<char>(SB), 44, static_cast<char>(code + 100)};
    for (char v : value) {
      c.out += v;
      if (static_cast<std::uint8_t>(v) == IAC) c.out += v;
    }
    c.out += {static_cast<char>(IAC), static_cast<char>(SE)};
  }

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::string data_;
  std::thread thread_;
};

}  // namespace testing_support
