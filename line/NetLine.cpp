#include "line/NetLine.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Hex.h"
#include "base/SystemError.h"
#include "portmap/PortTexts.h"

namespace line {

using base::SystemReason;
using portmap::NetAddress;
using portmap::NetProtocol;
using portmap::PortLocation;
using portmap::PortPlace;

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// The result of looking a host up. The look-up runs on a thread of its own, since the system's
// resolver has no time limit; a caller that stops waiting leaves the thread to finish alone.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int error = 0;
  std::vector<Endpoint> endpoints;
};

void Collect(addrinfo* list, std::vector<Endpoint>& out) {
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = a->ai_addrlen;
    e.family = a->ai_family;
    out.push_back(e);
  }
}

// 0 and the addresses, or a getaddrinfo error code; EAI_AGAIN when the time ran out.
int Resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline,
            std::vector<Endpoint>& out) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* list = nullptr;
  // An address needs no look-up, and no thread.
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
    Collect(list, out);
    freeaddrinfo(list);
    return 0;
  }
  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  std::thread([lookup, host, service, hints] {
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::lock_guard lock(lookup->mutex);
    lookup->error = error;
    if (error == 0) {
      Collect(found, lookup->endpoints);
      freeaddrinfo(found);
    }
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) return EAI_AGAIN;
  out = lookup->endpoints;
  return lookup->error;
}

// Rounded up, so that a wait of this many milliseconds reaches the deadline.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string ByteHex(char c) {
  const auto b = static_cast<unsigned char>(c);
  return std::string("0x") + base::HexDigit(b >> 4) + base::HexDigit(b);
}

// The first line of what a server wrote, without line ends or control characters.
std::string FirstLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) break;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) line += c;
  }
  return line;
}

}  // namespace

NetLine::NetLine(int port, const PortLocation& location, NetAddress address,
                 const LineSettings& settings)
    : where_(PortPlace(port, location)),
      spot_{port, location.url},
      address_(std::move(address)),
      settings_(settings) {
  Connect();
  if (address_.protocol == NetProtocol::Rfc2217) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSettingsTimeoutMs);
    SendAll(session_.OpeningRequest(settings), deadline, "the line settings", FailureStep::kOpen);
    AwaitSettingsAnswer(FailureStep::kOpen);
  } else if (!ReadAvailable(Clock::now())) {
    // A raw server that refuses says so at once and hangs up.
    FailRefused(FailureKind::kOpenFailed, FailureStep::kOpen, ServerSaid(), ". Nothing was sent.");
  }
}

NetLine::~NetLine() { Release(); }

std::string NetLine::Server() const {
  const bool v6 = address_.host.find(':') != std::string::npos;
  return (v6 ? "[" + address_.host + "]" : address_.host) + " port " +
         std::to_string(address_.port);
}

std::string NetLine::ServerSaid() const {
  return address_.protocol == NetProtocol::Rfc2217 ? FirstLine(session_.ServerText())
                                                   : FirstLine(rawText_);
}

void NetLine::Fail(FailureKind kind, FailureStep step, const std::string& message,
                   std::string reason, bool mayHaveArrived) {
  Release();
  throw Failure(kind, step, spot_, message, std::move(reason), mayHaveArrived);
}

void NetLine::FailRefused(FailureKind kind, FailureStep step, const std::string& said,
                          const std::string& consequence) {
  Fail(kind, step,
       where_ + ": the server refused the connection" + (said.empty() ? "" : ": \"" + said + "\"") +
           consequence + " " + RefusalAdvice(said),
       said);
}

void NetLine::FailOnProtocolError(FailureKind kind, FailureStep step, const char* state,
                                  bool mayHaveArrived) {
  if (session_.ProtocolError().empty()) return;
  Fail(kind, step,
       where_ + ": " + session_.ProtocolError() + ". " + state +
           " Check that the link names a serial server (such as ser2net) and look at the "
           "server's log.",
       session_.ProtocolError(), mayHaveArrived);
}

std::string NetLine::RefusalAdvice(const std::string& said) const {
  if (said.find("in use") != std::string::npos) {
    return "Another client is connected to that port: try again when it is done.";
  }
  if (said.rfind("Device open failure", 0) == 0) {
    return "The server cannot open its serial device: check the device and the server's "
           "configuration on that machine.";
  }
  return "Check the server's configuration and its log.";
}

void NetLine::Connect() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  const FailureKind openFailed = FailureKind::kOpenFailed;
  const FailureStep open = FailureStep::kOpen;
  std::vector<Endpoint> endpoints;
  const int lookup = Resolve(address_.host, address_.port, deadline, endpoints);
  if (lookup == EAI_AGAIN && Clock::now() >= deadline) {
    Fail(openFailed, open,
         where_ + ": the host name " + address_.host + " could not be looked up within " +
             std::to_string(kConnectTimeoutMs / 1000) +
             " seconds. Check the network and the name server, or use the server's IP address "
             "in the link.");
  }
  if (lookup != 0 || endpoints.empty()) {
    const std::string reason = lookup != 0 ? gai_strerror(lookup) : "no address";
    Fail(openFailed, open,
         where_ + ": the host " + address_.host + " was not found (" + reason +
             "). Check the host name in the link, or use the server's IP address.",
         reason);
  }

  int lastError = ETIMEDOUT;
  for (const Endpoint& e : endpoints) {
    const int fd = socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    // Without it the kernel may hold a small write back for an acknowledgement that the peer
    // delays: tens of milliseconds on a press that is two bytes.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
          ready = poll(&p, 1, MillisecondsLeft(deadline));
        } while (ready < 0 && errno == EINTR);
        socklen_t length = sizeof error;
        if (ready <= 0) {
          error = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
          error = errno;
        }
      }
    }
    if (error == 0) {
      fd_ = fd;
      return;
    }
    close(fd);
    lastError = error;
    if (error == ETIMEDOUT) break;  // the time is spent for every other address too
  }

  switch (lastError) {
    case ECONNREFUSED:
      Fail(openFailed, open,
           where_ + ": nothing at " + address_.host + " accepts connections on port " +
               std::to_string(address_.port) +
               " (connection refused). Check that the serial server (ser2net) runs there and "
               "that its configuration uses that port.",
           SystemReason(lastError));
    case ETIMEDOUT:
      Fail(openFailed, open,
           where_ + ": " + address_.host + " did not accept the connection within " +
               std::to_string(kConnectTimeoutMs / 1000) +
               " seconds. Check that the machine is on and reachable from here; a firewall may "
               "be dropping the connection.",
           SystemReason(lastError));
    default:
      Fail(openFailed, open,
           where_ + ": the connection to " + Server() + " failed: " + SystemReason(lastError) +
               ". Check the network.",
           SystemReason(lastError));
  }
}

void NetLine::AwaitSettingsAnswer(FailureStep step) {
  // A server that does not set its line as asked fails the opening, also when the settings
  // change while the port is open: the line is not the one the port was opened for.
  const FailureKind openFailed = FailureKind::kOpenFailed;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSettingsTimeoutMs);
  bool connected = true;
  while (!session_.SettingsAnswered() && !session_.ComPortRefused() && connected &&
         session_.ProtocolError().empty() && Clock::now() < deadline) {
    connected = ReadAvailable(deadline);
  }
  FailOnProtocolError(openFailed, step, "Nothing was sent.");
  if (session_.SettingsAnswered() && connected) {
    // The answers carry the settings the server's line has now: a server that could not or
    // would not take them would pass the frame on at a speed or framing the board cannot read.
    const std::string mismatch = session_.SettingsMismatch();
    if (mismatch.empty()) return;
    Fail(openFailed, step,
         where_ + ": the server set its line to " + mismatch +
             ". Nothing was sent. Check that the server's device supports these settings and "
             "that its configuration lets clients change them.");
  }
  const std::string said = ServerSaid();
  if (!connected && !said.empty()) FailRefused(openFailed, step, said, ". Nothing was sent.");
  if (!connected) {
    Fail(openFailed, step,
         where_ + ": the server closed the connection before the line was ready. " +
             "Nothing was sent. Check the server's configuration and its log.");
  }
  const std::string raw = " If it serves bare TCP, link the port as tcp://" + Server() + ".";
  if (session_.ComPortRefused()) {
    Fail(openFailed, step,
         where_ + ": the server does not let clients set the line (it refused the " +
             "RFC 2217 com-port option). Nothing was sent." + raw);
  }
  Fail(openFailed, step,
       where_ + ": the server did not answer the line settings within " +
           std::to_string(kSettingsTimeoutMs / 1000) +
           " seconds, so it may not speak RFC 2217 (telnet with the com-port option). Nothing "
           "was sent." +
           raw);
}

bool NetLine::ReadAvailable(Clock::time_point deadline, bool untilHandedOver) {
  if (serverGone_) return false;
  char buffer[1024];
  bool readSome = false;
  for (;;) {
    // A server that sends without pause would otherwise keep this loop going for ever.
    if (!session_.ProtocolError().empty() || (readSome && Clock::now() >= deadline)) return true;
    if (untilHandedOver && session_.HandOverAnswered()) return true;
    // The server's answers come in small pieces, and a server with Nagle's rule on holds the
    // next piece until the last one is acknowledged: acknowledge at once, not ~40 ms later. The
    // kernel drops back to delayed acknowledgements by itself, so this is asked before each read.
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    pollfd p{fd_, POLLIN, 0};
    // Once something came, only what is already there is taken, without waiting again.
    const int ready = poll(&p, 1, readSome ? 0 : MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (address_.protocol == NetProtocol::Rfc2217) {
        session_.Receive(bytes);
      } else if (rawText_.size() < Rfc2217Session::kMaxServerText) {
        rawText_.append(bytes.substr(0, Rfc2217Session::kMaxServerText - rawText_.size()));
      }
      readSome = true;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    serverGone_ = true;
    return false;
  }
}

void NetLine::SendAll(std::string_view bytes, Clock::time_point deadline, const char* what,
                      FailureStep step) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      const int left = MillisecondsLeft(deadline);
      if (left == 0) {
        Fail(FailureKind::kWriteFailed, step,
             where_ + ": the server did not take " + what + " in time. Check the network and " +
                 "the server, then try again.",
             {}, done > 0);
      }
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, left);
      continue;
    }
    serverGone_ = true;
    Fail(FailureKind::kWriteFailed, step,
         where_ + ": the server closed the connection while " + what + " was being sent (" +
             SystemReason(error) + "); it may not have arrived. Check the server, then try again.",
         SystemReason(error), true);
  }
}

void NetLine::Apply(const LineSettings& settings) {
  if (address_.protocol == NetProtocol::Rfc2217 && IsOpen()) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSettingsTimeoutMs);
    SendAll(session_.TakeReplies() + session_.SettingsRequest(settings), deadline,
            "the line settings", FailureStep::kSettings);
    AwaitSettingsAnswer(FailureStep::kSettings);
  }
  settings_ = settings;
}

void NetLine::Write(std::string_view bytes) {
  // A server that hung up since the last look would take the bytes into nowhere.
  if (!ReadAvailable(Clock::now())) {
    const std::string said = ServerSaid();
    if (!said.empty()) {
      FailRefused(FailureKind::kWriteFailed, FailureStep::kWrite, said, ". Nothing was sent.");
    }
    Fail(FailureKind::kWriteFailed, FailureStep::kWrite,
         where_ +
             ": the server closed the connection before anything was sent. Check the "
             "server, then try again.");
  }
  FailOnProtocolError(FailureKind::kWriteFailed, FailureStep::kWrite, "Nothing was sent.");
  const bool telnet = address_.protocol == NetProtocol::Rfc2217;
  if (telnet && !session_.BinaryToServer()) {
    // Without binary mode the server may change a byte above 0x7F; a CR is safe (it goes as CR
    // NUL), the rest is not, so such data is refused rather than sent changed.
    const std::size_t at = Rfc2217Session::FirstByteNotPlainText(bytes);
    if (at != std::string_view::npos) {
      Fail(FailureKind::kWriteFailed, FailureStep::kWrite,
           where_ + ": the server did not agree to binary transmission, so it may change byte " +
               ByteHex(bytes[at]) + " of the data. Nothing was sent. Let the server take binary " +
               "data (ser2net does unless told otherwise), or link the port as tcp://" + Server() +
               " if it also serves bare TCP.");
    }
  }
  // Over telnet the data travels with a query the server answers once it has passed the data
  // to its device, in the same segment, so the answer costs no extra wait before the frame.
  const std::string wire =
      telnet ? session_.TakeReplies() + session_.EncodeData(bytes) + session_.HandOverQuery()
             : std::string(bytes);
  if (telnet) {
    // The answer is a small piece the server holds back while an earlier one is not yet
    // acknowledged (Nagle's rule): acknowledge at once, as for the settings.
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs) +
                        TransmitTime(bytes.size(), settings_);
  SendAll(wire, deadline, "the data", FailureStep::kWrite);
  bytesSent_ += bytes.size();
  lastWrite_ = Clock::now();
}

void NetLine::Close() {
  if (!IsOpen()) return;
  if (bytesSent_ > 0) {
    // The server drops what its line has not sent yet when the client hangs up, so the
    // connection stays until the data has had time to leave, with a margin for the server.
    // That time runs from when the server passed the data to its line: a busy server may take
    // it long after it was sent. A telnet server says when, by answering the query sent after
    // the data; one that does not answer in time, and a raw server, are counted from the last
    // write. A raw server gives no sign at all before the connection ends (ser2net, seeing the
    // end, writes what it read, then closes its line and drops what is unsent), so ending the
    // sending side early to wait for its close would only shorten the frame's time.
    Clock::time_point handedOver = lastWrite_;
    bool connected = true;
    if (address_.protocol == NetProtocol::Rfc2217) {
      const auto deadline = lastWrite_ + std::chrono::milliseconds(kHandOverTimeoutMs);
      while (connected && !session_.HandOverAnswered() && Clock::now() < deadline) {
        connected = ReadAvailable(deadline, true);
        FailOnProtocolError(FailureKind::kCloseFailed, FailureStep::kClose,
                            "The data was sent before that, but it may not have arrived.", true);
      }
      if (session_.HandOverAnswered()) handedOver = Clock::now();
    }
    const auto until =
        handedOver + TransmitTime(bytesSent_, settings_) + std::chrono::milliseconds(kHoldMarginMs);
    while (connected && Clock::now() < until) {
      connected = ReadAvailable(until);
      FailOnProtocolError(FailureKind::kCloseFailed, FailureStep::kClose,
                          "The data was sent before that, but it may not have arrived.", true);
    }
    if (!connected) {
      // A raw server answers a client it will not serve with one line and hangs up, which may
      // come only after the data went: the data went nowhere then.
      const std::string said = ServerSaid();
      if (!said.empty()) {
        FailRefused(FailureKind::kCloseFailed, FailureStep::kClose, said,
                    ", so the data did not reach its device.");
      }
      Fail(FailureKind::kCloseFailed, FailureStep::kClose,
           where_ + ": the server closed the connection before the data had time to leave its " +
               "serial line, so it may not have arrived. Check the server, then try again.",
           {}, true);
    }
    unconfirmed_ = where_ +
                   ": the frame was handed to the network serial server, which cannot confirm " +
                   "that it reached the board" +
                   (address_.protocol == NetProtocol::RawTcp
                        ? " (a raw TCP server reports nothing of its serial line)"
                        : " (the server does not report when its serial line has sent it)") +
                   ". The board's state is remembered as unconfirmed";
  }
  Release();
}

void NetLine::Release() {
  if (fd_ < 0) return;
  // Unread data at close would make the kernel reset the connection instead of ending it.
  if (!serverGone_) ReadAvailable(Clock::now());
  close(fd_);
  fd_ = -1;
}

}  // namespace line
