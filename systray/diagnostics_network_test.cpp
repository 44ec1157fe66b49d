// The network checks of the diagnostics against local stand-ins: a Python
// HTTP server, openssl s_server, loopback listeners, proxy variables and
// proxy scripts served locally. Nothing leaves the loopback interface.
#include <gio/gio.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <csignal>
#include <map>
#include <sys/wait.h>

#include "platform/free_port_test_support.h"
#include "platform/http_client_curl.h"
#include "platform/program_link_test_support.h"
#include "platform/service_test_support.h"
#include "systray/launcher_state.h"
#include "platform/http_client_test_support.h"
#include "platform/process_test_support.h"
#include "platform/proxy_script.h"
#include "platform/proxy_settings.h"
#include "platform/tcp_socket.h"
#include "platform/temp_dir.h"
#include "systray/diagnostics.h"
#include "systray/diagnostics_test_support.h"

namespace systray {
namespace {

namespace fs = std::filesystem;
using namespace systray::testing;

// Reads the proxy variables only, never the desktop's settings (or, when
// given, the settings of the test's choosing).
class EnvironmentChecker : public DiagnosticChecker {
 public:
  using DiagnosticChecker::DiagnosticChecker;
  std::optional<platform::ProxySettings> settings;

 protected:
  platform::ProxySettings ProxySettingsInUse() override {
    return settings ? *settings : platform::EnvironmentProxySettings();
  }
};

// Every variable a proxy can come from is cleared for these tests (the CI
// machine's own settings would change what the checks see); the desktop's
// settings are not read, except by the test that sets them.
class DiagnosticsNetwork : public ::testing::Test {
 protected:
  // Runs before each test body. The cleared variables are held in cleared_ for as long as the
  // fixture lives, so a test that needs a proxy sets its own on top of a known empty state.
  void SetUp() override {
    ASSERT_FALSE(platform::MakePrivateTemporaryFolder("diagnostics-net-", root_));
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                             "all_proxy", "ALL_PROXY"})
      cleared_.push_back(std::make_unique<ScopedVariable>(name, std::nullopt));
  }
  void TearDown() override {
    // A folder that cannot be removed is no reason to fail a test, so the error is taken and
    // dropped.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // The checker's reporter writes into `lines`, which therefore has to outlive the checker. Host
  // and port are fixed because direct.pac in ProxyScripts compares against exactly these values;
  // other tests overwrite them after the call.
  std::unique_ptr<DiagnosticChecker> Checker(std::vector<std::string>& lines) {
    auto checker = std::make_unique<EnvironmentChecker>(std::make_unique<LinesReporter>(lines));
    checker->httpsHostName = "launcher.test";
    checker->httpsPort = 20300;
    return checker;
  }
  // A Python server in its own folder: /iframe answers `status`, other
  // names the folder's files.
  std::unique_ptr<ScriptPeer> Serve(const std::string& name, int status, std::string& folder, int& port) {
    folder = root_ + "/" + name;
    fs::create_directory(folder);
    auto peer = std::make_unique<ScriptPeer>(
        folder, std::vector<std::string>{TEST_SOURCE_DIR "/systray/diagnostics_peers.py", "serve", folder,
                                         std::to_string(status)});
    // An empty text means that the server did not report its port. The caller gets port 0 and has
    // to assert on it before building a URL. The returned peer has to be kept for as long as the
    // server is needed.
    const std::string text = peer->Ready("port");
    port = text.empty() ? 0 : std::stoi(text);
    return peer;
  }
  // The server of proxy scripts: the scripts go into `folder`, their URLs
  // start with `base` (empty when it did not start).
  std::unique_ptr<ScriptPeer> ServeScripts(std::string& folder, std::string& base) {
    int port = 0;
    auto peer = Serve("scripts", 200, folder, port);
    base = port == 0 ? "" : "http://127.0.0.1:" + std::to_string(port) + "/";
    return peer;
  }
  std::string root_;
  std::vector<std::unique_ptr<ScopedVariable>> cleared_;
};

// A listener on 127.0.0.1 that never accepts; `port` stays 0 on failure.
platform::UniqueFd Listen(int backlog, std::uint16_t& port) {
  port = 0;
  platform::UniqueFd listener;
  std::vector<platform::TcpEndpoint> endpoints;
  // Each step runs only if those before it succeeded. Binding to port 0 lets the system pick a
  // free one, which TcpLocalPort then reads back; a failure anywhere in the chain leaves 0 for the
  // caller's assertion.
  if (platform::TcpResolve("127.0.0.1", 0, AF_INET, false, endpoints) || platform::TcpOpen(AF_INET, listener) ||
      platform::TcpBind(listener.Get(), endpoints[0]) || platform::TcpListen(listener.Get(), backlog) ||
      platform::TcpLocalPort(listener.Get(), port))
    port = 0;
  return listener;
}

// Checks that wait for their deadlines (about 5 s each).
class LongDiagnosticsNetwork : public DiagnosticsNetwork {};

// A file that cannot be opened reads as an empty text, so a comparison with expected content fails
// instead of the helper.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The HTTPS cases come first: the layer reads its test CA variable once per
// process. The server's certificate is trusted through that test CA, which
// only the CA-file seam of a build with the test hooks hands to the layer.
TEST_F(DiagnosticsNetwork, HttpsThroughOpensslServer) {
  if (!platform::HttpTestSeamsCompiled()) GTEST_SKIP() << "no test seams in this build (the test CA cannot be trusted)";
  const std::string certificates = root_ + "/certificates";
  ASSERT_EQ(platform::testing::MakeTestCertificates(certificates), 0);
  // Set before the first request of this test, and kept in place for both cases, because the layer
  // takes the value once.
  ScopedVariable ca("ZYLLD_HTTP_CA_FILE", certificates + "/ca.pem");
  // The two cases differ in the certificate alone. "valid" is accepted through the test CA and
  // leaves no line; "self" shows that trust is really checked: the exchange ends while sending,
  // with 12045, and no page is read.
  struct Case {
    const char* certificate;
    CheckResult result;
    std::vector<std::string> lines;
  } cases[] = {
      {"valid", CheckResult::Passed, {}},
      {"self", CheckResult::Failed, {F("Failed to connect to the Launcher (HttpSendRequest 12045)")}},
  };
  for (const Case& c : cases) {
    const int port = platform::testing::FreeLoopbackPort();
    // With -www the server answers a page request with a status page of its own, so /iframe gets a
    // 200 without any file being prepared.
    platform::ProcessHandle server = platform::testing::StartProgram(
        {"openssl", "s_server", "-www", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
         certificates + "/" + c.certificate + ".pem", "-key", certificates + "/" + c.certificate + ".key"});
    bool listening = false;
    // Waits until the port accepts a connection, as the program needs time to start. With refusals
    // answered at once, 600 rounds of 50 ms make about 30 s before the assertion below fails.
    for (int i = 0; i < 600 && !listening; ++i) {
      platform::UniqueFd probe;
      listening = !platform::TcpConnectTo("127.0.0.1", static_cast<std::uint16_t>(port), AF_INET,
                                          platform::TcpDeadlineIn(std::chrono::milliseconds(1000)), probe);
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << c.certificate;
    std::vector<std::string> lines;
    EXPECT_EQ(Checker(lines)->CheckHttpConnection("https://localhost:" + std::to_string(port)), c.result)
        << c.certificate;
    EXPECT_EQ(lines, c.lines) << c.certificate;
    // Ended and waited for inside the loop, so that no server outlives its own case.
    server.Kill();
    std::optional<std::uint32_t> code;
    server.Wait(code);
  }
}

// The real daemon in its console test mode: the run reads the ports it
// publishes and finds its served page on the HTTP port.
TEST_F(DiagnosticsNetwork, TheRealDaemonsServedPage) {
  const std::string bin = root_ + "/bin", runtime = root_ + "/rt";
  fs::create_directories(bin);
  fs::create_directories(runtime);
  platform::testing::LinkOrCopyProgram(ORVALON_BINARY, bin + "/Orvalon");
  const int port = platform::testing::FreeLoopbackPort();
  // The daemon's data folder, HTTP port and options are written beside the linked program before
  // it starts. The port is chosen here so that the test knows which number to wait for.
  std::ofstream(bin + "/data.dir") << root_ + "/data\n";
  std::ofstream(bin + "/server.port.http") << port << "\n";
  std::ofstream(bin + "/launcher.conf") << "LOGLEVEL=info\nTEST_MODE=raw\n";
  // Set before the daemon starts and kept to the end of the test, so that the state is looked for
  // in this test's folder and not in that of a launcher installed on the machine.
  ScopedVariable runtimeFolder("ZYLLD_RUNTIME_DIR", runtime);
  platform::testing::StartedProgram daemon({bin + "/Orvalon"},
                                           {{"NOTIFY_SOCKET", ""}, {"ZYLLD_DEBUG", ""}, {"ZYLLD_BasePort", ""},
                                            {"ZYLLD_BasePortHttp", ""}, {"TVX_LAUNCHER_SECU_HOLD", ""}},
                                           root_ + "/stdout", root_ + "/stderr");
  bool published = false;
  // Compares with the chosen port and not merely with "some port", so that another state cannot
  // end the wait. The sleeps add up to 60 s at most; a daemon that ended stops the loop early, and
  // its error output is shown by the assertion.
  for (int i = 0; i < 1200 && !published && !daemon.Ended(); ++i) {
    published = ReadLauncherState().httpPort == port;
    if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(published) << ReadAll(root_ + "/stderr");

  // The three local checks are answered with Passed, since their result would depend on the
  // machine and could stop the run before the connection step. ReadState is left as it is: the
  // ports are to come from the running daemon.
  struct ServedPageRun : EnvironmentChecker {
    using EnvironmentChecker::EnvironmentChecker;
    CheckResult CheckService() override { return CheckResult::Passed; }
    CheckResult CheckRegistry() override { return CheckResult::Passed; }
    CheckResult CheckWritePermission() override { return CheckResult::Passed; }
  };
  std::vector<std::string> lines;
  ServedPageRun run(std::make_unique<LinesReporter>(lines));
  // Cleared so that a value from the surrounding environment cannot influence how the run
  // proceeds.
  ScopedVariable goOn("ZYL_ContinueDiagnosticOnError", std::nullopt);
  // The result is not looked at: steps after the HTTP connection may fail here, and this test is
  // about the line of that one step.
  run.Run();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], S("Connection to the Launcher successful on http://127.0.0.1:" + std::to_string(port)));
  daemon.Signal(SIGTERM);
  const int status = daemon.Wait();
  // Holds only when the process ended by exiting; if SIGTERM itself had killed it, WIFEXITED would
  // be false. The exit code is not compared.
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

TEST_F(DiagnosticsNetwork, HttpStatusAndClosedPort) {
  std::string folder;
  int port = 0;
  struct Case {
    int status;
    CheckResult result;
    std::vector<std::string> lines;
  } cases[] = {
      {200, CheckResult::Passed, {}},
      {404, CheckResult::Failed, {F("Failed to connect to the Launcher (Header status: 404)")}},
      {500, CheckResult::Failed, {F("Failed to connect to the Launcher (Header status: 500)")}},
  };
  for (const Case& c : cases) {
    // A folder per status, such as "status404", gives each server a request log of its own.
    // Comparing the whole log below thus also proves that the page was asked for just once.
    auto peer = Serve("status" + std::to_string(c.status), c.status, folder, port);
    ASSERT_NE(port, 0);
    std::vector<std::string> lines;
    EXPECT_EQ(Checker(lines)->CheckHttpConnection("http://127.0.0.1:" + std::to_string(port)), c.result);
    EXPECT_EQ(lines, c.lines);
    // The served page, asked for once, by the tester's agent.
    EXPECT_EQ(ReadAll(folder + "/requests"), "/iframe VqLauncher Tester Client\n");
  }
  // Nobody listens on this port, so the connection is refused. That shows up while sending and not
  // while opening the request, because opening does not connect yet; 12029 is the code reported
  // for it.
  const int closed = platform::testing::FreeLoopbackPort();
  std::vector<std::string> lines;
  EXPECT_EQ(Checker(lines)->CheckHttpConnection("http://127.0.0.1:" + std::to_string(closed)), CheckResult::Failed);
  EXPECT_EQ(lines, std::vector<std::string>{F("Failed to connect to the Launcher (HttpSendRequest 12029)")});
}

// One line per address the resolver gives (Python's getaddrinfo is the
// peer for their order), Passed even when the connections fail.
TEST_F(DiagnosticsNetwork, ResolutionOneLinePerAddress) {
  const std::string addresses = platform::testing::CommandOutput(
      "python3 -c \"import socket\nfor a in socket.getaddrinfo('localhost', 1, 0, socket.SOCK_STREAM):"
      " print(a[4][0])\"");
  ASSERT_FALSE(addresses.empty());
  std::uint16_t open = 0;
  // Nobody accepts, and none need to: the system completes connections into the listener's queue,
  // which is enough for the check to call them successful.
  const platform::UniqueFd listener = Listen(16, open);
  ASSERT_NE(open, 0);
  const int closed = platform::testing::FreeLoopbackPort();
  for (const int port : {static_cast<int>(open), closed}) {
    std::vector<std::string> expected;
    std::istringstream in(addresses);
    for (std::string address; std::getline(in, address);) {
      const std::string where = "Connection to the address " + address + " on port " + std::to_string(port);
      expected.push_back(port == open && address == "127.0.0.1" ? S(where + " successful.") : F(where + " failed."));
    }
    std::vector<std::string> lines;
    auto checker = Checker(lines);
    checker->httpsHostName = "localhost";
    checker->httpsPort = port;
    EXPECT_EQ(checker->CheckUrlResolution(), CheckResult::Passed) << port;
    EXPECT_EQ(lines, expected) << port;
  }
  // No name at all resolves to nothing.
  std::vector<std::string> lines;
  auto checker = Checker(lines);
  // An empty name is not handed to the resolver at all; the check goes straight to its failure
  // line.
  checker->httpsHostName = "";
  EXPECT_EQ(checker->CheckUrlResolution(), CheckResult::Failed);
  EXPECT_EQ(lines, std::vector<std::string>{F("Launcher URL failed to resolve to any IP. Please reinstall the MSI.")});
}

// A listener whose queue is full never completes a connection: the step
// ends by its own deadline.
TEST_F(LongDiagnosticsNetwork, AFullBacklogEndsTheStepInAboutFiveSeconds) {
  std::uint16_t port = 0;
  const platform::UniqueFd listener = Listen(0, port);
  ASSERT_NE(port, 0);
  std::vector<platform::TcpEndpoint> endpoints;
  ASSERT_FALSE(platform::TcpResolve("127.0.0.1", port, AF_INET, false, endpoints));
  // Keeps the completed connections open: closing them could make room in the queue and let the
  // check's own connection through.
  std::vector<platform::UniqueFd> fillers;
  // Fill the queue: connections that complete until one no longer does.
  for (int i = 0; i < 8; ++i) {
    platform::UniqueFd filler;
    ASSERT_FALSE(platform::TcpOpen(AF_INET, filler));
    if (platform::TcpConnect(filler.Get(), endpoints[0], platform::TcpDeadlineIn(std::chrono::milliseconds(300))))
      break;
    fillers.push_back(std::move(filler));
  }
  std::vector<std::string> lines;
  auto checker = Checker(lines);
  // A numeric address resolves to one endpoint, so the check makes a single attempt, writes one
  // line and waits for one deadline.
  checker->httpsHostName = "127.0.0.1";
  checker->httpsPort = port;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(checker->CheckUrlResolution(), CheckResult::Passed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(lines, std::vector<std::string>{
                       F("Connection to the address 127.0.0.1 on port " + std::to_string(port) + " failed.")});
  // The lower bound proves that the 5 s deadline was waited for, with some slack; the upper one is
  // wide so that a busy machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(DiagnosticsProxyRules, BypassListAndScriptAnswers) {
  // Entries are separated by commas or semicolons, with blanks around them dropped, and are
  // compared whole and by case: "xlauncher.test" and "LAUNCHER.test" do not name "launcher.test".
  // An empty host is not found even among the empty entries of ",,".
  struct Bypass {
    const char* list;
    const char* host;
    bool found;
  } bypasses[] = {
      {"localhost,launcher.test", "launcher.test", true},
      {"a.test; launcher.test ;b", "launcher.test", true},
      {"xlauncher.test", "launcher.test", false},
      {"launcher.tests", "launcher.test", false},
      {"LAUNCHER.test", "launcher.test", false},
      {"", "launcher.test", false},
      {"a,b", "", false},
      {",,", "", false},
  };
  for (const Bypass& b : bypasses) EXPECT_EQ(platform::BypassListNames(b.list, b.host), b.found) << b.list;
  using A = platform::ProxyScriptAnswer;
  // The first entry of the answer decides: "PROXY p:1; DIRECT" counts as a proxy although a direct
  // connection is its fallback. A keyword without its address, such as "PROXY" alone, is kOther
  // and not a proxy.
  struct Answer {
    const char* result;
    A answer;
  } answers[] = {
      {"DIRECT", A::kDirect}, {" DIRECT; PROXY p:1", A::kDirect}, {"PROXY p:1", A::kProxy},
      {"PROXY p:1; DIRECT", A::kProxy}, {"SOCKS5 s:1080", A::kProxy}, {"PROXY", A::kOther},
      {"nonsense", A::kOther}, {"", A::kOther},
  };
  for (const Answer& a : answers) EXPECT_EQ(platform::ClassifyProxyScriptResult(a.result), a.answer) << a.result;
}

TEST_F(DiagnosticsNetwork, ProxyFromTheEnvironment) {
  const std::string inUse = I("Proxy server in use: http://127.0.0.1:3128");
  // Both cases end with the proxy in use; what precedes it depends on whether no_proxy names
  // launcher.test, the host set by Checker. "localhost" alone does not cover it.
  struct Case {
    const char* noProxy;
    CheckResult result;
    std::vector<std::string> lines;
  } cases[] = {
      {"localhost,launcher.test", CheckResult::Passed, {S("Launcher URL is in the bypass list."), inUse}},
      {"localhost", CheckResult::Failed,
       {F("Vantorix Launcher URL resolution failed."),
        I("Requests to the Vantorix Launcher URL are redirected to a proxy by a local proxy configuration"), inUse}},
  };
  ScopedVariable proxy("https_proxy", "http://127.0.0.1:3128");
  for (const Case& c : cases) {
    ScopedVariable bypass("no_proxy", std::string(c.noProxy));
    std::vector<std::string> lines;
    EXPECT_EQ(Checker(lines)->CheckProxy(), c.result) << c.noProxy;
    EXPECT_EQ(lines, c.lines) << c.noProxy;
  }
  // Hides the proxy set above for the rest of the test. Without any proxy, CheckProxy has nothing
  // to judge and passes without a line.
  ScopedVariable none("https_proxy", std::nullopt);
  std::vector<std::string> lines;
  EXPECT_EQ(Checker(lines)->CheckProxy(), CheckResult::Passed);
  EXPECT_TRUE(lines.empty());
}

TEST_F(DiagnosticsNetwork, ProxyScripts) {
  std::string folder, base;
  auto peer = ServeScripts(folder, base);
  ASSERT_FALSE(base.empty());
  // Answers DIRECT only for the exact host and URL that CheckProxyScript is expected to pass;
  // anything else gives "PROXY wrong:1" and turns the case into a failure. The script thus tests
  // its own arguments.
  std::ofstream(folder + "/direct.pac") << "function FindProxyForURL(url, host) {\n"
                                           "  if (host == 'launcher.test' && shExpMatch(url, 'https://launcher.test:20300/iframe'))"
                                           " return 'DIRECT';\n  return 'PROXY wrong:1';\n}\n";
  std::ofstream(folder + "/proxy.pac") << "function FindProxyForURL(url, host) { return 'PROXY p:1'; }\n";
  std::ofstream(folder + "/other.pac") << "function FindProxyForURL(url, host) { return 'nonsense'; }\n";
  std::ofstream(folder + "/broken.pac") << "function FindProxyForURL(url, host) { return \n";
  // One blank more than the 1 MiB limit, ahead of a valid script that names a proxy. Had it been
  // evaluated, the case would end in Failed with two lines; Passed without a line shows that it
  // was not.
  std::ofstream(folder + "/big.pac") << std::string(1024 * 1024 + 1, ' ')
                                     << "function FindProxyForURL(url, host) { return 'PROXY p:1'; }\n";
  const std::string failed = F("Vantorix Launcher URL resolution failed.");
  const std::string byScript =
      I("Requests to the Vantorix Launcher URL are redirected to a proxy by the proxy configuration script.");
  // The last four cases fail in different places: evaluation for the unfinished script, status for
  // the missing file, length for the big one, connection for the closed port. They share one
  // outcome, Passed without a line; only "nonsense", a completed answer of unknown form, gives
  // CannotCheck.
  struct Case {
    std::string url;
    CheckResult result;
    std::vector<std::string> lines;
  } cases[] = {
      {base + "direct.pac", CheckResult::Passed,
       {S("Vantorix Launcher URL is properly resolved by the proxy configuration script.")}},
      {base + "proxy.pac", CheckResult::Failed, {failed, byScript}},
      {base + "other.pac", CheckResult::CannotCheck, {}},
      {base + "broken.pac", CheckResult::Passed, {}},
      {base + "missing.pac", CheckResult::Passed, {}},
      {base + "big.pac", CheckResult::Passed, {}},
      {"http://127.0.0.1:" + std::to_string(platform::testing::FreeLoopbackPort()) + "/p.pac", CheckResult::Passed, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(Checker(lines)->CheckProxyScript(c.url), c.result) << c.url;
    EXPECT_EQ(lines, c.lines) << c.url;
  }
  // A script and a manual proxy together: the script's lines, the script
  // in use, the bypass finding, the proxy in use; the bypass finding
  // decides even though the script said DIRECT.
  std::vector<std::string> lines;
  EnvironmentChecker checker(std::make_unique<LinesReporter>(lines));
  checker.httpsHostName = "launcher.test";
  checker.httpsPort = 20300;
  // In order: automatic, the script's URL, manual, the proxy server, the bypass list. The list
  // names just "localhost", so launcher.test would go through the proxy.
  checker.settings = platform::ProxySettings{true, base + "direct.pac", true, "proxy.test:8080", "localhost"};
  EXPECT_EQ(checker.CheckProxy(), CheckResult::Failed);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       S("Vantorix Launcher URL is properly resolved by the proxy configuration script."),
                       I("Automatic proxy configuration script in use: " + base + "direct.pac"), failed,
                       I("Requests to the Vantorix Launcher URL are redirected to a proxy by a local proxy "
                         "configuration"),
                       I("Proxy server in use: proxy.test:8080")}));
}

TEST_F(LongDiagnosticsNetwork, ProxyScriptsThatNeverAnswer) {
  std::string folder, base;
  auto peer = ServeScripts(folder, base);
  ASSERT_FALSE(base.empty());
  // Two ways of not answering: the first script uses up time, the second memory, doubling a string
  // 30 times to reach 1073741824 characters. Both are expected to end as failed evaluations, which
  // CheckProxyScript passes over without a line.
  std::ofstream(folder + "/loop.pac") << "function FindProxyForURL(url, host) { for (;;) {} }\n";
  std::ofstream(folder + "/huge.pac")
      << "function FindProxyForURL(url, host) { var s = 'x'; while (s.length < 1073741824) s += s; return 'DIRECT'; }\n";
  // No line, within the child's deadline, and the memory of this process
  // unchanged.
  for (const char* name : {"loop.pac", "huge.pac"}) {
    // Taken before the script runs, so that the comparison below shows growth in this process; 64
    // MiB of it is tolerated as noise, far less than the string the second script tries to build.
    const std::size_t before = platform::testing::ResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    EXPECT_EQ(Checker(lines)->CheckProxyScript(base + name), CheckResult::Passed) << name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(lines.empty()) << name;
    EXPECT_LT(took, std::chrono::milliseconds(8000)) << name;
    EXPECT_LT(platform::testing::ResidentBytes(), before + 64u * 1024 * 1024) << name;
  }
}

// GNOME's proxy settings, through GIO's memory backend (this test's process
// only).
TEST(DiagnosticsDesktopProxy, GnomeSettings) {
  // Has to be set before GIO is first used here, as GIO chooses its default backend once per
  // process.
  ScopedVariable backend("GSETTINGS_BACKEND", std::string("memory"));
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // Looked up first because g_settings_new ends the process when the schema is not installed; with
  // the lookup, the test can be skipped instead.
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (schema == nullptr) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  GSettings* https = g_settings_get_child(settings, "https");
  platform::ProxySettings read;
  // With nothing set, the read still succeeds and both flags are false. For ProxySettingsInUse
  // that means no proxy, without a turn to the environment variables.
  ASSERT_TRUE(platform::ReadDesktopProxySettings(read));
  EXPECT_FALSE(read.automatic);
  EXPECT_FALSE(read.manual);

  g_settings_set_string(settings, "mode", "manual");
  g_settings_set_string(https, "host", "proxy.test");
  g_settings_set_int(https, "port", 3128);
  // g_settings_set_strv takes a list ended by a null pointer. The read joins the names with
  // semicolons, one of the separators that BypassListNames understands.
  const gchar* ignored[] = {"localhost", "launcher.test", nullptr};
  g_settings_set_strv(settings, "ignore-hosts", ignored);
  ASSERT_TRUE(platform::ReadDesktopProxySettings(read));
  EXPECT_TRUE(read.manual);
  EXPECT_EQ(read.server, "proxy.test:3128");
  EXPECT_EQ(read.bypass, "localhost;launcher.test");
  EXPECT_TRUE(platform::BypassListNames(read.bypass, "launcher.test"));

  // Host and port stay set from the manual part, yet `manual` has to become false: the mode
  // decides, not leftover values. The script's URL is only read here, not fetched.
  g_settings_set_string(settings, "mode", "auto");
  g_settings_set_string(settings, "autoconfig-url", "http://127.0.0.1:1/p.pac");
  ASSERT_TRUE(platform::ReadDesktopProxySettings(read));
  EXPECT_TRUE(read.automatic);
  EXPECT_FALSE(read.manual);
  EXPECT_EQ(read.scriptUrl, "http://127.0.0.1:1/p.pac");
  g_object_unref(https);
  g_object_unref(settings);
}

}  // namespace
}  // namespace systray
