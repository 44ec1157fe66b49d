/*
 * Looks up one key in os-release text, line by line, and undoes the shell quoting of its value.
 * The lookup works on text alone, while ReadOsRelease fetches that text from the first of two
 * files that can be read.
 */
#include "platform/os_release.h"

#include "platform/file_system.h"

namespace platform {

namespace {

// The shell's reading of one value: quotes removed, escapes inside double
// quotes resolved, a backslash outside quotes taken as quoting the next byte.
std::string Unquote(std::string_view value) {
  std::string text;
  // The quote that is open, or 0 outside quotes. Quoted and bare pieces join: a"b c"d gives ab cd.
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else text += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < value.size() && std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) {
        text += value[++i];
      } else {
        text += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < value.size()) {
      text += value[++i];
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace

std::string OsReleaseValue(std::string_view content, std::string_view key) {
  std::string found;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    // For a last line without a newline this lands past the end, which stops the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The = must follow the key at once, so ID does not match ID_LIKE=.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      found = Unquote(line.substr(key.size() + 1));
    }
  }
  return found;
}

std::string ReadOsRelease() {
  constexpr std::uint64_t kMaxBytes = 64 * 1024;
  std::string content;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (!ReadRegularFile(path, kMaxBytes, content)) return content;
  }
  return {};
}

}  // namespace platform
