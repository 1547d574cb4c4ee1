// vostemd: the relay boards of this machine on an MQTT broker and a web page, for home automation
// and for other machines. Runs in the foreground until SIGTERM or SIGINT; SIGHUP reads the registry
// of boards and the users file again.

#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Count.h"
#include "relay/Frame.h"
#include "service/Config.h"
#include "service/core/Metrics.h"
#include "service/core/Service.h"
#include "service/core/SystemBoards.h"
#include "service/http/Server.h"
#include "service/http/ServiceBoards.h"
#include "service/http/Users.h"
#include "service/mqtt/Face.h"
#include "state/ServiceLock.h"
#include "state/Store.h"

namespace {

constexpr int kFailed = 1;
constexpr int kBadInput = 2;

void PrintHelp() {
  std::printf(
      "Usage: vostemd --config FILE [--check]\n"
      "Puts the relay boards of the registry (boards.toml) on the MQTT broker that FILE\n"
      "names ([mqtt]) and on a web page with a JSON API ([http]): commands from either switch\n"
      "them, and their states, including frames that vostemctl or the window sent, are\n"
      "published there. Runs in the foreground until SIGTERM or SIGINT; SIGHUP reads the\n"
      "registry and the users file again.\n"
      "\n"
      "  -c, --config=FILE  the configuration (TOML); see vostemd(8)\n"
      "      --check        read and check the configuration, the password file and the\n"
      "                     registry of boards, then exit\n"
      "  -h, --help         show this help\n"
      "  -V, --version      show the version\n"
      "\n"
      "Exit status: 0 stopped normally or the configuration is right; 1 the service could not\n"
      "start; 2 a usage error or a wrong configuration (FILE:LINE: what is wrong).\n");
}

std::mutex logMutex;

// One line per event on standard error, which the journal keeps under a service.
void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex);
  std::fprintf(stderr, "vostemd: %s\n", line.c_str());
  std::fflush(stderr);
}

// Whether standard error is the journal's stream (systemd names it in JOURNAL_STREAM as
// DEVICE:INODE): then a change goes to the journal with fields of its own instead.
bool ErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!stream || fstat(STDERR_FILENO, &st) != 0) return false;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == stream;
}

// One entry in the journal's native protocol: one datagram of FIELD=value lines. Values are
// made one line (the protocol's simple form), which keeps every field a plain match for
// journalctl. False when the journal did not take it.
bool SendToJournal(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string datagram;
  for (const auto& [name, value] : fields) {
    std::string line = value;
    for (char& c : line) {
      if (c == '\n') c = ' ';
    }
    datagram += name + "=" + line + "\n";
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/run/systemd/journal/socket");
  const bool sent = sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&address), sizeof address) >= 0;
  close(fd);
  return sent;
}

// Every frame the service sent, as one line of its log: "greenhouse: outputs 0000 (confirmed),
// by ada through http". Under journald also with fields, so that
// journalctl -u vostemd VOSTEM_BOARD=greenhouse finds a board's changes.
void LogChange(const core::Served& board, const core::Outcome& outcome) {
  if (!outcome.view) return;
  const std::string face(state::FaceName(outcome.origin.face));
  const std::string outputs = outcome.view->outputs.Text();
  const std::string line = "board " + board.board.id + ": outputs " + outputs + " (" +
                           (outcome.view->confirmed ? "confirmed" : "unconfirmed") + "), by " +
                           (outcome.origin.who.empty() ? "?" : outcome.origin.who) + " through " +
                           face;
  static const bool journal = ErrorIsJournal();
  if (journal && SendToJournal({{"MESSAGE", "vostemd: " + line},
                                {"PRIORITY", "6"},
                                {"SYSLOG_IDENTIFIER", "vostemd"},
                                {"VOSTEM_BOARD", board.board.id},
                                {"VOSTEM_OUTPUTS", outputs},
                                {"VOSTEM_FACE", face},
                                {"VOSTEM_WHO", outcome.origin.who},
                                {"VOSTEM_FRAME", outcome.view->frame.empty()
                                                     ? std::string()
                                                     : relay::FrameText(outcome.view->frame)}})) {
    return;
  }
  Log(line);
}

// The service manager's readiness protocol: one datagram to $NOTIFY_SOCKET. Nothing when not
// started by it.
void Notify(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || (path[0] != '/' && path[0] != '@') ||
      std::strlen(path) >= sizeof(sockaddr_un{}.sun_path)) {
    return;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
             size) < 0) {
    Log(std::string("cannot tell the service manager: ") + std::strerror(errno));
  }
  close(fd);
}

// SIGHUP: the registry read again. One that cannot be read keeps the boards that run.
void Reload(const service::Config& config, core::Service& core, http::Server* server) {
  service::Config again = config;
  try {
    service::LoadBoards(again);
  } catch (const service::ConfigError& e) {
    Log(std::string("cannot read the registry of boards again, so the ") +
        base::Count(core.ServedBoards().size(), "board", "boards") +
        " already served stay: " + e.what());
    return;
  }
  std::string added, removed;
  const std::vector<core::ServedBoard> before = core.ServedBoards();
  for (const registry::Board& board : again.boards) {
    bool known = false;
    for (const core::ServedBoard& old : before) known = known || old->board.id == board.id;
    if (!known) added += " " + board.id;
  }
  for (const core::ServedBoard& old : before) {
    bool kept = false;
    for (const registry::Board& board : again.boards) kept = kept || old->board.id == board.id;
    if (!kept) removed += " " + old->board.id;
  }
  const std::size_t count = again.boards.size();
  core.Reload(std::move(again.boards));
  if (server) server->BoardsChanged();
  Log("read " + again.registryFile + " again: " + base::Count(count, "board", "boards") +
      (added.empty() ? "" : "; added:" + added) + (removed.empty() ? "" : "; removed:" + removed));
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread: the service's threads (a worker per line, a connection
  // thread per web client, the MQTT client's) allocate little and seldom at once, and an arena
  // of their own each would keep memory that one arena reuses.
  mallopt(M_ARENA_MAX, 1);
  static const option longOptions[] = {{"config", required_argument, nullptr, 'c'},
                                       {"check", no_argument, nullptr, 'k'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, 'V'},
                                       {nullptr, 0, nullptr, 0}};
  std::string configFile;
  bool check = false;
  for (;;) {
    const int c = getopt_long(argc, argv, "c:hV", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        configFile = optarg;
        break;
      case 'k':
        check = true;
        break;
      case 'h':
        PrintHelp();
        return 0;
      case 'V':
        std::printf("vostemd %s\n", VOSTEM_VERSION);
        return 0;
      default:
        std::fprintf(stderr, "Try 'vostemd --help' for more information.\n");
        return kBadInput;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "vostemd: unexpected argument '%s'\n", argv[optind]);
    std::fprintf(stderr, "Try 'vostemd --help' for more information.\n");
    return kBadInput;
  }
  if (configFile.empty()) {
    std::fprintf(stderr, "vostemd: no configuration: give --config FILE\n");
    std::fprintf(stderr, "Try 'vostemd --help' for more information.\n");
    return kBadInput;
  }

  service::Config config;
  std::string password;
  try {
    config = service::LoadConfig(configFile);
    password = service::ReadPassword(config);
    service::LoadBoards(config);
    if (config.http) {
      http::Check(*config.http, configFile);
      // The users file read now, as the MQTT password file is: a wrong one is the
      // configuration's fault, found by --check too.
      if (!config.http->usersFile.empty()) http::Users::Load(config.http->usersFile);
    }
  } catch (const service::ConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kBadInput;
  } catch (const http::ConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kBadInput;
  }
  if (check) {
    std::string faces;
    if (config.broker.on) {
      faces += ", broker " + config.broker.url + ", client id " + config.broker.clientId;
    }
    if (config.http) {
      faces += ", HTTP on";
      for (const http::Listen& listen : config.http->listen) faces += " " + listen.Text();
    }
    std::printf("%s: %s from %s%s\n", configFile.c_str(),
                base::Count(config.boards.size(), "board", "boards").c_str(),
                config.registryFile.c_str(), faces.c_str());
    return 0;
  }

  // The signals that stop the service (and SIGHUP, which reloads) are taken by this thread alone,
  // with sigwait: every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, s);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int status = 0;
  try {
    std::unique_ptr<core::Boards> boards = core::MakeSystemBoards(Log);
    // The service's own state folder when systemd gives one, else beside the board states.
    std::string folder;
    if (const char* own = std::getenv("STATE_DIRECTORY"); own && own[0] == '/') {
      folder = std::string(own).substr(0, std::string(own).find(':'));
    } else {
      folder = state::Store().Folder();
    }
    const bool mqtt = config.broker.on;
    core::Service::Options options;
    options.pulseJournal = folder + "/vostemd-" +
                           (mqtt ? config.broker.clientId : service::DefaultClientId()) + ".pulses";
    // The core owns the lines' workers, the pulses and the served boards (the one copy of the
    // registry's that every face reads: moved in, as a reload reads the registry anew); each face
    // listens to it from before it starts, so the restored states reach them.
    const std::size_t served = config.boards.size();
    core::Service core(*boards, std::move(config.boards), Log, options);
    core::Metrics metrics(core);
    core::Listener changes;
    changes.pressed = [](const core::Served& board, core::Attempt, const core::Outcome& outcome) {
      LogChange(board, outcome);
    };
    const core::Service::ListenerId logging = core.Listen(std::move(changes));
    std::optional<mqtt::Face> broker;
    if (mqtt) {
      broker.emplace(config.broker, std::move(password), core, Log,
                     config.registryFile.empty() ? config.file : config.registryFile,
                     VOSTEM_VERSION);
      metrics.MqttConnected(false);
      broker->WatchConnection([&metrics](bool connected) { metrics.MqttConnected(connected); });
    }
    std::optional<http::ServiceBoards> web;
    if (config.http) web.emplace(core, &metrics);
    // Held for the service's whole life: vostemctl warns when an output with an auto_off is
    // switched on and nobody holds it, since nobody would switch that output off.
    std::optional<state::ServiceLock> running;
    try {
      running.emplace(state::Store());
    } catch (const state::StateError& e) {
      Log(std::string(e.what()) + " This service runs all the same.");
    }
    core.Start();
    if (broker) broker->Start();
    std::unique_ptr<http::Server> server;
    std::string faces;
    if (mqtt) {
      faces += ", broker " + config.broker.url + ", topics under " + config.broker.baseTopic + "/";
    }
    if (config.http) {
      server = std::make_unique<http::Server>(*web, *config.http, http::Limits{}, Log);
      const std::vector<int> ports = server->Ports();
      const char* scheme = config.http->certFile.empty() ? "http" : "https";
      for (std::size_t i = 0; i < config.http->listen.size() && i < ports.size(); ++i) {
        http::Listen listen = config.http->listen[i];
        listen.port = ports[i];
        faces += std::string(", ") + scheme + "://" + listen.Text() + "/";
      }
    }
    Log("running: " + base::Count(served, "board", "boards") + faces);
    Notify("READY=1");
    int signal = 0;
    for (;;) {
      sigwait(&stopSignals, &signal);
      if (signal != SIGHUP) break;
      Reload(config, core, server.get());
      // And who may log in (also followed by itself, as soon as the users file changes).
      if (server) server->ReloadUsers();
    }
    Notify("STOPPING=1");
    Log(std::string("stopping (") + strsignal(signal) + ")");
    // The HTTP face first: the changes its clients wait for are still carried out meanwhile.
    // Then the core, whose pulses end with their frames told to the broker, then the broker.
    const auto stopping = std::chrono::steady_clock::now();
    server.reset();
    core.Stop();
    core.Unlisten(logging);
    // The whole stop stays within 2 seconds: the broker gets what is left of them, and a
    // moment at least to say offline.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopping);
    if (broker && !broker->Stop(std::max(200, 1800 - static_cast<int>(spent.count())))) {
      // Pulses are ended; what is left is a connection attempt the system would time out.
      Log("stopped; a connection attempt to the broker was still pending");
      std::fflush(nullptr);
      std::_Exit(0);
    }
  } catch (const std::exception& e) {
    Log(e.what());
    status = kFailed;
  }
  return status;
}
