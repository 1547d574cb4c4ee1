#pragma once

// Whether a folder that decides where frames go, or what a board is remembered to have, can be
// trusted: anyone who may add or replace its entries could point a port at another device or
// plant a board's state. Standard library and POSIX only, so that the port map and the store
// share the one rule.

#include <string>
#include <string_view>

namespace state {

// Empty when only the folder's owner may change its entries, or when it is shared on purpose:
// set-group-ID (so that what is made in it stays the group's, as the package's /var/lib/vostem,
// 2770, group dialout) and closed to others. Otherwise what to tell the user: `what` and the
// folder ("The port folder /srv/ports"), who may write it, what they could do (`risk`: "point a
// port at another device") and the remedy (chmod go-w). A folder that cannot be looked at is
// left to the caller's own checks.
std::string LooseFolderProblem(const std::string& folder, std::string_view what,
                               std::string_view risk);

// The same rule for one file that decides where frames go (the registry of boards): empty when
// neither its group nor others may write it, or when it cannot be looked at (the reader's own
// error says so). Otherwise what to tell the user, worded as for a folder.
std::string LooseFileProblem(const std::string& file, std::string_view what, std::string_view risk);

}  // namespace state
