// A page's start of an installed product on the real road: curl calls
// "startCygnet" on the real root daemon, which serves a user session
// (tools/user-session.sh) and has the real Tessmire of that user start the
// product's program.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/functions/installed_products_test_support.h"
#include "backbone/backbone_test_support.h"
#include "launcher/functions/session_daemon_test_support.h"

namespace {

namespace fs = std::filesystem;

class TessmireLaunchSession : public function_test::SessionDaemonTest {
 protected:
  void SetUp() override {
    function_test::SessionDaemonTest::SetUp();
    if (IsSkipped()) return;
    backbone_test::UseRealHelper(bin_);
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();  // inherited by the daemon
    products_ = std::make_unique<launch_test::InstalledProducts>(root_ + "/products", *store_);
  }
  void TearDown() override {
    function_test::SessionDaemonTest::TearDown();
    products_.reset();
    store_.reset();
  }

  // A start of `exeName` of the untrusted installation A, straight (no
  // native launcher), with the page's `argString`.
  function_test::Answer Start(const std::string& exeName, const std::string& argString) {
    std::string quoted = "\"";
    for (const char c : argString) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return Call("startCygnet", "{\"instID\": \"" + products_->A().id + "\", \"exeName\": \"" + exeName +
                                   "\", \"nativeLauncherName\": \"none\", \"argString\": " + quoted + "\"}");
  }
  using function_test::SessionDaemonTest::Start;

  // A copy of the regular file `from` at `to`, mode 0755, with the byte at
  // `at` changed (counted from the end when negative).
  static void CopyChanged(const std::string& from, const std::string& to, std::int64_t at) {
    fs::copy_file(fs::canonical(from), to, fs::copy_options::overwrite_existing);
    std::fstream copy(to, std::ios::in | std::ios::out | std::ios::binary);
    copy.seekg(at, at < 0 ? std::ios::end : std::ios::beg);
    const char byte = static_cast<char>(copy.get());
    copy.seekp(at, at < 0 ? std::ios::end : std::ios::beg);
    copy.put(static_cast<char>(byte ^ 0x5a));
    copy.close();
    fs::permissions(to, fs::perms(0755));
  }

  // Runs `count` calls of the form `call` (WriteCallForm) at once, each a
  // curl that hangs up after `hangUpSeconds`; their "<HTTP status> <seconds>"
  // lines (status 000 for a call that got no answer before it hung up).
  std::vector<std::string> CallsAtOnce(const std::string& call, int count, int hangUpSeconds) {
    const std::string script = "for i in $(seq " + std::to_string(count) + "); do curl -s -o /dev/null -w '%{http_code} %{time_total}\\n' --max-time " +
                               std::to_string(hangUpSeconds) + " -X POST --data-binary @" + call + ".form " +
                               Url("function") + " > " + call + ".$i.out & done; wait; cat " + call + ".*.out";
    std::vector<std::string> lines;
    const std::string out = http_test::Output("bash -c " + http_test::Quote(script));
    for (std::size_t from = 0, at; (at = out.find('\n', from)) != std::string::npos; from = at + 1) {
      lines.push_back(out.substr(from, at - from));
    }
    return lines;
  }

  // The pid of the session user's running helper, empty when there is none.
  std::string HelperPid() const {
    std::string pid = http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run' | head -n 1");
    if (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<launch_test::InstalledProducts> products_;
};

// A helper kept from answering (the user stops their own Tessmire) holds
// neither the daemon's request workers nor an installation: the calls that
// hand something to it end with an error within seconds, at most a share of
// them waits on it at once, and a caller that hangs up frees what its call
// held, the installation's lock of a start included.
TEST_F(TessmireLaunchSession, AStoppedHelperHoldsNeitherTheWorkersNorTheInstallationsLock) {
  Start();
  const auto& a = products_->A();
  const std::string start = "{\"instID\": \"" + a.id + "\", \"exeName\": \"app\"}";
  ASSERT_EQ(Call("startCygnet", start).code, 0) << LogText();
  const std::string helper = HelperPid();
  ASSERT_FALSE(helper.empty());
  ASSERT_EQ(std::system(("kill -STOP " + helper).c_str()), 0);
  struct EndHelper {
    std::string pid;
    ~EndHelper() { (void)std::system(("kill -KILL " + pid + " 2>/dev/null").c_str()); }
  } endHelper{helper};

  // 64 shortcut calls at once, whose callers hang up after 20 s: those that
  // find room end with an error within the hand-over's deadline (the others
  // get 503 at once), and once the callers are gone nothing is held.
  const std::string shortcut = WriteCallForm(
      "createShortcut", "{\"installPath\": \"" + a.target + "\", \"exeName\": \"app\", \"scName\": \"Stalled\"}");
  const std::vector<std::string> answered = CallsAtOnce(shortcut, 64, 20);
  ASSERT_EQ(answered.size(), 64u);
  int errors = 0;
  for (const std::string& line : answered) {
    EXPECT_TRUE(line.rfind("200 ", 0) == 0 || line.rfind("503 ", 0) == 0 || line.rfind("000 ", 0) == 0) << line;
    if (line.rfind("200 ", 0) == 0) ++errors;
  }
  EXPECT_GT(errors, 0);
  EXPECT_EQ(Call("discoverAllInstall", "{}").code, 0) << LogText();
  EXPECT_FALSE(fs::exists(user_->Home() + "/Desktop/Stalled.desktop"));

  // A start whose caller hangs up after 2 s frees the installation at once:
  // the next start is not refused as one that is under way (109); it ends
  // with an error of its own within the hand-over's deadline.
  const std::string startForm = WriteCallForm("startCygnet", start);
  const std::vector<std::string> leaving = CallsAtOnce(startForm, 1, 2);
  ASSERT_EQ(leaving.size(), 1u);
  EXPECT_EQ(leaving[0].substr(0, 4), "000 ") << leaving[0];
  const auto began = std::chrono::steady_clock::now();
  const function_test::Answer second = Call("startCygnet", start);
  EXPECT_NE(second.code, 0) << second.raw;
  EXPECT_NE(second.code, 109) << second.raw << LogText();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(40));
}

TEST_F(TessmireLaunchSession, StartCygnetRunsTheProgramAsTheSessionsUser) {
  Start();
  const auto& a = products_->A();
  const function_test::Answer answer = Call("startCygnet", "{\"instID\": \"" + a.id + "\", \"exeName\": \"app\"}");
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  const std::string uidFile = products_->Records() + "/QALSTART.uid";
  ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(uidFile) && !function_test::ReadFile(uidFile).empty(); }))
      << LogText();
  EXPECT_EQ(function_test::ReadFile(uidFile), std::to_string(UidOf(UserName())) + "\n");
  EXPECT_FALSE(products_->Recorded("QALSTART").empty());
  // The helper that started it is the real one, run as the session's user.
  EXPECT_NE(http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run'"), "");
}

// A shortcut that a page asks for, made by the user's real helper, to a
// product whose folder's path holds "%f" and "%%": opened as the desktop
// opens it (gio launch, as the user), it starts the product's launcher with
// the daemon's arguments.
TEST_F(TessmireLaunchSession, AShortcutToAProductWhosePathHoldsPercentSignsStarts) {
  if (http_test::Output("command -v gio >/dev/null && echo found") != "found\n") GTEST_SKIP() << "needs gio";
  // Installations in another folder, which take the first ones' places in
  // the registry.
  const launch_test::InstalledProducts percent(root_ + "/products%f%%", *store_);
  Start();
  const function_test::Answer answer =
      Call("createShortcut", "{\"installPath\": \"" + percent.A().target +
                                 "\", \"exeName\": \"app\", \"scName\": \"Percent\"}");
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  const std::string shortcut = user_->Home() + "/Desktop/Percent.desktop";
  ASSERT_TRUE(fs::exists(shortcut)) << LogText();
  const std::string started = percent.Records() + "/QALSTART.args";
  EXPECT_EQ(AsAccount(UserName(), "env -i HOME=" + http_test::Quote(user_->Home()) + " PATH=/usr/bin:/bin gio launch " +
                                      http_test::Quote(shortcut) + " 2>&1"),
            "rc=0\n")
      << function_test::ReadFile(shortcut);
  ASSERT_TRUE(http_test::WaitUntil([&] { return !percent.Recorded("QALSTART").empty(); }))
      << function_test::ReadFile(shortcut);
  EXPECT_EQ(percent.Recorded("QALSTART"), (std::vector<std::string>{percent.A().OsdsRoot() + "/code/bin/QALSTART",
                                                                     "-run", "app", "-nowindow"}))
      << function_test::ReadFile(shortcut);
}

// Programs of an untrusted installation that would run the page's command
// as the user, each started through the real daemon and the session's real
// helper with arguments that would create a file: near-copies of the
// system's interpreters (their code the same, their headers, tables or last
// bytes not) and the runners of a command. Each answers 134 and nothing runs.
TEST_F(TessmireLaunchSession, NearCopiesOfInterpretersAndRunnersOfACommandAreRefusedAndRunNothing) {
  ASSERT_EQ(http_test::Output("command -v patchelf >/dev/null && echo found"), "found\n")
      << "patchelf is needed (tools/install-deps.sh)";
  Start();
  const std::string bin = products_->A().OsdsRoot() + "/code/bin/";
  const std::string ran = products_->Records() + "/ran";
  const std::string touch = "/usr/bin/touch " + ran;
  // The near-copies the loader runs as the program they copy.
  CopyChanged("/usr/bin/dash", bin + "changedshell", -1);
  CopyChanged("/usr/bin/dash", bin + "paddedshell", 12);  // a padding byte of the ELF header
  CopyChanged("/usr/bin/perl", bin + "perlheader", 40);   // where the section table lies
  if (fs::exists("/lib64/ld-linux-x86-64.so.2")) CopyChanged("/lib64/ld-linux-x86-64.so.2", bin + "loaderheader", 15);
  if (fs::exists("/usr/bin/node")) CopyChanged("/usr/bin/node", bin + "nodebyte", -1);
  fs::copy_file(fs::canonical("/usr/bin/dash"), bin + "rpathshell");
  fs::copy_file(fs::canonical("/usr/bin/python3"), bin + "rpathpython");
  ASSERT_EQ(std::system(("patchelf --set-rpath /opt/product/lib '" + bin + "rpathshell' && patchelf --set-rpath "
                         "'$ORIGIN/../lib/of/the/product' '" + bin + "rpathpython'").c_str()),
            0);
  // What scp and sftp would run in ssh's place.
  const std::string sshStub = products_->Records() + "/../ssh-stub";
  function_test::WriteMode(sshStub, "#!/bin/sh\n" + touch + "\n", fs::perms(0755));
  struct Row {
    std::string name;
    std::string argString;  // what would create `ran`
  };
  const std::vector<Row> rows = {
      {"changedshell", "-c \"" + touch + "\""},
      {"paddedshell", "-c \"" + touch + "\""},
      {"rpathshell", "-c \"" + touch + "\""},
      {"rpathpython", "-c \"open('" + ran + "', 'w')\""},
      {"perlheader", "-e \"system q(" + touch + ")\""},
      {"loaderheader", touch},
      {"nodebyte", "-e \"require('fs').writeFileSync('" + ran + "', '')\""},
      {"choom", "-n 0 -- " + touch},
      {"setarch", "x86_64 " + touch},
      {"linux32", touch},
      {"linux64", touch},
      {"x86_64", touch},
      {"i386", touch},
      {"uname26", touch},
      {"uclampset", "-m 0 " + touch},
      {"split", "\"--filter=" + touch + "\" /etc/hostname"},
      {"cmake", "-E env " + touch},
      {"sqlite3", ":memory: \".shell " + touch + "\""},
      {"ssh-agent", touch},
      {"scp", "-S " + sshStub + " x:y " + ran + ".copy"},
      {"sftp", "-S " + sshStub + " x"},
      {"sg", UserName() + " -c \"" + touch + "\""},
      {"newgrp", ""},
      {"logsave", "/dev/null " + touch},
      {"start-stop-daemon", "--start --exec /usr/bin/touch -- " + ran},
      {"dbus-launch", touch},
  };
  for (const Row& row : rows) {
    if (fs::exists(fs::symlink_status(bin + row.name))) continue;
    for (const std::string folder : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
      if (fs::exists(folder + row.name)) {
        fs::create_symlink(folder + row.name, bin + row.name);
        break;
      }
    }
  }
  int tried = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!fs::exists(fs::symlink_status(bin + row.name))) continue;  // not on this machine
    ++tried;
    const function_test::Answer answer = Start(row.name, row.argString);
    EXPECT_EQ(answer.code, 134) << answer.raw;
  }
  EXPECT_GE(tried, 20);
  std::vector<std::string> copies = {"changedshell", "paddedshell", "rpathshell", "rpathpython", "perlheader"};
  if (fs::exists(bin + "nodebyte")) copies.push_back("nodebyte");
  const std::string log = LogTextWith({"/code/bin/" + copies.back() + "\" is the program \"",
                                       "Cannot launch QALSTART with \"x86_64\". The use of this executable is denied!"});
  for (const std::string& name : copies) {
    EXPECT_NE(log.find("/code/bin/" + name + "\" is the program \""), std::string::npos) << name << "\n" << log;
  }
  // The helper was asked to start nothing, and nothing ran: a program the
  // helper starts has its arguments at once, give it a moment anyway.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(log.find("Launching this command line"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(ran + ".copy"));
}

// A program of an untrusted installation that is neither an ELF program nor
// a "#!" script: the kernel would not start it, but the desktop's launcher
// runs such a file with the shell. Neither a start nor a shortcut takes it:
// both answer 134, no entry is written, nothing runs.
TEST_F(TessmireLaunchSession, AProgramThatIsNeitherAnElfNorAScriptStartsOnNeitherRoad) {
  Start();
  const std::string bin = products_->A().OsdsRoot() + "/code/bin/";
  const std::string ran = products_->Records() + "/ran";
  function_test::WriteMode(bin + "plain", "/usr/bin/touch '" + ran + "' \"$@\"\n", fs::perms(0755));
  EXPECT_EQ(Start("plain", "").code, 134);
  for (const std::string launcher : {"none", ""}) {
    SCOPED_TRACE(launcher);
    const function_test::Answer answer =
        Call("createShortcut", "{\"installPath\": \"" + products_->A().target +
                                   "\", \"exeName\": \"plain\", \"scName\": \"Plain\"" +
                                   (launcher.empty() ? "" : ", \"nativeLauncherName\": \"" + launcher + "\"") + "}");
    EXPECT_EQ(answer.code, 134) << answer.raw;
  }
  EXPECT_TRUE(LogTextWith({"/code/bin/plain\" is neither an ELF program nor a script with a \"#!\" line"})
                  .find("/code/bin/plain\" is neither an ELF program") != std::string::npos);
  EXPECT_FALSE(fs::exists(user_->Home() + "/Desktop/Plain.desktop"));
  EXPECT_FALSE(fs::exists(ran));
  // The installation's own programs still start and make shortcuts.
  EXPECT_EQ(Call("createShortcut", "{\"installPath\": \"" + products_->A().target +
                                       "\", \"exeName\": \"app\", \"scName\": \"App\"}")
                .code,
            0);
  EXPECT_TRUE(fs::exists(user_->Home() + "/Desktop/App.desktop"));
}

// A product whose path is not UTF-8 ("lat\xe9n"): the helper would get the
// path with U+FFFD in place of the byte if it crossed the pipe as rewritten
// JSON text, and would start the program of that other folder, which the
// daemon never checked. The start and the shortcut are refused with an
// error instead; nothing runs, no entry is written.
TEST_F(TessmireLaunchSession, APathThatIsNotUtf8IsRefusedOnBothRoadsAndNeverRewritten) {
  // The same products in the folder spelled with U+FFFD.
  const launch_test::InstalledProducts rewritten(root_ + "/lat\xef\xbf\xbdn", *store_);
  const launch_test::InstalledProducts latin(root_ + "/lat\xe9n", *store_);
  Start();
  const std::string id = latin.A().id;
  const function_test::Answer started = Call("startCygnet", "{\"instID\": \"" + id + "\", \"exeName\": \"app\"}");
  EXPECT_EQ(started.code, 127) << started.raw << LogText();
  const function_test::Answer shortcut =
      Call("createShortcut", "{\"instID\": \"" + id + "\", \"exeName\": \"app\", \"scName\": \"Latin\"}");
  EXPECT_EQ(shortcut.code, 128) << shortcut.raw << LogText();
  EXPECT_FALSE(fs::exists(user_->Home() + "/Desktop/Latin.desktop"));
  // Given time to run, neither folder's program ran.
  sleep(2);
  EXPECT_TRUE(rewritten.Recorded("QALSTART").empty());
  EXPECT_TRUE(latin.Recorded("QALSTART").empty());
}

}  // namespace
