// Small text forms shared by the configuration, the folders and the logger.
#pragma once

#include <string>
#include <vector>

#include "launcher/foundation/toolbox_text.h"

namespace core_text {

using ToolBox::Join;
using ToolBox::Quoted;

// The lines of a text file's content as a line reader gives them: split at
// line feeds, a carriage return at the end of a line dropped (files written on
// Windows), and no empty line after a final line feed.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace core_text
