// Small text forms shared by the configuration, the folders and the logger.
#pragma once

#include <string>
#include <vector>

namespace core_text {

// The items with the separator between them.
template <typename Container>
std::string Join(const Container& items, const std::string& separator) {
  std::string out;
  bool first = true;
  for (const std::string& item : items) {
    if (!first) out += separator;
    out += item;
    first = false;
  }
  return out;
}

// The text between two double quotes, as messages show paths.
inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace core_text
