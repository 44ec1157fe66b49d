/*
 * Checks the crash handler by letting forked child processes die. The fixture's child sends its
 * standard error to a file, installs the handler with the three callbacks below and runs a fault;
 * the parent then takes the signal from the wait status, the report from that file and the dump
 * from the folder. The callbacks and the expected strings depend on each other, so a change to the
 * report's wording must be made in both. The last two tests use the text buffer directly, without
 * a child.
 */
#include "platform/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The report the tests' handler builds: enough to check what the handler
// learned.
void BuildReport(const platform::CrashInfo& info, platform::SignalSafeText& report) {
  // The tests compare this part from the first character, so it must stay first: 0xC0000005 with
  // accessKind 1 gives "code C0000005 kind 1 ".
  report.Append("code ").AppendHex(info.exceptionCode, 8, true);
  report.Append(" kind ").AppendDecimal(info.accessKind);
  report.Append(" at 0x").AppendHex(info.address, 16, true);
  report.Append(" inside ").Append(info.module).Append(" base 0x").AppendHex(info.moduleBase, 16, true);
  report.Append('\n');
}

void PublishReport(const platform::SignalSafeText& report) {
  platform::SignalSafeWrite(2, report.Data(), report.Size());
}

void ReportOutcome(platform::CrashDumpOutcome outcome, const char* path) {
  const char* text = outcome == platform::CrashDumpOutcome::kSaved ? "saved " : "failed ";
  platform::SignalSafeWrite(2, text, std::strlen(text));
  platform::SignalSafeWrite(2, path, std::strlen(path));
}

// The division is written in assembly because a C++ division by zero is undefined and the compiler
// may drop it. cltd extends eax = 1 into edx:eax, and idivl by zero then makes the x86 processor
// raise the fault that arrives as SIGFPE.
__attribute__((no_sanitize("undefined"))) void DivideByZero() {
  int zero = 0;
  int result = 1;
  asm volatile("cltd; idivl %1" : "+a"(result) : "r"(zero) : "edx");
}

__attribute__((no_sanitize("null", "address"))) void ReadThroughNull() {
  // Both volatiles matter: the pointer's value must be loaded at run time, and the read through it
  // may not be optimized away.
  volatile int* volatile target = nullptr;
  [[maybe_unused]] int value = *target;
}

__attribute__((no_sanitize("address"))) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  // Adding frame[0] after the call keeps the frame in use, which stops the compiler from turning
  // the recursion into a loop. At 512 bytes or more a level, an 8 MiB stack is gone after at most
  // 16384 levels.
  return Recurse(depth + 1) + frame[0];
}

void OverflowOnAThread() {
  std::thread worker([] {
    // InstallCrashHandler gave an alternate stack to the thread that called it, so this thread
    // needs its own before its normal stack runs out.
    platform::UseCrashStackOnThisThread();
    Recurse(0);
  });
  worker.join();
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crash_test.XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs `fault` in a child with the handler installed; returns the wait
  // status and fills the child's standard error.
  int RunChild(void (*fault)(), bool setFolder, std::string& errors) {
    std::string errorsPath = folder_ + "/stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
      // Reopening stderr redirects descriptor 2, which the callbacks write to without stdio.
      std::freopen(errorsPath.c_str(), "w", stderr);
      platform::CrashHandlerSetup setup;
      setup.dumpFileName = "Test.dmp";
      setup.buildReport = BuildReport;
      setup.publishReport = PublishReport;
      setup.reportOutcome = ReportOutcome;
      ::setenv("TMPDIR", (folder_ + "/tmp").c_str(), 1);
      platform::InstallCrashHandler(setup);
      if (setFolder) platform::SetCrashDumpFolder(folder_);
      // A fault that returns leads to _exit(0), which the parent sees as a normal exit and not as
      // a signal.
      fault();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    errors = ReadFile(errorsPath);
    return status;
  }

  std::string folder_;
};

TEST_F(CrashTest, FaultsAreReportedDumpedAndKillTheProcess) {
  struct Case {
    void (*fault)();
    int signalNumber;
    const char* code;
    const char* kind;
  } cases[] = {
      {platform::WriteThroughNullPointer, SIGSEGV, "code C0000005 kind 1 ", "write"},
      {ReadThroughNull, SIGSEGV, "code C0000005 kind 0 ", "read"},
      {DivideByZero, SIGFPE, "code C0000094 kind -1 ", "integer division"},
      {[] { __builtin_trap(); }, SIGILL, "code C000001D kind -1 ", "illegal instruction"},
      {[] { ::raise(SIGTRAP); }, SIGTRAP, "code 80000003 kind -1 ", "breakpoint"},
      {OverflowOnAThread, SIGSEGV, "code C00000FD kind 1 ", "stack overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string errors;
    int status = RunChild(c.fault, true, errors);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signalNumber);
    // rfind with position 0 can match at the start alone, so this is a starts-with test.
    EXPECT_EQ(errors.rfind(c.code, 0), 0u) << errors;
    std::string dumpPath = folder_ + "/Test.dmp";
    EXPECT_NE(errors.find("saved " + dumpPath), std::string::npos) << errors;
    std::string dump = ReadFile(dumpPath);
    EXPECT_EQ(dump.rfind(c.code, 0), 0u);
    EXPECT_NE(dump.find("\nBacktrace:\n"), std::string::npos);
    EXPECT_NE(dump.find("\nMemory map (/proc/self/maps):\n"), std::string::npos);
    EXPECT_NE(dump.find("[stack]"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(dumpPath).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
    // Without this, the next case could pass on the dump this one left.
    std::filesystem::remove(dumpPath);
  }
}

TEST_F(CrashTest, TheFaultingModuleIsNamed) {
  std::string errors;
  RunChild(platform::WriteThroughNullPointer, true, errors);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(errors, match, std::regex(" at 0x([0-9A-F]{16}) inside (\\S+) base 0x([0-9A-F]{16})")))
      << errors;
  // The child is a fork of this process, so /proc/self/exe read here names the same program;
  // canonical resolves links in either path.
  EXPECT_EQ(std::filesystem::canonical(match[2].str()), std::filesystem::canonical("/proc/self/exe"));
  EXPECT_LE(std::stoull(match[3].str(), nullptr, 16), std::stoull(match[1].str(), nullptr, 16));
}

TEST_F(CrashTest, WithoutADumpFolderTheDumpGoesToTheTemporaryFolder) {
  // RunChild points TMPDIR at this folder but does not create it.
  std::filesystem::create_directories(folder_ + "/tmp");
  // A link planted under the dump's name is replaced, not followed.
  std::ofstream(folder_ + "/victim") << "keep";
  std::filesystem::create_symlink(folder_ + "/victim", folder_ + "/tmp/Test.dmp");
  std::string errors;
  RunChild(platform::WriteThroughNullPointer, false, errors);
  EXPECT_NE(errors.find("saved " + folder_ + "/tmp/Test.dmp"), std::string::npos) << errors;
  EXPECT_FALSE(std::filesystem::is_symlink(folder_ + "/tmp/Test.dmp"));
  EXPECT_EQ(ReadFile(folder_ + "/victim"), "keep");
}

TEST_F(CrashTest, AMissingFolderReportsTheFailedCreation) {
  std::string errors;
  RunChild(platform::WriteThroughNullPointer, false, errors);  // TMPDIR does not exist
  EXPECT_NE(errors.find("failed " + folder_ + "/tmp/Test.dmp"), std::string::npos) << errors;
}

TEST(SignalSafeText, FormatsNumbersAndCutsAtCapacity) {
  char buffer[64];
  platform::SignalSafeText text(buffer, sizeof(buffer));
  text.AppendHex(0xAB, 16, true).Append(' ').AppendHex(0x1f, 0, false).Append(' ').AppendDecimal(-42).Append(' ').AppendDecimal(0);
  EXPECT_STREQ(text.Data(), "00000000000000AB 1f -42 0");
  // The capacity counts the terminating null, so 5 bytes keep 4 characters.
  char small[5];
  platform::SignalSafeText cut(small, sizeof(small));
  cut.Append("abcdefgh");
  EXPECT_STREQ(cut.Data(), "abcd");
  EXPECT_EQ(cut.Size(), 4u);
}

TEST(SignalSafeText, TimestampHasTheLogLineShape) {
  char buffer[64];
  platform::SignalSafeText text(buffer, sizeof(buffer));
  text.AppendLocalTimestamp();
  EXPECT_TRUE(std::regex_match(std::string(text.Data()), std::regex("\\d{4}_\\d{2}_\\d{2}-\\d{6}\\.\\d{3}[+-]\\d{4}[dsi]")))
      << text.Data();
}

}  // namespace
