// Walking an absolute path element by element without following a link
// unchecked, for the rules that decide whether root may use what a path
// names: each element is opened relative to the folder before it with
// O_PATH|O_NOFOLLOW and examined through that descriptor, so no element can
// be swapped for a link between the check and the use.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// Judges one element: `shown` is the path up to it ("/" for the root), `st`
// its status, `last` whether it is the element the path names. Answers an
// empty text to go on, else the reason to refuse.
using PathElementRule = std::function<std::string(const std::string& shown, const struct stat& st, bool last)>;
// Judges a link met on the way: `shown` is the path up to it, `st` the
// link's own status. Answers an empty text to follow it, else the reason to
// refuse.
using PathLinkRule = std::function<std::string(const std::string& shown, const struct stat& st)>;

// Walks `path` from "/" and hands every element, the folders first, to
// `rule`. A link that `followLink` accepts is followed: the elements of its
// target take its place (from "/" for an absolute target), "." and ".." of a
// target included, each judged by `rule` in turn; at most 40 links, as the
// kernel follows. On success `last` holds the O_PATH descriptor of the
// element the path leads to. kFileNotFound when an element is missing;
// kAccessDenied (errno 0) when the path is not absolute, holds a "." or ".."
// element, or a rule refuses an element or a link, with `reason` saying
// which and why.
Error WalkPath(const std::string& path, const PathElementRule& rule, const PathLinkRule& followLink, UniqueFd& last,
               std::string& reason);

// WalkPath that follows no link at all (a link is refused as "is a link").
Error WalkWithoutLinks(const std::string& path, const PathElementRule& rule, UniqueFd& last, std::string& reason);

// The reason to refuse a folder `shown` that others than its owner may
// change: writable by group or others and not sticky (in a sticky folder,
// as /tmp, nobody renames or removes what is not theirs). Empty otherwise,
// and for anything that is no folder.
std::string OpenFolderReason(const std::string& shown, const struct stat& st);

// The permission bits in octal, for reasons.
std::string OctalMode(mode_t mode);

}  // namespace platform
