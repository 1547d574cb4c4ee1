#pragma once

// Who may log in: the users file, lines NAME:HASH, the hash as mkpasswd or `openssl passwd -6`
// make it (yescrypt or SHA-512 crypt), checked with libcrypt. The file must be private to its
// owner. Passwords are never kept, logged or shown.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Fills `bytes` from the kernel's random source (for session tokens and keys); raises when it
// cannot.
void FillRandom(unsigned char* bytes, std::size_t size);

class Users {
 public:
  // Reads and checks the file; throws ConfigError ("FILE:LINE: what is wrong").
  static Users Load(const std::string& path);

  // Whether `password` is the user's. A failed check takes as long whoever is named: an unknown
  // name is checked against a hash of the costliest kind in the file, and a failure for a user
  // with a cheaper hash waits until that long has passed. So the time of a refusal tells neither
  // which names exist nor whose hash is the weaker.
  bool Check(std::string_view name, std::string_view password) const;

  bool Empty() const { return hashes_.empty(); }
  std::size_t Size() const { return hashes_.size(); }

  // The users of this file whose login `now` no longer takes: named there no more, or with
  // another hash (a changed password).
  std::vector<std::string> LostIn(const Users& now) const;

  // How long a failed check takes at least: the costliest hash of the file, as measured when
  // it was read.
  std::chrono::nanoseconds FailureTime() const { return failureTime_; }

 private:
  std::map<std::string, std::string, std::less<>> hashes_;
  std::string decoy_;  // a hash of the costliest kind, checked for unknown names
  std::chrono::nanoseconds failureTime_{0};
};

// Logins that passed lately, so that a script's every request does not pay for a full password
// hash (yescrypt is slow on purpose). An entry is a keyed hash (HMAC-SHA-256 under a key made at
// start) of the name, the password and the users file's identity, never the password itself; it
// lasts `lifetime` from the full check that passed, and all of them are dropped as soon as the
// users file changes. Failed logins are never kept. Safe to use from any thread.
class LoginCache {
 public:
  LoginCache(std::size_t capacity, std::chrono::milliseconds lifetime);

  // Whether this name and password passed a full check lately, against the users file at
  // `usersFile` as it is now.
  bool Passed(std::string_view name, std::string_view password, const std::string& usersFile);

  // Keeps a login that has just passed the full check.
  void Remember(std::string_view name, std::string_view password, const std::string& usersFile);

  std::size_t Size();
  // Forgets every login kept (the users were read again).
  void Forget();

 private:
  using Clock = std::chrono::steady_clock;
  // The key of a login, or nothing when the users file cannot be looked at (then nothing is kept).
  std::string Key(std::string_view name, std::string_view password, const std::string& usersFile);

  const std::size_t capacity_;
  const std::chrono::milliseconds lifetime_;
  unsigned char secret_[32];
  std::mutex mutex_;
  std::string identity_;                             // the users file's, when the entries were kept
  std::map<std::string, Clock::time_point> passed_;  // key: until when
};

}  // namespace http
