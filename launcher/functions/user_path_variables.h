// Expansion of the %NAME% references in a path that a web page gives for its
// user ("%APPDATA%\Vantorix\Data"), with that user's environment.
//
// The pages were written for Windows and name Windows variables; on Linux
// they are read from the user's environment where the environment has the
// name itself, and otherwise mapped to their Linux places:
//   USERPROFILE, HOMEPATH   $HOME
//   APPDATA                 $XDG_CONFIG_HOME, else $HOME/.config
//   LOCALAPPDATA            $XDG_DATA_HOME, else $HOME/.local/share
//   TEMP, TMP               $TMPDIR, else /tmp
//   USERNAME                $USER
// Windows names match in any case, as they do on Windows; other names match
// exactly, as Linux environments do. A reference that names no variable is
// left as written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

// An expanded path is at most this long (the longest path Linux opens).
inline constexpr std::size_t kMaxExpandedPathBytes = 4096;

// The value of the variable `name` in `environment` (name=value entries), by
// the rules above; none when it names no variable.
std::optional<std::string> LookUpUserVariable(const std::string& name, const std::vector<std::string>& environment);

// Replaces each %NAME% of `path` that names a variable with its value; a
// reference to no variable (an empty name too) is copied as written and the
// scan goes on after its closing "%"; a lone "%" stays. False, `expanded`
// untouched, when the result would be longer than kMaxExpandedPathBytes.
bool ExpandUserVariables(const std::string& path, const std::vector<std::string>& environment, std::string& expanded);

// `path` with its variables expanded in the environment of the user whose
// session the request's rosetteId is bound to. A path with fewer than two
// "%" is answered as it is. False, `resolved` untouched, when the request is
// bound to no session, the session's account is unknown, or the expanded
// path is too long.
bool resolveEnvVarInPath(const RosetteRequestInfo& request, const std::string& path, std::string& resolved);

// Expands `path` in place: an empty path stays empty (true); otherwise
// resolveEnvVarInPath.
bool ResolveDataStoragePath(const RosetteRequestInfo& request, std::string& path);

}  // namespace FunctionalCore
