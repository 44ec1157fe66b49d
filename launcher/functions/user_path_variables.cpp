/*
 * Expands %NAME% references in a path with the environment of the user behind a request.
 * resolveEnvVarInPath goes from the request's rosetteId to a session, then to its account and that
 * account's environment, and hands the environment to ExpandUserVariables. That function scans the
 * path once and asks LookUpUserVariable for each name, which tries the environment first and the
 * Windows names second. Results are built in local strings and assigned at the end, so a failure
 * leaves the caller's string as it was.
 */
#include "launcher/functions/user_path_variables.h"

#include <algorithm>
#include <cctype>

#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/process/user_extension.h"
#include "platform/user_environment.h"

namespace FunctionalCore {
namespace {

constexpr const char* kTag = "[FunctionalCore::resolveEnvVarInPath] ";

// The "=" must stand right after the name: for HOME, "HOME=/h" matches, while "HOMEDIR=/x" has a
// "D" at index 4. The size test comes first and keeps that index in range. A variable set to
// nothing gives an empty string, which differs from none.
std::optional<std::string> Exact(const std::string& name, const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The value of `name`, or of `fallbackBase` + `suffix` when `name` is unset
// or empty.
std::string ValueOr(const std::vector<std::string>& environment, const std::string& name,
                    const std::string& fallbackBase, const std::string& suffix) {
  const auto value = Exact(name, environment);
  if (value && !value->empty()) return *value;
  return Exact(fallbackBase, environment).value_or("") + suffix;
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values, which a plain char above 127 can be; hence the
  // unsigned char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

std::optional<std::string> LookUpUserVariable(const std::string& name, const std::vector<std::string>& environment) {
  if (name.empty()) return std::nullopt;
  // An exact match wins over the mapping, so a user who has set TEMP gets that value and not
  // TMPDIR. An empty value counts as found here.
  if (auto value = Exact(name, environment)) return value;
  const std::string windows = Upper(name);
  if (windows == "USERPROFILE" || windows == "HOMEPATH") return Exact("HOME", environment);
  if (windows == "APPDATA") return ValueOr(environment, "XDG_CONFIG_HOME", "HOME", "/.config");
  if (windows == "LOCALAPPDATA") return ValueOr(environment, "XDG_DATA_HOME", "HOME", "/.local/share");
  if (windows == "TEMP" || windows == "TMP") {
    const auto value = Exact("TMPDIR", environment);
    return value && !value->empty() ? *value : std::string("/tmp");
  }
  if (windows == "USERNAME") return Exact("USER", environment);
  return std::nullopt;
}

bool ExpandUserVariables(const std::string& path, const std::vector<std::string>& environment, std::string& expanded) {
  std::string result;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t open = path.find('%', at);
    const std::size_t close = open == std::string::npos ? std::string::npos : path.find('%', open + 1);
    // No pair is left, so the rest is copied with its lone "%", if it has one.
    if (close == std::string::npos) {
      result.append(path, at, std::string::npos);
      break;
    }
    result.append(path, at, open - at);
    const auto value = LookUpUserVariable(path.substr(open + 1, close - open - 1), environment);
    if (value) {
      result += *value;
    } else {
      result.append(path, open, close - open + 1);
    }
    // The closing "%" is used up even when the name is unknown, so it cannot open the next
    // reference: in "%NOPE%HOME%" the scan goes on at "HOME%", which has no pair.
    at = close + 1;
    // Checked in each round so that a path of many references stops growing early; the check after
    // the loop covers the tail appended before the break.
    if (result.size() > kMaxExpandedPathBytes) return false;
  }
  if (result.size() > kMaxExpandedPathBytes) return false;
  expanded = std::move(result);
  return true;
}

bool resolveEnvVarInPath(const RosetteRequestInfo& request, const std::string& path, std::string& resolved) {
  Logger::Debug(std::string(kTag) + "Trying to resolve environment variables inside the given path: \"" + LogLimits::Excerpt(path) + "\"");
  // One "%" cannot form a reference, so such a path succeeds even without a session.
  if (std::count(path.begin(), path.end(), '%') < 2) {
    resolved = path;
    return true;
  }
  UserSession session;
  if (!UserExtension::GetSessionOfRosetteId(request.rosetteId, session)) {
    Logger::Error(std::string(kTag) + "The given RosetteId <" + LogLimits::Excerpt(request.rosetteId) +
                  "> is not associated to a valid user session!");
    return false;
  }
  // The user's token of the Windows original: on Linux, the session's
  // account, whose environment is then read.
  const auto account = session.GetAccount();
  if (!account) {
    Logger::Error(std::string(kTag) + "Failed to retrieve user's token!");
    return false;
  }
  // Stays empty for an account without a session of its own, so kNoSession is not passed on as if
  // it were a session's id.
  std::optional<std::uint32_t> sessionId;
  if (session.GetSessionId() != UserSession::kNoSession) sessionId = session.GetSessionId();
  std::string expanded;
  if (!ExpandUserVariables(path, platform::SessionUserEnvironment(*account, sessionId), expanded)) {
    Logger::Error(std::string(kTag) + "Failed to resolve environment variables inside the dataStorage path: \"" +
                  LogLimits::Excerpt(path) + "\"");
    return false;
  }
  resolved = expanded;
  Logger::Debug(std::string(kTag) + "Path final form [" + LogLimits::Excerpt(resolved) + "]");
  return true;
}

bool ResolveDataStoragePath(const RosetteRequestInfo& request, std::string& path) {
  if (path.empty()) return true;
  // Keeps the input apart from the output, which would otherwise be the same string.
  const std::string copy = path;
  return resolveEnvVarInPath(request, copy, path);
}

}  // namespace FunctionalCore
