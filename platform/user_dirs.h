// The user's desktop folder, as the XDG user-dirs file names it.
//
// "user-dirs.dirs" ($XDG_CONFIG_HOME, else ~/.config) holds shell
// assignments such as XDG_DESKTOP_DIR="$HOME/Bureau". Its format allows only
// a double-quoted value of the form "$HOME/…" (or "$HOME" alone) or an
// absolute path; inside the quotes \" \\ \$ and \` stand for the character.
// The file is read as data and never run: a value of any other form (a
// relative path, a command substitution "$(…)", another variable, text after
// the closing quote) does not count, and the folder is then $HOME/Desktop,
// as it is without a file. The last assignment of the name decides.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/user.h"

namespace platform {

// The file is read up to this size; a larger one does not count.
inline constexpr std::size_t kUserDirsMaxBytes = 16 * 1024;

// The folder that `content` (the file's text) assigns to `variable` (such as
// "XDG_DESKTOP_DIR") for a user whose home is `home`, without a trailing
// "/"; none when the last assignment is not of an allowed form or there is
// none.
std::optional<std::string> UserDirsValue(const std::string& content, const std::string& variable,
                                         const std::string& home);

// The desktop folder of this process's user: $HOME (the account's home when
// HOME is unset), the file of $XDG_CONFIG_HOME when that is an absolute path,
// else of $HOME/.config. The file may be reached through links (it is the
// user's own).
std::string DesktopFolder();

// The desktop folder of `account`, for a root process that acts for that
// user: the home of the account database, the file
// <home>/.config/user-dirs.dirs opened without following a link below the
// home, taken only when it is a regular file owned by the account, at most
// kUserDirsMaxBytes long. A file that fails these checks does not count
// (the folder is then <home>/Desktop); `refused` says why, when it did not
// count although it exists.
std::string DesktopFolderOfUser(const UserAccount& account, std::string* refused = nullptr);

}  // namespace platform
