#include "launcher/install/medium_programs.h"

#include <fstream>
#include <regex>

#include "platform/file_system.h"

namespace MediumPrograms {

bool NeedsSignature(const std::string& path) {
  static const std::regex programName(".+\\.(dll|exe|msi|so)$", std::regex::icase);
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (std::regex_match(name, programName)) return true;
  platform::FileInfo info;
  if (platform::GetFileInfo(path, info, false)) return true;  // cannot be examined: checked
  if ((info.permissions & 0111) != 0) return true;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, sizeof magic);
  return in.gcount() == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

std::vector<std::string> List(const std::string& root) {
  // Depth first, with the names of the open folders only: a medium of a
  // million files is walked without a list of them all. Links are never
  // followed: a link counts as a file to check.
  struct OpenFolder {
    std::string path;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<std::string> programs;
  std::vector<OpenFolder> open;
  // A folder that cannot be listed could hide programs: it is counted in,
  // and no signature check passes it.
  const auto enter = [&](std::string path) {
    OpenFolder folder{std::move(path), {}, 0};
    if (platform::ListDirectory(folder.path, folder.names, false)) {
      programs.push_back(std::move(folder.path));
    } else {
      open.push_back(std::move(folder));
    }
  };
  enter(root);
  while (!open.empty()) {
    OpenFolder& current = open.back();
    if (current.next == current.names.size()) {
      open.pop_back();
      continue;
    }
    std::string path = current.path + "/" + current.names[current.next++];
    platform::FileInfo info;
    if (!platform::GetFileInfo(path, info, false) && info.isDirectory) {
      enter(std::move(path));
      continue;
    }
    if (NeedsSignature(path)) programs.push_back(std::move(path));
  }
  return programs;
}

}  // namespace MediumPrograms
