/*
 * Exercises DiagnosticChecker at three levels: the order and stop rules of Run with faked checks,
 * the real checks against files, accounts and a message bus set up by the test, and a whole run in
 * the Options window. The checkers report through a LinesReporter into a vector owned by the test,
 * which is then compared with the exact expected text as well as the returned result. The table
 * tests build a new checker for each case, so no state carries over from one case to the next. The
 * local and window fixtures give each test a private temporary folder, and the paths or
 * environment variables a check reads are pointed into it before the check is called.
 */
#include "systray/diagnostics.h"

#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <vector>

#include "platform/environment.h"
#include "platform/temp_dir.h"
#include "platform/user_test_support.h"
#include "systray/diagnostics_test_support.h"
#include "systray/options.h"
#include "systray/toolkit/gui_test_support.h"

namespace systray {
namespace {

namespace fs = std::filesystem;
using namespace systray::testing;

// Checks with results of the test's choosing: each adds one Info line naming
// itself, so that the lines show which checks ran.
struct Fakes {
  // The defaults describe a run in which everything passes and both ports are in use, so Fakes{}
  // walks through the complete sequence and a case names only what differs.
  CheckResult service = CheckResult::Passed, registry = CheckResult::Passed, write = CheckResult::Passed,
              hosts = CheckResult::Passed, ssl = CheckResult::Passed, resolution = CheckResult::Passed,
              proxy = CheckResult::Passed, http = CheckResult::Passed, https = CheckResult::Passed;
  bool initialized = true;
  int httpPort = 8080, httpsPort = 443;
};

class FakeChecker : public DiagnosticChecker {
 public:
  // The vector is filled while the checker runs and read by the test afterwards, so it must be
  // declared before the checker and outlive it. The fakes are copied, so a temporary will do.
  FakeChecker(std::vector<std::string>& lines, Fakes fakes)
      : DiagnosticChecker(std::make_unique<LinesReporter>(lines)), fakes_(fakes) {}
  CheckResult CheckService() override { return Note("service", fakes_.service); }
  CheckResult CheckRegistry() override { return Note("registry", fakes_.registry); }
  CheckResult CheckWritePermission() override { return Note("write", fakes_.write); }
  CheckResult CheckHostsFile() override { return Note("hosts", fakes_.hosts); }
  CheckResult CheckSslCertificate() override { return Note("ssl", fakes_.ssl); }
  CheckResult CheckUrlResolution() override { return Note("resolution", fakes_.resolution); }
  CheckResult CheckProxy() override { return Note("proxy", fakes_.proxy); }
  CheckResult CheckHttpConnection(const std::string& url) override {
    // Testing for the longer prefix tells the two connections apart: "http" would match both URLs.
    // The URL goes into the line, so the port and host name that Run put together are checked too.
    return Note("connect " + url, url.starts_with("https") ? fakes_.https : fakes_.http);
  }

 protected:
  // Stands in for reading the configuration. The ports are handed over unchanged, even -1, so what
  // becomes of such a value is decided by Run and not by the fake.
  void ReadState() override {
    httpPort = fakes_.httpPort;
    httpsPort = fakes_.httpsPort;
    httpsHostName = "launcher.test";
  }
  bool HttpInitialize() override { return fakes_.initialized; }

 private:
  // The name is recorded before the result is returned, so it precedes whatever Run adds for that
  // result. Nothing else is reported here, which means that the success and failure lines expected
  // in the table come from Run itself.
  CheckResult Note(const std::string& name, CheckResult result) {
    reporter()->Info(name);
    return result;
  }
  Fakes fakes_;
};

// Pins down how Run reacts to each result. Failed gets no extra line from Run, as the real checks
// explain their own failures; CannotCheck gets a failure line but neither stops the run nor makes
// it return false.
TEST(DiagnosticsRun, OrderAndStopRules) {
  const auto X = CheckResult::Failed, C = CheckResult::CannotCheck;
  const std::string http = "http://127.0.0.1:8080", https = "https://launcher.test:443";
  struct Case {
    const char* name;
    bool goOn;
    Fakes fakes;
    bool result;
    std::vector<std::string> lines;
  };
  // Starts from the all-pass defaults and applies one change, so each case shows just its
  // deviation. The result is returned by value and does not refer to the local object.
  auto with = [](auto change) {
    Fakes f;
    change(f);
    return f;
  };
  // The 15 lines of a complete run. The write, ssl, resolution and proxy steps have no success
  // line after their name: Run adds none for them when they pass.
  const std::vector<std::string> all = {
      I("service"), S("Service is installed and running."), I("registry"), S("Registry is in a valid state."),
      I("write"), I("connect " + http), S("Connection to the Launcher successful on " + http),
      I("HTTPS mode enabled."), I("hosts"), S("hosts file is in a valid state."), I("ssl"), I("resolution"),
      I("proxy"), I("connect " + https), S("Connection to the Launcher successful on " + https)};
  // Without the continue variable the first Failed ends the run with false. With it, failures of
  // service, registry, hosts and proxy are passed over and do not spoil the result, but a failed
  // connection still ends the run with false. An HTTP port of 0 or -1 skips the HTTP connection.
  // An HTTPS port of 0 means disabled; -1 means disabled too, unless the continue variable is set,
  // when it becomes 20300. The slice all.begin() + 11 keeps indexes 0 to 10, ending with "ssl";
  // all.end() - 1 drops only the last success line.
  const std::vector<Case> cases = {
      {"all pass", false, Fakes{}, true, all},
      {"service stopped, no continue", false, with([&](Fakes& f) { f.service = X; }), false, {I("service")}},
      {"service cannot be checked", false, with([&](Fakes& f) { f.service = C; f.httpsPort = 0; f.httpPort = -1; }),
       true,
       {I("service"), F("Cannot check if the service is installed and running."), I("registry"),
        S("Registry is in a valid state."), I("write"), I("HTTPS mode disabled.")}},
      {"http fails with continue", true, with([&](Fakes& f) { f.http = X; f.registry = X; f.write = C; }), false,
       {I("service"), S("Service is installed and running."), I("registry"), I("write"),
        F("Cannot check write privileges in %ProgramData%\\Quorvane\\Orvalon"), I("connect " + http)}},
      {"https port 0", false, with([&](Fakes& f) { f.httpsPort = 0; f.httpPort = 0; }), true,
       {I("service"), S("Service is installed and running."), I("registry"), S("Registry is in a valid state."),
        I("write"), I("HTTPS mode disabled.")}},
      {"https port 0 with continue", true, with([&](Fakes& f) { f.httpsPort = 0; f.httpPort = -1; }), true,
       {I("service"), S("Service is installed and running."), I("registry"), S("Registry is in a valid state."),
        I("write"), I("HTTPS mode disabled.")}},
      {"-1 with continue becomes 20300", true,
       with([&](Fakes& f) { f.httpsPort = -1; f.httpPort = -1; f.service = X; f.hosts = X; f.initialized = false; }),
       true,
       {I("service"), I("registry"), S("Registry is in a valid state."), I("write"), I("HTTPS mode enabled."),
        I("hosts"), F("Cannot query SSL certificate."), I("resolution"), I("proxy"),
        I("connect https://launcher.test:20300"),
        S("Connection to the Launcher successful on https://launcher.test:20300")}},
      {"-1 without continue is disabled", false, with([&](Fakes& f) { f.httpsPort = -1; f.httpPort = -1; }), true,
       {I("service"), S("Service is installed and running."), I("registry"), S("Registry is in a valid state."),
        I("write"), I("HTTPS mode disabled.")}},
      {"ssl fails, no continue", false, with([&](Fakes& f) { f.ssl = X; }), false,
       std::vector<std::string>(all.begin(), all.begin() + 11)},
      {"cannot-check lines of the later steps", false,
       with([&](Fakes& f) { f.resolution = C; f.proxy = C; f.https = C; f.http = C; }), true,
       {I("service"), S("Service is installed and running."), I("registry"), S("Registry is in a valid state."),
        I("write"), I("connect " + http), F("Cannot connect to the Launcher URL " + http), I("HTTPS mode enabled."),
        I("hosts"), S("hosts file is in a valid state."), I("ssl"), I("resolution"),
        F("Cannot resolve Launcher URL."), I("proxy"), F("Cannot detect the proxy configuration."),
        I("connect " + https), F("Cannot connect to the Launcher URL " + https)}},
      {"https fails with continue", true, with([&](Fakes& f) { f.https = X; f.proxy = X; }), false,
       std::vector<std::string>(all.begin(), all.end() - 1)},
  };
  for (const Case& c : cases) {
    // Set anew for each case, because Run takes its go-on rule from the environment and a value
    // left in the shell of whoever runs the tests would change the outcome.
    ScopedVariable scoped("ZYL_ContinueDiagnosticOnError", c.goOn ? std::optional<std::string>("1") : std::nullopt);
    std::vector<std::string> lines;
    FakeChecker checker(lines, c.fakes);
    EXPECT_EQ(checker.Run(), c.result) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// A checker may be built without a reporter; Run then has to return false and not use the null
// pointer.
TEST(DiagnosticsRun, NoReporterReturnsFalse) {
  DiagnosticChecker checker(nullptr);
  EXPECT_FALSE(checker.Run());
}

// The marks are single characters of three UTF-8 bytes, U+2714 and U+2718, so "[mark]" is three
// characters but five bytes. That matters wherever offsets into the report are counted. The
// colours are laid out as 0x00BBGGRR: 0x00518F61 is red 0x61, green 0x8F, blue 0x51.
TEST(DiagnosticsReport, LineFormsAndColours) {
  EXPECT_EQ(InfoLine("a"), "    a\n");
  EXPECT_EQ(SuccessLine("a"), "[\xE2\x9C\x94] a\n");
  EXPECT_EQ(FailureLine("a"), "[\xE2\x9C\x98] a\n");
  EXPECT_EQ(kSuccessColour, 0x00518F61u);
  EXPECT_EQ(kFailureColour, 0x0028289Cu);
  EXPECT_EQ(std::string(LauncherSslAppId).size(), 34u);
}

class DiagnosticsLocal : public ::testing::Test {
 protected:
  // A true return value means that the folder could not be made. The fatal assertion then keeps
  // the test body from running, so the tests can rely on root_ being a real folder.
  void SetUp() override { ASSERT_FALSE(platform::MakePrivateTemporaryFolder("diagnostics-", root_)); }
  // Runs even after a failed SetUp, and errors are dropped so that a cleanup problem does not fail
  // a test that passed.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = root_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path is returned, so a check can read it at once. An existing file is
    // replaced. A name such as "store/1" needs its folder to exist, and a failure to open is not
    // reported here.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string root_;
};

TEST_F(DiagnosticsLocal, HostsFileTable) {
  const std::string bad = F("etc\\hosts content is not correct. Please try to reinstall the MSI.");
  struct Case {
    const char* name;
    std::string host, text;
    bool passed;
  } cases[] = {
      {"only IPv4", "lh.test", "127.0.0.1 lh.test\n", false},
      {"two lines", "lh.test", "127.0.0.1 lh.test\n::1\tlh.test other\n", true},
      {"one line with both", "lh.test", "127.0.0.1 lh.test ::1\n", false},
      {"commented IPv6 line", "lh.test", "127.0.0.1 lh.test\n# ::1 lh.test\n", false},
      {"comment after the host", "lh.test", "127.0.0.1 lh.test # x\n::1 lh.test#y\n", true},
      {"host inside another name", "lh.test", "127.0.0.1 xlh.test\n::1 lh.tests\n", false},
      {"empty host", "", "127.0.0.1 localhost\n::1 localhost\n", false},
      {"case differs", "lh.test", "127.0.0.1 LH.test\n::1 lh.test\n", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    DiagnosticChecker checker(std::make_unique<LinesReporter>(lines));
    checker.paths.hostsFile = Write("hosts", c.text);
    checker.httpsHostName = c.host;
    EXPECT_EQ(checker.CheckHostsFile(), c.passed ? CheckResult::Passed : CheckResult::Failed) << c.name;
    // A pass is silent here, since Run adds the success line for the hosts step; a failure is
    // explained by the check itself with exactly one line.
    EXPECT_EQ(lines, c.passed ? std::vector<std::string>{} : std::vector<std::string>{bad}) << c.name;
  }
  // A missing file counts as Failed with a message of its own, not as CannotCheck, unlike the
  // missing nsswitch file in the next test.
  std::vector<std::string> lines;
  DiagnosticChecker checker(std::make_unique<LinesReporter>(lines));
  checker.paths.hostsFile = root_ + "/missing";
  checker.httpsHostName = "lh.test";
  EXPECT_EQ(checker.CheckHostsFile(), CheckResult::Failed);
  EXPECT_EQ(lines, std::vector<std::string>{F("%SystemRoot%\\System32\\drivers\\etc\\hosts not found.")});
}

// CheckRegistry looks at the hosts line of nsswitch.conf and passes if "files" is listed as a
// whole word, at any position: "dns files" passes, "filesystem" does not. A commented-out hosts
// line, a "files" after # and a file with no hosts line at all lead to Failed.
TEST_F(DiagnosticsLocal, NsswitchTable) {
  struct Case {
    const char* text;
    CheckResult result;
  } cases[] = {
      {"passwd: files\nhosts:          files mdns4_minimal [NOTFOUND=return] dns\n", CheckResult::Passed},
      {"hosts: dns files\n", CheckResult::Passed},
      {"hosts: dns myhostname\n", CheckResult::Failed},
      {"#hosts: files\nhosts: dns\n", CheckResult::Failed},
      {"hosts: dns # files\n", CheckResult::Failed},
      {"hosts: filesystem\n", CheckResult::Failed},
      {"passwd: files\n", CheckResult::Failed},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    DiagnosticChecker checker(std::make_unique<LinesReporter>(lines));
    checker.paths.nsswitchFile = Write("nsswitch.conf", c.text);
    EXPECT_EQ(checker.CheckRegistry(), c.result) << c.text;
    // Only the number of lines is checked: none on a pass, one on a failure.
    EXPECT_EQ(lines.size(), c.result == CheckResult::Passed ? 0u : 1u) << c.text;
  }
  // If the file cannot be opened there is nothing to judge, so the result is CannotCheck and the
  // check leaves the reporter untouched.
  std::vector<std::string> lines;
  DiagnosticChecker checker(std::make_unique<LinesReporter>(lines));
  checker.paths.nsswitchFile = root_ + "/missing";
  EXPECT_EQ(checker.CheckRegistry(), CheckResult::CannotCheck);
  EXPECT_TRUE(lines.empty());
}

TEST_F(DiagnosticsLocal, WritePermission) {
  {
    // The first call is made with no daemon folder set and must report nothing, because the
    // comparison below expects a single line for both calls together.
    std::vector<std::string> lines;
    DiagnosticChecker checker(std::make_unique<LinesReporter>(lines));
    EXPECT_EQ(checker.CheckWritePermission(), CheckResult::CannotCheck);
    checker.paths.daemonFolder = root_;
    EXPECT_EQ(checker.CheckWritePermission(), CheckResult::Passed);
    EXPECT_EQ(lines, std::vector<std::string>{S("Current user has read/write permissions in " + root_)});
    // Whatever the check does to find out whether it can write, it must leave nothing behind in
    // the daemon's folder.
    EXPECT_TRUE(fs::is_empty(root_));
  }
  // Root is not held back by the permission bits, so the refusal can only be seen from another
  // account, and only root can switch to one. The part above has already run by the time the test
  // is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  platform::testing::ScopedTestUser user("diag");
  if (!user.Available()) GTEST_SKIP() << "useradd failed";
  const passwd* account = ::getpwnam(user.Name().c_str());
  ASSERT_NE(account, nullptr);
  // The record from getpwnam lies in static storage that later account lookups may overwrite, so
  // the ids are copied out. The folder is then set to 0755: the other account can enter and list
  // it, but not write to it.
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  ::chmod(root_.c_str(), 0755);
  // After fork the child works on its own copy of memory, so the parent would never see lines
  // collected there; they are sent back through this pipe.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // The order matters: the user id has to go last, because without root's privileges the process
    // could no longer change its groups. Setting real, effective and saved ids together leaves no
    // way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    std::vector<std::string> lines;
    DiagnosticChecker checker(std::make_unique<LinesReporter>(lines));
    checker.paths.daemonFolder = root_;
    const bool failed = checker.CheckWritePermission() == CheckResult::Failed;
    std::string all;
    for (const std::string& line : lines) all += line;
    // The exit code tells the parent what went wrong: 2 if the switch of account failed, 3 if the
    // check did not return Failed or the text was not written in full. _exit ends the child
    // without running the test framework's exit handlers or destructors a second time.
    const ssize_t written = ::write(pipeFds[1], all.data(), all.size());
    ::_exit(failed && written == static_cast<ssize_t>(all.size()) ? 0 : 3);
  }
  ::close(pipeFds[1]);
  // The parent has closed its own write end by now. While any write end stays open, read would
  // wait for more data instead of returning 0, and the loop below would never finish.
  std::string got;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  // The child is waited for only after the pipe has been drained, so it cannot be stuck writing
  // while the parent is stuck waiting. Collecting it also avoids leaving a zombie.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, F("Current user doesn't have read/write permissions in " + root_) +
                     I("Reason: Permission denied (Error code 5)"));
}

// Step 9's start is reachable for the store's tests.
class StoreChecker : public DiagnosticChecker {
 public:
  using DiagnosticChecker::DiagnosticChecker;
  using DiagnosticChecker::HttpInitialize;
};

// The check looks for a binding with the launcher's application id, ignoring case, and then
// compares its port with httpsPort. The id on port 20301 while 20300 is expected gives a success
// line for 20301, then a failure line and advice, and the result is Failed.
TEST_F(DiagnosticsLocal, SslBindingTable) {
  const std::string ours = LauncherSslAppId;
  const std::string lowerOurs = "abe50f2e-4c3c-4406-b075-7e691ca543";
  const std::string other = "12345678-9ABC-DEF0-1234-56789ABCDEF0";
  const std::string cannotFind = F("Cannot find Launcher certificate. Please reinstall the MSI.");
  struct Binding {
    int port;
    std::string appId;
  };
  struct Case {
    const char* name;
    std::vector<Binding> bindings;
    bool damagedFirst;
    CheckResult result;
    std::vector<std::string> lines;
  } cases[] = {
      {"ours on the HTTPS port", {{8443, other}, {20300, ours}}, false, CheckResult::Passed,
       {S("SSL certificate installed and bound on port 20300")}},
      {"ours in lower case", {{20300, lowerOurs}}, false, CheckResult::Passed,
       {S("SSL certificate installed and bound on port 20300")}},
      {"behind a damaged file", {{20300, ours}}, true, CheckResult::Passed,
       {S("SSL certificate installed and bound on port 20300")}},
      {"ours on another port", {{20301, ours}}, false, CheckResult::Failed,
       {S("SSL certificate installed and bound on port 20301"),
        F("The Launcher is not running on the port where its SSL certificate is bound."),
        I("Please restore server.port.https to its original content or reinstall the MSI.")}},
      {"other ids only", {{20300, other}, {20301, other}}, false, CheckResult::Failed, {cannotFind}},
      // A store without bindings answers nothing at the first token.
      {"empty store", {}, false, CheckResult::CannotCheck, {}},
  };
  for (const Case& c : cases) {
    const std::string store = root_ + "/store";
    // The store is rebuilt for every case; otherwise files numbered by an earlier case would
    // remain and add bindings.
    fs::remove_all(store);
    fs::create_directory(store);
    int number = 0;
    // 70000 is above 65535, the highest port number, and there is no application id. Such a file
    // must be passed over without hiding the good binding beside it.
    if (c.damagedFirst) Write("store/0-damaged", "port=70000\n");
    for (const Binding& b : c.bindings) {
      // Files are numbered from 1, so the first case writes store/1 for port 8443 and store/2 for
      // port 20300. The certificate and key paths lead to /nowhere and the check still passes:
      // port and application id decide.
      Write("store/" + std::to_string(++number), "port=" + std::to_string(b.port) + "\nappid=" + b.appId +
                                                     "\ncertificate=/nowhere/cert.pem\nkey=/nowhere/key.pem\n");
    }
    std::vector<std::string> lines;
    StoreChecker checker(std::make_unique<LinesReporter>(lines));
    checker.paths.bindingStore = store;
    // Set by hand because neither Run nor ReadState is called here. HttpInitialize has to come
    // before CheckSslCertificate, as it does in Run, and it succeeds even for an empty or partly
    // damaged store.
    checker.httpsPort = 20300;
    EXPECT_TRUE(checker.HttpInitialize()) << c.name;
    EXPECT_EQ(checker.CheckSslCertificate(), c.result) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST_F(DiagnosticsLocal, UnreadableBindingStoreCannotBeQueried) {
  // A store that others may write is not read (as the daemon does not).
  const std::string store = root_ + "/store";
  // The mode given by create_directory is cut down by the umask, so the chmod that follows is
  // needed to make the folder writable for everyone.
  fs::create_directory(store);
  ::chmod(store.c_str(), 0777);
  std::vector<std::string> lines;
  // Every check but the SSL one is replaced by a pass, and HttpInitialize stays real, so Run gets
  // as far as the certificate step and meets the refused store there. ReadState supplies an HTTPS
  // port, without which that step would be skipped.
  struct Checks : StoreChecker {
    using StoreChecker::StoreChecker;
    CheckResult CheckService() override { return CheckResult::Passed; }
    CheckResult CheckRegistry() override { return CheckResult::Passed; }
    CheckResult CheckWritePermission() override { return CheckResult::Passed; }
    CheckResult CheckHostsFile() override { return CheckResult::Passed; }
    CheckResult CheckUrlResolution() override { return CheckResult::Passed; }
    CheckResult CheckProxy() override { return CheckResult::Passed; }
    CheckResult CheckHttpConnection(const std::string&) override { return CheckResult::Passed; }
    void ReadState() override { httpsPort = 20300; }
  } checker(std::make_unique<LinesReporter>(lines));
  checker.paths.bindingStore = store;
  EXPECT_FALSE(checker.HttpInitialize());
  // A store that cannot be queried counts as "cannot check": Run reports the line but still
  // returns true. The line is searched for, not compared as a whole, because Run adds the success
  // lines of the other steps around it.
  EXPECT_TRUE(checker.Run());
  EXPECT_NE(std::find(lines.begin(), lines.end(), F("Cannot query SSL certificate.")), lines.end());
}

// Runs CheckService against a bus played by a script, one state at a time. A service that is
// stopped and one that does not exist are both Failed but carry different advice, while the two
// ways of not existing share one message.
TEST_F(DiagnosticsLocal, ServiceOnAPrivateSystemBus) {
  struct Case {
    const char* state;
    CheckResult result;
    std::vector<std::string> lines;
  } cases[] = {
      {"running", CheckResult::Passed, {}},
      {"inactive", CheckResult::Failed, {F("Service \"Orvalon\" is not running. Please try to start it.")}},
      {"notfound", CheckResult::Failed, {F("Service doesn't exist. Please try to reinstall the MSI.")}},
      {"nosuchunit", CheckResult::Failed, {F("Service doesn't exist. Please try to reinstall the MSI.")}},
  };
  for (const Case& c : cases) {
    const std::string folder = root_ + "/" + c.state;
    fs::create_directory(folder);
    ScriptPeer bus(folder, {TEST_SOURCE_DIR "/systray/diagnostics_service_bus.py", folder, c.state});
    // The address is known only once the script is up, so it has to be fetched before the variable
    // is set and the checker called. An empty address means there is no bus to test against, and
    // the test ends there.
    const std::string address = bus.Ready("address");
    ASSERT_FALSE(address.empty()) << c.state;
    // Declared after the bus, so it is destroyed first: the environment stops pointing at this bus
    // before the script behind it goes away.
    ScopedVariable scoped("DBUS_SYSTEM_BUS_ADDRESS", address);
    std::vector<std::string> lines;
    DiagnosticChecker checker(std::make_unique<LinesReporter>(lines));
    EXPECT_EQ(checker.CheckService(), c.result) << c.state;
    EXPECT_EQ(lines, c.lines) << c.state;
  }
  // No bus at that address: the check cannot be made, and says nothing.
  ScopedVariable scoped("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root_ + "/no-bus");
  std::vector<std::string> lines;
  DiagnosticChecker checker(std::make_unique<LinesReporter>(lines));
  EXPECT_EQ(checker.CheckService(), CheckResult::CannotCheck);
  EXPECT_TRUE(lines.empty());
}

// 0x00BBGGRR of the foreground of the character at `offset`; ~0u for none.
std::uint32_t ColourAt(toolkit::RichEditor& report, int offset) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(report.TextView()));
  GtkTextIter at;
  // The offset counts characters, not bytes, so a mark takes up one position and its brackets one
  // each.
  gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
  // A real colour has a zero top byte, so this value cannot be mistaken for one, not even for
  // white, 0x00FFFFFF.
  std::uint32_t colour = ~0u;
  GSList* tags = gtk_text_iter_get_tags(&at);
  // GTK lists the tags in ascending order of priority, so letting later ones overwrite earlier
  // ones yields the colour that is actually drawn.
  for (GSList* tag = tags; tag != nullptr; tag = tag->next) {
    gboolean set = FALSE;
    GdkRGBA* rgba = nullptr;
    // The colour comes back as a copy owned by the caller, which is why it is freed below even
    // when the tag does not set a foreground.
    g_object_get(tag->data, "foreground-set", &set, "foreground-rgba", &rgba, nullptr);
    if (set && rgba != nullptr) {
      // The channels are fractions from 0 to 1. Adding 0.5 rounds to the nearest step, so 97/255
      // gives 97 (0x61) even if the product lands slightly below 97, where plain truncation would
      // give 96.
      colour = static_cast<std::uint32_t>(rgba->red * 255 + 0.5) |
               (static_cast<std::uint32_t>(rgba->green * 255 + 0.5) << 8) |
               (static_cast<std::uint32_t>(rgba->blue * 255 + 0.5) << 16);
    }
    if (rgba != nullptr) gdk_rgba_free(rgba);
  }
  // Only the list belongs to the caller; the tags in it stay with the buffer.
  g_slist_free(tags);
  return colour;
}

class DiagnosticsGui : public toolkit_test::GtkTest {
 protected:
  void SetUp() override {
    toolkit_test::GtkTest::SetUp();
    // A skip in the base class returns only from the base SetUp, so it has to be checked here
    // before any folder is made.
    if (IsSkipped()) return;
    ASSERT_FALSE(platform::MakePrivateTemporaryFolder("diagnostics-gui-", root_));
    data_ = root_ + "/Quorvane/Orvalon";
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ignored;
    // root_ is still empty if the test was skipped, and there is then nothing to remove. The base
    // class is torn down last, in the reverse order of SetUp.
    if (!root_.empty()) fs::remove_all(root_, ignored);
    toolkit_test::GtkTest::TearDown();
  }
  std::string root_, data_;
};

// A whole run in the Options window, with no service manager and no daemon:
// the lines in the report, their marks coloured.
TEST_F(DiagnosticsGui, TheRunWritesItsLinesIntoTheReport) {
  // The missing bus makes the service step CannotCheck, which gives the first expected line. With
  // the continue variable unset, the first real failure ends the run.
  ScopedVariable bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root_ + "/no-bus");
  ScopedVariable runtime("ZYLLD_RUNTIME_DIR", root_);
  ScopedVariable goOn("ZYL_ContinueDiagnosticOnError", std::nullopt);
  // The registry step reads the machine's own file in this test, so the expected text is worked
  // out from that file and the test holds on either kind of system.
  std::ifstream nsswitch("/etc/nsswitch.conf");
  const std::string resolver((std::istreambuf_iterator<char>(nsswitch)), std::istreambuf_iterator<char>());
  std::string expected = F("Cannot check if the service is installed and running.");
  if (HostsLineListsFiles(resolver)) {
    // The write check runs against data_, the folder given to Options. The disabled HTTPS mode is
    // the last line, as the steps after it are left out.
    expected += S("Registry is in a valid state.") + S("Current user has read/write permissions in " + data_) +
                I("HTTPS mode disabled.");
  } else {
    // Failed without the continue variable stops the run, so nothing follows this line.
    expected += F("Registry is not in a valid state. Please restore the value of the key DataBasePath in "
                  "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters.");
  }
  Options options(data_);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*options.Window()));
  options.RunDiagnostics();
  // The enabled button is taken as the sign that the run is over; until then the event loop has to
  // be pumped, and the report is read only afterwards.
  ASSERT_TRUE(toolkit_test::PumpUntil([&] { return options.RunDiagnosticsButton()->Enabled(); }));
  toolkit::RichEditor& report = *options.Report();
  EXPECT_EQ(report.GetText(), expected);
  // The marks: three characters each, the rest of the line plain.
  EXPECT_EQ(ColourAt(report, 0), kFailureColour);
  EXPECT_EQ(ColourAt(report, 2), kFailureColour);
  EXPECT_EQ(ColourAt(report, 3), ~0u);
  if (HostsLineListsFiles(resolver)) {
    // The second line starts after the first one's characters, newline included. A failure line
    // with this text has 58 characters but 60 bytes, so the byte length would point two characters
    // too far.
    const int second = static_cast<int>(g_utf8_strlen(F("Cannot check if the service is installed and running.").c_str(), -1));
    EXPECT_EQ(ColourAt(report, second), kSuccessColour);
    EXPECT_EQ(ColourAt(report, second + 3), ~0u);
  }
  // The window is closed before Run is called, and Run is expected to return the code passed to
  // Close.
  options.Window()->Close(0);
  EXPECT_EQ(options.Run(), 0);
}

}  // namespace
}  // namespace systray
