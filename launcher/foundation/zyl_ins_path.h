// The path value of the installer utilities: a normalised POSIX path (UTF-8)
// and the extent of its root.
//
// Construction drops one pair of enclosing quotes, collapses runs of '/', and
// drops trailing '/' (the root "/" itself stays). The only root is "/", at
// index 0; a path that does not start with '/' has no root.
#pragma once

#include <cstdint>
#include <string>

class ZYLInsPath {
 public:
  ZYLInsPath() = default;
  explicit ZYLInsPath(std::string text);
  ZYLInsPath(const ZYLInsPath&) = default;
  ZYLInsPath& operator=(const ZYLInsPath&) = default;
  // Takes the other path's text and root; the other is left empty.
  ZYLInsPath(ZYLInsPath&& other) noexcept;
  ZYLInsPath& operator=(ZYLInsPath&& other) noexcept;

  bool IsEmpty() const { return text.empty(); }

  // A new path of text + "/" + component. Joined onto the empty path the
  // result is the component alone: it never turns into a path at the root.
  ZYLInsPath operator/(const std::string& component) const;
  ZYLInsPath operator/(const ZYLInsPath& component) const { return *this / component.text; }
  // The same join, in place.
  void Append(const std::string& component);
  void Append(const ZYLInsPath& component) { Append(component.text); }

  // Applies the construction's text rules again (quotes, runs of '/',
  // trailing '/'); the root is not recomputed.
  void Normalize();

  // The path without its last component; the root has no parent (empty).
  ZYLInsPath GetParent() const;
  // The last component; empty for the root.
  std::string GetFileName() const;
  // The target relative to this path (the base folder). Both absolute: the
  // common leading components are dropped and each remaining component of the
  // base becomes "..". Both relative: one ".." per component of the base,
  // then the whole target. Otherwise, or for an empty target, empty.
  ZYLInsPath MakeRelative(const ZYLInsPath& target) const;

  static std::string ToBackslashes(std::string text);
  static std::string ToForwardSlashes(std::string text);

  // The extended-length form: for an absolute text its normalised absolute
  // form ("." and ".." resolved by text, as the full-path lookup of the
  // system does); any other text unchanged.
  static std::string ToLongPath(const std::string& text);
  static std::u16string ToLongPathW(const std::string& text);

  // Reads a relative path written for Windows (in a request or a file made
  // there, such as "icons\app.ico"): '\' and '/' both separate segments, empty
  // and "." segments are skipped. An absolute path, a drive letter or a ".."
  // segment is refused: the result is then the empty path.
  static ZYLInsPath FromRequestPath(const std::string& text);

  // The normalised path.
  std::string text;
  // Index of the root's last character, or -1 when the path has no root.
  std::int64_t rootEnd = -1;
};

// The path of the entry `name` listed in `folder`: the two joined by one '/'
// (none added after a final one), as they are, without the text rules.
std::string JoinEntryPath(const std::string& folder, const std::string& name);

