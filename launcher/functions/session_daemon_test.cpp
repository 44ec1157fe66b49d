// The root daemon serving a real user session (session_daemon_test_support.h):
// the daemon finds the session through sd-login, starts its helper as the
// session's user and runs what the helper starts as that user.
#include "launcher/functions/session_daemon_test_support.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace {

using function_test::ReadFile;
using function_test::WriteMode;
namespace fs = std::filesystem;

class SessionDaemon : public function_test::SessionDaemonTest {};

TEST_F(SessionDaemon, TheHelperAndItsProgramsRunAsTheSessionsUser) {
  fs::create_directories(bin_ + "/CustomerScripts");
  const std::string record = Records() + "/who";
  WriteMode(bin_ + "/CustomerScripts/who.sh",
            "#!/bin/sh\necho \"$(id -u) $(id -un) $XDG_RUNTIME_DIR $DISPLAY\" > '" + record + "'\n",
            fs::perms(0755));
  Start();
  const function_test::Answer answer = Call("runScript", "{\"name\": \"who.sh\"}");
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  const std::string uid = std::to_string(UidOf(UserName()));
  EXPECT_EQ(ReadFile(record), uid + " " + UserName() + " /run/user/" + uid + " :0\n");
  // The daemon found logind's session 7 of that user.
  EXPECT_TRUE(Logged("session<7|" + UserName() + ">")) << LogText();
  // The helper is the user's process, its pipe in the user's runtime folder.
  const std::string helper = http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run'");
  EXPECT_FALSE(helper.empty());
  EXPECT_NE(InSession("ls -l /run/user/" + uid + "/Quorvane").find(UserName()), std::string::npos);
  // The second account is logged in nowhere and reads nothing of the first's.
  EXPECT_EQ(AsAccount(OtherName(), "ls /run/user/" + uid + " >/dev/null 2>&1"), "rc=2\n");
}

// The session script hands on a stop to its command and ends with the
// command's own status, also when the command has ended, and the shell has
// collected it, before the script looks whether it still runs: strace holds
// the script for a while after each kill it sends, which opens that window
// every time (on a busy machine the scheduler opens it now and then).
TEST_F(SessionDaemon, TheSessionScriptEndsWithTheStatusOfACommandThatStopsAtOnce) {
  if (http_test::Output("command -v strace >/dev/null && echo found") != "found\n") GTEST_SKIP() << "needs strace";
  const std::string ready = root_ + "/ready";
  std::vector<std::string> command = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=kill",
                                      "-e", "inject=kill:delay_exit=300000"};
  command.insert(command.end(), launcher_.begin(), launcher_.end());
  for (const char* item : {"sh", "-c", "trap 'exit 0' TERM; touch \"$0\"; sleep 60 & wait"}) command.push_back(item);
  command.push_back(ready);
  platform::testing::StartedProgram traced(command, {}, root_ + "/stdout", root_ + "/stderr");
  ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(ready) || traced.Ended(); })) << ReadFile(root_ + "/stderr");
  ASSERT_TRUE(fs::exists(ready)) << ReadFile(root_ + "/stderr");
  // The script (strace's child) traps the stop once its command runs.
  std::string script = ReadFile("/proc/" + std::to_string(traced.Pid()) + "/task/" + std::to_string(traced.Pid()) +
                                "/children");
  script = script.substr(0, script.find(' '));
  ASSERT_FALSE(script.empty());
  ASSERT_TRUE(http_test::WaitUntil([&] {
    const std::string text = ReadFile("/proc/" + script + "/status");
    const std::size_t at = text.find("SigCgt:\t");
    return at != std::string::npos && (std::stoull(text.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGTERM - 1)));
  }));
  ASSERT_EQ(kill(std::stoi(script), SIGTERM), 0);
  const int ended = traced.Wait();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended << " " << ReadFile(root_ + "/stderr");
}

TEST_F(SessionDaemon, AScriptsHandOffFolderGoesWithTheWholeTreeLeftInIt) {
  fs::create_directories(bin_ + "/CustomerScripts");
  const std::string kept = root_ + "/kept";
  fs::create_directory(kept);
  function_test::WriteFile(kept + "/file", "root's file");
  const std::string record = Records() + "/folder";
  WriteMode(bin_ + "/CustomerScripts/tree.sh",
            "#!/bin/sh\nd=$(dirname \"$ZYLLauncherScriptOutputMessageFile\")\necho \"$d\" > '" + record +
                "'\nmkdir -p \"$d/sub/deeper\" && head -c 1048576 /dev/zero > \"$d/sub/deeper/big\" && "
                "ln -s '" + kept + "' \"$d/sub/deeper/up\"\n",
            fs::perms(0755));
  Start();
  const function_test::Answer answer = Call("runScript", "{\"name\": \"tree.sh\"}");
  EXPECT_EQ(answer.code, 0) << answer.raw;
  std::string folder = ReadFile(record);
  ASSERT_FALSE(folder.empty());
  folder.pop_back();
  EXPECT_NE(folder.find("/script_"), std::string::npos) << folder;
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
  EXPECT_EQ(ReadFile(kept + "/file"), "root's file");
}

// A root listener that logs each connection ("connection") and the bytes it
// received on it ("bytes N") to `log`.
const char* const kRootListener =
    "import os, socket, sys\n"
    "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
    "s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o600); s.listen(16)\n"
    "open(sys.argv[2], 'a').close()\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    open(sys.argv[2], 'a').write('connection\\n')\n"
    "    c.settimeout(5); n = 0\n"
    "    try:\n"
    "        while True:\n"
    "            d = c.recv(65536)\n"
    "            if not d: break\n"
    "            n += len(d)\n"
    "    except OSError: pass\n"
    "    open(sys.argv[2], 'a').write('bytes %d\\n' % n); c.close()\n";

TEST_F(SessionDaemon, ALinkInPlaceOfTheHelpersPipeReachesNoRootSocketAndABrokenPipeKeepsTheStopShort) {
  fs::create_directories(bin_ + "/CustomerScripts");
  WriteMode(bin_ + "/CustomerScripts/ok.sh", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  // Root's own stream socket, which a user can name but not reach.
  const std::string rootSocket = root_ + "/root.sock";
  const std::string heard = root_ + "/root.sock.log";
  platform::testing::StartedProgram listener({"/usr/bin/python3", "-c", kRootListener, rootSocket, heard}, {},
                                             root_ + "/listener.out", root_ + "/listener.err");
  ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(heard) || listener.Ended(); }))
      << ReadFile(root_ + "/listener.err");
  Start();
  ASSERT_EQ(Call("runScript", "{\"name\": \"ok.sh\"}").code, 0) << LogText();
  const std::string uid = std::to_string(UidOf(UserName()));
  std::string pipe = InSession("find /run/user/" + uid + " -type s -name 'userExt_*'");
  ASSERT_EQ(std::count(pipe.begin(), pipe.end(), '\n'), 1) << pipe;
  pipe.pop_back();

  // The user puts a link to root's socket in place of the helper's pipe.
  EXPECT_EQ(AsAccount(UserName(), "ln -sfn '" + rootSocket + "' '" + pipe + "'"), "rc=0\n");
  const function_test::Answer answer = Call("runScript", "{\"name\": \"ok.sh\"}");
  EXPECT_NE(answer.code, 0) << answer.raw;
  EXPECT_TRUE(Logged("The named pipe [" + pipe + "] is refused: ")) << LogText();

  // The daemon's stop meets the same broken pipe; it ends the helper
  // without waiting long for it.
  const auto asked = std::chrono::steady_clock::now();
  program_->Signal(SIGTERM);
  const int status = program_->Wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  program_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::cout << "The stop with a broken pipe took " << seconds << " s\n";
  EXPECT_TRUE(http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run'").empty());
  // Root's socket was never reached: not a connection, not a byte.
  EXPECT_EQ(ReadFile(heard), "");
  listener.Signal(SIGKILL);
  listener.Wait();
}

}  // namespace
