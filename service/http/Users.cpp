#include "service/http/Users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "service/http/Config.h"

namespace http {
namespace {

bool SameText(std::string_view a, std::string_view b) {
  // In constant time for equal lengths: a hash compared byte by byte must not tell how much of
  // it matched.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool KnownHash(std::string_view hash) {
  return hash.rfind("$y$", 0) == 0 || hash.rfind("$6$", 0) == 0;
}

std::string ReadPrivateFile(const std::string& path) {
  // Checked on the open descriptor: the file that is read is the file that was checked.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw ConfigError(path + ": " + std::strerror(errno));
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = std::string(": ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = " is not a regular file";
  } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    problem = " may be read by its group or others; make it private with chmod 600 " + path;
  }
  std::string content;
  char buf[4096];
  while (problem.empty()) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::string(": ") + std::strerror(errno);
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > (1 << 20)) problem = " is larger than 1 MB: not a users file";
  }
  close(fd);
  if (!problem.empty()) throw ConfigError(path + problem);
  return content;
}

}  // namespace

Users Users::Load(const std::string& path) {
  const std::string content = ReadPrivateFile(path);
  Users users;
  std::size_t start = 0;
  for (int line = 1; start < content.size(); ++line) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string text = content.substr(start, end - start);
    start = end + 1;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text.front() == '#') continue;
    const std::string where = path + ":" + std::to_string(line) + ": ";
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) {
      throw ConfigError(where + "not NAME:HASH");
    }
    const std::string name = text.substr(0, colon);
    const std::string hash = text.substr(colon + 1);
    if (!KnownHash(hash)) {
      // Never the line itself: it might be a password written in by mistake.
      throw ConfigError(where + "the hash of " + name +
                        " is not yescrypt ($y$) or SHA-512 crypt ($6$); make one with mkpasswd "
                        "or openssl passwd -6");
    }
    if (!users.hashes_.emplace(name, hash).second) {
      throw ConfigError(where + "user " + name + " is named twice");
    }
    if (users.decoy_.empty()) users.decoy_ = hash;
  }
  if (users.hashes_.empty()) {
    throw ConfigError(path + ": names no user (lines NAME:HASH, made with mkpasswd)");
  }
  return users;
}

bool Users::Check(std::string_view name, std::string_view password) const {
  const auto found = hashes_.find(name);
  const std::string& hash = found == hashes_.end() ? decoy_ : found->second;
  if (hash.empty() || password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string typed(password);
  const char* result = crypt_rn(typed.c_str(), hash.c_str(), data.get(), sizeof *data);
  const bool same = result && SameText(result, hash);
  explicit_bzero(data.get(), sizeof *data);
  explicit_bzero(typed.data(), typed.size());
  return same && found != hashes_.end();
}

}  // namespace http
