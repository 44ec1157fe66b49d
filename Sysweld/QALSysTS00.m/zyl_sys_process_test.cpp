#include "Sysweld/QALSysTS00.m/zyl_sys_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class QALStartProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(platform::MakePrivateTemporaryFolder("qal-process-", folder_)); }
  void TearDown() override {
    QALStartProcessSetTraceSink(nullptr);
    std::filesystem::remove_all(folder_);
  }
  std::string File(const std::string& name) const { return folder_ + "/" + name; }

  // Runs a shell script with the flags (and waits), giving the exit status.
  int RunShell(const std::string& script, std::uint32_t flags = 0,
               const std::vector<std::string>* environment = nullptr) {
    std::uint32_t pid = 0;
    int status = -1;
    EXPECT_EQ(QALStartProcessEx("/bin/sh", {"-c", script}, flags | QALLibWaitProcess, &pid, &status, environment), 0);
    EXPECT_NE(pid, 0u);
    return status;
  }

  std::string folder_;
};

TEST(QALStartProcessQuoting, AgreesWithPythonList2cmdlineWithoutQuotes) {
  if (std::system("python3 -c 'import subprocess' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  const std::vector<std::string> arguments = {
      "a", "b c", "", "x\\", "x y\\", "x y\\\\", "C:\\Program Files\\a b\\", "tab\there", "\\\\server\\share",
      "caf\xc3\xa9 \xe6\x97\xa5", "  lead", "trail  ", "a\\\\b c",
  };
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("qal-quote-", folder));
  // One argument per line, as Python's repr, so that every byte survives.
  std::ofstream script(folder + "/quote.py");
  script << "import subprocess, sys\nargs = [\n";
  for (const std::string& argument : arguments) {
    script << "  bytes([";
    for (const char c : argument) script << static_cast<int>(static_cast<unsigned char>(c)) << ",";
    script << "]).decode('utf-8'),\n";
  }
  script << "]\nsys.stdout.buffer.write(subprocess.list2cmdline(args).encode('utf-8'))\n";
  script.close();
  ASSERT_EQ(std::system(("python3 " + folder + "/quote.py > " + folder + "/out.txt").c_str()), 0);
  EXPECT_EQ(QALStartProcessCommandLine(arguments, 0), ReadFile(folder + "/out.txt"));
  std::filesystem::remove_all(folder);
}

TEST(QALStartProcessQuoting, BackslashAndQuoteCasesAndTheirSplit) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"ab\\\"c", "\"ab\\\\\\\"c\""},          // ab\"c: three backslashes before the inner quote
      {"has blank\\", "\"has blank\\\\\""},      // a final backslash doubled before the closing quote
      {"", "\"\""},
      {"a\\b", "a\\b"},                          // backslashes before other characters stay
      {"q\"", "\"q\\\"\""},
      {"new\nline", "\"new\nline\""},
      {"v\vt", "\"v\vt\""},
      {"\\\\\"x y", "\"\\\\\\\\\\\"x y\""},
  };
  std::vector<std::string> all = {"/bin/prog"};
  for (const Case& c : cases) {
    EXPECT_EQ(QALStartProcessQuoteArgument(c.argument), c.quoted) << c.argument;
    all.push_back(c.argument);
  }
  // Split by the C-runtime rules, the line gives back every argument.
  EXPECT_EQ(platform::SplitCommandLine(QALStartProcessCommandLine(all, 0)), all);
  // The other two forms copy tokens as they are, the legacy one quoting all
  // of them when both mute flags are set.
  EXPECT_EQ(QALStartProcessCommandLine({"a b", "c"}, QALLibProcessArgEscapeNone), "a b c");
  EXPECT_EQ(QALStartProcessCommandLine({"a b", "c"}, QALStartProcessArgQuoteLegacy), "a b c");
  EXPECT_EQ(QALStartProcessCommandLine({"a b", "c"}, QALStartProcessArgQuoteLegacy | QALLibMuteBoth), "\"a b\" \"c\"");
}

TEST(QALStartProcessNames, FlagsSecretsAndEnvironment) {
  EXPECT_EQ(QALStartProcessFlagNames(0), "None");
  EXPECT_EQ(QALStartProcessFlagNames(0x1 | 0x400 | 0x800), "QALLibProcessMuteOutput | QALLibProcessMuteUI");
  EXPECT_EQ(QALStartProcessFlagNames(0x200 | 0x2 | 0x4), "QALLibWaitProcess | QALLibConsoleProcess | QALStartProcessArgQuoteLegacy");
  EXPECT_EQ(QALStartProcessMaskedArguments({"-Password=s3", "--cas", "tok", "-UserTicket=t", "-User", "me", "-x=1", "plain"}),
            (std::vector<std::string>{"-Password=***", "--cas", "***", "-UserTicket=***", "-User", "***", "-x=1", "plain"}));
  // A custom entry replaces the variable of exactly its name: PATHEXT leaves
  // PATH alone; entries after an empty one are not read.
  EXPECT_EQ(QALStartProcessEnvironment({"PATHEXT=.X", "Path=/p", "", "HOME=/ignored"},
                                       {"PATH=/usr/bin", "HOME=/home/u", "Path=/old", "PATHEXT=.OLD"}),
            (std::vector<std::string>{"PATHEXT=.X", "Path=/p", "PATH=/usr/bin", "HOME=/home/u"}));
}

TEST_F(QALStartProcess, ExitStatusOfAWaitedProgram) {
  EXPECT_EQ(RunShell("exit 7"), 7);
  EXPECT_EQ(RunShell("exit 0"), 0);
  EXPECT_EQ(RunShell("kill -9 $$"), 128 + 9);
  // Without waiting the id is given and the status stays 0.
  std::uint32_t pid = 0;
  int status = -1;
  EXPECT_EQ(QALStartProcessEx("/bin/sh", {"-c", "exit 3"}, 0, &pid, &status), 0);
  EXPECT_NE(pid, 0u);
  EXPECT_EQ(status, 0);
}

TEST_F(QALStartProcess, ArgumentsReachTheProgramIntact) {
  const std::vector<std::string> payload = {"a b", "q\"uote", "back\\", "tail\\\\\"", "", "caf\xc3\xa9", "\\\\srv\\x y"};
  std::vector<std::string> arguments = {"-c", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + File("args") + "'",
                                        "name"};
  arguments.insert(arguments.end(), payload.begin(), payload.end());
  int status = -1;
  ASSERT_EQ(QALStartProcessEx("sh", arguments, QALLibWaitProcess, nullptr, &status), 0);
  EXPECT_EQ(status, 0);
  std::string expected;
  for (const std::string& p : payload) expected += "[" + p + "]\n";
  EXPECT_EQ(ReadFile(File("args")), expected);
}

TEST_F(QALStartProcess, FirstArgumentAsProgramNameAndShellExecuteForm) {
  struct Case {
    std::uint32_t flags;
    std::vector<std::string> arguments;
    std::string zero;  // what the program sees as its name
  };
  const std::string script = "echo \"$0\" > '" + File("zero") + "'";
  const std::vector<Case> cases = {
      {0, {"-c", script}, "/bin/sh"},
      {QALStartProcessFirstArgIsProgName, {"myname", "-c", script}, "myname"},
      {QALStartProcessUseShellExecute, {"-c", script}, "/bin/sh"},
      {QALStartProcessUseShellExecute | QALStartProcessFirstArgIsProgName, {"skipped", "-c", script}, "/bin/sh"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(File("zero"));
    int status = -1;
    ASSERT_EQ(QALStartProcessEx("/bin/sh", c.arguments, c.flags | QALLibWaitProcess, nullptr, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(File("zero")), c.zero + "\n") << c.flags;
  }
}

TEST_F(QALStartProcess, MutedOutputGoesToDevNull) {
  const std::string script = "a=$(readlink /proc/$$/fd/1); b=$(readlink /proc/$$/fd/2); printf '%s\\n%s\\n' \"$a\" "
                             "\"$b\" > '" + File("fds") + "'; echo out; echo err >&2";
  for (const std::uint32_t flags : {QALLibProcessMuteOutput, QALLibMuteBoth}) {
    EXPECT_EQ(RunShell(script, flags), 0);
    EXPECT_EQ(ReadFile(File("fds")), "/dev/null\n/dev/null\n");
  }
  // Unmuted, the program writes where this process writes.
  EXPECT_EQ(RunShell(script), 0);
  const std::string ours = std::filesystem::read_symlink("/proc/self/fd/1").string() + "\n" +
                           std::filesystem::read_symlink("/proc/self/fd/2").string() + "\n";
  EXPECT_EQ(ReadFile(File("fds")), ours);
}

TEST_F(QALStartProcess, CustomEnvironmentReplacesOnlyNamedVariables) {
  const std::vector<std::string> custom = {"PATH=/nowhere", "PATHEXT=.X", "QAL_MARK=1"};
  const int status = RunShell("/usr/bin/env > '" + File("env") + "'", 0, &custom);
  EXPECT_EQ(status, 0);
  std::map<std::string, std::string> seen;
  std::istringstream lines(ReadFile(File("env")));
  std::string line;
  while (std::getline(lines, line)) seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  EXPECT_EQ(seen["PATH"], "/nowhere");
  EXPECT_EQ(seen["PATHEXT"], ".X");
  EXPECT_EQ(seen["QAL_MARK"], "1");
  // Every other variable of ours is there unchanged (the shell adds or
  // changes a few of its own).
  for (const std::string& entry : platform::CurrentEnvironment()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "PATH" || name == "PWD" || name == "SHLVL" || name == "_" || name == "OLDPWD") continue;
    EXPECT_EQ(seen.count(name), 1u) << name;
    EXPECT_EQ(seen[name], entry.substr(entry.find('=') + 1)) << name;
  }
}

TEST_F(QALStartProcess, ProgramsThatCannotBeFound) {
  std::uint32_t pid = 7;
  int status = 0;
  EXPECT_EQ(QALStartProcessEx("no-such-program-qal", {}, QALLibWaitProcess, &pid, &status), -1);
  EXPECT_EQ(status, kQALStartProcessNotFound);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(QALStartProcessEx(File("missing"), {}, QALLibWaitProcess, &pid, &status), -1);
  EXPECT_EQ(status, kQALStartProcessNotFound);

  // A program in the current folder is not found by its bare name, not even
  // through an empty PATH entry; with a folder in its name it is.
  std::ofstream(File("mytool")) << "#!/bin/sh\nexit 5\n";
  std::filesystem::permissions(File("mytool"), std::filesystem::perms::owner_all);
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(folder_);
  std::string found;
  EXPECT_EQ(QALWhenceInPath(found, "mytool", "::/nonexistent:"), -2);
  EXPECT_EQ(QALWhenceInPath(found, "mytool", ""), -1);
  EXPECT_EQ(QALStartProcessEx("mytool", {}, QALLibWaitProcess, &pid, &status), -1);
  EXPECT_EQ(status, kQALStartProcessNotFound);
  EXPECT_EQ(QALWhenceInPath(found, "./mytool", "/usr/bin"), 0);
  EXPECT_EQ(found, "./mytool");
  EXPECT_EQ(QALStartProcessEx("./mytool", {}, QALLibWaitProcess, &pid, &status), 0);
  EXPECT_EQ(status, 5);
  std::filesystem::current_path(saved);

  // Found in PATH: the first folder that has it, quotes and trailing blanks
  // of the name dropped; a folder or a file that may not run is passed over.
  std::filesystem::create_directories(File("a/mytool"));
  std::filesystem::create_directories(File("b"));
  std::ofstream(File("b/mytool")) << "not runnable";
  std::filesystem::create_directories(File("c"));
  std::filesystem::copy_file(File("mytool"), File("c/mytool"));
  std::filesystem::permissions(File("c/mytool"), std::filesystem::perms::owner_all);
  EXPECT_EQ(QALWhenceInPath(found, "\"mytool\"  ", File("a") + ":" + File("b") + ":" + File("c")), 0);
  EXPECT_EQ(found, File("c/mytool"));
  EXPECT_EQ(QALWhence(found, "sh"), 0);
  EXPECT_EQ(found.substr(found.size() - 3), "/sh");
}

// The program gets exactly the tokens it was given, whatever the quoting
// mode: a program path holding a double quote (a folder named
// `evil" --malicious-opt x`) or an argument copied unquoted adds no argument.
TEST_F(QALStartProcess, TokensReachTheProgramWhateverTheQuotingMode) {
  const std::string folder = File("evil\" --malicious-opt x");
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/prog";
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + File("args") +
                                "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::vector<std::string> arguments = {"a b", "q\"uote", "tail\\"};
  std::string expected;
  for (const std::string& a : arguments) expected += "[" + a + "]\n";
  for (const std::uint32_t flags : {0u, QALLibProcessArgEscapeNone, QALStartProcessArgQuoteLegacy,
                                    QALStartProcessArgQuoteLegacy | QALLibMuteBoth, QALStartProcessUseShellExecute}) {
    SCOPED_TRACE(flags);
    std::filesystem::remove(File("args"));
    int status = -1;
    ASSERT_EQ(QALStartProcessEx(program, arguments, flags | QALLibWaitProcess, nullptr, &status), 0);
    EXPECT_EQ(status, 0);
    // $0 of a script is the path the kernel ran it by.
    EXPECT_EQ(ReadFile(File("args")), "[" + program + "]\n" + expected);
  }
}

// A relative PATH entry ("." or "bin") would run a bare name from the
// current folder: it is passed over.
TEST_F(QALStartProcess, RelativePathEntriesAreSkipped) {
  std::filesystem::create_directories(File("bin"));
  for (const char* name : {"mytool", "bin/mytool"}) {
    std::ofstream(File(name)) << "#!/bin/sh\nexit 5\n";
    std::filesystem::permissions(File(name), std::filesystem::perms::owner_all);
  }
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(folder_);
  std::string found;
  EXPECT_EQ(QALWhenceInPath(found, "mytool", "."), -2);
  EXPECT_EQ(QALWhenceInPath(found, "mytool", "bin:./bin:.."), -2);
  EXPECT_EQ(QALWhenceInPath(found, "mytool", ".:" + File("bin")), 0);
  EXPECT_EQ(found, File("bin/mytool"));
  std::filesystem::current_path(saved);
}

TEST_F(QALStartProcess, TooLongCommandLineIsRefused) {
  std::uint32_t pid = 0;
  int status = 0;
  EXPECT_EQ(QALStartProcessEx("/bin/true", {std::string(40000, 'x')}, QALLibWaitProcess, &pid, &status), -1);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(status, 0);
}

TEST_F(QALStartProcess, TraceLinesMaskSecrets) {
  std::vector<std::string> lines;
  QALStartProcessSetTraceSink([&lines](const std::string& line) { lines.push_back(line); });
  int status = -1;
  std::uint32_t pid = 0;
  ASSERT_EQ(QALStartProcessEx("/bin/sh", {"-c", "exit 0", "-Password=hunter2", "-Cas", "ST-123"},
                              QALLibWaitProcess | QALLibProcessMuteOutput | QALLibProcessMuteUI, &pid, &status),
            0);
  QALStartProcessSetTraceSink(nullptr);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "QALStartProcessEx PRE | ExePath=(/bin/sh), Flags(0x00000c03)=(QALLibWaitProcess | QALLibProcessMuteOutput "
            "| QALLibProcessMuteUI), CustomEnv=false, ArgNum=5, Args=(-c, exit 0, -Password=***, -Cas, ***)");
  EXPECT_EQ(lines[1], "QALStartProcessEx | Final command line: /bin/sh -c \"exit 0\" -Password=*** -Cas ***");
  EXPECT_EQ(lines[2], "QALStartProcessEx | Spawn method: CreateProcess");
  EXPECT_EQ(lines[3], "QALStartProcessEx | Skip First Arg: false");
  EXPECT_EQ(lines[4], "QALStartProcessEx | Add Program Path: true");
  EXPECT_EQ(lines[5], "QALStartProcessEx | Mute Console Output allowed: true");
  EXPECT_EQ(lines[6], "QALStartProcessEx POST | retval=QALLibSuccess, pid=" + std::to_string(pid) + ", exitStatus=0");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
    EXPECT_EQ(line.find("ST-123"), std::string::npos);
  }
}

}  // namespace
