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

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<launch_test::InstalledProducts> products_;
};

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

}  // namespace
