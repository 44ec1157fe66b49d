// Request text that becomes part of a path the daemon makes or opens (the
// code level, release, platform code and type of a medium's download folder,
// the data-storage folder). A page could otherwise steer the daemon's
// folders anywhere with "..", a separator or a control character.
#pragma once

#include <string>

namespace RequestPath {

// Longest segment and longest path accepted.
inline constexpr std::size_t kMaxSegmentBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4096;

// One folder or file name: not empty, at most kMaxSegmentBytes, neither "."
// nor "..", no "/" or "\" and no control character.
bool IsSafeSegment(const std::string& segment);

// An absolute, normalised path: "/" then safe segments joined by single "/",
// no trailing "/", at most kMaxPathBytes.
bool IsSafeAbsolutePath(const std::string& path);

}  // namespace RequestPath
