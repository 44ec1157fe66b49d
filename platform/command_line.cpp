/*
 * Walks the text once with a single index, first for the program under its simpler quoting, then
 * item by item for the arguments.
 */
#include "platform/command_line.h"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  const std::size_t size = commandLine.size();
  while (i < size && IsBlank(commandLine[i])) ++i;
  if (i == size) return argv;

  // The program: quotes toggle, nothing is escaped.
  std::string program;
  bool inQuotes = false;
  for (; i < size; ++i) {
    const char c = commandLine[i];
    if (c == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && IsBlank(c)) {
      break;
    } else {
      program += c;
    }
  }
  argv.push_back(std::move(program));

  // The arguments.
  for (;;) {
    while (i < size && IsBlank(commandLine[i])) ++i;
    if (i == size) break;
    std::string item;
    inQuotes = false;
    while (i < size) {
      std::size_t slashes = 0;
      while (i < size && commandLine[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < size && commandLine[i] == '"') {
        // Three backslashes and a quote give one backslash and a literal quote; four give two
        // backslashes, and the quote is then judged by the quoting state.
        item.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          item += '"';
          ++i;
        } else if (inQuotes && i + 1 < size && commandLine[i + 1] == '"') {
          item += '"';
          i += 2;
        } else {
          inQuotes = !inQuotes;
          ++i;
        }
        continue;
      }
      item.append(slashes, '\\');
      // Tested only after the backslashes are appended, so two backslashes at the end of the text
      // are both kept.
      if (i == size || (!inQuotes && IsBlank(commandLine[i]))) break;
      item += commandLine[i];
      ++i;
    }
    // Pushed even when empty: "" has toggled quoting twice and left no characters.
    argv.push_back(std::move(item));
  }
  return argv;
}

}  // namespace platform
