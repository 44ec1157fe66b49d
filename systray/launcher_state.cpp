/*
 * Finds the first status block that can be read and turns its text into a LauncherState.
 * ReadLauncherState tries the folders in order and hands the block to ParseLauncherState, which
 * cuts the text at its end, splits it and reads the ports through ParsePort. Nothing is kept
 * between calls.
 */
#include "systray/launcher_state.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/runtime_dir.h"
#include "platform/shared_memory.h"
#include "platform/user.h"

namespace systray {

namespace {

// The result has at least one field, even for an empty text; "a||||b" gives "a", "" and "b".
std::vector<std::string> SplitKeepingEmpty(std::string_view text, std::string_view separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    fields.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  fields.emplace_back(text.substr(start));
  return fields;
}

}  // namespace

int ParsePort(const std::string& field) {
  const char* begin = field.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an ERANGE left from earlier
  // would reject a good number.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

LauncherState ParseLauncherState(std::string_view block) {
  LauncherState state;
  if (block.size() > kStatusBlockSize) block = block.substr(0, kStatusBlockSize);
  const std::size_t nul = block.find('\0');
  if (nul != std::string_view::npos) block = block.substr(0, nul);
  const std::vector<std::string> fields = SplitKeepingEmpty(block, "||");
  const std::size_t n = fields.size();
  // Fields are counted from the front: "1.2.3||8443" gives version and HTTPS port, and the rest
  // keeps its defaults.
  if (n < 1 || n > 4) return state;
  if (n == 4) state.httpPort = ParsePort(fields[3]);
  if (n >= 3) state.httpsHost = fields[2];
  if (n >= 2) state.httpsPort = ParsePort(fields[1]);
  state.version = fields[0];
  return state;
}

LauncherState ReadLauncherState() {
  const std::uint32_t self = platform::CurrentUserId();
  // The root daemon's block must be root's; in the user's own folder the
  // user's own daemon may have written it.
  const struct {
    std::string folder;
    std::uint32_t otherOwner;
  } places[] = {
      {platform::RuntimeDirectoryOfUser(0), 0},
      {platform::RuntimeDirectory(), self},
  };
  for (const auto& place : places) {
    if (place.folder.empty()) continue;
    std::string content;
    // A false result means the block was read. That block decides, even if its text parses to the
    // defaults.
    if (!platform::ReadLiveSharedBlock(place.folder + "/" + kStatusBlockName, kStatusBlockSize, place.otherOwner,
                                       content)) {
      return ParseLauncherState(content);
    }
  }
  return {};
}

}  // namespace systray
