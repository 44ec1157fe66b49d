// Files and folders that nobody but the process's own user may influence: a
// folder under a world-writable place (the temporary folder) used only when it
// is the user's own, and a file replaced in one step so that a reader never
// sees it half written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// Makes the folder with mode 0700 when it does not exist, then checks it
// without following links: it must be a folder (not a link), owned by the
// effective user, and writable by nobody else (no group or other write bit).
// kAccessDenied when it exists but fails the check.
Error MakePrivateFolder(const std::string& path);

// Replaces the file's content in one step: a temporary file beside it
// (O_EXCL; the permission bits of the file it replaces, or newFileMode for a
// new file), the whole content written, fsync, rename over the file, fsync of
// the folder. On failure the old file is left untouched and the temporary
// file removed.
Error ReplaceFileAtomically(const std::string& path, const std::string& content, std::uint32_t newFileMode);

// The same replacement for a file only this account may read: the new file
// has mode 0600 whatever the mode of the file it replaces.
Error ReplacePrivateFile(const std::string& path, const std::string& content);

// The same replacement for a file only one account may read, whichever
// account writes it: the new file has mode 0600 and belongs to the user `uid`
// and the group `gid`, set on the temporary file before it takes the file's
// place, so no other account can open it at any moment. Only root may give a
// file to another account (kAccessDenied otherwise, nothing left behind).
Error ReplaceFileOwnedBy(const std::string& path, const std::string& content, std::uint32_t uid, std::uint32_t gid);

// Makes a new folder, mode 0700, that belongs to the user `uid` and the group
// `gid`: a place where a program run as that account may write while the
// folder holding it stays closed. The parent is opened without following a
// link and the last name must not exist yet (kAlreadyExists otherwise: a link
// or anything else planted there is never used); the owner is set through a
// descriptor of the new folder, checked to be the folder just made. Only root
// may give a folder to another account (kAccessDenied otherwise, nothing left
// behind).
Error MakeFolderOwnedBy(const std::string& path, std::uint32_t uid, std::uint32_t gid);

// The account and group a file is given to.
struct FileOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Closes a regular file of the effective user to every other account, or
// gives it to `owner`: it is opened without following a link and without
// blocking, checked through its descriptor to be a regular file of the
// effective user, and gets mode 0600, then `owner` when one is given. Only
// root may give a file to another account. kAccessDenied (errno 0) when the
// path is not such a file (a link, a FIFO, another account's file).
Error RestrictFileTo(const std::string& path, const std::optional<FileOwner>& owner);
// The same for a folder of the effective user: mode 0700, then `owner`.
Error RestrictFolderTo(const std::string& path, const std::optional<FileOwner>& owner);

// Makes a new folder "<parent>/<prefix>XXXXXX" (mkdtemp: a random name, mode
// 0700, the effective user's) and sets `path` to it.
Error MakeFolderIn(const std::string& parent, const std::string& prefix, std::string& path);

// Removes, in `folder`, what a replacement cut short (a crash between the
// temporary file and the rename) left behind: entries named "<file>.tmp-"
// and six more characters that are regular files owned by this account. Links
// are removed as links, never followed. Returns how many were removed.
std::size_t RemoveStaleReplacements(const std::string& folder);

// Reads a file that decides what the process trusts (a configuration or a
// trust store beside the program). It is opened without following a link and
// without blocking, and accepted only when, checked through its descriptor, it
// is a regular file owned by root or by the effective user, writable by no
// one else (no group or other write bit), and at most `maxBytes` long.
// kFileNotFound when it does not exist; kAccessDenied with errno 0 when it
// exists but fails the check; kInvalidData (EFBIG) when it is too long.
Error ReadTrustedFile(const std::string& path, std::size_t maxBytes, std::string& content);

// Reads a file that holds a secret of this account: opened without following
// a link and without blocking, and accepted only when, checked through its
// descriptor, it is a regular file owned by the effective user that nobody
// else may read, write or run (no group or other bit), at most `maxBytes`
// long. Errors as for ReadTrustedFile.
Error ReadPrivateFile(const std::string& path, std::size_t maxBytes, std::string& content);

// Reads at most `maxBytes` from the start of a file that holds a secret of
// this account (the checks of ReadPrivateFile); a longer file is read up to
// the cap instead of refused, so a reader of a growing file still gets its
// head. Errors as for ReadPrivateFile, without the length error.
Error ReadPrivateFileHead(const std::string& path, std::size_t maxBytes, std::string& content);

// Reads at most `maxBytes` from the end of such a file (the checks of
// ReadPrivateFile): a file that only grows at its end (a log of entries, the
// later winning) gives its newest part. *whole is true when the content
// starts at the file's start; otherwise its first line is most likely cut.
Error ReadPrivateFileTail(const std::string& path, std::size_t maxBytes, std::string& content, bool* whole);

// Appends `content` to a file only this account may use, holding an OFD write
// lock on it for the write, so that writers of every thread and process that
// take the lock never interleave. The file is created with mode 0600 when
// missing, opened without following a link, and must be a regular file of the
// effective user that nobody else may read, write or run (kAccessDenied with
// errno 0 otherwise). The lock is waited for up to `waitMs` (kTimeout); a file
// replaced while waiting is opened again, so nothing lands in a file that is
// no longer in its place. A content that could not be written whole (a full
// disk) is taken back: the file ends where it ended before.
Error AppendToPrivateFile(const std::string& path, const std::string& content, int waitMs);

// The same for a file of lines and a content of whole lines: a last line the
// file holds without its line feed (torn by a writer that died in the middle
// of it, a crash or a power loss) is cut off first, so that the content
// begins on a line of its own instead of being glued to the torn one. A
// content that could not be written whole leaves the file without the torn
// line either.
Error AppendLinesToPrivateFile(const std::string& path, const std::string& content, int waitMs);

// Rewrites a file only this account may use from its own content, under the
// lock of AppendToPrivateFile: the file (created when missing, checked the
// same way) is locked, read whole, whatever its length, in pieces of at most
// `pieceBytes` handed to `feed` in order, and what `finish` answers then
// replaces the file (ReplacePrivateFile) before the lock is let go. So an
// append of another thread or process lands either before the read (and
// `feed` sees it) or in the new file, never in between where the replacement
// would drop it; and no part of the file is replaced unread. A failed read
// leaves the file as it was.
Error UpdatePrivateFileLocked(const std::string& path, std::size_t pieceBytes, int waitMs,
                              const std::function<void(std::string_view piece)>& feed,
                              const std::function<std::string()>& finish);

// Creates a new, empty file of mode 0600 and keeps it open for writing; the
// name must not exist yet (kAlreadyExists otherwise) and a link in its place
// is never followed.
Error CreateExclusivePrivateFile(const std::string& path, UniqueFd& out);

// Opens the file a person chose to save data of this account in (a support
// archive of logs) for writing it anew: a new file gets mode 0600; an existing
// one must be a regular file of the effective user, and is emptied and set to
// mode 0600 before anything is written. A link in its place is never followed
// and the open never blocks: anything else gives kAccessDenied (errno 0).
Error OpenPrivateOutputFile(const std::string& path, UniqueFd& out);

// Removes the file `name` of `folder` when it is a regular file of the
// effective user; a link or another account's file is left alone
// (kAccessDenied). The folder is opened without following a link.
Error RemoveOwnRegularFile(const std::string& folder, const std::string& name);

}  // namespace platform
