#pragma once

// Turns an address in this program back into the source line it was compiled from, with the
// debugging information the build keeps and binutils' addr2line, the way a developer would
// read the address of an error box.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/BuildFiles.h"

namespace testing_support {

// A source file as the build named it, made full: the build names files relative to the build
// folder's top (so that a compiler cache can hand objects from one clone to another), and this
// program sits one folder below that top.
inline std::string FullSourcePath(std::filesystem::path file) {
  if (file.is_relative()) file = BuildTop() / file;
  return std::filesystem::weakly_canonical(file).string();
}

// "file:line" of the innermost function at `offset` in the program file `module`, or empty when
// it cannot be told.
inline std::string SourceLineAt(const std::string& module, std::uintptr_t offset) {
  char command[4200];
  std::snprintf(command, sizeof command, "addr2line -i -e '%s' 0x%lx", module.c_str(),
                static_cast<unsigned long>(offset));
  FILE* pipe = popen(command, "r");
  if (!pipe) return {};
  char line[4096] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  if (!read) return {};
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Drop a discriminator note such as " (discriminator 2)".
  if (const auto note = text.find(" ("); note != std::string::npos) text.erase(note);
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || text.rfind("??", 0) == 0) return text;
  return FullSourcePath(text.substr(0, colon)) + text.substr(colon);
}

// The same for an address in this process.
inline std::string SourceLineOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info)) return {};
  const auto offset =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  return SourceLineAt(info.dli_fname && info.dli_fname[0] ? info.dli_fname : "/proc/self/exe",
                      offset);
}

// Whether this program was built with line information (the project's build presets all keep
// it); without it no address can be told back into a line.
inline bool HasLineInformation() {
  const std::string line = SourceLineOf(reinterpret_cast<const void*>(&HasLineInformation));
  return !line.empty() && line.rfind("??", 0) != 0;
}

// "file:line" for a line of the file that calls it, in the form SourceLineOf gives.
inline std::string SourceLine(const char* file, int line) {
  return FullSourcePath(file) + ":" + std::to_string(line);
}

}  // namespace testing_support
