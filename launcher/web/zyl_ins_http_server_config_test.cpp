// The server's configuration: ports from the environment and the port files,
// the host name file, the HTTPS switch, with the exact log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/core/core_test_support.h"
#include "launcher/web/http_test_support.h"
#include "launcher/web/zyl_ins_http_server.h"

namespace {

namespace fs = std::filesystem;
using core_testing::WriteFile;

// Each test writes configuration files into the fixture's folder, then constructs a server or
// queries the binding store directly, and compares the resulting fields, return codes and log
// lines. The server reads its configuration in its constructor, so the files and the environment
// variable must be in place before the object exists. The table tests reuse one folder and one log
// across their cases, so each round first clears what the previous one left. No test here starts a
// server that listens.
class ServerConfigTest : public http_test::ServerFolderTest {
 protected:
  std::string File(const std::string& name) const { return moduleDir_ + "/" + name; }
  static void ExpectLogged(const std::string& line) { EXPECT_TRUE(BacklogHas(line)) << "missing: " << line; }
  // Drops the lines logged so far; otherwise a line from an earlier case could satisfy
  // ExpectLogged in a later one.
  static void Forget() { Logger::ResetForTests(); }
};

// The two halves of the warning surround the refused text exactly as it was set, so "80x" appears
// between the brackets unconverted.
const std::string kEnvWarning = "[ZYLInsHttpServer] Invalid environment variable [ZYLLD_BasePortHttp]! Its content [";
const std::string kEnvWarningEnd =
    "] cannot be converted to integer or is not a valid value (a port must be in [0, 65535] range)";

// A refused environment value is not fatal: 65535 gives the warning, and the port then comes from
// the file's 9000. A refused file value has no further fallback and leaves -1.
TEST_F(ServerConfigTest, HttpPortFromTheEnvironmentOrThePortFile) {
  struct Case {
    const char* environment;  // nullptr: unset
    const char* file;         // nullptr: no port file
    int port;
    // Lines that must be present; extra lines do not fail a case. For "abc" the expected text
    // shows '-1', the result of the failed conversion, while "-5" and "70000" appear as written.
    // The missing-file entry stops at the opening quote, before the path.
    std::vector<std::string> lines;
  } cases[] = {
      {"8085", "9000\n", 8085, {"[ZYLInsHttpServer] HTTP port in use: [8085]"}},
      {"65535", "9000\n", 9000, {kEnvWarning + "65535" + kEnvWarningEnd}},
      {"0", "9000\n", 9000, {kEnvWarning + "0" + kEnvWarningEnd}},
      {"80x", "9000\n", 9000, {kEnvWarning + "80x" + kEnvWarningEnd}},
      {"-1", "9000\n", 9000,
       {kEnvWarning + "-1" + kEnvWarningEnd, "[ZYLInsHttpServer::ResolvePort] <server.port.http> port resolved to: [9000]"}},
      {nullptr, "8080\r\n1234\r\n", 8080, {"[ZYLInsHttpServer] HTTP port in use: [8080]"}},
      {nullptr, "0\n", -1,
       {"[ZYLInsHttpServer::ResolvePort] Invalid port value '0'! Its value is not valid. A port must be in [0, 65535] "
        "range.",
        "[ZYLInsHttpServer] Failed to resolve a valid HTTP port!"}},
      {nullptr, "70000\n", -1,
       {"[ZYLInsHttpServer::ResolvePort] Invalid port value '70000'! Its value is not valid. A port must be in [0, "
        "65535] range."}},
      {nullptr, "-5\n", -1,
       {"[ZYLInsHttpServer::ResolvePort] Invalid port value '-5'! Its value is not valid. A port must be in [0, "
        "65535] range."}},
      {nullptr, "abc\n", -1,
       {"[ZYLInsHttpServer::ResolvePort] Invalid port value '-1'! Its value is not valid. A port must be in [0, "
        "65535] range."}},
      {nullptr, nullptr, -1,
       {"[ZYLInsHttpServer::ResolvePort] The targeted port's file does not exist or isn't a valid file: \"",
        "[ZYLInsHttpServer] Failed to resolve a valid HTTP port!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.environment ? c.environment : "-") + " / " + (c.file ? c.file : "-"));
    Forget();
    // Set in every round, also for a case without a value, so that 8085 or a refused value does
    // not carry over into the next case.
    ToolBox::SetEnv("ZYLLD_BasePortHttp", c.environment ? c.environment : "");
    // Needed for the last case, which expects no file; removing a file that is already absent is
    // no error.
    fs::remove(File("server.port.http"));
    if (c.file) WriteFile(File("server.port.http"), c.file);
    ZYLInsHttpServerWin server;
    EXPECT_EQ(server.httpPort, c.port);
    for (const std::string& line : c.lines) ExpectLogged(line);
    if (c.port == -1) {
      EXPECT_TRUE(server.httpUrl.empty());
      EXPECT_TRUE(server.urls.empty());
      // Run is called only in this branch: without a port it returns at once, while with a valid
      // one it would block the test.
      EXPECT_FALSE(server.Run());  // nothing to listen on
      ExpectLogged("[ZYLInsHttpServer::Run] Invalid HTTP port to bind [-1]!");
    } else {
      // A port from the environment gets its URL like one from the file.
      EXPECT_EQ(server.httpUrl, "http://127.0.0.1:" + std::to_string(c.port) + "/");
      EXPECT_EQ(server.urls, std::vector<std::string>{server.httpUrl});
      EXPECT_EQ(server.httpBaseUrl, server.httpUrl);
    }
    // This test writes neither an HTTPS port file nor a binding, so HTTPS stays off whatever the
    // HTTP port is.
    EXPECT_FALSE(server.httpsActive);
  }
}

// The HTTP port stays 8080 while the HTTPS port, host name and bindings vary. Only a different
// port together with a binding that matches both port and application id turns HTTPS on; the id is
// compared without regard to case.
TEST_F(ServerConfigTest, HttpsNeedsItsOwnPortAndTheLaunchersBinding) {
  const std::string appId = ZYLInsHttpServerWin::kLauncherAppId;
  struct Case {
    const char* what;
    const char* httpsFile;
    const char* domainFile;  // nullptr: none
    // Port and application id of each store entry. The equal-ports case has a matching binding for
    // 8080, so only the clash of ports can explain why HTTPS is off there.
    std::vector<std::pair<int, std::string>> bindings;
    bool active;
    // Expected even when HTTPS stays off: the host name is filled in either way.
    std::string domain;
    std::vector<std::string> lines;
  } cases[] = {
      {"equal ports", "8080\n", nullptr, {{8080, appId}}, false, ZYLInsHttpServerWin::kDefaultHost,
       {"[ZYLInsHttpServerWin] The HTTP and HTTPS ports are setup to the same value [8080], HTTPS interface "
        "deactivated!"}},
      {"bound", "8443\n", "my.host.example\nignored\n", {{8443, appId}}, true, "my.host.example",
       {"[ZYLInsHttpServerWin] HTTPS port in use: [8443]",
        "[ZYLInsHttpServer::LoadDomain] Domain to use: [my.host.example]",
        "[ZYLInsHttpServerWin/CheckPortCertificate] Service certificate config entry: [8443/" + appId + "]"}},
      {"application id in lower case", "8443\n", nullptr, {{8443, "abe50f2e-4c3c-4406-b075-7e691ca543"}}, true,
       ZYLInsHttpServerWin::kDefaultHost, {}},
      {"empty first line of the domain file", "8443\n", "\nsecond.example\n", {{8443, appId}}, true,
       ZYLInsHttpServerWin::kDefaultHost, {}},
      {"another port", "8443\n", nullptr, {{9443, appId}}, false, ZYLInsHttpServerWin::kDefaultHost,
       {"[ZYLInsHttpServerWin/CheckPortCertificate] The SSL certificate is bound to the port [9443] while the "
        "selected port is [8443]",
        "[ZYLInsHttpServerWin/CheckPortCertificate] Either we cannot find Launcher's certificate or it isn't bound "
        "to the given port [8443]; the HTTPS interface won't be activated."}},
      {"another application", "8443\n", nullptr, {{8443, "11111111-2222-3333-4444-555555555555"}}, false,
       ZYLInsHttpServerWin::kDefaultHost,
       {"[ZYLInsHttpServerWin/CheckPortCertificate] Cannot find Launcher's certificate."}},
      {"no binding", "8443\n", nullptr, {}, false, ZYLInsHttpServerWin::kDefaultHost,
       {"[ZYLInsHttpServerWin/CheckPortCertificate] HttpQueryServiceConfiguration 1st call failed! (259)",
        "[ZYLInsHttpServerWin/CheckPortCertificate] Cannot find Launcher's certificate."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Forget();
    WriteFile(File("server.port.http"), "8080\n");
    WriteFile(File("server.port.https"), c.httpsFile);
    // Without this, my.host.example from the "bound" case would survive into the next case, which
    // expects the default host.
    fs::remove(File("serv.domain"));
    if (c.domainFile) WriteFile(File("serv.domain"), c.domainFile);
    // Old entries must go, or the 8443 binding of an earlier case would turn HTTPS on in "another
    // port". The folder is created again even for "no binding", which therefore tests an empty
    // store rather than an absent one.
    fs::remove_all(File("ssl_bindings"));
    fs::create_directories(File("ssl_bindings"));
    int n = 0;
    for (const auto& [port, id] : c.bindings) {
      // The counter gives each binding its own file, since the store holds one entry per file.
      WriteFile(File("ssl_bindings/b" + std::to_string(n++)),
                "port=" + std::to_string(port) + "\nappid=" + id + "\ncertificate=/c.pem\nkey=/k.pem\n");
    }
    ZYLInsHttpServerWin server;
    EXPECT_EQ(server.httpsActive, c.active);
    EXPECT_EQ(server.domain, c.domain);
    EXPECT_EQ(server.httpsDomain, c.domain);
    std::vector<std::string> urls{"http://127.0.0.1:8080/"};
    if (c.active) urls.push_back("https://" + c.domain + ":8443/");
    EXPECT_EQ(server.urls, urls);
    for (const std::string& line : c.lines) ExpectLogged(line);
  }
}

// Tokens number the entries in name order, a to e as 0 to 4. A refused file keeps its token and
// yields kHttpInvalidData, so a caller can step past it; kHttpNoMoreItems marks the end.
TEST_F(ServerConfigTest, TheBindingStoreRefusesUnsafeOrDamagedFiles) {
  const std::string store = File("ssl_bindings");
  fs::create_directories(store);
  WriteFile(store + "/a", "port=8443\nappid=X\ncertificate=/c\nkey=/k\n");
  // Complete except for the port, which is above 65535.
  WriteFile(store + "/b", "port=99999\nappid=X\ncertificate=/c\nkey=/k\n");
  // Lacks the certificate and key lines.
  WriteFile(store + "/c", "port=8443\nappid=X\n");
  WriteFile(store + "/d", std::string(5000, '#'));
  // The link leads to the valid entry a, so its refusal comes from being a link and not from its
  // content.
  fs::create_symlink(store + "/a", store + "/e");
  // Valid content under a dot name: it takes no token and gives no error, which is why token 5 is
  // already the end.
  WriteFile(store + "/.hidden", "port=1\nappid=X\ncertificate=/c\nkey=/k\n");
  const std::uint32_t expected[] = {platform::kHttpOk, platform::kHttpInvalidData, platform::kHttpInvalidData,
                                    platform::kHttpInvalidData, platform::kHttpInvalidData, platform::kHttpNoMoreItems};
  for (std::size_t token = 0; token < std::size(expected); ++token) {
    // A new object for each token, so values read from entry a cannot linger into later rounds.
    platform::CertificateBinding binding;
    EXPECT_EQ(platform::QueryCertificateBinding(store, token, binding), expected[token]) << token;
    if (token == 0) {
      EXPECT_EQ(binding.port, 8443);
      EXPECT_EQ(binding.keyFile, "/k");
    }
  }
  // A store others may write to is not trusted at all.
  fs::permissions(store, fs::perms::others_write, fs::perm_options::add);
  platform::CertificateBinding binding;
  // Token 0 succeeded a moment ago; only the folder's permissions have changed, and they now
  // refuse even the valid entry.
  EXPECT_EQ(platform::QueryCertificateBinding(store, 0, binding), platform::kHttpAccessDenied);
  // An absent store reads like an empty one, so a setup without HTTPS needs no folder.
  EXPECT_EQ(platform::QueryCertificateBinding(File("missing"), 0, binding), platform::kHttpNoMoreItems);
}

}  // namespace
