#include "launcher/functions/executable_check.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/core/core_text.h"
#include "launcher/core/logger.h"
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

// Reads `size` bytes from where `file` stands, fewer only at its end; false
// on a read error.
bool ReadUpTo(platform::RegularFile& file, char* buffer, std::size_t size, std::size_t& have) {
  have = 0;
  for (std::size_t got = 1; have < size && got != 0;) {
    if (file.Read(buffer + have, size - have, got)) return false;
    have += got;
  }
  return true;
}

// The interpreter that the first line of the regular file `path` names, as
// the kernel reads it ("#! /usr/bin/python3 -u" gives "/usr/bin/python3");
// empty when the file is no script or cannot be read. The file is opened
// without following a link and read through that descriptor.
std::string ScriptInterpreter(const std::string& path) {
  platform::RegularFile file;
  if (platform::RegularFile::OpenForReading(path, file)) return "";
  char buffer[kInterpreterLineBytes];
  std::size_t have = 0;
  if (!ReadUpTo(file, buffer, sizeof buffer, have)) return "";
  const std::string_view head(buffer, have);
  if (head.substr(0, 2) != "#!") return "";
  const std::string_view line = head.substr(2, head.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                                          : head.find('\n') - 2);
  const std::string_view separators(" \t\0", 3);
  const std::size_t start = line.find_first_not_of(separators);
  if (start == std::string_view::npos) return "";
  return std::string(line.substr(start, line.find_first_of(separators, start) - start));
}

// The system's folders of programs, where the listed programs are looked for
// to know them by identity: the folders of commands, and those of the dynamic
// loader (its path is fixed by each architecture's ABI: /lib64 on x86-64,
// /lib elsewhere).
const char* const kSystemProgramFolders[] = {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin", "/sbin",
                                             "/lib64", "/usr/lib64", "/lib", "/usr/lib"};

// The first bytes of a program, compared before anything else: its first page
// (the ELF header, the program headers, the build-id note) differs between
// any two programs, so a closer look is rare.
constexpr std::size_t kHeadBytes = 4096;
// The block of the closer look, which compares two files in step.
constexpr std::size_t kCompareBlock = 1 << 16;

// The programs of the deny list that the system's program folders hold,
// known by what they are: their device and inode, and their content. The
// loader ignores bytes after the parts of an ELF program it maps, so a copy
// with bytes appended runs as the program does: a file whose content begins
// with a listed program's whole content is that program. Read afresh for
// each check, so a newly installed program counts at once.
class SystemInterpreters {
 public:
  SystemInterpreters() {
    for (const char* folder : kSystemProgramFolders) {
      // Listed quietly: every check reads these folders, and the folders of
      // commands hold a thousand names or more.
      std::vector<std::string> names;
      if (platform::ListDirectory(folder, names)) continue;
      for (const std::string& name : names) {
        if (!IsDeniedProgram(name)) continue;
        // Known by the file a link leads to, which is what is compared.
        std::string path;
        platform::FileInfo info;
        if (platform::ResolvePath(std::string(folder) + "/" + name, path) || platform::GetFileInfo(path, info, true) ||
            !info.isRegular) {
          continue;
        }
        if (!byFile_.emplace(std::make_pair(info.device, info.inode), path).second) continue;
        // An empty file begins every file; it is no program to recognise.
        if (info.size > 0) programs_.push_back(Program{path, info.size, std::nullopt});
      }
    }
  }

  // The listed program that the regular file `path` is (the same file, or a
  // file whose content begins with the program's whole content), or empty.
  // The file is opened without following a link and judged by what fstat
  // says of that descriptor; it is read only as far as the longest listed
  // program whose first page it shares.
  std::string Match(const std::string& path) {
    platform::RegularFile file;
    if (platform::RegularFile::OpenForReading(path, file)) return "";
    const platform::FileInfo& info = file.Info();
    if (const auto same = byFile_.find(std::make_pair(info.device, info.inode)); same != byFile_.end()) {
      return same->second;
    }
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(info.size, kHeadBytes)), '\0');
    std::size_t have = 0;
    if (!ReadUpTo(file, head.data(), head.size(), have)) return "";
    head.resize(have);
    // The programs whose first page the file begins with; a program no
    // longer than a page is then compared whole.
    std::vector<const Program*> candidates;
    for (Program& program : programs_) {
      if (program.size > info.size) continue;
      const std::string& theirs = Head(program);
      if (theirs.empty() || theirs.size() > head.size() || head.compare(0, theirs.size(), theirs) != 0) continue;
      if (program.size == theirs.size()) return program.path;
      candidates.push_back(&program);
    }
    return candidates.empty() ? "" : MatchBeyondHead(file, head.size(), candidates);
  }

 private:
  struct Program {
    std::string path;
    std::uint64_t size;
    std::optional<std::string> head;  // read when first needed; empty when it cannot be
  };

  const std::string& Head(Program& program) {
    if (!program.head) {
      program.head.emplace();
      platform::RegularFile file;
      std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(program.size, kHeadBytes)), '\0');
      std::size_t have = 0;
      // A program that changed its size meanwhile is not compared.
      if (!platform::RegularFile::OpenForReading(program.path, file) && ReadUpTo(file, bytes.data(), bytes.size(), have) &&
          have == bytes.size()) {
        *program.head = std::move(bytes);
      }
    }
    return *program.head;
  }

  // Goes on comparing `file`, read up to `offset`, with each candidate in
  // step, block by block, until one ends equal (that program) or none is
  // left. Reads no further than the longest candidate.
  static std::string MatchBeyondHead(platform::RegularFile& file, std::uint64_t offset,
                                     const std::vector<const Program*>& candidates) {
    struct Open {
      const Program* program;
      platform::RegularFile file;
    };
    std::vector<Open> open;
    std::vector<char> mine(kCompareBlock), theirs(kCompareBlock);
    for (const Program* program : candidates) {
      Open entry{program, {}};
      std::size_t have = 0;
      if (platform::RegularFile::OpenForReading(program->path, entry.file) ||
          !ReadUpTo(entry.file, theirs.data(), static_cast<std::size_t>(offset), have) || have != offset) {
        continue;
      }
      open.push_back(std::move(entry));
    }
    for (std::uint64_t at = offset; !open.empty();) {
      // No program is read past its end.
      std::uint64_t block = kCompareBlock;
      for (const Open& entry : open) block = std::min(block, entry.program->size - at);
      std::size_t have = 0;
      if (!ReadUpTo(file, mine.data(), static_cast<std::size_t>(block), have) || have != block) return "";
      at += block;
      for (auto entry = open.begin(); entry != open.end();) {
        if (!ReadUpTo(entry->file, theirs.data(), static_cast<std::size_t>(block), have) || have != block ||
            std::memcmp(mine.data(), theirs.data(), static_cast<std::size_t>(block)) != 0) {
          entry = open.erase(entry);
          continue;
        }
        if (at == entry->program->size) return entry->program->path;
        ++entry;
      }
    }
    return "";
  }

  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> byFile_;
  std::vector<Program> programs_;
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
    // A list of names is a best-effort rule for installations that are not
    // trusted: it refuses the programs known to run what a page hands them,
    // and cannot know every such program. A trusted installation's allowlist
    // is the strict rule.
    //
    // The platform's own tools, then every interpreter and shell a program
    // name could bring in to run code that a page supplies, then the tools
    // that run code or a command line given on theirs: awk's system(), sed's
    // "e", find's -exec, a debugger's commands; the runners of a command
    // (env, nice, taskset, strace, unshare, a terminal's -e, ...); and tools
    // with an option that runs a command: make's --eval=$(shell ...), tar's
    // --checkpoint-action=exec=, git's -c alias.x=!..., vim's -c '!...',
    // ssh's ProxyCommand, rsync's -e, zip's -TT, man's -P, less's "+!...".
    // The dynamic loader, which runs the program its command line names, is
    // known by the pattern of its names (IsDynamicLoaderName).
    for (const char* tool :
         {"qalstart", "chqalenv", "setqalenv", "plmkordcomhttppinger", "qmbexecute", "zsq", "python", "perl", "ruby",
          "node", "nodejs", "php", "lua", "tclsh", "wish", "sh", "bash", "dash", "zsh", "ksh", "mksh", "csh", "tcsh",
          "fish", "env", "busybox", "awk", "gawk", "mawk", "nawk", "sed", "expect", "gdb", "find", "xargs", "timeout",
          "nice", "nohup", "setsid", "stdbuf", "flock", "pwsh", "guile", "rscript", "taskset", "ionice", "chrt",
          "prlimit", "script", "strace", "ltrace", "dbus-run-session", "unshare", "nsenter", "setpriv", "runuser",
          "watch", "xterm", "uxterm", "x-terminal-emulator", "make", "gmake", "tar", "git", "vim", "vi", "ex",
          "view", "rvim", "rview", "vimdiff", "vim.basic", "vim.tiny", "nvim", "ssh", "rsync", "zip", "man", "less"}) {
      list.push_back(std::string(tool) + ToolBox::kExecutableSuffix);
    }
    return list;
  }();
  return names;
}

bool IsDynamicLoaderName(const std::string& name) {
  const std::string lower = ToolBox::ToLower(name);
  if (lower.rfind("ld", 0) != 0) return false;
  const std::size_t so = lower.find(".so", 2);
  if (so == std::string::npos || (so + 3 != lower.size() && lower[so + 3] != '.')) return false;
  const std::string between = lower.substr(2, so - 2);
  return between.empty() || between[0] == '-' || between.rfind("64", 0) == 0;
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
  return std::find(DenyList().begin(), DenyList().end(), base) != DenyList().end() || IsDynamicLoaderName(name);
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
