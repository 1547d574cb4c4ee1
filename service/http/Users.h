#pragma once

// Who may log in: the users file, lines NAME:HASH, the hash as mkpasswd or `openssl passwd -6`
// make it (yescrypt or SHA-512 crypt), checked with libcrypt. The file must be private to its
// owner. Passwords are never kept, logged or shown.

#include <map>
#include <string>
#include <string_view>

namespace http {

class Users {
 public:
  // Reads and checks the file; throws ConfigError ("FILE:LINE: what is wrong").
  static Users Load(const std::string& path);

  // Whether `password` is the user's. Takes about as long for an unknown name as for a known
  // one, so the answer's time does not tell which names exist.
  bool Check(std::string_view name, std::string_view password) const;

  bool Empty() const { return hashes_.empty(); }

 private:
  std::map<std::string, std::string, std::less<>> hashes_;
  std::string decoy_;  // a hash checked for unknown names
};

}  // namespace http
