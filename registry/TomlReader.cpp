/*
 * Parses TOML with toml++ and turns what it finds wrong into one kind of exception. Parse yields a
 * table, which the caller then hands to OnlyKeys, Text and Number; nothing is remembered between
 * these calls. Fail puts file and line before the message and passes it to Throw, which raises it.
 */
#include "registry/TomlReader.h"

#include <cerrno>
#include <cstring>

#include "registry/Registry.h"

namespace registry {

void TomlReader::Throw(const std::string& what) const {
  // Should raise_ return, the throw below still keeps the [[noreturn]] promise.
  if (raise_) raise_(what);
  throw RegistryError(what);
}

toml::table TomlReader::Parse() const {
  try {
    return toml::parse_file(file_);
  } catch (const toml::parse_error& e) {
    // Saved first, because building the message may itself change errno.
    const int error = errno;
    if (e.source().begin.line == 0) {
      Throw(file_ + ": cannot read: " +
            (error ? std::string(std::strerror(error)) : std::string(e.description())));
    }
    Fail(e.source(), std::string(e.description()));
  }
}

toml::table TomlReader::Parse(std::string_view text) const {
  try {
    return toml::parse(text, std::string_view(file_));
  } catch (const toml::parse_error& e) {
    Fail(e.source(), std::string(e.description()));
  }
}

void TomlReader::Fail(const toml::source_region& where, const std::string& what) const {
  if (where.begin.line == 0) Throw(file_ + ": " + what);
  Throw(file_ + ":" + std::to_string(where.begin.line) + ": " + what);
}

void TomlReader::OnlyKeys(const toml::table& table, std::initializer_list<std::string_view> known,
                          const std::string& where) const {
  for (auto&& [key, value] : table) {
    bool found = false;
    for (std::string_view k : known) found = found || key.str() == k;
    if (!found) {
      std::string list;
      for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      Fail(key.source(), "unknown key \"" + std::string(key.str()) + "\" in " + where +
                             " (known keys: " + list + ")");
    }
  }
}

std::optional<std::string> TomlReader::Text(const toml::table& table, std::string_view key) const {
  const toml::node* node = table.get(key);
  if (!node) return std::nullopt;
  if (!node->is_string()) Fail(node->source(), std::string(key) + " must be a text in quotes");
  std::string value = node->as_string()->get();
  if (value.find('\0') != std::string::npos)
    Fail(node->source(), std::string(key) + " holds a NUL");
  return value;
}

std::optional<std::int64_t> TomlReader::Number(
    const toml::table& table, std::string_view key,
    std::optional<std::int32_t> (*read)(std::string_view), const toml::node*& node) const {
  node = table.get(key);
  if (!node) return std::nullopt;
  // An integer skips `read` and any range it enforces, so the caller must check the range; `node`
  // gives it the line to report.
  if (const auto* integer = node->as_integer()) return integer->get();
  if (const auto* text = node->as_string()) {
    if (const auto value = read(text->get())) return *value;
    Fail(node->source(), std::string(key) + " \"" + text->get() + "\" is not a number");
  }
  Fail(node->source(), std::string(key) + " must be a number");
}

}  // namespace registry
