#include "state/FolderTrust.h"

#include <sys/stat.h>

#include <cstdio>

namespace state {
namespace {

// The path as a shell takes it, so the remedy can be pasted: bare when it holds only characters
// a shell leaves alone, else in single quotes. Control characters are written as escapes, so
// a folder's name can never reach a terminal raw.
std::string ShellPath(const std::string& path) {
  bool plain = !path.empty();
  for (unsigned char c : path) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || c == ',' ||
                      c == ':' || c == '@' || c >= 0x80;
    if (!safe) plain = false;
  }
  std::string out = plain ? "" : "'";
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else if (c == '\'') {
      out += "'\\''";
    } else {
      out += static_cast<char>(c);
    }
  }
  if (!plain) out += "'";
  return out;
}

// What to tell the user of `path`, which its group or others may write.
std::string LooseProblem(const std::string& path, const struct stat& st, std::string_view what,
                         std::string_view risk) {
  const bool others = st.st_mode & S_IWOTH;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const char* who = others ? "every user of this machine" : "every member of its group";
  return std::string(what) + " " + ShellPath(path) + " may be written by " + who + " (mode " +
         mode + "), who could " + std::string(risk) +
         ", so it is not used. Make it yours alone with: chmod go-w " + ShellPath(path) + ".";
}

}  // namespace

std::string LooseFolderProblem(const std::string& folder, std::string_view what,
                               std::string_view risk) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const bool others = st.st_mode & S_IWOTH;
  const bool group = st.st_mode & S_IWGRP;
  if (!others && (!group || (st.st_mode & S_ISGID))) return {};
  return LooseProblem(folder, st, what, risk);
}

std::string LooseFileProblem(const std::string& file, std::string_view what,
                             std::string_view risk) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return {};
  if (!(st.st_mode & (S_IWOTH | S_IWGRP))) return {};
  return LooseProblem(file, st, what, risk);
}

}  // namespace state
