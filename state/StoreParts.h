#pragma once

// What the store's files share among themselves (state/ only): the escapes of the file format,
// the rules for what may be opened in the folder, the names of its files.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace state::detail {

// Line texts in files and messages, their control characters as escapes (StateFile.cpp).
std::string Escaped(std::string_view text);
bool ParseAddress(std::string_view text, int& address);

// Opens a file descriptor on `path` for a state file or a lock file: never through a symbolic
// link, never blocking on a FIFO someone put there. -1 with errno on failure.
int OpenNoFollow(const std::string& path, int flags, mode_t mode = 0);
// "a folder", "a FIFO", ...: what a path is, for messages.
std::string KindOf(mode_t mode);
// The mode of new files: a folder its group may write is shared, so its files are too.
mode_t FileMode(const std::string& folder);
// The line and address a board file's name stands for, as far as the name tells: a long line's
// name keeps only its beginning. False for a name that is no board file's.
bool SplitBoardName(std::string_view name, std::string& line, int& address, bool& whole);
// The folder and the ones above it, made 0700 when missing; throws StateError.
void MakeFolders(const std::string& path);

}  // namespace state::detail
