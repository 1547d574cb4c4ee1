#pragma once

// ser2net, the network serial server from Debian, run in the foreground for a test: each
// accepter listens on a free loopback port in front of a device (usually a pseudo-terminal the
// test holds). It keeps running with a bad configuration and may ignore the first SIGTERM, so
// it is waited for until its ports listen, and stopped with TERM, TERM, then KILL.
//
// A port found free may be taken by another program before ser2net binds it; ser2net then
// says so in its log and runs on without it. So a port counts as ready only when the socket
// listening on it is one of this ser2net's own descriptors, and a first start that lost a port
// is made again on other ports.

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempFolder.h"

namespace testing_support {

// A loopback TCP port nobody listens on right now.
inline int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// The socket (its inode) listening on the loopback TCP port, from the kernel's own table; empty
// when nothing listens there.
inline std::string ListenerInode(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
      return inode;
    }
  }
  return {};
}

// Whether something listens on the loopback TCP port.
inline bool Listening(int port) { return !ListenerInode(port).empty(); }

// Whether process `pid` holds the socket with this inode.
inline bool HoldsSocket(pid_t pid, const std::string& inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (!fds) return false;
  const std::string wanted = "socket:[" + inode + "]";
  bool held = false;
  while (const dirent* e = readdir(fds)) {
    char target[64];
    const ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted) held = true;
  }
  closedir(fds);
  return held;
}

class Ser2net {
 public:
  struct Accepter {
    bool rfc2217;
    std::string device;
    int port = 0;  // filled in
  };

  explicit Ser2net(std::vector<Accepter> accepters) : accepters_(std::move(accepters)) {
    for (int attempt = 1;; ++attempt) {
      ChoosePorts();
      if (Launch()) return;
      const std::string log = Log();
      Stop();
      if (attempt == kAttempts) {
        throw std::runtime_error("ser2net lost a port to another program " +
                                 std::to_string(kAttempts) + " times: " + log);
      }
    }
  }
  ~Ser2net() { Stop(); }

  int Port(std::size_t accepter) const { return accepters_.at(accepter).port; }
  std::string Url(std::size_t accepter) const {
    const Accepter& a = accepters_.at(accepter);
    return std::string(a.rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(a.port);
  }
  std::string Log() const {
    std::ifstream log(folder_.Path() + "/ser2net.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
  }

  // Starts it again, on the ports it had.
  void Start() {
    if (Launch()) return;
    const std::string log = Log();
    Stop();
    throw std::runtime_error("another program took a port of ser2net's: " + log);
  }

  // Stops it from running, as a machine too busy to schedule it does, and lets it go on.
  void Pause() const { kill(pid_, SIGSTOP); }
  void Resume() const { kill(pid_, SIGCONT); }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    for (int signal : {SIGTERM, SIGTERM, SIGKILL}) {
      kill(pid_, signal);
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

 private:
  static constexpr int kAttempts = 5;

  static std::string Program() {
    for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net"}) {
      if (access(path, X_OK) == 0) return path;
    }
    return "ser2net";
  }

  void ChoosePorts() {
    std::ofstream config(folder_.Path() + "/ser2net.yaml");
    int n = 0;
    for (Accepter& a : accepters_) {
      a.port = FreeTcpPort();
      // The device's own settings say 9600: a client that sets the line must change them.
      config << "connection: &c" << n++ << "\n"
             << "  accepter: " << (a.rfc2217 ? "telnet(rfc2217),tcp" : "tcp") << ",127.0.0.1,"
             << a.port << "\n"
             << "  connector: serialdev," << a.device << ",9600n81,local\n";
    }
  }

  // Runs ser2net and waits until each of its ports listens on a socket of its own: true then,
  // false when another program has one of them.
  bool Launch() {
    const std::string program = Program();
    const std::string config = folder_.Path() + "/ser2net.yaml";
    const std::string log = folder_.Path() + "/ser2net.log";
    std::ofstream(log, std::ios::trunc).close();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (!freopen(log.c_str(), "a", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
      execlp(program.c_str(), program.c_str(), "-n", "-d", "-c", config.c_str(), nullptr);
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      bool all = true;
      for (const Accepter& a : accepters_) {
        const std::string inode = ListenerInode(a.port);
        all = all && !inode.empty() && HoldsSocket(pid_, inode);
      }
      if (all) return true;
      // ser2net runs on without a port it could not bind, and says why.
      if (Log().find("Address already in use") != std::string::npos) return false;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("ser2net ended at start: " + Log());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        const std::string said = Log();
        Stop();
        throw std::runtime_error(
            "ser2net did not listen on its ports within 10 seconds (or another program does): " +
            said);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<Accepter> accepters_;
  TempFolder folder_{"vostem-ser2net"};
  pid_t pid_ = -1;
};

}  // namespace testing_support
