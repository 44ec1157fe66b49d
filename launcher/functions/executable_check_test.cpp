#include "launcher/functions/executable_check.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"
#include "platform/process_test_support.h"
#include "platform/program_code_test_support.h"

namespace {

namespace fs = std::filesystem;

bool LogHas(const std::string& text) {
  for (const auto& line : Logger::GetBacklogForTests()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Where a program's build-id lies in its content, found by the bytes that
// readelf names; npos when it has none.
std::size_t BuildIdAt(const std::string& path, const std::string& content) {
  const std::string notes = platform::testing::CommandOutput("readelf -n '" + path + "' 2>/dev/null");
  const std::size_t at = notes.find("Build ID: ");
  if (at == std::string::npos) return std::string::npos;
  std::istringstream hex(notes.substr(at + 10));
  std::string digits;
  hex >> digits;
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return bytes.empty() ? std::string::npos : content.find(bytes);
}

// The middle of a program's first executable segment, as readelf lists its
// program headers; 0 when it lists none.
std::size_t CodeAt(const std::string& path) {
  const auto segments = platform::testing::ReadelfExecutableSegments(path);
  return segments.empty() ? 0 : segments.front().offset + segments.front().size / 2;
}

// `content` with the byte at `at` changed.
std::string Changed(std::string content, std::size_t at) {
  if (at < content.size()) content[at] = static_cast<char>(content[at] ^ 0x5a);
  return content;
}

// An installation's osds root in a private temporary folder.
class ExecutableCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    core_testing::ResetCore();
    std::string pattern = (fs::temp_directory_path() / "exechkXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern + "/Target Dir/linux_x64";
    for (const char* folder : {"code/bin", "code/command", "code/clr"}) fs::create_directories(root_ + "/" + folder);
  }
  void TearDown() override {
    core_testing::ResetCore();
    fs::remove_all(fs::path(root_).parent_path().parent_path());
  }
  void Make(const std::string& relative, bool executable = true) {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    std::ofstream(root_ + "/" + relative) << "\x7f" "ELF program\n";
    fs::permissions(root_ + "/" + relative, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }
  std::string root_;
};

struct Case {
  std::string name;
  bool trusted;
  int code;
  std::string found;   // relative to the osds root; empty: not found
  std::string logged;  // a line the call writes ("@" stands for the osds root)
};

TEST_F(ExecutableCheck, DecidesAndResolvesAsTheTableSays) {
  Make("code/bin/tool");
  Make("code/clr/tool");
  Make("code/clr/clronly");
  Make("code/command/perl");
  Make("code/bin/app");
  Make("code/bin/qalstart");
  Make("code/bin/noexec", false);
  Make("code/clr/noexec");
  Make("code/bin/readonly", false);
  Make("code/clr/con.tar.gz");
  fs::create_directories(root_ + "/code/bin/folder");
  Make("code/command/folder");
  Make("code/bin_trusted/App");
  Make("code/clr_trusted/qalstart");
  fs::create_directories(root_ + "/code/command_trusted/sub");

  const std::string longName(260, 'a');
  const std::string longest(259, 'b');
  const Case cases[] = {
      {" PyThon ", false, 134, "", "[FunctionalCore::IsValidExe] Cannot launch QALSTART with \"python\". The use of this executable is denied!"},
      {"QALSTART", false, 134, "", "Cannot launch QALSTART with \"qalstart\". The use of this executable is denied!"},
      {"chqalenv", false, 134, "", "\"chqalenv\". The use of this executable is denied!"},
      {"setqalenv", false, 134, "", "\"setqalenv\". The use of this executable is denied!"},
      {"PlmKordComHttpPinger", false, 134, "", "\"plmkordcomhttppinger\". The use of this executable is denied!"},
      {"perl", false, 134, "", "\"perl\". The use of this executable is denied!"},
      {"qmbexecute", false, 134, "", "\"qmbexecute\". The use of this executable is denied!"},
      {"zsq", false, 134, "", "\"zsq\". The use of this executable is denied!"},
      {"con.txt", false, 15, "", "[FunctionalCore::IsValidExe] The given executable's name \"con.txt\" is not a valid Windows file name."},
      {"LPT1", false, 15, "", "The given executable's name \"LPT1\" is not a valid Windows file name."},
      {"con.tar.gz", false, 0, "code/clr/con.tar.gz", "\"@/code/clr/con.tar.gz\" found!"},
      {"../x", false, 15, "", "The given executable's name \"../x\" is not a valid Windows file name."},
      {"a/b", false, 15, "", "\"a/b\" is not a valid Windows file name."},
      {"..\\x", false, 15, "", "is not a valid Windows file name."},
      {longName, false, 15, "", "is not a valid Windows file name."},
      {longest, false, 0, "", "\"@/code/clr/" + longest + "\" does not exist or is not a file!"},
      {"  tool  ", false, 0, "code/bin/tool",
       "Trying to resolve file \"tool\" into installation folder \"@\" with this relative path concatenation: "
       "[code/bin, code/command, code/clr]"},
      {"clronly", false, 0, "code/clr/clronly", "\"@/code/command/clronly\" does not exist or is not a file!"},
      {"folder", false, 0, "code/command/folder", "\"@/code/bin/folder\" does not exist or is not a file!"},
      {"noexec", false, 0, "code/clr/noexec", "\"@/code/bin/noexec\" does not exist or is not a file!"},
      {"readonly", false, 0, "", "\"@/code/bin/readonly\" does not exist or is not a file!"},
      {"missing", false, 0, "", "\"@/code/clr/missing\" does not exist or is not a file!"},
      {"app", true, 0, "code/bin/app",
       "Current allowlist for the installation \"@\": [app, sub, qalstart]"},
      {"App", true, 0, "", "\"@/code/bin/App\" does not exist or is not a file!"},
      {"qalstart", true, 0, "code/bin/qalstart", "\"@/code/bin/qalstart\" found!"},
      {"tool", true, 142, "",
       "Cannot launch QALSTART with \"tool\". The executable is not part of the current allowlist: [app, sub, qalstart]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    Logger::ResetForTests();
    std::string path = "untouched";
    EXPECT_EQ(FunctionalCore::IsValidExe(c.name, root_, path, c.trusted), c.code);
    EXPECT_EQ(path, c.found.empty() ? "untouched" : root_ + "/" + c.found);
    std::string logged = c.logged;
    for (auto at = logged.find('@'); at != std::string::npos; at = logged.find('@', at + root_.size())) {
      logged.replace(at, 1, root_);
    }
    EXPECT_TRUE(LogHas(logged)) << logged;
  }
}

TEST_F(ExecutableCheck, TrustedInstallationWithoutAllowlistStartsNothing) {
  Make("code/bin/tool");
  std::string path;
  EXPECT_EQ(FunctionalCore::IsValidExe("tool", root_, path, true), 142);
  EXPECT_TRUE(LogHas("The executable is not part of the current allowlist: []"));
  EXPECT_TRUE(path.empty());
}

TEST_F(ExecutableCheck, InterpretersAndShellsAreDeniedWhateverTheirVersionOrCase) {
  struct Case {
    const char* name;
    bool denied;
  };
  const Case cases[] = {
      {"python3", true},  {"Python3.11", true}, {"perl5.36", true}, {"ruby3.1", true}, {"node18", true},
      {"NODEJS", true},   {"sh", true},         {"bash", true},     {"dash", true},    {"zsh", true},
      {"env", true},      {"busybox", true},    {"php8.2", true},   {"python-3", true}, {"zsq", true},
      {"app", false},     {"app2", false},      {"shell", false},   {"python-config", false}, {"bashful", false},
      {"envoy", false},   {"3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FunctionalCore::IsDeniedProgram(c.name), c.denied) << c.name;
    std::string path;
    EXPECT_EQ(FunctionalCore::IsValidExe(c.name, root_, path, false), c.denied ? 134 : 0) << c.name;
  }
}

TEST_F(ExecutableCheck, ALinkIsJudgedByWhatItRuns) {
  std::filesystem::create_directories(root_ + "/code/bin");
  std::filesystem::create_symlink("/usr/bin/python3", root_ + "/code/bin/app");
  std::filesystem::create_symlink("/bin/sh", root_ + "/code/bin/tool");
  for (const char* name : {"app", "tool"}) {
    std::string path;
    EXPECT_EQ(FunctionalCore::IsValidExe(name, root_, path, false), 134) << name;
    EXPECT_TRUE(path.empty());
  }
  EXPECT_TRUE(LogHas("/code/bin/app\" leads to \""));
}

// Tools that run code given on their command line are denied by name like the
// interpreters.
TEST_F(ExecutableCheck, ToolsThatRunTheirArgumentsAsCodeAreDenied) {
  for (const char* name : {"awk", "gawk", "mawk", "nawk", "sed", "expect", "gdb", "find", "xargs", "timeout", "nice",
                           "nohup", "setsid", "stdbuf", "flock", "pwsh", "guile", "Rscript"}) {
    EXPECT_TRUE(FunctionalCore::IsDeniedProgram(name)) << name;
    std::string path;
    EXPECT_EQ(FunctionalCore::IsValidExe(name, root_, path, false), 134) << name;
  }
  for (const char* name : {"finder", "sedan", "awkward", "xargsx"}) EXPECT_FALSE(FunctionalCore::IsDeniedProgram(name)) << name;
}

// The runners of a command given on their command line, the tools with an
// option that runs one, and the dynamic loader: denied by name whether or not
// the machine has them, and a link to an installed one by what it leads to.
TEST_F(ExecutableCheck, RunnersOfACommandAndTheDynamicLoaderAreDenied) {
  const char* const names[] = {
      "ld-linux-x86-64.so.2", "LD-LINUX.SO.2", "ld-linux-aarch64.so.1", "ld.so", "ld64.so.1", "ld-musl-x86_64.so.1",
      "ld-2.31.so", "taskset", "ionice", "chrt", "prlimit", "script", "strace", "ltrace", "dbus-run-session",
      "unshare", "nsenter", "setpriv", "runuser", "watch", "xterm", "make", "tar", "git", "vim", "vi", "ex", "view",
      "ssh", "rsync", "zip", "man", "less", "Make4", "git-2.39", "vim.basic", "choom", "setarch", "linux32",
      "linux64", "x86_64", "I386", "uname26", "uclampset", "split", "cmake", "sqlite3", "ssh-agent", "scp", "sftp",
      "sg", "newgrp", "logsave", "start-stop-daemon", "dbus-launch"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(FunctionalCore::IsDeniedProgram(name));
    std::string path;
    EXPECT_EQ(FunctionalCore::IsValidExe(name, root_, path, false), 134);
    EXPECT_TRUE(path.empty());
  }
  for (const char* name : {"ldap.so", "ld.solve", "ldd", "lds", "old.so", "maker", "target", "github", "viewer", "exe",
                           "zipper", "manual", "lesson", "scripts", "watcher", "sshd-helper", "x86", "linux", "i686",
                           "uname", "splitter", "cmake-gui", "sqlitebrowser", "scpx", "sgx", "dbus-launcher"}) {
    EXPECT_FALSE(FunctionalCore::IsDeniedProgram(name)) << name;
  }
  // Links to the installed ones, under names of the installation's own.
  int made = 0;
  for (const char* system : {"/lib64/ld-linux-x86-64.so.2", "/usr/bin/taskset", "/usr/bin/make", "/usr/bin/tar",
                             "/usr/bin/git", "/usr/bin/vi", "/usr/bin/less", "/usr/bin/ssh", "/usr/bin/script",
                             "/usr/bin/x86_64", "/usr/bin/linux32", "/usr/bin/split", "/usr/bin/sqlite3",
                             "/usr/sbin/start-stop-daemon", "/usr/bin/dbus-launch"}) {
    if (!fs::exists(system)) continue;
    const std::string name = "tool" + std::to_string(made++);
    fs::create_symlink(system, root_ + "/code/bin/" + name);
    std::string path;
    EXPECT_EQ(FunctionalCore::IsValidExe(name, root_, path, false), 134) << system;
    EXPECT_TRUE(path.empty()) << system;
  }
  EXPECT_GT(made, 0);
}

// A program is also judged by what it is, whatever its name: the same file
// (device and inode) as an interpreter of the system's folders, or the same
// bytes, is that interpreter.
TEST_F(ExecutableCheck, ACopyOrAnotherNameOfAnInterpreterIsDenied) {
  const std::string bin = root_ + "/code/bin/";
  const std::string python = fs::canonical("/usr/bin/python3").string();
  const std::string perl = fs::canonical("/usr/bin/perl").string();
  const std::string awk = fs::canonical("/usr/bin/awk").string();
  // An installation's own interpreter elsewhere, a renamed copy of python3.
  const std::string tools = fs::path(root_).parent_path().parent_path().string() + "/tools/";
  fs::create_directories(tools);
  fs::copy_file(python, tools + "runner");
  // The same size as python3, other code and another build-id.
  const std::string pythonBytes = core_testing::ReadFile(python);
  core_testing::WriteFile(bin + "lookalike", Changed(Changed(pythonBytes, CodeAt(python)), BuildIdAt(python, pythonBytes)));
  // The same build-id, a byte of the code changed: still that build.
  core_testing::WriteFile(bin + "pythoncode", Changed(pythonBytes, CodeAt(python)));
  fs::copy_file(python, bin + "app");
  std::error_code linked;
  fs::create_hard_link(perl, bin + "tool", linked);
  fs::create_symlink(awk, bin + "viewer");
  fs::create_symlink("/usr/bin/awk", bin + "viewer2");
  fs::copy_file("/usr/bin/ls", bin + "lister");
  // Copies with bytes appended, which the ELF loader ignores: still the
  // program. The shell and perl with one byte, python3 with a page and more.
  const std::string dash = fs::canonical("/usr/bin/dash").string();
  core_testing::WriteFile(bin + "shellbyte", core_testing::ReadFile(dash) + "\n");
  core_testing::WriteFile(bin + "perlbyte", core_testing::ReadFile(perl) + "x");
  core_testing::WriteFile(bin + "pythonmore", core_testing::ReadFile(python) + std::string(5000, 'y'));
  core_testing::WriteFile(tools + "shellbyte", core_testing::ReadFile(dash) + "\n");
  core_testing::WriteFile(bin + "runshellbyte", "#!" + tools + "shellbyte\n");
  // The dynamic loader, renamed, and with a byte appended.
  const std::string loader = fs::exists("/lib64/ld-linux-x86-64.so.2") ? fs::canonical("/lib64/ld-linux-x86-64.so.2").string() : "";
  if (!loader.empty()) {
    fs::copy_file(loader, bin + "loader");
    core_testing::WriteFile(bin + "loaderbyte", core_testing::ReadFile(loader) + "z");
  }
  // A runner of a command, renamed, a byte appended: known by its content
  // like the interpreters.
  const bool haveTaskset = fs::exists("/usr/bin/taskset");
  if (haveTaskset) core_testing::WriteFile(bin + "pinner", core_testing::ReadFile(fs::canonical("/usr/bin/taskset")) + "\n");
  // Only the first half of the shell: it lacks part of what the loader maps.
  const std::string shell = core_testing::ReadFile(dash);
  core_testing::WriteFile(bin + "halfshell", shell.substr(0, shell.size() / 2));
  // Near-copies that run the same code: the shell with its last byte changed
  // (and more appended), with its build-id changed too, with a padding byte
  // of its ELF header set, and after patchelf --set-rpath (as bundlers do);
  // python3 after patchelf; perl and the loader with a header byte changed;
  // node with its last byte changed.
  core_testing::WriteFile(bin + "changedshell", Changed(shell + "tail", shell.size() - 1));
  core_testing::WriteFile(bin + "anothershell", Changed(Changed(shell, shell.size() - 1), BuildIdAt(dash, shell)));
  core_testing::WriteFile(bin + "paddedshell", Changed(shell, 12));
  const bool havePatchelf = platform::testing::CommandOutput("command -v patchelf") != "";
  EXPECT_TRUE(havePatchelf) << "patchelf is needed (tools/install-deps.sh)";
  if (havePatchelf) {
    fs::copy_file(dash, bin + "rpathshell");
    fs::copy_file(python, bin + "rpathpython");
    EXPECT_EQ(std::system(("patchelf --set-rpath /opt/product/lib/x86_64-linux-gnu '" + bin + "rpathshell' && "
                           "patchelf --set-rpath '$ORIGIN/../lib/a/long/path/of/the/products/own/libraries' '" + bin +
                           "rpathpython'").c_str()),
              0);
    EXPECT_NE(core_testing::ReadFile(bin + "rpathshell"), shell);
  }
  const std::string perlBytes = core_testing::ReadFile(perl);
  core_testing::WriteFile(bin + "perlheader", Changed(perlBytes, 40));  // the section table's place
  if (!loader.empty()) core_testing::WriteFile(bin + "loaderheader", Changed(core_testing::ReadFile(loader), 15));
  const std::string node = fs::exists("/usr/bin/node") ? fs::canonical("/usr/bin/node").string() : "";
  if (!node.empty()) {
    // A hundred megabytes: copied, then its last byte changed in place.
    fs::copy_file(node, bin + "nodebyte");
    std::fstream copy(bin + "nodebyte", std::ios::in | std::ios::out | std::ios::binary);
    copy.seekg(-1, std::ios::end);
    const char last = static_cast<char>(copy.get());
    copy.seekp(-1, std::ios::end);
    copy.put(static_cast<char>(last ^ 0x5a));
  }
  core_testing::WriteFile(bin + "runpy", "#!" + tools + "runner\n");
  core_testing::WriteFile(bin + "runawk", "#!/usr/bin/awk -f\n");
  struct Case {
    const char* name;
    bool denied;
    const char* what;
  };
  const Case cases[] = {
      {"app", true, "a renamed copy of python3"},
      {"tool", true, "a hard link to perl"},
      {"viewer", true, "a link to awk's program"},
      {"viewer2", true, "a link to awk through its alternatives"},
      {"runpy", true, "a script whose interpreter is a copy of python3"},
      {"runawk", true, "a script of awk"},
      {"lookalike", false, "python3's size, other bytes"},
      {"lister", false, "an ordinary program"},
      {"shellbyte", true, "the shell with one byte appended"},
      {"perlbyte", true, "perl with one byte appended"},
      {"pythonmore", true, "python3 with more than a page appended"},
      {"runshellbyte", true, "a script whose interpreter is the shell with one byte appended"},
      {"loader", true, "a renamed copy of the dynamic loader"},
      {"loaderbyte", true, "the dynamic loader with one byte appended"},
      {"pinner", true, "taskset, renamed, with one byte appended"},
      {"halfshell", false, "the shell's first half"},
      {"pythoncode", true, "python3 with a byte of its code changed, its build-id kept"},
      {"changedshell", true, "the shell with its last byte changed, and more"},
      {"anothershell", true, "the shell with its last byte and its build-id changed"},
      {"paddedshell", true, "the shell with a padding byte of its ELF header set"},
      {"rpathshell", true, "the shell after patchelf --set-rpath"},
      {"rpathpython", true, "python3 after patchelf --set-rpath"},
      {"perlheader", true, "perl with a byte of its ELF header changed"},
      {"loaderheader", true, "the dynamic loader with a padding byte of its ELF header set"},
      {"nodebyte", true, "node with its last byte changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (loader.empty() && std::string(c.name).rfind("loader", 0) == 0) continue;  // no x86-64 loader here
    if (!haveTaskset && std::string(c.name) == "pinner") continue;
    if (node.empty() && std::string(c.name) == "nodebyte") continue;
    if (!havePatchelf && std::string(c.name).rfind("rpath", 0) == 0) continue;
    if (!fs::exists(bin + c.name)) {
      ADD_FAILURE() << "could not make " << c.name << (linked ? ": " + linked.message() : std::string());
      continue;
    }
    fs::permissions(bin + c.name, fs::perms(0755), fs::perm_options::add);
    std::string path;
    EXPECT_EQ(FunctionalCore::IsValidExe(c.name, root_, path, false), c.denied ? 134 : 0);
    EXPECT_EQ(path.empty(), c.denied);
  }
  EXPECT_TRUE(LogHas("/code/bin/app\" is the program \"" + python.substr(0, python.rfind('/') + 1)));
  EXPECT_TRUE(LogHas("/code/bin/shellbyte\" is the program \"" + dash + "\""));
}

// A script is judged by the interpreter its first line names, as the kernel
// reads that line, and that interpreter in turn by what it is.
TEST_F(ExecutableCheck, AScriptIsJudgedByItsInterpreter) {
  const std::string bin = root_ + "/code/bin/";
  // Interpreters elsewhere, in a folder whose path holds no blank (the
  // first line ends the interpreter's path at a blank): one of the
  // installation's own (no script, no link), a link to python3, a shell
  // script and a script of its own interpreter.
  const std::string tools = fs::path(root_).parent_path().parent_path().string() + "/tools/";
  fs::create_directories(tools);
  std::ofstream(tools + "runner") << "\x7f" "ELF\n";
  fs::create_symlink("/usr/bin/python3", tools + "py");
  std::ofstream(tools + "shell") << "#! /bin/sh -e\n";
  std::ofstream(tools + "own") << "#!" + tools + "runner\n";
  struct Case {
    const char* name;
    std::string firstLine;
    bool denied;
  };
  const Case cases[] = {
      {"pyscript", "#!/usr/bin/python3\nprint(1)\n", true},
      {"plscript", "#!/usr/bin/perl -w\n", true},
      {"envpython", "#!/usr/bin/env python3\n", true},
      {"envsplit", "#!/usr/bin/env -S python3 -u\n", true},
      {"blank", "#! /bin/sh -e\n", true},
      {"tab", "#!\t/bin/bash\n", true},
      {"upper", "#!/usr/local/bin/Python3.11\n", true},
      {"nonewline", "#!/bin/dash", true},
      {"relative", "#!sh\n", true},
      {"linked", "#!" + tools + "py\n", true},           // a link to python3
      {"chained", "#!" + tools + "shell\n", true},       // a script whose interpreter is a shell script
      {"own", "#!" + tools + "runner --flag\n", false},  // its own interpreter
      {"ownchain", "#!" + tools + "own\n", false},
      {"blankpath", "#!" + bin + "py\n", false},         // "…/Target": no such interpreter
      {"missing", "#!/nonexistent/interpreter\n", false},
      // Neither an ELF program nor a script: the kernel refuses to start it,
      // a desktop's launcher runs it with the shell.
      {"plain", "echo no interpreter line\n", true},
      {"late", "\n#!/bin/sh\n", true},
      {"empty", "", true},
      {"elfish", "\x7f" "ELF", false},
  };
  for (const Case& c : cases) std::ofstream(bin + c.name) << c.firstLine;
  for (const Case& c : cases) fs::permissions(bin + c.name, fs::perms(0755));
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(FunctionalCore::IsValidExe(c.name, root_, path, false), c.denied ? 134 : 0) << c.name;
    EXPECT_EQ(path.empty(), c.denied) << c.name;
    // A trusted installation's own choice is not second-guessed.
    fs::create_directories(root_ + "/code/bin_trusted");
    std::ofstream(root_ + "/code/bin_trusted/" + c.name);
    EXPECT_EQ(FunctionalCore::IsValidExe(c.name, root_, path, true), 0) << c.name;
  }
  EXPECT_TRUE(LogHas("/code/bin/envpython\" runs the interpreter \"/usr/bin/env\". The use of this executable is denied!"));
  EXPECT_TRUE(LogHas("/code/bin/plain\" is neither an ELF program nor a script with a \"#!\" line. The use of this "
                     "executable is denied!"));
}

}  // namespace
