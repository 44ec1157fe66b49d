// The decryption of function arguments through the fake helper program,
// which asks its "user" from an answer file and calls a local HTTPS stand-in
// of the security service (Python's base64 module decodes what we sent).
#include "launcher/web/argument_decryption.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/web/service_standin_test_support.h"

namespace {

// Base64 of the function request the platform's page would send.
constexpr const char* kCipher = "eyJmdW5jdGlvbk5hbWUiOiJkaXNjb3ZlckFsbEluc3RhbGwiLCJwYXJhbXMiOnt9fQ==";
constexpr const char* kPlain = R"({"functionName":"discoverAllInstall","params":{}})";

TEST(BaseServer, SchemeAndHostOnly) {
  const struct {
    const char* url;
    const char* server;  // null: refused
  } cases[] = {
      {"https://crypt.partner.example:8443/security/decrypt?x=1#y", "https://crypt.partner.example"},
      {"https://crypt.partner.example", "https://crypt.partner.example"},
      {"http://10.0.0.1:80?q", "http://10.0.0.1"},
      {"https://[2001:db8::1]:443/ws", "https://[2001:db8::1]"},
      {"https://trusted.example:x@evil.example/ws", nullptr},
      {"https://user@evil.example/ws", nullptr},
      {"https://trusted.example\\@evil.example/ws", nullptr},
      {"https://host:/ws", nullptr},
      {"https://host:44a/ws", nullptr},
      {"https:///ws", nullptr},
      {"crypt.partner.example/ws", nullptr},
      {"://host/ws", nullptr},
      {"https://[::1/ws", nullptr},
      {"https://[::1]x/ws", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A refusal must leave the output alone, so a marker is put there that no accepted URL could
    // produce.
    std::string server = "untouched";
    EXPECT_EQ(Operations::BaseServerOf(c.url, server), c.server != nullptr);
    EXPECT_EQ(server, c.server ? c.server : "untouched");
  }
}

#ifdef FAKE_HELPER_BINARY
// Points the fake helper at an answer file and resets the state that outlives a test: the console
// mode and the allowlist are process-wide in the code under test.
class ArgumentDecryption : public service_test::BoundHelperTest {
 protected:
  ArgumentDecryption() : BoundHelperTest("rid-crypt", "qvcrypt", "UTC0") {}
  void SetUp() override {
    service_test::BoundHelperTest::SetUp();
    InitFoldersAndConfig();
    answers_ = root_ + "/answers";
    setenv("FAKE_HELPER_URL_ANSWERS", answers_.c_str(), 1);
  }
  // The own state is undone before the base class takes down the environment it was built on.
  void TearDown() override {
    unsetenv("FAKE_HELPER_URL_ANSWERS");
    Operations::AnnounceUnencryptedArguments(false);
    Operations::ForgetAllowlistForTests();
    service_test::BoundHelperTest::TearDown();
  }

  // The restricted configuration beside the program, and the mode the
  // daemon runs in.
  void Configure(const std::string& options, bool consoleTestMode) {
    // Init must run before the announcement, which asks Config which options are set. A failed
    // ASSERT leaves only this function, not the calling test.
    core_testing::WriteFile(moduleDir_ + "/launcher.conf", options);
    Config::ResetForTests();
    ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
    Operations::AnnounceUnencryptedArguments(consoleTestMode);
  }

  // Has to match the path LoadAllowlist builds from the base install folder, or the lists prepared
  // here would never be read.
  std::string Allowlist() const { return moduleDir_ + "/whiteList_url"; }

  // Holds the user's next answer; the servers asked about are recorded beside it, in the same name
  // with ".asked" added.
  std::string answers_;
};

// Each row runs one trust decision from a fresh configuration and allowlist. Two calls tell the
// lasting answers from the passing one: after 43 the second call finds the URL listed, so there is
// one question and two service requests, while 42 gives two questions and leaves the file as it
// was.
TEST_F(ArgumentDecryption, TrustDecidesWhetherTheServiceIsCalled) {
  service_test::ServiceStandIn service(root_ + "/service");
  ASSERT_TRUE(service.Ready());
  // Declared after the service it uses, so it is also destroyed first.
  service_test::HelperProgram helper("qvcrypt", service);
  ASSERT_TRUE(helper.Ready());

  const std::string partner = std::string("https://") + service_test::kPartnerHost + ":8443/security/decrypt";
  const std::string platform = std::string("https://") + service_test::kMediaHost + "/security/decrypt";
  // Same host as the platform URL, but without HTTPS it gets no automatic trust and the user is
  // asked.
  const std::string plainHttp = std::string("http://") + service_test::kMediaHost + "/security/decrypt";
  // The partner's name is only user information here and the real host is evil.example. The row
  // answers 43 to show that the refusal comes before any question.
  const std::string userInfo = std::string("https://") + service_test::kPartnerHost + ":x@evil.example/security/d";
  // Lines with CR-LF ends: a rewritten file has plain line feeds.
  const std::string listed = "https://other.example/ws\r\n" + partner + "\r\n";
  // A file that still has its CR-LF ends after the calls was not rewritten, because AddToAllowlist
  // ends each line with a bare line feed.
  const std::string unlisted = "https://other.example/ws\r\n";
  // The port 8443 and the path of the partner URL are missing because the user is shown only
  // scheme and host.
  const std::string asked = "https://crypt.partner.example\n";
  // Stays in the output when trust is refused, whereas a request without a ticket has its output
  // emptied.
  const std::string untouched = "untouched";

  struct Case {
    const char* what;
    std::string options;
    bool console;
    std::string url;
    bool ticket;
    std::string answer;  // the user's answer to the trust question
    int calls;           // decryptions made one after the other
    bool ok;
    std::string plain;       // after the last call
    std::string asked;       // the servers asked about, one a line
    std::string allowlist;   // the file after the calls ("" before: none)
    std::string allowlistBefore;
    std::size_t serviceRequests;
  } cases[] = {
      {"allowlisted", "", false, partner, true, "40", 1, true, kPlain, "", listed, listed, 1},
      {"platform domain, appended", "", false, platform, true, "40", 2, true, kPlain, "",
       "https://other.example/ws\n" + platform + "\n", unlisted, 2},
      {"trusted from now on", "", false, partner, true, "43", 2, true, kPlain, asked,
       "https://other.example/ws\n" + partner + "\n", unlisted, 2},
      {"trusted this time", "", false, partner, true, "42", 2, true, kPlain, asked + asked, unlisted, unlisted, 2},
      {"not trusted", "", false, partner, true, "40", 1, false, untouched, asked, unlisted, unlisted, 0},
      {"question failed", "", false, partner, true, "no answer", 1, false, untouched, asked, unlisted, unlisted, 0},
      {"no allowlist file, trusted", "", false, partner, true, "43", 1, true, kPlain, asked, partner + "\n", "", 1},
      {"plain HTTP in the platform domain", "", false, plainHttp, true, "40", 1, false, untouched,
       "http://media.quorvane.com\n", unlisted, unlisted, 0},
      {"user information", "", false, userInfo, true, "43", 1, false, untouched, "", unlisted, unlisted, 0},
      {"no ticket", "", false, partner, false, "43", 1, false, "", "", listed, listed, 0},
      {"NO_NEED_SEC, console", "NO_NEED_SEC\n", true, partner, false, "43", 1, true, kCipher, "", listed, listed, 0},
      {"NO_NEED_SEC, service", "NO_NEED_SEC\n", false, partner, false, "43", 1, false, "", "", listed, listed, 0},
      {"IGNORE_POPUP, console", "IGNORE_POPUP\n", true, partner, true, "40", 1, true, kPlain, "", unlisted, unlisted,
       1},
      {"IGNORE_POPUP, service", "IGNORE_POPUP\n", false, partner, true, "40", 1, false, untouched, asked, unlisted,
       unlisted, 0},
  };
  std::size_t requestsBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(c.options, c.console);
    std::filesystem::remove(Allowlist());
    // An empty value means no file at all, not an empty file.
    if (!c.allowlistBefore.empty()) core_testing::WriteFile(Allowlist(), c.allowlistBefore);
    // The list is read once per process. Without this, the partner URL accepted for good in one
    // row would still be trusted in the next and no question would be asked.
    Operations::ForgetAllowlistForTests();
    core_testing::WriteFile(answers_, c.answer + "\n");
    std::filesystem::remove(answers_ + ".asked");

    RosetteRequestInfo request = Request();
    request.encryptionWsUrl = c.url;
    // Both fields are cleared because either one is enough for CanAuthenticate.
    if (!c.ticket) {
      request.casTgc.clear();
      request.casTransientUrl.clear();
    }
    std::string plain;
    for (int call = 0; call < c.calls; ++call) {
      // Reset before each call, so that text left by the first cannot pass for a result of the
      // second.
      plain = untouched;
      EXPECT_EQ(Operations::DecryptArgument(request, kCipher, plain), c.ok);
    }
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(std::filesystem::exists(answers_ + ".asked") ? core_testing::ReadFile(answers_ + ".asked") : "",
              c.asked);
    EXPECT_EQ(std::filesystem::exists(Allowlist()) ? core_testing::ReadFile(Allowlist()) : "", c.allowlist);
    const std::vector<std::string> requests = service.Requests();
    // Stops the test on a wrong count, since the later rows build on this total.
    ASSERT_EQ(requests.size(), requestsBefore + c.serviceRequests);
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
      // The argument reaches the service still encoded, exactly as the caller gave it.
      EXPECT_EQ(requests[i], std::string("/security/decrypt \"") + kCipher + "\"");
    }
    requestsBefore = requests.size();
  }
}

// The service's failure, and an argument it cannot decrypt, give no text.
TEST_F(ArgumentDecryption, AServiceFailureDecryptsNothing) {
  service_test::ServiceStandIn service(root_ + "/service");
  ASSERT_TRUE(service.Ready());
  service_test::HelperProgram helper("qvcrypt", service);
  ASSERT_TRUE(helper.Ready());
  Configure("", false);
  RosetteRequestInfo request = Request();
  // A platform URL is trusted without a question, so this test needs no answer file.
  request.encryptionWsUrl = std::string("https://") + service_test::kMediaHost + "/security/decrypt";
  std::string plain = "untouched";
  EXPECT_FALSE(Operations::DecryptArgument(request, "not Base64!", plain));
  EXPECT_EQ(plain, "untouched");
  // One request shows that the call got past the trust decision and that the failure was not
  // retried.
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_TRUE(BacklogHas("[Operations::DecryptArgument] Failed to access Web service behind \"" +
                         request.encryptionWsUrl + "\"! (Status code: 2)"));
}
#endif

}  // namespace
