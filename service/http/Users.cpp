#include "service/http/Users.h"

#include <crypt.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "service/http/Config.h"
#include "service/http/Library.h"
#include "state/Files.h"

namespace http {
namespace {

bool SameText(std::string_view a, std::string_view b) {
  // In constant time for equal lengths: a hash compared byte by byte must not tell how much of
  // it matched.
  if (a.size() != b.size()) return false;
  // OR keeps every bit that ever differed: 'a' ^ 'b' gives 3, and no later equal byte can clear
  // it.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool KnownHash(std::string_view hash) {
  return hash.rfind("$y$", 0) == 0 || hash.rfind("$6$", 0) == 0;
}

// The users' hashes, from a file only its owner may read.
std::string ReadUsersFile(const std::string& path) {
  constexpr std::size_t kLargest = 1 << 20;
  std::string content;
  try {
    // The limit passed is one byte above kLargest, so that the size test below can tell a file of
    // exactly 1048576 bytes, which is accepted, from a longer one.
    content = state::ReadPrivateFile(path, path, kLargest + 1);
  } catch (const state::PrivateFileError& e) {
    throw ConfigError(e.what());
  }
  if (content.size() > kLargest) throw ConfigError(path + " is larger than 1 MB: not a users file");
  return content;
}

// Whether `password` hashes to `hash`. The working memory and the copy of the password are
// wiped before they are given back.
bool Hashes(std::string_view password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  std::string typed(password);
  const char* result = crypt_rn(typed.c_str(), hash.c_str(), data.get(), sizeof *data);
  const bool same = result && SameText(result, hash);
  explicit_bzero(data.get(), sizeof *data);
  explicit_bzero(typed.data(), typed.size());
  return same;
}

// What decides a hash's cost: its method and parameters, without the salt and the hash itself
// ("$y$j9T$", "$6$rounds=656000$", "$6$").
std::string Setting(const std::string& hash) {
  const std::size_t method = hash.find('$', 1);
  if (hash.rfind("$y$", 0) == 0) return hash.substr(0, hash.find('$', method + 1) + 1);
  if (hash.compare(method + 1, 7, "rounds=") == 0) {
    return hash.substr(0, hash.find('$', method + 1) + 1);
  }
  return hash.substr(0, method + 1);
}

}  // namespace

void FillRandom(unsigned char* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // getrandom may deliver less than asked: if 20 of 32 bytes arrive, the next turn asks for 12
    // at offset 20.
    const ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
}

Users Users::Load(const std::string& path) {
  const std::string content = ReadUsersFile(path);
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
  }
  if (users.hashes_.empty()) {
    throw ConfigError(path + ": names no user (lines NAME:HASH, made with mkpasswd)");
  }
  // One check of each kind of hash in the file, timed: the slowest is what an unknown name is
  // checked against, and how long every failed check takes.
  std::map<std::string, const std::string*> kinds;
  for (const auto& [name, hash] : users.hashes_) kinds.emplace(Setting(hash), &hash);
  for (const auto& [setting, hash] : kinds) {
    const auto start = std::chrono::steady_clock::now();
    Hashes("", *hash);
    const auto took = std::chrono::steady_clock::now() - start;
    if (users.decoy_.empty() || took > users.failureTime_) {
      users.decoy_ = *hash;
      users.failureTime_ = took;
    }
  }
  return users;
}

std::vector<std::string> Users::LostIn(const Users& now) const {
  std::vector<std::string> lost;
  for (const auto& [name, hash] : hashes_) {
    const auto found = now.hashes_.find(name);
    if (found == now.hashes_.end() || found->second != hash) lost.push_back(name);
  }
  return lost;
}

bool Users::Check(std::string_view name, std::string_view password) const {
  const auto start = std::chrono::steady_clock::now();
  const auto found = hashes_.find(name);
  const std::string& hash = found == hashes_.end() ? decoy_ : found->second;
  const bool nul = password.find('\0') != std::string_view::npos;
  // A password with a NUL is hashed all the same (as far as the NUL), so that its refusal
  // takes the time of any other.
  const bool same = !hash.empty() && Hashes(password.substr(0, password.find('\0')), hash);
  if (same && !nul && found != hashes_.end()) return true;
  std::this_thread::sleep_until(start + failureTime_);
  return false;
}

LoginCache::LoginCache(std::size_t capacity, std::chrono::milliseconds lifetime)
    : capacity_(capacity), lifetime_(lifetime) {
  FillRandom(secret_, sizeof secret_);
}

std::string LoginCache::Key(std::string_view name, std::string_view password,
                            const std::string& usersFile) {
  struct stat st {};
  if (stat(usersFile.c_str(), &st) != 0) return {};
  // Any edit, replacement or change of mode shows in one of these.
  std::string identity;
  for (const auto value :
       {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
        static_cast<long long>(st.st_size), static_cast<long long>(st.st_mode),
        static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
        static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)}) {
    identity += std::to_string(value) + ":";
  }
  if (identity != identity_) {
    passed_.clear();
    identity_ = identity;
  }
  // Each field with its length, so that no two logins make the same text.
  std::string text;
  for (const std::string_view field : {name, password, std::string_view(identity)}) {
    text += std::to_string(field.size()) + ":";
    text += field;
  }
  unsigned char digest[32];
  int failed = 1;
  try {
    failed = Web().hmac_fast(GNUTLS_MAC_SHA256, secret_, sizeof secret_, text.data(), text.size(),
                             digest);
  } catch (const std::runtime_error&) {
    // Without the library no login is remembered: each one is checked in full.
  }
  explicit_bzero(text.data(), text.size());
  if (failed) return {};
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool LoginCache::Passed(std::string_view name, std::string_view password,
                        const std::string& usersFile) {
  std::lock_guard lock(mutex_);
  const std::string key = Key(name, password, usersFile);
  if (key.empty()) return false;
  const auto found = passed_.find(key);
  if (found == passed_.end()) return false;
  // A hit does not extend the entry, so the full check is due again once the lifetime is over.
  if (Clock::now() >= found->second) {
    passed_.erase(found);
    return false;
  }
  return true;
}

void LoginCache::Remember(std::string_view name, std::string_view password,
                          const std::string& usersFile) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  const std::string key = Key(name, password, usersFile);
  if (key.empty()) return;
  const auto now = Clock::now();
  // A key already present is overwritten and needs no room. Otherwise expired entries go first,
  // and if that frees nothing, the one that would expire soonest.
  if (passed_.size() >= capacity_ && !passed_.count(key)) {
    for (auto it = passed_.begin(); it != passed_.end();) {
      it = it->second <= now ? passed_.erase(it) : std::next(it);
    }
    if (passed_.size() >= capacity_) {
      passed_.erase(
          std::min_element(passed_.begin(), passed_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  passed_[key] = now + lifetime_;
}

void LoginCache::Forget() {
  std::lock_guard lock(mutex_);
  passed_.clear();
}

std::size_t LoginCache::Size() {
  std::lock_guard lock(mutex_);
  return passed_.size();
}

}  // namespace http
