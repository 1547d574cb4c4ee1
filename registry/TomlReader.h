#pragma once

// Reading a TOML file of ours strictly: every key known (a typo is an error with its line, not a
// setting silently ignored), every value of the type it must have, and each problem worded
// "FILE:LINE: what is wrong" (or "FILE: ..." when it has no line). The registry and the
// service's configuration read their files through it.

#include <toml++/toml.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace registry {

class TomlReader {
 public:
  // `Error` is the exception type each problem is raised as.
  using Raise = void (*)(const std::string& what);

  TomlReader(std::string file, Raise raise = nullptr) : file_(std::move(file)), raise_(raise) {}

  // The whole file; a file that cannot be read or parsed is raised.
  toml::table Parse() const;
  // `text` as the file's content: a text that cannot be parsed is raised.
  toml::table Parse(std::string_view text) const;

  [[noreturn]] void Fail(const toml::source_region& where, const std::string& what) const;

  // Every key of `table` must be one of `known`.
  void OnlyKeys(const toml::table& table, std::initializer_list<std::string_view> known,
                const std::string& where) const;

  // A text in quotes, without NUL; nothing when the key is absent.
  std::optional<std::string> Text(const toml::table& table, std::string_view key) const;

  // A number the way the window's boxes read it: a TOML integer, or a text such as "$0C".
  // `node` is set to the key's node when it is there.
  std::optional<std::int64_t> Number(const toml::table& table, std::string_view key,
                                     std::optional<std::int32_t> (*read)(std::string_view),
                                     const toml::node*& node) const;

  const std::string& File() const { return file_; }

 private:
  [[noreturn]] void Throw(const std::string& what) const;

  std::string file_;
  Raise raise_;
};

}  // namespace registry
