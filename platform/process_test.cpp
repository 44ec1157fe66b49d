/*
 * Starts real programs through StartProcess and checks what became of them by exit code, by their
 * output or by /proc while they run. Command builds a request, Start launches it and WaitCode
 * blocks until the end, so most tests read as request, start, wait. Temporary files carry the
 * test's own pid, so runs side by side do not share them. The last test runs this same binary
 * again as a separate starter, because it has to kill the process that did the starting.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process_test_support.h"
#include "platform/user_test_support.h"

namespace {

using platform::ProcessState;

// A file that cannot be opened gives an empty string, which StatusLine and Ended rely on for a
// process that is gone. Copying the stream buffer reads to the end without asking for a size,
// which matters because /proc files report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The NUL-separated entries of /proc/<pid>/environ or cmdline.
std::vector<std::string> ProcList(std::uint32_t pid, const char* file) {
  // Entries end with a NUL rather than being separated by one, so "A=1\0B=2\0" gives two items and
  // no empty third.
  std::vector<std::string> items;
  std::stringstream text(ReadFile("/proc/" + std::to_string(pid) + "/" + file));
  std::string item;
  while (std::getline(text, item, '\0')) items.push_back(item);
  return items;
}

// The value of a "Key:" line of /proc/<pid>/status.
std::string StatusLine(std::uint32_t pid, const std::string& key) {
  std::stringstream text(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(text, line)) {
    // Searching back from position 0 matches at the start of the line only, and the colon keeps a
    // key from matching a longer name that begins with it.
    if (line.rfind(key + ":", 0) == 0) {
      std::string value = line.substr(key.size() + 1);
      // Only the ends are trimmed: "\t0\t0\t0\t0" becomes "0\t0\t0\t0". For a blank value the
      // first erase empties the string, and npos + 1 wraps to 0, still a valid position for the
      // second.
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      return value;
    }
  }
  return {};
}

platform::StartRequest Command(std::vector<std::string> argv) {
  platform::StartRequest request;
  request.argv = std::move(argv);
  return request;
}

// Checks with EXPECT because gtest's fatal ASSERT needs a function returning void. After a failed
// start the caller still goes on, with whatever StartProcess left in the result.
platform::StartedProcess Start(const platform::StartRequest& request) {
  platform::StartedProcess started;
  const platform::Error error = platform::StartProcess(request, started);
  EXPECT_FALSE(error) << error.code << " " << platform::ErrorText(error);
  return started;
}

// The fallback 0xFFFFFFFF lies outside the 0 to 255 an exit status can take, so a missing code
// cannot pass for an expected one.
std::uint32_t WaitCode(const platform::ProcessHandle& handle) {
  std::optional<std::uint32_t> code;
  EXPECT_FALSE(handle.Wait(code));
  EXPECT_TRUE(code.has_value());
  return code.value_or(0xFFFFFFFFu);
}

// The kernel hands out a child's exit status once, when it is reaped. Reading it three times, by
// Wait, Status and Wait again, checks that the handle keeps it.
TEST(PlatformProcess, ExitCodeIsReadAfterTheEnd) {
  auto started = Start(Command({"/bin/sh", "-c", "exit 3"}));
  ASSERT_TRUE(started.handle.IsValid());
  EXPECT_FALSE(started.throughElevator);
  EXPECT_EQ(WaitCode(started.handle), 3u);
  // The ended state stays readable as long as the handle is open.
  const auto status = started.handle.Status();
  EXPECT_EQ(status.state, ProcessState::kEnded);
  EXPECT_EQ(status.exitCode, 3u);
  EXPECT_EQ(WaitCode(started.handle), 3u);
}

TEST(PlatformProcess, FailedStartsReportTheReason) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("qvproc" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string notExecutable = (folder / "data.txt").string();
  // A stream creates the file without execute permission, so running it is refused even for root,
  // despite its valid script line.
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> argv;
    std::uint32_t code;
  };
  // An empty argv is a bad request, while an empty program name counts as a program not found. The
  // name without a slash takes the PATH search, the absolute one does not.
  const Case cases[] = {
      {{}, platform::kInvalidParameter},
      {{""}, platform::kFileNotFound},
      {{"/no/such/program"}, platform::kFileNotFound},
      {{"no-such-program-qv"}, platform::kFileNotFound},
      {{notExecutable}, platform::kAccessDenied},
  };
  for (const auto& c : cases) {
    platform::StartedProcess started;
    const auto error = platform::StartProcess(Command(c.argv), started);
    EXPECT_EQ(error.code, c.code) << (c.argv.empty() ? "<empty>" : c.argv[0]);
    EXPECT_FALSE(started.handle.IsValid());
  }
  std::filesystem::remove_all(folder);
}

TEST(PlatformProcess, ProgramIsSearchedInTheProgramsPath) {
  platform::StartRequest request = Command({"sh", "-c", "exit 4"});
  // The shell is in the second folder, so the search has to use the request's PATH and go on after
  // a miss in the first.
  request.environment = std::vector<std::string>{"PATH=/nowhere:/bin"};
  auto started = Start(request);
  EXPECT_EQ(WaitCode(started.handle), 4u);
}

TEST(PlatformProcess, ProgramGetsExactlyItsEnvironmentAndNoDescriptors) {
  // The program reports what it was started with from its own main, once its
  // start-up (the dynamic loader, which briefly holds descriptors of its own)
  // is over: /proc of a program read from outside at an arbitrary moment
  // would show those too.
  const std::string report =
      std::filesystem::temp_directory_path() / ("qvdescriptors" + std::to_string(getpid()));
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  // A number below 3 would be one of the standard streams, which the program has in any case, and
  // the check for the leak would prove nothing.
  ASSERT_GE(leaked, 3);
  platform::StartRequest request = Command({DESCRIPTOR_REPORT_BINARY, report});
  request.environment = std::vector<std::string>{"A=1", "B=two words"};
  auto started = Start(request);
  // Closed only after the start, since the descriptor must be open at that moment to have a chance
  // of being inherited.
  close(leaked);
  // The report is complete only once the program has ended, so the wait comes before reading it.
  ASSERT_EQ(WaitCode(started.handle), 0u);
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::map<std::string, std::string> descriptors;
  std::stringstream lines(ReadFile(report));
  std::filesystem::remove(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("arg ", 0) == 0) arguments.push_back(line.substr(4));
    if (line.rfind("env ", 0) == 0) environment.push_back(line.substr(4));
    if (line.rfind("fd ", 0) == 0) {
      // For "fd 0 /dev/null" the search starts past "fd ", finds the blank at 4 and gives number
      // "0" and target "/dev/null". Without a second blank the length is cut to the rest of the
      // line and the target is empty.
      const std::size_t blank = line.find(' ', 3);
      descriptors[line.substr(3, blank - 3)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
  }
  EXPECT_EQ(arguments, request.argv);
  EXPECT_EQ(environment, request.environment);
  // The descriptor left open on purpose did not reach the program; only the
  // three standard ones did, with standard input reading /dev/null.
  EXPECT_EQ(descriptors.count(std::to_string(leaked)), 0u) << "the leaked descriptor " << leaked;
  std::vector<std::string> numbers;
  for (const auto& [number, target] : descriptors) numbers.push_back(number);
  // The map orders its keys as text, so the numbers come out sorted whatever the order of the
  // report.
  EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(descriptors["0"], "/dev/null");
}

TEST(PlatformProcess, OutputAndErrorsGoToTheOutputFileNeverThroughALink) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qvprocout" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string log = (folder / "run.log").string();
  const std::string target = (folder / "target").string();
  std::ofstream(target) << "untouched";
  const std::string link = (folder / "link.log").string();
  std::filesystem::create_symlink(target, link);
  const std::string fifo = (folder / "fifo.log").string();
  // Nobody reads this fifo. A blocking open for writing would wait for a reader, so the refusal
  // below has to come without such a wait.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  auto request = Command({"/bin/sh", "-c", "echo to-output; echo to-errors >&2; exit 5"});
  request.outputFile = log;
  auto started = Start(request);
  EXPECT_EQ(WaitCode(started.handle), 5u);
  // Both lines survive only if the two streams share a file position or append; two independent
  // opens would write over each other from offset 0.
  EXPECT_EQ(ReadFile(log), "to-output\nto-errors\n");
  // A second run empties the file first.
  request.argv = {"/bin/echo", "again"};
  EXPECT_EQ(WaitCode(Start(request).handle), 0u);
  EXPECT_EQ(ReadFile(log), "again\n");

  for (const std::string& refused : {link, fifo, folder.string()}) {
    SCOPED_TRACE(refused);
    request.outputFile = refused;
    platform::StartedProcess none;
    EXPECT_TRUE(platform::StartProcess(request, none));
    EXPECT_FALSE(none.handle.IsValid());
  }
  // Shows that the refused start neither wrote through the link nor emptied the file behind it.
  EXPECT_EQ(ReadFile(target), "untouched");
  std::filesystem::remove_all(folder);
}

TEST(PlatformProcess, StatusOfARunningProgram) {
  auto started = Start(Command({"/bin/sleep", "100"}));
  EXPECT_EQ(started.handle.Status().state, ProcessState::kRunning);
  platform::ProcessIds identity;
  ASSERT_FALSE(started.handle.Identity(identity));
  EXPECT_EQ(identity.realUid, geteuid());
  EXPECT_EQ(identity.parentPid, static_cast<std::uint32_t>(getpid()));
  ASSERT_FALSE(started.handle.Kill());
  WaitCode(started.handle);
  // An Error is true when it holds a failure, so Identity is expected to fail once the process has
  // been waited for.
  EXPECT_TRUE(started.handle.Identity(identity));
}

// As a signed pid_t, 0x80000000 and 0xFFFFFFFF are negative. To kill(), 0 means the caller's own
// process group and -1 every process it may signal, so such ids must not reach it.
TEST(PlatformProcess, IdsThatNameGroupsAreRefused) {
  for (std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    platform::Error error;
    const auto handle = platform::ProcessHandle::Open(pid, error);
    EXPECT_FALSE(handle.IsValid());
    EXPECT_EQ(error.code, platform::kInvalidParameter) << pid;
  }
}

TEST(PlatformProcess, ProcessesOfOthersCanBeOpenedWaitedAndKilled) {
  const std::string pidFile = std::filesystem::temp_directory_path() / ("qvgrand" + std::to_string(getpid()));
  // The shell puts sleep in the background, writes its id and waits for it, which makes sleep a
  // child of the shell and not of this test.
  auto parent = Start(Command({"/bin/sh", "-c", "sleep 100 & echo $! > " + pidFile + "; wait"}));
  std::string text;
  ASSERT_TRUE(platform::testing::Eventually([&] {
    text = ReadFile(pidFile);
    // The file exists before the echo has filled it; the newline shows that the whole number is
    // there.
    return text.find('\n') != std::string::npos;
  }));
  const auto grandchildPid = static_cast<std::uint32_t>(std::stoul(text));
  platform::Error error;
  const auto grandchild = platform::ProcessHandle::Open(grandchildPid, error);
  ASSERT_FALSE(error);
  EXPECT_EQ(grandchild.Status().state, ProcessState::kRunning);
  ASSERT_FALSE(grandchild.Kill());
  std::optional<std::uint32_t> code;
  EXPECT_FALSE(grandchild.Wait(code));
  EXPECT_FALSE(code.has_value());  // only its parent learns its exit code
  EXPECT_EQ(grandchild.Status().state, ProcessState::kEnded);
  // Without operands the shell's wait gives 0 however the job ended, so the kill does not show in
  // this code.
  EXPECT_EQ(WaitCode(parent.handle), 0u);  // the shell's wait returned
  std::filesystem::remove(pidFile);
}

TEST(PlatformProcess, DroppedProgramsDoNotStayZombies) {
  std::uint32_t pid = 0;
  {
    // The handle goes at the end of this block while sleep still runs, and the checks after it
    // show that dropping a handle does not end the program.
    auto started = Start(Command({"/bin/sleep", "100"}));
    pid = started.handle.Pid();
  }
  ASSERT_FALSE(StatusLine(pid, "State").empty());
  EXPECT_NE(StatusLine(pid, "State")[0], 'Z');
  kill(static_cast<pid_t>(pid), SIGKILL);
  // This test never waits for the child itself. A zombie would still have a state letter, so an
  // empty state means that something else reaped it.
  EXPECT_TRUE(platform::testing::Eventually([&] { return platform::testing::StateOf(pid).empty(); }));
}

TEST(PlatformProcess, ElevatedStartGoesThroughTheElevator) {
  // A fake elevator that refuses, as pkexec does when the user dismisses it.
  platform::SetElevatorCommand(std::vector<std::string>{"/bin/sh", "-c", "exit 126", "elevator"});
  platform::StartRequest request = Command({"/bin/true"});
  request.elevated = true;
  // The start itself succeeds, and the refusal shows only in the elevator's exit code: 126 becomes
  // kCancelled and 127 kAccessDenied, while another code such as 5 belongs to the program.
  auto refused = Start(request);
  EXPECT_TRUE(refused.throughElevator);
  const auto refusal = platform::ElevationFailure(WaitCode(refused.handle));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, platform::kCancelled);
  EXPECT_EQ(platform::ElevationFailure(127)->code, platform::kAccessDenied);
  // An elevator that grants runs the program in its place.
  platform::SetElevatorCommand(std::vector<std::string>{"/usr/bin/env"});
  request.argv = {"/bin/sh", "-c", "exit 5"};
  auto granted = Start(request);
  EXPECT_EQ(WaitCode(granted.handle), 5u);
  EXPECT_FALSE(platform::ElevationFailure(5).has_value());
  // The command is shared by the whole process, so the default is restored for later tests. What
  // that default is depends on the effective user.
  platform::SetElevatorCommand(std::nullopt);
  if (geteuid() == 0) {
    EXPECT_TRUE(platform::ElevatorCommand().empty());  // root needs none
  } else {
    EXPECT_EQ(platform::ElevatorCommand(), std::vector<std::string>{"pkexec"});
  }
}

TEST(PlatformProcess, StartAsAnotherUserTakesItsIdentityAndNothingOfOurs) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  // Put in our own environment just around the start, so that it would turn up in the child's if
  // anything of ours were passed on.
  setenv("QV_PARENT_ONLY", "secret", 1);
  platform::StartRequest request = Command({"sleep", "100"});
  request.user = *account;
  request.environment = platform::UserEnvironment(*account, std::nullopt);
  auto started = Start(request);
  unsetenv("QV_PARENT_ONLY");
  const std::uint32_t pid = started.handle.Pid();
  const std::string uid = std::to_string(account->uid);
  const std::string gid = std::to_string(account->gid);
  // The four numbers are the real, effective, saved and file system ids. All have to change: a
  // saved id left at root would let the program switch back.
  EXPECT_EQ(StatusLine(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(StatusLine(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  std::string expectedGroups;
  auto groups = platform::GroupsOfUser(*account);
  // The status line lists the groups in ascending order, so the expected ones are sorted as
  // numbers before they become text.
  std::sort(groups.begin(), groups.end());
  for (auto g : groups) expectedGroups += std::to_string(g) + " ";
  std::string shownGroups = StatusLine(pid, "Groups");
  // Groups 100 and 1001 build "100 1001 "; the last blank is cut because StatusLine trims the
  // shown value too.
  EXPECT_EQ(shownGroups, expectedGroups.substr(0, expectedGroups.size() - 1)) << "groups as initgroups sets them";
  EXPECT_EQ(groups.size(), 2u);
  // The request names no working folder, so the user's home has to come from the account.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), user.Home());
  const auto environment = ProcList(pid, "environ");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "HOME=" + user.Home()), environment.end());
  EXPECT_NE(std::find(environment.begin(), environment.end(), "USER=" + user.Name()), environment.end());
  for (const auto& entry : environment) EXPECT_EQ(entry.find("QV_PARENT_ONLY"), std::string::npos);
  platform::ProcessIds identity;
  ASSERT_FALSE(started.handle.Identity(identity));
  EXPECT_EQ(identity.realUid, account->uid);
  EXPECT_EQ(identity.effectiveUid, account->uid);
  // Its output goes nowhere of ours.
  for (const char* fd : {"/fd/1", "/fd/2"}) {
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + fd), "/dev/null") << fd;
  }
  ASSERT_FALSE(started.handle.Kill());
  WaitCode(started.handle);
}

}  // namespace

namespace {

// Run in a program of its own by the test below (the "daemon"): starts
// `sleep` from a short-lived thread, as the daemon's request threads do,
// writes its id and waits to be killed.
TEST(PlatformProcessStarterSide, StartAMemberAndWait) {
  // The variable is the switch between the two roles: in an ordinary run of the suite it is unset
  // and this test is skipped.
  const char* endsWith = std::getenv("ORVALON_TEST_ENDS_WITH_STARTER");
  if (endsWith == nullptr) GTEST_SKIP() << "run by ProgramsEndWithTheirStarterWhenAsked";
  std::uint32_t pid = 0;
  // Linux ties a parent-death signal to the thread that created the child, not to its process.
  // Joining the thread before the id is printed exposes a start that relies on this thread staying
  // alive.
  std::thread([&] {
    platform::StartRequest request = Command({"sleep", "300"});
    request.endsWithStarter = std::string(endsWith) == "1";
    platform::StartedProcess started = Start(request);
    pid = started.handle.Pid();
    started.handle = platform::ProcessHandle();  // the handle goes; the program stays
  }).join();
  std::printf("member %u\n", pid);
  // Standard output is a file here and so fully buffered. Without the flush the line would stay in
  // memory during the sleep and be lost with the kill.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

// Whether the process is gone (or an unreaped zombie: it has ended).
bool Ended(std::uint32_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold parentheses, so the last one counts. In "12 (sleep) Z 1" the
  // state letter is two characters after it.
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// A job member dies with the daemon even when the daemon is killed outright
// (SIGKILL), though the thread that started it ended long before; a program
// started without the flag outlives it.
TEST(PlatformProcess, ProgramsEndWithTheirStarterWhenAsked) {
  const std::string folder = std::filesystem::temp_directory_path() / ("ends-with-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (const bool endsWith : {true, false}) {
    SCOPED_TRACE(endsWith ? "ends with its starter" : "outlives its starter");
    // Until the new program is loaded, /proc/self/exe in the child still names this test binary,
    // so it starts itself with just the starter test selected.
    platform::StartRequest request =
        Command({"/proc/self/exe", "--gtest_filter=PlatformProcessStarterSide.StartAMemberAndWait"});
    std::vector<std::string> environment = platform::CurrentEnvironment();
    environment.push_back(std::string("ORVALON_TEST_ENDS_WITH_STARTER=") + (endsWith ? "1" : "0"));
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    request.environment = environment;
    // Both rounds use the same file. The start empties it, so the second round cannot pick up the
    // member id of the first.
    request.outputFile = folder + "/output";
    platform::StartedProcess starter = Start(request);
    std::uint32_t member = 0;
    // Waits up to 600 times 100 ms, one minute, for a complete line; 7 is the length of "member ",
    // and the newline rules out a number cut short.
    for (int i = 0; i < 600 && member == 0; ++i) {
      const std::string output = ReadFile(folder + "/output");
      const auto at = output.find("member ");
      if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
        member = static_cast<std::uint32_t>(std::stoul(output.substr(at + 7)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_NE(member, 0u) << ReadFile(folder + "/output");
    EXPECT_FALSE(Ended(member));
    EXPECT_FALSE(starter.handle.Kill());
    // Waiting makes sure the starter has really ended before its effect on the member is judged.
    WaitCode(starter.handle);
    bool ended = false;
    // A member that should die gets 200 times 50 ms, ten seconds. One that should survive is
    // watched for a full second, since survival shows only by time passing.
    for (int i = 0; i < (endsWith ? 200 : 20) && !ended; ++i) {
      ended = Ended(member);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ended, endsWith);
    // The survivor would otherwise sleep on for up to 300 seconds after the test.
    if (!ended) ::kill(static_cast<pid_t>(member), SIGKILL);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
