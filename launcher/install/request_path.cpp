/*
 * Refuses unsuitable text rather than repairing it; a path passes only if each piece between
 * slashes does.
 */
#include "launcher/install/request_path.h"

namespace RequestPath {

bool IsSafeSegment(const std::string& segment) {
  if (segment.empty() || segment.size() > kMaxSegmentBytes || segment == "." || segment == "..") return false;
  // Unsigned keeps UTF-8 bytes from 0x80 up from counting as below 0x20.
  for (const unsigned char c : segment) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool IsSafeAbsolutePath(const std::string& path) {
  if (path.size() < 2 || path.size() > kMaxPathBytes || path.front() != '/') return false;
  std::size_t start = 1;
  // With <=, "/a/" (size 3) reaches start 3, whose empty segment is refused.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (!IsSafeSegment(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace RequestPath
