#include "service/http/Server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>

#include "service/http/Api.h"
#include "service/http/Connections.h"
#include "service/http/EventStream.h"
#include "service/http/Guards.h"
#include "service/http/Library.h"
#include "service/http/Logins.h"
#include "service/http/Microhttpd.h"
#include "service/http/Routes.h"
#include "state/Files.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// `what` is the configuration key and only serves the messages, as in "cert_file /path/cert.pem:
// No such file or directory". An empty file is refused here, so that it fails with a clear message
// rather than inside the TLS setup.
std::string ReadFile(const std::string& path, const std::string& what) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw ConfigError(what + " " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte came; that is no end of file, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (content.empty()) throw ConfigError(what + " " + path + " is empty");
  return content;
}

struct Certificate {
  std::string cert, key;
  bool Given() const { return !cert.empty(); }
};

Certificate ReadCertificate(const Config& config) {
  if (config.certFile.empty()) return {};
  Certificate certificate;
  certificate.cert = ReadFile(config.certFile, "cert_file");
  // The key is a secret as the users' hashes are: from a file only its owner may read.
  constexpr std::size_t kLargest = 1 << 20;
  try {
    certificate.key =
        state::ReadPrivateFile(config.keyFile, "key_file " + config.keyFile, kLargest + 1);
  } catch (const state::PrivateFileError& e) {
    throw ConfigError(e.what());
  }
  if (certificate.key.empty()) throw ConfigError("key_file " + config.keyFile + " is empty");
  if (certificate.key.size() > kLargest) {
    throw ConfigError("key_file " + config.keyFile + " is larger than 1 MB: not a key");
  }
  return certificate;
}

// Why the request's Content-Length headers cannot be read one way only: given twice with
// different values, or as a list. The library reads the first; a proxy in front may read
// another, and the rest of the request would be taken for a request of its own.
std::optional<Reply> ConflictingLength(MHD_Connection* connection) {
  std::vector<std::string> lengths = mhd::Headers(connection, "Content-Length");
  bool conflict = false;
  for (const std::string& length : lengths) {
    conflict = conflict || length != lengths.front() || length.find(',') != std::string::npos;
  }
  if (!conflict) return std::nullopt;
  Reply reply = Problem(400, "the request gives Content-Length more than once, differently");
  reply.headers.emplace_back("Connection", "close");
  return reply;
}

}  // namespace

// The parts, and the library's entries that hand each event to the part whose job it is.
struct Server::Impl {
  Impl(Boards& b, const Config& c, const Limits& l, Log lg)
      : boards(b),
        config(c),
        limits(l),
        log(std::move(lg)),
        logins(limits, config.usersFile, !config.certFile.empty()),
        certificate(ReadCertificate(config)),
        hosts(config.allowedHosts.empty() ? DefaultAllowedHosts(config) : config.allowedHosts,
              certificate.Given()),
        streams(boards, limits),
        connections(limits, certificate.Given(), log) {}
  ~Impl() { Stop(); }

  Boards& boards;
  const Config config;
  const Limits limits;
  const Log log;
  Logins logins;
  const Certificate certificate;
  const HostGuard hosts;
  EventStreams streams;
  Connections connections;
  Watchdog watchdog;
  Face face{boards, logins, streams};
  MHD_Daemon* daemon = nullptr;
  std::mutex reloading;
  std::unique_ptr<FileWatch> watch;  // the users file's changes

  // ---- one request ----

  MHD_Result Answer(MHD_Connection* connection, const std::string& url, const std::string& method,
                    const char* upload, std::size_t* uploadSize, void** cls) {
    auto* body = static_cast<RequestBody*>(*cls);
    if (!body) {
      body = new RequestBody;
      *cls = body;
      const auto* ticket = static_cast<Connections::Ticket*>(mhd::SocketContext(connection));
      std::optional<Reply> refusal;
      if (ticket && ticket->refused) refusal = ticket->refusal;
      // Its headers have arrived: the whole request has the rest of its time.
      watchdog.HeadersArrived(connection, limits.requestTime);
      if (!refusal) refusal = ConflictingLength(connection);
      if (!refusal) refusal = hosts.Misdirected(connection);
      if (!refusal) refusal = HeadersTooLarge(connection, limits.requestMemory);
      if (!refusal) refusal = RequestBody::DeclaredTooLarge(connection);
      if (refusal) {
        body->answered = true;
        return mhd::Send(connection, *refusal);
      }
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      body->Append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (body->answered) return MHD_YES;
    body->answered = true;
    watchdog.Arrived(connection, std::nullopt);
    if (body->tooLarge) return mhd::Send(connection, RequestBody::TooLarge());
    return Route(face, Call{connection, url, method, body->text});
  }

  // ---- the library's entries ----

  static MHD_Result AccessEntry(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char* upload,
                                std::size_t* uploadSize, void** state) {
    // An exception must not pass through the library's C code, so it ends here: it is logged and
    // costs this one connection.
    try {
      return static_cast<Impl*>(cls)->Answer(connection, url ? url : "", method ? method : "",
                                             upload, uploadSize, state);
    } catch (const std::exception& e) {
      static_cast<Impl*>(cls)->log(std::string("http: ") + e.what());
      return MHD_NO;  // the library closes the connection
    }
  }

  static void CompletedEntry(void* cls, MHD_Connection* connection, void** state,
                             MHD_RequestTerminationCode) {
    delete static_cast<RequestBody*>(*state);
    *state = nullptr;
    // A connection kept open for another request gets the same time for it.
    auto* self = static_cast<Impl*>(cls);
    self->watchdog.Arrived(connection, Clock::now() + self->limits.requestTime);
  }

  static void ConnectionEntry(void* cls, MHD_Connection* connection, void** socketContext,
                              MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const int socket = mhd::Socket(connection);
      *socketContext = self->connections.Started(socket);
      if (socket >= 0) {
        self->watchdog.Opened(
            connection, socket,
            Clock::now() + std::min(self->limits.headersTime, self->limits.requestTime));
      }
    } else {
      self->watchdog.Closed(connection);
      self->connections.Ended(static_cast<Connections::Ticket*>(*socketContext));
      *socketContext = nullptr;
    }
  }

  static void LogEntry(void* cls, const char* format, va_list args) {
    // A longer message is cut to 511 characters. The library ends its messages with a line break,
    // which is taken off below.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static_cast<Impl*>(cls)->log("http: " + line);
  }

  void Start() {
    Web();  // a library that cannot be loaded is told before anything has started
    for (const Listen& listen : config.listen) connections.Listen(listen);
    // The face accepts the connections itself (Connections.cpp) and hands over those it admits.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                     MHD_USE_POLL | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
    if (certificate.Given()) flags |= MHD_USE_TLS;
    // The library's own limit never bites: ours come first, with room for the refusals over
    // HTTPS and for connections the library has not cleaned up yet.
    const unsigned libraryLimit = 2 * limits.connections + 16;
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Impl::LogEntry), this},
        {MHD_OPTION_CONNECTION_LIMIT, libraryLimit, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, nullptr},
        // Room beyond the headers' limit, so that the refusal is ours (HeadersTooLarge, as
        // problem+json); only headers past four times it get the library's own small page.
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(4 * limits.requestMemory),
         nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::CompletedEntry), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::ConnectionEntry), this},
    };
    if (certificate.Given()) {
      options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(certificate.key.data())});
      options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(certificate.cert.data())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon = Web().start_daemon(flags, 0, nullptr, nullptr, &Impl::AccessEntry, this,
                                MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!daemon) {
      const int error = errno;
      throw std::runtime_error("cannot start the HTTP face" +
                               (error ? std::string(": ") + std::strerror(error) : ""));
    }
    connections.Start([this](int socket, const sockaddr* address, socklen_t length) {
      return Web().add_connection(daemon, socket, address, length) == MHD_YES;
    });
    if (logins.Required()) {
      try {
        watch = std::make_unique<FileWatch>(logins.UsersFile(), [this] { ReloadUsers(); });
      } catch (const std::runtime_error& e) {
        // The system's watches may all be taken: the file is still read again at SIGHUP.
        log(std::string("http: ") + e.what() + "; it is read again at SIGHUP only");
      }
    }
  }

  // ---- the users file ----

  void ReloadUsers() {
    if (!logins.Required()) return;
    // One at a time: SIGHUP and the file's change may come together.
    std::lock_guard lock(reloading);
    const std::string& file = logins.UsersFile();
    try {
      const std::vector<std::string> lost = logins.Reload();
      std::string ended;
      for (const std::string& name : lost) ended += " " + name;
      if (!lost.empty()) {
        const std::set<std::string> gone(lost.begin(), lost.end());
        streams.End([&gone](const Who& who) { return gone.count(who.user) > 0; });
      }
      log("http: read " + file + " again: " + std::to_string(logins.UserCount()) + " users" +
          (ended.empty() ? "" : "; logins ended for:" + ended));
    } catch (const ConfigError& e) {
      log(std::string("http: cannot read the users file again, so the users as read before "
                      "still log in: ") +
          e.what() + " (it is read again when it changes)");
    }
  }

  void Stop() {
    watch.reset();
    connections.Stop();  // nothing more is handed to the library
    streams.Stop();
    if (daemon) Web().stop_daemon(daemon);
    daemon = nullptr;
  }
};

Server::Server(Boards& boards, const Config& config, const Limits& limits, Log log)
    : impl_(std::make_unique<Impl>(boards, config, limits, std::move(log))) {
  Impl& impl = *impl_;
  // Watched before the first client can connect, so that no stream misses a change.
  boards.Watch(
      [&impl](const std::string& board, const View& view) { impl.streams.Changed(board, view); });
  try {
    impl.Start();
  } catch (...) {
    boards.Watch({});
    throw;
  }
  if (ClearTextBeyondLoopback(config)) {
    impl.log(
        "http: listening beyond this machine without HTTPS: passwords and session cookies "
        "cross the network in clear; set cert_file and key_file");
  }
}

Server::~Server() {
  // The watcher goes before anything is torn down, so later board changes are no longer passed to
  // this server.
  impl_->boards.Watch({});
  impl_->Stop();
}

void Server::BoardsChanged() { impl_->streams.ListChanged(); }

void Server::ReloadUsers() { impl_->ReloadUsers(); }

std::vector<int> Server::Ports() const { return impl_->connections.Ports(); }

}  // namespace http
