#pragma once

// Small looks at the file system that the port map's parts, and the programs that list ports,
// share: the environment, a folder's entries, the first line of a small file, where a path
// really leads.

#include <string>
#include <vector>

namespace portmap::files {

// The value of an environment variable, or empty.
std::string Env(const char* name);

// The paths of a folder's entries whose names begin with `prefix`, sorted; none when the folder
// cannot be read.
std::vector<std::string> Entries(const std::string& folder, const std::string& prefix);

std::string BaseName(const std::string& path);

// The first line of a small file (sysfs attributes, /proc entries), or empty.
std::string FirstLine(const std::string& path);

// The path with every link resolved, or empty when it leads nowhere.
std::string RealPath(const std::string& path);

// Whether there is an entry at `path` (a link is not followed).
bool Exists(const std::string& path);

}  // namespace portmap::files
