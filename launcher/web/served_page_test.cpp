// The served page: its text, checked by xmllint, and its behaviour in
// headless Chromium against the real daemon, the real helper Tessmire and a
// local HTTPS stand-in of the security service (served_page_scenario.py
// drives the browser over its DevTools pipe and reports what each step saw).
#include "launcher/web/served_page.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>

#include "launcher/foundation/json_driver.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "launcher/web/http_test_support.h"
#include "launcher/web/service_standin_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

using core_testing::ReadFile;
using core_testing::WriteFile;

TEST(ServedPageText, TheDomainAndHostGoInOnlyWhenPlain) {
  const struct {
    const char* domain;
    const char* host;
    const char* domainLine;
    const char* hostLine;
  } cases[] = {
      {"quorvane.com", "launcher.quorvane.com", "var CERTIFIED_DOMAIN = \"quorvane.com\";",
       "var DEFAULT_HTTPS_HOST = \"launcher.quorvane.com\";"},
      {"Test.Quorvane.COM", "", "var CERTIFIED_DOMAIN = \"test.quorvane.com\";", "var DEFAULT_HTTPS_HOST = \"\";"},
      {"x\";alert(1);//", "a b", "var CERTIFIED_DOMAIN = \"\";", "var DEFAULT_HTTPS_HOST = \"\";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const std::string page = ServedPage::Text(c.domain, c.host);
    EXPECT_NE(page.find(c.domainLine), std::string::npos);
    EXPECT_NE(page.find(c.hostLine), std::string::npos);
    EXPECT_EQ(page.find("@CERTIFIED_DOMAIN@"), std::string::npos);
    EXPECT_EQ(page.find("@DAEMON_HTTPS_HOST@"), std::string::npos);
  }
}

TEST(ServedPageText, IsAnHtmlDocumentWithTheNamedTitleAndBody) {
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("served_page", folder));
  const std::string file = folder + "/page.html";
  WriteFile(file, ServedPage::Text("quorvane.com", "launcher.quorvane.com"));
  EXPECT_EQ(http_test::Output("xmllint --html --noout " + file + " 2>&1"), "");
  EXPECT_EQ(http_test::Output("xmllint --html --xpath 'string(/html/head/title)' " + file), "Communication iFrame\n");
  EXPECT_EQ(http_test::Output("xmllint --html --xpath 'string(/html/@lang)' " + file), "en\n");
  EXPECT_EQ(http_test::Output("xmllint --html --xpath 'count(//script)' " + file), "1\n");
  std::filesystem::remove_all(folder);
}

#ifdef TESSMIRE_BINARY
bool ChromiumInstalled() { return http_test::Output("command -v chromium") != ""; }

JSON::ValuePtr At(const JSON::ValuePtr& root, const std::string& path) {
  JSON::ValuePtr value = root;
  std::size_t start = 0;
  while (value && start <= path.size()) {
    const std::size_t dot = path.find('.', start);
    value = value->GetMember(path.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return value;
}

std::string TextAt(const JSON::ValuePtr& root, const std::string& path) {
  const JSON::ValuePtr value = At(root, path);
  return value ? value->ToString() : "<missing>";
}

// The helper the scenario started is stopped by the daemon as it ends; one
// left over (a broken run) is ended here.
class ServedPageInBrowser : public http_test::DaemonTest {
 protected:
  void TearDown() override {
    http_test::DaemonTest::TearDown();
    if (helperPid_ == 0) return;
    platform::Error error;
    const platform::ProcessHandle helper = platform::ProcessHandle::Open(helperPid_, error);
    if (!error && helper.IsValid()) helper.Kill();
  }
  std::uint32_t helperPid_ = 0;
};

class ServedPageOfTheDaemon : public http_test::DaemonTest {};

TEST_F(ServedPageOfTheDaemon, NamesTheConfiguredHttpsHost) {
  WriteFile(bin_ + "/serv.domain", "launcher.example-host.test\n");
  Start();
  const std::string page = http_test::Curl(Url("iframe?id=1"));
  EXPECT_NE(page.find("var DEFAULT_HTTPS_HOST = \"launcher.example-host.test\";"), std::string::npos) << page;
  EXPECT_EQ(page.find("launcher.quorvane.com"), std::string::npos);
}

TEST_F(ServedPageInBrowser, APlatformPageTalksToTheDaemonAndAForeignPageLearnsNothing) {
  SKIP_WITHOUT_TEST_SEAMS();
  if (!ChromiumInstalled()) GTEST_SKIP() << "chromium is not installed: bash tools/install-deps.sh installs it";
  Start();
  service_test::ServiceStandIn service(root_ + "/service");
  ASSERT_TRUE(service.Ready());
  const std::string scenario = root_ + "/scenario";
  std::filesystem::create_directories(scenario);
  const std::string cryptws = std::string("https://") + service_test::kMediaHost + "/security/decrypt";
  // The package's entry of the "vqlaunch" scheme, its Exec naming the
  // helper of this daemon.
  std::string entry = ReadFile(std::string(TEST_SOURCE_DIR) + "/packaging/orvalon-bind.desktop");
  const std::string installed = "/usr/lib/orvalon/Tessmire";
  ASSERT_NE(entry.find(installed), std::string::npos);
  entry.replace(entry.find(installed), installed.size(), bin_ + "/Tessmire");
  WriteFile(scenario + "/orvalon-bind.desktop", entry);
  WriteFile(root_ + "/config.json",
            "{\"folder\": \"" + scenario + "\", \"daemonPort\": " + std::to_string(port_) +
                ", \"chromium\": \"chromium\", \"helperSource\": \"" TESSMIRE_BINARY "\", \"helperProgram\": \"" +
                bin_ + "/Tessmire\", \"bindEntry\": \"" + scenario + "/orvalon-bind.desktop\", \"runtimeFolder\": \"" +
                root_ + "/rt\", \"caFile\": \"" + service.CaFile() + "\", \"connectTo\": \"" +
                service_test::kMediaHost + ":443:" + service.Address() + "\", \"cryptws\": \"" + cryptws + "\"}");
  const std::string output = http_test::Output("python3 " + std::string(TEST_SOURCE_DIR) +
                                               "/launcher/web/served_page_scenario.py " + root_ + "/config.json " +
                                               root_ + "/report.json 2>&1");
  const std::string reportText = ReadFile(root_ + "/report.json");
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(reportText)) << output << reportText;
  const JSON::ValuePtr report = driver.GetRoot();
  if (const JSON::ValuePtr pid = At(report, "helperPid")) helperPid_ = static_cast<std::uint32_t>(pid->GetInt());
  ASSERT_EQ(At(report, "error"), nullptr) << reportText << ReadFile(scenario + "/profile/chromium.log");

  // The version report carries the browser's identity, and keeps it after a
  // reload; "needBind" never reaches the platform's page.
  const std::string uuid = At(report, "version.uuid") ? At(report, "version.uuid")->GetString() : "";
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
  EXPECT_EQ(TextAt(report, "version"),
            "{\"daemon\": \"3.1\", \"build\": \"9.0\", \"msi\": \"0.0.0\", \"type\": \"N/A\", \"osds\": "
            "\"linux_x64\", \"uuid\": \"" + uuid + "\"}");
  EXPECT_EQ(TextAt(report, "versionAfterReload.uuid"), "\"" + uuid + "\"");
  EXPECT_EQ(TextAt(report, "versionOfQueryIdentity.uuid"), "\"0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0\"");
  EXPECT_EQ(TextAt(report, "versionOfMalformedIdentity.uuid"), "\"" + uuid + "\"");
  EXPECT_EQ(TextAt(report, "bindLink"), "[\"vqlaunch://" + uuid + "\", \"Link[" + uuid + "]\", \"none\"]");
  EXPECT_EQ(TextAt(report, "versionOrigin"), "\"http://127.0.0.1:" + std::to_string(port_) + "\"");

  // Calls relayed through the page, and the page's own refusals.
  const std::string unsupported = R"({"returnCode": -2, "commentary": "{INTERNAL}the targeted URL is not supported!", )"
                                  R"("content": null})";
  const struct {
    const char* what;
    std::string answer;
  } calls[] = {
      {"isDaemonBusy", R"({"returnCode": 0, "commentary": "Success", "content": false})"},
      {"getVersion", R"({"returnCode": 0, "commentary": "Success", "content": {"daemon": "3.1", "build": "9.0", )"
                     R"("msi": "0.0.0"}})"},
      {"getIdStat", R"({"returnCode": 0, "commentary": "Success", "content": false})"},
      {"another host", unsupported},
      {"a sub-path", unsupported},
      {"a four-digit port", unsupported},
      {"another scheme", unsupported},
      {"empty data", R"({"returnCode": -1, "commentary": "iframe Communication Error", "content": null})"},
  };
  const JSON::ValuePtr answers = At(report, "calls");
  for (const auto& call : calls) EXPECT_EQ(TextAt(answers, call.what), call.answer) << call.what;

  // The function call: answered 18, the page opened the binding link and
  // repeated the call, which waited for the binding, had its argument
  // decrypted by the security service through the helper, and reached its
  // handler.
  EXPECT_EQ(TextAt(report, "bindingLink"),
            "[\"vqlaunch://" + uuid + "\", \"Link[" + uuid + "]\", \"none\"]");
  EXPECT_EQ(TextAt(report, "functionRepeated"), "true");
  EXPECT_EQ(TextAt(report, "boundIdStat.content"), "true");
  EXPECT_EQ(TextAt(report, "otherIdStat.content"), "false");
  const JSON::ValuePtr function = At(report, "function");
  ASSERT_NE(function, nullptr);
  const int code = function->GetMember("returnCode")->GetInt();
  EXPECT_TRUE(code != 18 && code != 102 && code != 95 && code != 96) << function->ToString();
  if (code != 0) {
    EXPECT_EQ(TextAt(function, "content.params"), R"({"functionName": "discoverAllInstall", "params": {}})");
  }
  const std::vector<std::string> logged{
      " DISCOVER ALL INSTALLS #FUNCTION STARTED# ",
      "[LauncherFrontEnd/AwaitBinding] Check if a UserExtension exists for the rosetteID [" + uuid + "]...",
      "[Operations::DecryptArgument] Automatically accept this URL: " + cryptws};
  const std::string log = LogTextWith(logged);
  for (const std::string& text : logged) EXPECT_NE(log.find(text), std::string::npos) << text;
  // The helper that the binding link started announced itself for the
  // identity, and the decryption was its work.
  ASSERT_NE(helperPid_, 0u);
  const std::string pid = std::to_string(helperPid_);
  EXPECT_NE(log.find("[SharedData::ProcessMessage] Content: {\"msgType\": 1, \"payload\": {\"session\": "), std::string::npos);
  EXPECT_NE(log.find("\"uuid\": \"" + uuid + "\", \"pid\": \"" + pid + "\", \"pipename\": \"userExt_"),
            std::string::npos)
      << log;
  const std::string helperLog =
      http_test::Output("cat " + root_ + "/data/Quorvane/Orvalon/logs/Orvalon_backbone/*/*/* 2>&1");
  bool decrypted = false;
  for (std::size_t at = helperLog.find("{" + pid + "|"); at != std::string::npos && !decrypted;
       at = helperLog.find("{" + pid + "|", at + 1)) {
    const std::size_t end = helperLog.find('\n', at);
    const std::string line = helperLog.substr(at, end == std::string::npos ? end : end - at);
    decrypted = line.find("\"action\": \"CallWS\"") != std::string::npos && line.find(cryptws) != std::string::npos;
  }
  EXPECT_TRUE(decrypted) << helperLog;
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("/security/decrypt \"", 0), 0u) << requests[0];

  // The frame's requests are seen: the platform's frame asked the version.
  EXPECT_EQ(TextAt(report, "platformRequests"), "[\"http://127.0.0.1:" + std::to_string(port_) + "/getVersionEx\"]");

  // A foreign page: the frame it embeds does nothing for it, also when it
  // names the platform's origin in the fragment (no request with the
  // identity it chose, no identity cookie, no binding link), answers none of
  // its messages, and the daemon's answers are not readable by it.
  const std::string foreignConsole = TextAt(report, "foreignEmbedderConsole");
  EXPECT_NE(foreignConsole.find("The embedding page is of the origin [https://evil.example:"), std::string::npos)
      << foreignConsole;
  EXPECT_EQ(TextAt(report, "foreignEmbedderRequests"), "[]");
  EXPECT_EQ(TextAt(report, "foreignEmbedderState"), "[-1, 0]");
  // The daemon saw the chosen identity only in the frame's own request
  // (its query), in no call.
  for (std::size_t at = log.find("e7e7e7e7-0000-4000-8000-0000000000e7"); at != std::string::npos;
       at = log.find("e7e7e7e7-0000-4000-8000-0000000000e7", at + 1)) {
    const std::size_t begin = log.rfind('\n', at) + 1;
    const std::string line = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_NE(line.find("iframe"), std::string::npos) << line;
    EXPECT_NE(line.find("id=x2&rosetteId=e7e7e7e7-"), std::string::npos) << line;
  }
  EXPECT_EQ(TextAt(report, "foreignReceived"), "[]");
  EXPECT_EQ(TextAt(report, "foreignFetch"), "\"refused: TypeError\"");
  EXPECT_EQ(TextAt(report, "foreignOpaqueFetch"), "\"opaque: []\"");
  EXPECT_NE(log.find("Refused a POST from the origin [https://evil.example:"), std::string::npos);
}
#endif

}  // namespace
