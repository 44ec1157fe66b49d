/*
 * Parses, orders and prints two-level version numbers and supplies the daemon's own levels. Parse
 * splits the text at its dots and hands each field to ParseIndex, which converts it through
 * ConvertField and then checks the range and sign. The level getters with a configuration override
 * run that text through the same Parse. The comparisons do not test for -1, so an unset minor
 * sorts just below 0.
 */
#include "launcher/web/daemon_version.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_text.h"

namespace {

// One field as the standard string-to-long conversion reads it (leading
// blanks and a sign accepted), which must use the whole field and fit.
bool ConvertField(const std::string& field, long& value) {
  if (field.empty()) return false;
  // strtol sets errno on overflow but never clears it, so an ERANGE left by an earlier call would
  // refuse a good field.
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(field.c_str(), &end, 10);
  // No digits at all leaves end at the start; trailing text such as the "x" in "2x", or a trailing
  // blank, leaves it short of the terminator.
  if (end == field.c_str() || *end != '\0' || errno == ERANGE) return false;
  value = parsed;
  return true;
}

// Reads one index into `out`; the texts name it ('Major' or 'Minor').
bool ParseIndex(const std::string& field, const std::string& toParseText, const std::string& name,
                std::int32_t& out) {
  const std::string prefix = "[DaemonVersion::Parse] ";
  Logger::Internal(prefix + toParseText + field + "]");
  long value = 0;
  // Where long has 64 bits, 99999999999 converts without ERANGE and is stopped only by this 32-bit
  // check.
  if (!ConvertField(field, value) || value > INT32_MAX || value < INT32_MIN) {
    Logger::Warn(prefix + "Failed to convert '" + name + "' index string to number: [" + field + "]");
    return false;
  }
  if (value < 0) {
    Logger::Internal(prefix + "The parsed '" + name + "' index is invalid. All indexes must be positive: [" +
                     std::to_string(value) + "]");
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

DaemonVersion LevelWithOverride(DaemonVersion builtIn, int variable) {
  std::string text;
  if (!Config::GetConfigVariableValue(variable, text)) return builtIn;
  DaemonVersion forced;
  // An override of "4" parses and gives major 4 with minor -1, whereas "bad" fails and keeps the
  // built-in level.
  return DaemonVersion::Parse(text, forced) ? forced : builtIn;
}

}  // namespace

bool DaemonVersion::IsValid() const { return major != -1 && minor != -1; }

bool DaemonVersion::IsLower(const DaemonVersion& other) const {
  if (major != other.major) return major < other.major;
  return minor < other.minor;
}

bool DaemonVersion::IsGreater(const DaemonVersion& other) const { return other.IsLower(*this); }

int DaemonVersion::Compare(std::int32_t otherMajor, std::int32_t otherMinor) const {
  if (major != otherMajor) return major > otherMajor ? 1 : -1;
  if (minor != otherMinor) return minor > otherMinor ? 2 : -2;
  return 0;
}

std::string DaemonVersion::ToString() const {
  if (!IsValid()) return "N/A";
  return std::to_string(major) + "." + std::to_string(minor);
}

bool DaemonVersion::Parse(const std::string& text, DaemonVersion& out) {
  Logger::Internal("[DaemonVersion::Parse] Trying to parse version string: [" + text + "]");
  if (text.empty()) {
    Logger::Internal("[DaemonVersion::Parse] Cannot parse empty string!");
    return false;
  }
  std::vector<std::string> fields;
  ToolBox::Split(text, ".", fields);
  if (fields.size() > 2) {
    Logger::Internal("[DaemonVersion::Parse] Failed to parse version string [" + text +
                     "]! Too many fields. Maximum fields count: [2]");
    return false;
  }
  // Parsing into a copy keeps the caller's value whole when the major is good and the minor fails,
  // as in "2.x". With a single field the copy's minor stays -1, so "3" succeeds although IsValid
  // is then false.
  DaemonVersion working;
  if (!ParseIndex(fields[0], "'Major' index string to parse: [", "Major", working.major)) return false;
  if (fields.size() == 2 && !ParseIndex(fields[1], "'Minor' Index string to parse: [", "Minor", working.minor)) {
    return false;
  }
  out = working;
  return true;
}

DaemonVersion DaemonVersion::GetCurrentLevel() { return LevelWithOverride(DaemonVersion(3, 1), Config::FORCE_VERSION_EXT); }

DaemonVersion DaemonVersion::GetCompatibilityLevel() { return DaemonVersion(0, 1); }

DaemonVersion DaemonVersion::GetBuildLevel() { return LevelWithOverride(DaemonVersion(9, 0), Config::FORCE_VERSION_INT); }
