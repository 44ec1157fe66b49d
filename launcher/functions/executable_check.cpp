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
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "platform/file_system.h"
#include "platform/program_code.h"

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

// The first bytes of the regular file `path`, as far as the kernel reads
// them to find a script's interpreter line; false when it cannot be read.
// The file is opened without following a link and read through that
// descriptor.
bool ReadProgramHead(const std::string& path, std::string& head) {
  platform::RegularFile file;
  if (platform::RegularFile::OpenForReading(path, file)) return false;
  head.assign(kInterpreterLineBytes, '\0');
  std::size_t have = 0;
  if (!ReadUpTo(file, head.data(), head.size(), have)) return false;
  head.resize(have);
  return true;
}

// The interpreter that a script's first line names, as the kernel reads it
// ("#! /usr/bin/python3 -u" gives "/usr/bin/python3"); empty when `head`
// begins no script.
std::string ScriptInterpreter(std::string_view head) {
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

// The programs of the deny list that the system's program folders hold,
// known by what they are: their device and inode, and their code (the
// executable segments the loader maps, or the build-id that names their
// build). A copy whose headers, section tables or trailing bytes differ (a
// byte appended or changed after the mapped parts, a header's padding set,
// a run path rewritten with patchelf) runs the same code: it is that
// program. Read afresh for each check, so a newly installed program counts
// at once.
//
// A program built apart from the system's (a product's own static busybox
// installed as "ash") shares neither its code nor its build-id with any
// program of these folders: no deny list can know it, which is why the
// trusted installations' allowlist is the strict rule.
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
        // Known by the file a link leads to, which is what is compared; the
        // path of a link is resolved only for a file not seen yet (the
        // folders of a merged /usr name each program twice).
        std::string path = std::string(folder) + "/" + name;
        platform::FileInfo info;
        if (platform::GetFileInfo(path, info, true) || !info.isRegular ||
            byFile_.count(std::make_pair(info.device, info.inode)) != 0) {
          continue;
        }
        platform::FileInfo itself;
        if (platform::GetFileInfo(path, itself, false) || (itself.isSymlink && platform::ResolvePath(path, path))) continue;
        byFile_.emplace(std::make_pair(info.device, info.inode), path);
        // Only ELF programs have code to compare; a listed script is known
        // by its interpreter, which is judged in turn.
        platform::RegularFile file;
        Program program{path, info.device, info.inode, {}};
        if (platform::RegularFile::OpenForReading(path, file) || !platform::ReadProgramCode(file, program.code)) continue;
        programs_.push_back(std::move(program));
      }
    }
  }

  // The listed program that the regular file `path` is (the same file, or a
  // program with the same code or build-id), or empty. The file is opened
  // without following a link and judged by what fstat says of that
  // descriptor; its code is compared byte by byte only with the listed
  // programs whose executable segments have the sizes of its own.
  std::string Match(const std::string& path) {
    platform::RegularFile file;
    if (platform::RegularFile::OpenForReading(path, file)) return "";
    const platform::FileInfo& info = file.Info();
    if (const auto same = byFile_.find(std::make_pair(info.device, info.inode)); same != byFile_.end()) {
      return same->second;
    }
    platform::ProgramCode code;
    if (!platform::ReadProgramCode(file, code)) return "";
    if (code.complete && !code.buildId.empty()) {
      for (const Program& program : programs_) {
        if (program.code.complete && program.code.buildId == code.buildId) return program.path;
      }
    }
    for (const Program& program : programs_) {
      if (!SameShape(program.code, code)) continue;
      // The listed program is opened again and must still be the file whose
      // headers were read.
      platform::RegularFile theirs;
      if (platform::RegularFile::OpenForReading(program.path, theirs) || theirs.Info().device != program.device ||
          theirs.Info().inode != program.inode) {
        continue;
      }
      if (platform::SameCode(file, code, theirs, program.code)) return program.path;
    }
    return "";
  }

 private:
  struct Program {
    std::string path;
    std::uint64_t device;
    std::uint64_t inode;
    platform::ProgramCode code;
  };

  static bool SameShape(const platform::ProgramCode& one, const platform::ProgramCode& other) {
    return !one.segments.empty() && one.segments.size() == other.segments.size() &&
           std::equal(one.segments.begin(), one.segments.end(), other.segments.begin(),
                      [](const auto& a, const auto& b) { return a.size == b.size; });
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
    std::string head;
    const bool read = ReadProgramHead(target, head);
    // The kernel starts an ELF program or a "#!" script and nothing else
    // (ENOEXEC), but the desktop's launcher and the shells run any other
    // file as a shell script: a shortcut to it would run what a start
    // refuses, so neither road takes it.
    if (depth == 0 && (!read || (!platform::IsElfImage(head) && head.substr(0, 2) != "#!"))) {
      return read ? "is neither an ELF program nor a script with a \"#!\" line" : "cannot be read";
    }
    // A renamed copy or another name (a hard link) of an interpreter is that
    // interpreter.
    if (!interpreters) interpreters.emplace();
    if (const std::string same = interpreters->Match(target); !same.empty()) {
      return depth == 0 ? "is the program " + Quoted(same)
                        : "runs the interpreter " + Quoted(current) + ", which is the program " + Quoted(same);
    }
    current = ScriptInterpreter(head);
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
    // ssh's ProxyCommand, rsync's -e, zip's -TT, man's -P, less's "+!...",
    // split's --filter, cmake's -E env, sqlite3's .shell, scp's and sftp's
    // -S. setarch's other names (linux32, x86_64, i386, uname26 ...) hold
    // digits that are no version: they are compared whole.
    // The dynamic loader, which runs the program its command line names, is
    // known by the pattern of its names (IsDynamicLoaderName).
    for (const char* tool :
         {"qalstart", "chqalenv", "setqalenv", "plmkordcomhttppinger", "qmbexecute", "zsq", "python", "perl", "ruby",
          "node", "nodejs", "php", "lua", "tclsh", "wish", "sh", "bash", "dash", "zsh", "ksh", "mksh", "csh", "tcsh",
          "fish", "env", "busybox", "awk", "gawk", "mawk", "nawk", "sed", "expect", "gdb", "find", "xargs", "timeout",
          "nice", "nohup", "setsid", "stdbuf", "flock", "pwsh", "guile", "rscript", "taskset", "ionice", "chrt",
          "prlimit", "script", "strace", "ltrace", "dbus-run-session", "unshare", "nsenter", "setpriv", "runuser",
          "watch", "xterm", "uxterm", "x-terminal-emulator", "make", "gmake", "tar", "git", "vim", "vi", "ex",
          "view", "rvim", "rview", "vimdiff", "vim.basic", "vim.tiny", "nvim", "ssh", "rsync", "zip", "man", "less",
          "choom", "setarch", "linux32", "linux64", "x86_64", "i386", "uname26", "uclampset", "split", "cmake",
          "sqlite", "ssh-agent", "scp", "sftp", "sg", "newgrp", "logsave", "start-stop-daemon", "dbus-launch"}) {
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
  const std::string whole = ToolBox::ToLower(name);
  const auto listed = [](const std::string& entry) {
    return std::find(DenyList().begin(), DenyList().end(), entry) != DenyList().end();
  };
  return listed(base) || listed(whole) || IsDynamicLoaderName(name);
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
