/*
 * Turns path text into one normal form and does the path arithmetic on it, purely on strings and
 * without asking the file system. The value constructor is the central step: joins, parents and
 * relative paths build a string and pass it through there, which tidies the slashes and sets
 * rootEnd to match. The static functions take plain strings instead; ToLongPath and MakeRelative
 * share the component splitter.
 */
#include "launcher/foundation/zyl_ins_path.h"

#include <vector>

#include "launcher/foundation/zyl_ins_file.h"

namespace {

// Construction steps 1 to 4: one pair of enclosing quotes, runs of '/', and
// trailing '/' (except the root itself).
void NormalizeText(std::string& text) {
  // The two branches exclude each other, so "'x'" inside double quotes keeps its single ones. A
  // lone double quote stays as text, while a lone single quote becomes empty.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  } else if (!text.empty() && text.front() == '\'' && text.back() == '\'') {
    text = text.size() == 1 ? std::string() : text.substr(1, text.size() - 2);
  }
  std::string collapsed;
  collapsed.reserve(text.size());
  for (const char c : text) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') {
      continue;
    }
    collapsed.push_back(c);
  }
  // Stopping at one character is what keeps "/" from becoming empty.
  while (collapsed.size() > 1 && collapsed.back() == '/') {
    collapsed.pop_back();
  }
  text = std::move(collapsed);
}

// Splits on '/' (after the root), skipping empty components.
std::vector<std::string> Components(const std::string& text, size_t from) {
  std::vector<std::string> parts;
  size_t start = from;
  // `start` may equal the size, as for "/" split from index 1: substr then gives an empty part,
  // which is skipped, and the loop ends.
  while (start <= text.size()) {
    const size_t end = text.find('/', start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) {
      parts.push_back(part);
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return parts;
}

}  // namespace

ZYLInsPath::ZYLInsPath(std::string value) : text(std::move(value)) {
  NormalizeText(text);
  if (text.find('\0') != std::string::npos) {
    // No file can be named with a NUL byte: the path is invalid.
    text.clear();
  }
  // Computed after the clean-up, because quotes can hide the leading '/'. An empty path, including
  // one cleared for its NUL, has no root.
  rootEnd = (!text.empty() && text.front() == '/') ? 0 : -1;
}

ZYLInsPath::ZYLInsPath(ZYLInsPath&& other) noexcept : text(std::move(other.text)), rootEnd(other.rootEnd) {
  // The standard leaves a moved-from string with unspecified content, so it is emptied explicitly
  // and its root reset to match.
  other.text.clear();
  other.rootEnd = -1;
}

ZYLInsPath& ZYLInsPath::operator=(ZYLInsPath&& other) noexcept {
  // Without this test a self-move would clear the path.
  if (this != &other) {
    text = std::move(other.text);
    rootEnd = other.rootEnd;
    other.text.clear();
    other.rootEnd = -1;
  }
  return *this;
}

ZYLInsPath ZYLInsPath::operator/(const std::string& component) const {
  ZYLInsPath joined(*this);
  joined.Append(component);
  return joined;
}

// The joined path is complete before it is assigned, so `component` may refer to this path's own
// text.
void ZYLInsPath::Append(const std::string& component) {
  // On Windows a path joined onto nothing starts with a backslash and has no
  // root; here a leading '/' would name the file-system root, so the
  // component stays relative.
  *this = ZYLInsPath(text.empty() ? component : text + "/" + component);
}

void ZYLInsPath::Normalize() { NormalizeText(text); }

ZYLInsPath ZYLInsPath::GetParent() const {
  const size_t last = text.rfind('/');
  if (last == std::string::npos || text == "/") {
    return ZYLInsPath();
  }
  // For "/a" the last slash is the root itself; cutting there would give an empty text instead of
  // "/".
  if (last == 0) {
    return ZYLInsPath("/");
  }
  return ZYLInsPath(text.substr(0, last));
}

std::string ZYLInsPath::GetFileName() const {
  // Skipping the root makes "/" yield an empty name and "/a" yield "a".
  const std::string rest = rootEnd >= 0 ? text.substr(static_cast<size_t>(rootEnd) + 1) : text;
  const size_t last = rest.rfind('/');
  return last == std::string::npos ? rest : rest.substr(last + 1);
}

ZYLInsPath ZYLInsPath::MakeRelative(const ZYLInsPath& target) const {
  if (target.IsEmpty()) {
    return ZYLInsPath();
  }
  const bool baseRooted = rootEnd >= 0;
  const bool targetRooted = target.rootEnd >= 0;
  // From "/a/b" to "/a/c/d" one component is common; the remaining "b" gives "../", then "c/d/"
  // follows, and the constructor drops the last slash: "../c/d".
  if (baseRooted && targetRooted) {
    const std::vector<std::string> base = Components(text, 1);
    const std::vector<std::string> other = Components(target.text, 1);
    size_t common = 0;
    while (common < base.size() && common < other.size() && base[common] == other[common]) {
      ++common;
    }
    std::string result;
    for (size_t i = common; i < base.size(); ++i) {
      result += "../";
    }
    for (size_t i = common; i < other.size(); ++i) {
      result += other[i];
      result += '/';
    }
    return ZYLInsPath(result);
  }
  if (!baseRooted && !targetRooted) {
    // Starts with one ".." for the first component and adds one for each slash. Common folders are
    // not dropped: from "a/b" to "a/c" gives "../../a/c".
    std::string result = "..";
    for (const char c : text) {
      if (c == '/') {
        result += "/..";
      }
    }
    return ZYLInsPath(result + "/" + target.text);
  }
  return ZYLInsPath();
}

std::string ZYLInsPath::ToBackslashes(std::string value) {
  for (char& c : value) {
    if (c == '/') {
      c = '\\';
    }
  }
  return value;
}

std::string ZYLInsPath::ToForwardSlashes(std::string value) {
  for (char& c : value) {
    if (c == '\\') {
      c = '/';
    }
  }
  return value;
}

std::string ZYLInsPath::ToLongPath(const std::string& value) {
  if (value.empty() || value.front() != '/') {
    return value;
  }
  std::vector<std::string> kept;
  for (const std::string& part : Components(value, 1)) {
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/.." ends as "/".
      if (!kept.empty()) {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string result;
  for (const std::string& part : kept) {
    result += "/" + part;
  }
  return result.empty() ? std::string("/") : result;
}

std::u16string ZYLInsPath::ToLongPathW(const std::string& value) { return ZYLInsFile::ToUtf16(ToLongPath(value)); }

ZYLInsPath ZYLInsPath::FromRequestPath(const std::string& value) {
  // Any second character ':' counts as a drive letter, whatever comes before it.
  if (value.empty() || value.front() == '/' || value.front() == '\\' ||
      (value.size() >= 2 && value[1] == ':')) {
    return ZYLInsPath();
  }
  std::string joined;
  size_t start = 0;
  while (start <= value.size()) {
    const size_t end = value.find_first_of("\\/", start);
    const std::string part = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Refused outright rather than resolved, so "a/../x" is rejected although it would stay inside
    // its folder.
    if (part == "..") {
      return ZYLInsPath();
    }
    if (!part.empty() && part != ".") {
      joined += joined.empty() ? part : "/" + part;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return ZYLInsPath(joined);
}

std::string JoinEntryPath(const std::string& folder, const std::string& name) {
  // The check for a final slash keeps entries of the root at "/name" instead of "//name".
  return (!folder.empty() && folder.back() == '/') ? folder + name : folder + "/" + name;
}
