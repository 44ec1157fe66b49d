/*
 * Copies permitted settings from a file beside the running program into the process environment.
 * ApplyBesideProgram builds the path and hands it to Read, which checks the file before it parses
 * any line and fills the list that is then set.
 */
#include "backbone/test_environment.h"

#include <stdlib.h>

#include "platform/file_system.h"
#include "platform/module.h"
#include "platform/private_file.h"

namespace BackboneTestEnvironment {
namespace {

constexpr std::size_t kMaxBytes = 16 * 1024;
constexpr const char* kAllowed[] = {"ZYLLD_HTTP_CA_FILE", "ZYLLD_HTTP_CONNECT_TO", "ZYLLD_RUNTIME_DIR"};

bool Allowed(const std::string& name) {
  for (const char* allowed : kAllowed) {
    if (name == allowed) return true;
  }
  return false;
}

}  // namespace

bool Read(const std::string& path, std::vector<std::pair<std::string, std::string>>& settings,
          std::string& refused) {
  settings.clear();
  platform::FileInfo info;
  if (const platform::Error missing = platform::GetFileInfo(path, info, false)) return true;
  if (info.isSymlink || info.owner != 0) {
    refused = path + " is not root's own file";
    return false;
  }
  std::string content;
  if (const platform::Error read = platform::ReadTrustedFile(path, kMaxBytes, content)) {
    refused = path + " cannot be used: " + platform::ErrorText(read);
    return false;
  }
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // A last line without a newline ends at the content's size; start then passes it and the loop
    // stops.
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    // The split is at the first "=", so a value may itself contain more of them.
    const std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    if (Allowed(name)) settings.emplace_back(name, line.substr(equals + 1));
  }
  return true;
}

std::string ApplyBesideProgram() {
  std::string program;
  if (platform::ExecutablePath(program)) return {};
  std::vector<std::pair<std::string, std::string>> settings;
  std::string refused;
  // Read's result can be dropped: a refusal leaves settings empty, so nothing is set, and refused
  // carries the reason.
  Read(program.substr(0, program.rfind('/') + 1) + kFileName, settings, refused);
  // Replaces inherited values; if a name occurs twice in the file, the later line wins.
  for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
  return refused;
}

}  // namespace BackboneTestEnvironment
