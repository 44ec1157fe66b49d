// The uninstallation through the real daemon: installations made by the test
// in a registry store of its own, their scripts recording how they were run,
// and the calls made by curl through the route "function".
#include "launcher/functions/uninstall_worker.h"

#include <signal.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "launcher/functions/function_daemon_test_support.h"
#include "launcher/install/registry.h"

namespace {

using function_test::Answer;
using function_test::ReadFile;
using function_test::ReadLines;
using function_test::WriteFile;
using function_test::WriteMode;
namespace fs = std::filesystem;

// Make appends the installation's name to this prefix, so "ok" gets a key ending in "Regok" and
// the installations of one test stay apart.
const std::string kCygnet = "SOFTWARE\\Quorvane\\Cygnet\\GA1\\Full\\Reg";
const std::string kVariables = "{\"A\": \"1\", \"B\": 2, \"Z\": \"x y\"}";
// What the script must receive for kVariables. The number B is left out because it is no string,
// and Z is quoted as a whole because its value holds a space.
const std::string kVariableList = " --var A=1 --var \"Z=x y\"";

// One installed product: its folder with a product file, its registry key,
// its uninstall script and its installer's pipe server.
struct Installation {
  std::string dir;
  // Stays empty unless Make finds exactly one installation at `dir`.
  std::string id;
  std::string record;      // what its script and pipe server wrote
  std::string serverPid;   // the pipe server's process id, once it ran
};

class UninstallDaemonTest : public function_test::FunctionDaemonTest {
 protected:
  // The base fixture goes first because root_ is used below; the store exists before a test calls
  // Start().
  void SetUp() override {
    function_test::FunctionDaemonTest::SetUp();
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();
    fs::create_directories(root_ + "/inst");
  }
  // The reverse of SetUp: the daemon's fixture goes down while the store still exists.
  void TearDown() override {
    function_test::FunctionDaemonTest::TearDown();
    store_.reset();
  }

  // The script exits with `exitCode` (and `cleanupCode` for "CLEANUP"),
  // removing the product's files and registry key when it exits with 0; it
  // waits first for the file `gate` when one is named.
  Installation Make(const std::string& name, int exitCode, int cleanupCode = 0, const std::string& gate = "") {
    Installation inst;
    inst.dir = root_ + "/inst/" + name;
    // The script and the pipe server both append to this file, so its absence shows that neither
    // ran, and its line order shows who came first.
    inst.record = Records() + "/" + name;
    fs::create_directories(inst.dir + "/product");
    fs::create_directories(inst.dir + "/InstallData/installer");
    WriteFile(inst.dir + "/product/app", "the product");
    const std::string key = kCygnet + name;
    store_->Hklm(key, "Level", "R1");
    store_->Hklm(key, "Path", inst.dir);
    store_->Hklm(key, "Osds", "linux_x64");
    // A key of the store is a folder on disk, which lets a shell script unregister the product
    // with a plain rm.
    const std::string keyFolder = store_->Key(platform::RegistryHive::kLocalMachine, key).Folder();
    // The loop gives up after 1200 rounds of 0.05 s, about a minute, so a test that fails before
    // it creates the gate does not leave the script waiting forever.
    const std::string wait =
        gate.empty() ? "" : "i=0; while [ ! -e '" + gate + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
    // The record is written before the wait, so a test can see that the script has started while
    // it is still held. "kill -0" sends no signal and just asks whether the pipe server's process
    // exists. CLEANUP exits before the removal, so a product can disappear through the main run
    // alone. The script itself stays in place, since the cleanup runs it a second time.
    WriteMode(inst.dir + "/Uninstall.sh",
              "#!/bin/sh\n"
              "{ echo \"run $1 uid $(id -u)\"; for a in \"$@\"; do echo \"arg[$a]\"; done\n"
              "  echo \"vars[$ZYLInsUninstallArguments]\"\n"
              "  if [ -f '" + inst.record + ".pid' ] && kill -0 \"$(cat '" + inst.record + ".pid')\" 2>/dev/null; then\n"
              "    echo 'pipe server running'; fi; } >> '" + inst.record + "'\n" +
              wait +
              "echo 'to standard output'\necho 'to standard error' >&2\n"
              "if [ \"$1\" = CLEANUP ]; then exit " + std::to_string(cleanupCode) + "; fi\n"
              "if [ " + std::to_string(exitCode) + " = 0 ]; then rm -rf '" + inst.dir + "/product' '" + keyFolder +
              "'; fi\nexit " + std::to_string(exitCode) + "\n",
              fs::perms(0755));
    // "exec" keeps the shell's process id, so the id written to the .pid file is that of the
    // sleeping process. It would sleep for ten minutes, so its early end must come from the
    // daemon.
    WriteMode(inst.dir + "/InstallData/installer/Kestrun",
              "#!/bin/sh\necho \"server $*\" >> '" + inst.record + "'\necho $$ > '" + inst.record +
                  ".pid'\nexec sleep 600\n",
              fs::perms(0755));
    std::vector<CygnetInstall> found;
    Registry::FindInstall(found, "", "", inst.dir, "");
    if (found.size() == 1) inst.id = found.front().GetId();
    return inst;
  }

  // Looks the folder up in the store again, with the same search that gave Make the id.
  static bool Registered(const Installation& inst) {
    std::vector<CygnetInstall> found;
    Registry::FindInstall(found, "", "", inst.dir, "");
    return !found.empty();
  }

  // The log files of the uninstallations, by prefix ("online_", "cleanup_").
  std::vector<std::string> Logs(const std::string& prefix) const {
    std::vector<std::string> logs;
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/data")) {
      const std::string file = entry.path().filename().string();
      // With a start position of 0, rfind tries that one position, which makes this a "starts
      // with" test. The folder's name is compared too, so that other logs under the data folder do
      // not count.
      if (entry.path().parent_path().filename() == "uninstall_logs" && file.rfind(prefix, 0) == 0) {
        logs.push_back(entry.path().string());
      }
    }
    return logs;
  }

  // Whether the process is gone (or only waits to be reaped).
  static bool Gone(const std::string& pid) {
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    if (stat.empty()) return true;
    // The process name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one to find. In "12 (sleep) Z 1" it is at index 9 and the state letter at index 11; Z
    // marks a zombie.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
};

// The script's exit code decides the answer: 0 gives 0, 4 counts as canceled by the user and gives
// 227, and 1 gives 225.
TEST_F(UninstallDaemonTest, SilentRunsOfTheScriptAsTheDaemon) {
  Start();
  const std::string uid = std::to_string(geteuid());
  struct Case {
    std::string name;
    int exitCode;
    int expected;
    bool removed;
  };
  const Case cases[] = {
      {"ok", 0, 0, true},
      {"canceled", 4, 227, false},
      {"failing", 1, 225, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Installation inst = Make(c.name, c.exitCode);
    ASSERT_FALSE(inst.id.empty());
    const Answer answer =
        Call("uninstall", "{\"installTargetPath\": \"" + inst.dir + "\", \"uninstVarData\": " + kVariables + "}");
    EXPECT_EQ(answer.code, c.expected) << answer.raw;
    // The whole record is compared, so this also shows that the script ran once, got a single
    // argument and the variables through its environment, and that no pipe server was started.
    EXPECT_EQ(ReadLines(inst.record), (std::vector<std::string>{"run -quiet uid " + uid, "arg[-quiet]",
                                                                "vars[" + kVariableList + "]"}));
    EXPECT_EQ(fs::exists(inst.dir + "/product/app"), !c.removed);
    EXPECT_EQ(Registered(inst), !c.removed);
  }
  // Each run's log holds both of its output streams.
  const auto logs = Logs("online_");
  // One log for each case: the canceled and the failing run keep theirs as well.
  ASSERT_EQ(logs.size(), 3u);
  for (const auto& log : logs) EXPECT_EQ(ReadFile(log), "to standard output\nto standard error\n") << log;
  EXPECT_TRUE(Logs("cleanup_").empty());
  EXPECT_TRUE(Logged("] located in \"" + root_ + "/inst/canceled\" has been canceled by the user."));
}

TEST_F(UninstallDaemonTest, RefusalsRunNothing) {
  Start();
  const Installation registered = Make("registered", 0);
  // Made but not registered: a page names its folder.
  const Installation stray = Make("stray", 0);
  // Make registered the folder; pointing the key's Path elsewhere leaves its files complete but no
  // installation of the store at that place.
  store_->Hklm(kCygnet + "stray", "Path", root_ + "/elsewhere");
  const Installation open = Make("open", 0);
  // 0757 differs from the script's usual 0755 in the write bit for others alone.
  fs::permissions(open.dir + "/Uninstall.sh", fs::perms(0757));
  const Installation linked = Make("linked", 0);
  fs::rename(linked.dir + "/Uninstall.sh", root_ + "/real.sh");
  fs::create_symlink(root_ + "/real.sh", linked.dir + "/Uninstall.sh");
  // Only root's own links are followed; this one another account made.
  ASSERT_EQ(::lchown((linked.dir + "/Uninstall.sh").c_str(), 65534, 65534), 0);
  const Installation missing = Make("missing", 0);
  // The registration stays, so the installation is still found and the answer is 226, not 223.
  fs::remove(missing.dir + "/Uninstall.sh");
  struct Case {
    std::string what;
    std::string params;
    int expected;
  };
  // The codes follow the stage that refuses: 220 for parameters that are malformed, 223 when they
  // lead to no single installation of the store, 226 when the installation is found but its script
  // may not be run. The cases with bad variables name a valid id, so that the variables alone can
  // be the reason.
  const Case cases[] = {
      {"no installation named", "{\"uninstVarData\": {}}", 220},
      {"an id of another kind", "{\"installId\": 12}", 220},
      {"a variable name that is no name", "{\"installId\": \"" + registered.id + "\", \"uninstVarData\": {\"A B\": \"1\"}}", 220},
      {"a value with a line feed",
       "{\"installId\": \"" + registered.id + "\", \"uninstVarData\": {\"A\": \"1\\n-env X=1\"}}", 220},
      {"an unknown id", "{\"installId\": \"12345\"}", 223},
      {"a folder of no installation", "{\"installTargetPath\": \"" + stray.dir + "\"}", 223},
      {"a folder that leaves an installation", "{\"installTargetPath\": \"" + registered.dir + "/product/..\"}", 223},
      {"a path and the id of another installation",
       "{\"installTargetPath\": \"" + registered.dir + "\", \"installId\": \"" + open.id + "\"}", 223},
      {"a script writable by others", "{\"installTargetPath\": \"" + open.dir + "\"}", 226},
      {"a script that is a link", "{\"installTargetPath\": \"" + linked.dir + "\"}", 226},
      {"no script", "{\"installId\": \"" + missing.id + "\"}", 226},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call("uninstall", c.params).code, c.expected);
  }
  // Checked after all the calls, so one run caused by any of them would show up here.
  for (const Installation* inst : {&registered, &stray, &open, &linked, &missing}) {
    EXPECT_FALSE(fs::exists(inst->record)) << inst->dir;
    EXPECT_TRUE(fs::exists(inst->dir + "/product/app")) << inst->dir;
  }
  EXPECT_TRUE(Logged("\" is refused: \"" + open.dir + "/Uninstall.sh\" is writable by group or others (mode 757)."));
  EXPECT_TRUE(Logged("\" is refused: \"" + linked.dir + "/Uninstall.sh\" is a link of the account 65534."));
  EXPECT_TRUE(Logged("The uninstallation batch file \"" + missing.dir + "/Uninstall.sh\" does not exist."));
}

// The cleanup code is 1 in both cases, yet the successful run must still answer 0: a failed
// cleanup does not change the result.
TEST_F(UninstallDaemonTest, InteractiveRunsAsTheUserBesideThePipeServerThenCleansUp) {
  Start();
  const std::string uid = std::to_string(geteuid());
  struct Case {
    std::string name;
    int exitCode;
    int expected;
    bool cleanup;
  };
  const Case cases[] = {{"ok", 0, 0, true}, {"failing", 1, 225, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Installation inst = Make(c.name, c.exitCode, 1);
    const Answer answer = Call("uninstall", "{\"installId\": \"" + inst.id +
                                                "\", \"isInteractive\": true, \"uninstVarData\": " + kVariables + "}");
    EXPECT_EQ(answer.code, c.expected) << answer.raw;
    const std::vector<std::string> lines = ReadLines(inst.record);
    // A run without cleanup writes five lines: one from the server and four from the script. The
    // assertion also guards the access to lines[0].
    ASSERT_GE(lines.size(), 5u);
    // The pipe's name differs from call to call, so its 32 hex digits are captured here and
    // expected again in the script's variables, which proves that both sides were given the same
    // pipe.
    const std::regex server("server --pipeserver -env ZYLInstallerPipeName=(VqInstallerAdminPipe_[0-9a-f]{32})");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, server)) << lines[0];
    const std::string vars = "vars[" + kVariableList + " -env ZYLInstallerPipeName=" + match[1].str() +
                             " -env ZYLAdmInstAllowNotAdminUser=1]";
    std::vector<std::string> expected = {lines[0], "run ONLINE uid " + uid, "arg[ONLINE]", vars, "pipe server running"};
    if (c.cleanup) {
      // The cleanup gets the same variables, but no "pipe server running" line follows them: the
      // server has ended by then. The explicit std::string gives the list one element type,
      // without which it would not compile.
      for (const std::string& line : {"run CLEANUP uid " + uid, std::string("arg[CLEANUP]"), vars}) {
        expected.push_back(line);
      }
    }
    EXPECT_EQ(lines, expected);
    // The pipe server is gone once the call has answered.
    const std::string pid = ReadFile(inst.record + ".pid");
    ASSERT_FALSE(pid.empty());
    // echo ended the id with a line feed, which is cut off before the id becomes part of a /proc
    // path.
    EXPECT_TRUE(http_test::WaitUntil([&] { return Gone(pid.substr(0, pid.find('\n'))); }));
    EXPECT_EQ(fs::exists(inst.dir + "/product/app"), !c.cleanup);
  }
  // The cleanup that exits with 1 is only warned about; its log has both
  // streams.
  EXPECT_TRUE(Logged("failed with rc [1]"));
  const auto cleanups = Logs("cleanup_");
  // Two calls but one log, because the failing run is not followed by a cleanup.
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(ReadFile(cleanups.front()), "to standard output\nto standard error\n");
}

TEST_F(UninstallDaemonTest, OneUninstallAtATime) {
  Start();
  const std::string gate = root_ + "/gate";
  const Installation slow = Make("slow", 0, 0, gate);
  const Installation other = Make("other", 0);
  // `first` is declared after the installations and the gate it uses, so on an early return its
  // destructor waits for the call before they are destroyed.
  auto first = std::async(std::launch::async, [&] {
    return Call("uninstall", "{\"installTargetPath\": \"" + slow.dir + "\"}");
  });
  // The record appears once the script runs, so from here on the first call is known to be in
  // progress.
  ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(slow.record); }));
  // Another installation is named on purpose: the refusal with 100 must come from the lock of the
  // handler, not from that of one installation.
  const Answer second = Call("uninstall", "{\"installTargetPath\": \"" + other.dir + "\"}");
  EXPECT_EQ(second.code, 100) << second.raw;
  WriteFile(gate, "");
  EXPECT_EQ(first.get().code, 0);
  EXPECT_FALSE(fs::exists(other.record));
  // The same request succeeds once the first call has ended, so the lock was released.
  EXPECT_EQ(Call("uninstall", "{\"installTargetPath\": \"" + other.dir + "\"}").code, 0);
}

}  // namespace
