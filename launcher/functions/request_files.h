// Files that the daemon writes for one web request's user (file arguments,
// environment copies, icons): the page's data in them is that user's, so
// each file is readable by that user alone. The daemon writes them as
// itself in folders of its own, then gives each one to the user: mode 0600,
// owned by the user, so the user's programs read it and no other account
// can. Without a user the file stays the daemon's own, mode 0600.
#pragma once

#include <optional>
#include <string>

#include "launcher/web/rosette_request_info.h"
#include "platform/error.h"
#include "platform/user.h"

namespace FunctionalCore {

// The account of the session bound to the request's web session, if any.
std::optional<platform::UserAccount> RequestUser(const RosetteRequestInfo& request);

// Replaces `path` with `content` in one step, as a file only `owner` (or,
// without one, the daemon's account) may read.
platform::Error WriteRequestFile(const std::string& path, const std::string& content,
                                 const platform::UserAccount* owner);

// Gives the file the daemon's tools wrote at `path` to `owner` the same way;
// the file must be the daemon's own regular file (no link is followed).
platform::Error GiveRequestFile(const std::string& path, const platform::UserAccount* owner);
// The same for a folder of the daemon's: mode 0700, then `owner`'s.
platform::Error GiveRequestFolder(const std::string& path, const platform::UserAccount* owner);

// The folder "u<uid>" of `owner` inside the daemon's folder `parent`, where
// that user's helper downloads: the user may not write in the daemon's
// folder, and one folder shared by all users would let one user's file stand
// in for another's download. Made for the user alone (mode 0700, owned by
// the user, never through a link); an existing one is used only when it is
// a folder, no link, the user's own and closed to every other account.
// Empty on failure, with `reason`.
std::string UsersOwnFolder(const std::string& parent, const platform::UserAccount& owner, std::string& reason);

}  // namespace FunctionalCore
