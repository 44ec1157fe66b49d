// A two-level version number (major, minor): the protocol version a platform
// page asks for, and the daemon's own levels that pages are told and that
// requests are checked against. -1 in either member means "not set".
#pragma once

#include <cstdint>
#include <string>

class DaemonVersion {
 public:
  DaemonVersion() = default;
  DaemonVersion(std::int32_t majorValue, std::int32_t minorValue) : major{majorValue}, minor{minorValue} {}

  // Neither member is -1.
  bool IsValid() const;
  // Strictly lower / greater: majors first, minors only on equal majors.
  bool IsLower(const DaemonVersion& other) const;
  bool IsGreater(const DaemonVersion& other) const;
  // +1 / -1 when this major is greater / smaller than `otherMajor`; on equal
  // majors +2 / -2 by the minors; 0 when both are equal.
  int Compare(std::int32_t otherMajor, std::int32_t otherMinor) const;
  // "major.minor" when both are set, else "N/A".
  std::string ToString() const;

  // Reads "major" or "major.minor" (non-negative decimal numbers, each field
  // whole). `out` is written only on success.
  static bool Parse(const std::string& text, DaemonVersion& out);

  // The highest protocol accepted (reported as "daemon"): 3.1, or the
  // configuration's FORCE_VERSION_EXT when it parses.
  static DaemonVersion GetCurrentLevel();
  // The lowest protocol accepted: 0.1.
  static DaemonVersion GetCompatibilityLevel();
  // The build level (reported as "build"): 9.0, or FORCE_VERSION_INT when it
  // parses.
  static DaemonVersion GetBuildLevel();

  std::int32_t major = -1;
  std::int32_t minor = -1;
};
