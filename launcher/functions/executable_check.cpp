#include "launcher/functions/executable_check.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/core/core_text.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/sha256.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "platform/file_system.h"

namespace FunctionalCore {
namespace {

using core_text::Quoted;

const std::string kTag = "[FunctionalCore::IsValidExe] ";

// A program the daemon may name: a regular file (links followed) that someone
// may execute. A file without any execute bit could not be started anyway.
bool IsExecutableFile(const std::string& path) {
  if (!ToolBox::File::IsFile(path)) return false;
  platform::FileInfo info;
  return !platform::GetFileInfo(path, info, true) && info.isRegular && (info.permissions & 0111) != 0;
}

// The lower-cased entries of the allowlist folders that exist and can be
// listed, read afresh on every call.
std::vector<std::string> ReadAllowlist(const std::string& osdsRoot) {
  std::vector<std::string> entries;
  for (const auto& folder : AllowlistFolders()) {
    const std::string path = osdsRoot + "/" + folder;
    std::vector<std::string> names;
    if (!ToolBox::File::IsDirectory(path) || !ToolBox::File::List(path, names)) continue;
    for (const auto& name : names) entries.push_back(ToolBox::ToLower(name));
  }
  return entries;
}

// What the kernel reads of a program to find a script's interpreter line.
constexpr std::size_t kInterpreterLineBytes = 256;
// How many interpreters deep a script is followed: the kernel itself runs a
// script of a script only a few levels deep.
constexpr int kMaxInterpreterDepth = 5;

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The interpreter that the first line of the regular file `path` names, as
// the kernel reads it ("#! /usr/bin/python3 -u" gives "/usr/bin/python3");
// empty when the file is no script or cannot be read. The file is opened
// without following a link and read through that descriptor.
std::string ScriptInterpreter(const std::string& path) {
  platform::RegularFile file;
  if (platform::RegularFile::OpenForReading(path, file)) return "";
  char buffer[kInterpreterLineBytes];
  std::size_t have = 0;
  for (std::size_t got = 1; have < sizeof buffer && got != 0;) {
    if (file.Read(buffer + have, sizeof buffer - have, got)) return "";
    have += got;
  }
  const std::string_view head(buffer, have);
  if (head.substr(0, 2) != "#!") return "";
  const std::string_view line = head.substr(2, head.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                                          : head.find('\n') - 2);
  const std::string_view separators(" \t\0", 3);
  const std::size_t start = line.find_first_not_of(separators);
  if (start == std::string_view::npos) return "";
  return std::string(line.substr(start, line.find_first_of(separators, start) - start));
}

// The system's folders of programs, where the listed interpreters are looked
// for to know them by identity.
const char* const kSystemProgramFolders[] = {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin", "/sbin"};

// SHA-256 of a regular file's bytes; empty when it cannot be read.
std::string FileSha256(const std::string& path) {
  platform::RegularFile file;
  if (platform::RegularFile::OpenForReading(path, file)) return "";
  ZYLInsSha256 hash;
  std::vector<char> buffer(1 << 16);
  for (std::size_t got = 1; got != 0;) {
    if (file.Read(buffer.data(), buffer.size(), got)) return "";
    hash.Update(buffer.data(), got);
  }
  return hash.Final();
}

// The interpreters of the deny list that the system's program folders hold,
// known by what they are: their device and inode, and their bytes (hashed
// only for a program of the same size). Read afresh for each check, so a
// newly installed interpreter counts at once.
class SystemInterpreters {
 public:
  SystemInterpreters() {
    for (const char* folder : kSystemProgramFolders) {
      std::vector<std::string> names;
      if (!ToolBox::File::List(folder, names)) continue;
      for (const std::string& name : names) {
        if (!IsDeniedProgram(name)) continue;
        // Known by the file a link leads to, which is what is hashed.
        std::string path;
        platform::FileInfo info;
        if (platform::ResolvePath(std::string(folder) + "/" + name, path) || platform::GetFileInfo(path, info, true) ||
            !info.isRegular) {
          continue;
        }
        if (!byFile_.emplace(std::make_pair(info.device, info.inode), path).second) continue;
        bySize_.emplace(info.size, Entry{path, ""});
      }
    }
  }

  // The interpreter that the regular file `path` is (the same file or the
  // same bytes), or empty.
  std::string Match(const std::string& path) {
    platform::FileInfo info;
    if (platform::GetFileInfo(path, info, true) || !info.isRegular) return "";
    if (const auto same = byFile_.find(std::make_pair(info.device, info.inode)); same != byFile_.end()) {
      return same->second;
    }
    std::string hash;
    for (auto [entry, end] = bySize_.equal_range(info.size); entry != end; ++entry) {
      if (hash.empty()) hash = FileSha256(path);
      if (hash.empty()) return "";
      if (entry->second.hash.empty()) entry->second.hash = FileSha256(entry->second.path);
      if (entry->second.hash == hash) return entry->second.path;
    }
    return "";
  }

 private:
  struct Entry {
    std::string path;
    std::string hash;  // computed when first needed
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> byFile_;
  std::multimap<std::uint64_t, Entry> bySize_;
};

// Why starting `program`, a file of an untrusted installation, would run a
// program of the deny list: a link is judged by the file it leads to, a
// script by the interpreter its first line names, and that interpreter in
// turn by its name, by what it leads to and by its own first line. Empty
// when it would run none.
std::string DeniedProgramRun(const std::string& program) {
  std::optional<SystemInterpreters> interpreters;
  std::string current = program;
  for (int depth = 0; depth < kMaxInterpreterDepth; ++depth) {
    if (depth > 0 && IsDeniedProgram(BaseName(current))) return "runs the interpreter " + Quoted(current);
    // A relative interpreter is looked for where the program is started: it
    // is judged by its name alone.
    std::string target;
    if (current.empty() || current[0] != '/' || platform::ResolvePath(current, target)) return "";
    if (IsDeniedProgram(BaseName(target))) {
      return depth == 0 ? "leads to " + Quoted(target)
                        : "runs the interpreter " + Quoted(current) + ", which leads to " + Quoted(target);
    }
    // A renamed copy or another name (a hard link) of an interpreter is that
    // interpreter.
    if (!interpreters) interpreters.emplace();
    if (const std::string same = interpreters->Match(target); !same.empty()) {
      return depth == 0 ? "is the program " + Quoted(same)
                        : "runs the interpreter " + Quoted(current) + ", which is the program " + Quoted(same);
    }
    current = ScriptInterpreter(target);
    if (current.empty()) return "";
  }
  return "";
}

}  // namespace

const std::vector<std::string>& CodeFolders() {
  static const std::vector<std::string> folders = {"code/bin", "code/command", "code/clr"};
  return folders;
}

const std::vector<std::string>& AllowlistFolders() {
  static const std::vector<std::string> folders = {"code/bin_trusted", "code/command_trusted", "code/clr_trusted"};
  return folders;
}

const std::vector<std::string>& DenyList() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    // The platform's own tools, then every interpreter and shell a program
    // name could bring in to run code that a page supplies, then the tools
    // that run code or a command line given on theirs (awk's system(), sed's
    // "e", find's -exec, a debugger's commands, the runners of a command like
    // env).
    for (const char* tool :
         {"qalstart", "chqalenv", "setqalenv", "plmkordcomhttppinger", "qmbexecute", "zsq", "python", "perl", "ruby",
          "node", "nodejs", "php", "lua", "tclsh", "wish", "sh", "bash", "dash", "zsh", "ksh", "mksh", "csh", "tcsh",
          "fish", "env", "busybox", "awk", "gawk", "mawk", "nawk", "sed", "expect", "gdb", "find", "xargs", "timeout",
          "nice", "nohup", "setsid", "stdbuf", "flock", "pwsh", "guile", "rscript"}) {
      list.push_back(std::string(tool) + ToolBox::kExecutableSuffix);
    }
    return list;
  }();
  return names;
}

std::string ProgramBaseName(const std::string& name) {
  std::string base = ToolBox::ToLower(name);
  const std::string suffix = ToolBox::ToLower(ToolBox::kExecutableSuffix);
  if (!suffix.empty() && base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
    base.resize(base.size() - suffix.size());
  }
  const std::size_t end = base.find_last_not_of("0123456789.-_");
  base.resize(end == std::string::npos ? 0 : end + 1);
  return base + suffix;
}

bool IsDeniedProgram(const std::string& name) {
  const std::string base = ProgramBaseName(name);
  return std::find(DenyList().begin(), DenyList().end(), base) != DenyList().end();
}

int IsValidExe(const std::string& exeName, const std::string& osdsRoot, std::string& executablePath, bool trusted) {
  const std::string trimmed = ToolBox::Trim(exeName);
  const std::string name = ToolBox::ToLower(trimmed);
  if (!ToolBox::File::IsValidFileName(name)) {
    Logger::Error(kTag + "The given executable's name " + Quoted(exeName) + " is not a valid Windows file name.");
    return kExeNameInvalid;
  }

  if (trusted) {
    const std::vector<std::string> allowlist = ReadAllowlist(osdsRoot);
    Logger::Debug(kTag + "Current allowlist for the installation " + Quoted(osdsRoot) + ": [" + core_text::Join(allowlist, ", ") + "]");
    if (std::find(allowlist.begin(), allowlist.end(), name) == allowlist.end()) {
      Logger::Error(kTag + "Cannot launch QALSTART with " + Quoted(name) +
                    ". The executable is not part of the current allowlist: [" + core_text::Join(allowlist, ", ") + "]");
      return kExeNotInAllowlist;
    }
  } else if (IsDeniedProgram(name)) {
    Logger::Error(kTag + "Cannot launch QALSTART with " + Quoted(name) + ". The use of this executable is denied!");
    return kExeDenied;
  }

  Logger::Debug(kTag + "Trying to resolve file " + Quoted(trimmed) + " into installation folder " + Quoted(osdsRoot) +
                " with this relative path concatenation: [" + core_text::Join(CodeFolders(), ", ") + "]");
  for (const auto& folder : CodeFolders()) {
    const std::string candidate = osdsRoot + "/" + folder + "/" + trimmed;
    if (IsExecutableFile(candidate)) {
      // A program is judged by what it runs: "app" linked to python3 is
      // python, and so is a script whose first line is "#!/usr/bin/python3".
      if (const std::string why = trusted ? std::string() : DeniedProgramRun(candidate); !why.empty()) {
        Logger::Error(kTag + "Cannot launch QALSTART with " + Quoted(name) + ": " + Quoted(candidate) + " " + why +
                      ". The use of this executable is denied!");
        return kExeDenied;
      }
      executablePath = candidate;
      Logger::Debug(kTag + Quoted(candidate) + " found!");
      return 0;
    }
    Logger::Debug(kTag + Quoted(candidate) + " does not exist or is not a file!");
  }
  return 0;
}

}  // namespace FunctionalCore
