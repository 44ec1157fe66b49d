// The send path's re-sends against the scripted driver: redirects and
// authentication with the hub on and off, the limits, what a redirect to
// another origin keeps, the hub's credentials, network errors, and what the
// trace file never holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_scripted_driver_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "platform/environment.h"

namespace {

using http_testing::Answer;
using http_testing::DriverHolder;
using http_testing::NetworkError;
using http_testing::ScriptedAnswer;
using http_testing::ScriptedDriver;

constexpr int kHubPort = 47311;

std::string Base64(const std::string& text) {
  std::string out;
  QALSysBase64Encode(text.data(), text.size(), &out);
  return out;
}

// A runtime folder of the test's own, holding the credentials file of a test
// hub on kHubPort.
class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    had_ = platform::GetEnvironmentVariable("ZYLLD_RUNTIME_DIR", previous_);
    platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", scratch_.Path() + "/runtime");
    ASSERT_EQ(ZYLSysWriteHubCredentials(kHubPort, token_), 0);
  }
  void TearDown() override {
    ZYLSysRemoveHubCredentials(kHubPort);
    platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", had_ ? previous_ : "");
  }
  std::string HubLine() const { return "Basic " + Base64("hub:" + token_); }

  http_testing::ScratchFolder scratch_;
  std::string token_;
  std::string previous_;
  bool had_ = false;
};

using QALHttpDriverResend = HubFixture;

// Sends `verb` ("GET" or "POST" with the body "a=b") to `url`.
ZYLSysResult Send(ScriptedDriver& driver, const std::string& verb, const char* url, unsigned flags = 0,
                  std::string* body = nullptr) {
  void* reply = nullptr;
  int length = 0;
  const ZYLSysResult result = verb == "GET" ? driver.Get(url, flags, &reply, &length, nullptr)
                                            : driver.Post(url, flags, "a=b", 3, 0, nullptr, &reply, &length);
  if (body != nullptr) *body = reply != nullptr ? std::string(static_cast<char*>(reply), length) : "";
  std::free(reply);
  return result;
}

TEST_F(QALHttpDriverResend, RedirectsAndChallengesByStatusHubAndVerb) {
  for (const int status : {301, 302, 303, 307, 308, 401, 407}) {
    for (const bool hub : {false, true}) {
      for (const std::string verb : {"GET", "POST"}) {
        SCOPED_TRACE(std::to_string(status) + (hub ? " hub on " : " hub off ") + verb);
        DriverHolder driver(ScriptedDriver::Create(hub ? kHubPort : 0));
        ScriptedAnswer first = Answer(std::to_string(status) + " X", "Location: http://h.test/next\r\n"
                                                                     "WWW-Authenticate: Basic\r\n");
        first.authenticate = S_OK;  // the authentication step asks for a re-send
        driver->answers.push_back(first);
        driver->answers.push_back(Answer("200 OK", "Content-Length: 4\r\n", "done"));
        std::string body;
        EXPECT_EQ(Send(*driver, verb, "http://h.test/first", 0, &body), 0);
        EXPECT_EQ(body, "done");
        ASSERT_EQ(driver->requests.size(), 2u);
        const auto& again = driver->requests[1];
        const bool redirect = status != 401 && status != 407;
        EXPECT_EQ(again.url, redirect ? "http://h.test/next" : "http://h.test/first");
        // 303 makes a GET of every verb; with the hub on 301 and 302 do too.
        const bool toGet = status == 303 || (hub && (status == 301 || status == 302));
        const std::string expectedVerb = toGet ? "GET" : verb;
        EXPECT_EQ(again.verb, expectedVerb);
        const bool post = expectedVerb == "POST";
        EXPECT_EQ(again.body, post ? "a=b" : "");
        // With the hub on, 301 and 302 are re-sent with content type 7: a
        // length line of 0.
        const bool typeSeven = hub && (status == 301 || status == 302);
        EXPECT_EQ(again.Header("Content-Length"), post ? "3" : typeSeven ? "0" : "<none>");
        EXPECT_EQ(again.Header("Content-Type"), post ? "application/x-www-form-urlencoded" : "<none>");
        EXPECT_EQ(again.Header("X-ZYL-HTTP"), hub ? "true" : "<none>");
        EXPECT_EQ(again.Header("Proxy-Authorization"), hub ? HubLine() : "<none>");
        EXPECT_EQ(driver->RetryCount(), 1);
      }
    }
  }
}

TEST_F(QALHttpDriverResend, ChallengesAreResentOnlyWhenTheAuthenticationStepAsks) {
  for (const int status : {401, 407}) {
    // Unanswered: the authentication step has nothing to offer.
    DriverHolder driver(ScriptedDriver::Create());
    driver->answers.push_back(Answer(std::to_string(status) + " X"));
    EXPECT_EQ(Send(*driver, "GET", "http://h.test/"), -status);
    EXPECT_EQ(driver->requests.size(), 1u);
    EXPECT_EQ(driver->authenticateCalls, 1);
    // Asking every time: from the fourth attempt on the step no longer runs,
    // so the fourth answer is the last.
    DriverHolder asking(ScriptedDriver::Create());
    for (int i = 0; i < 10; ++i) {
      ScriptedAnswer challenge = Answer(std::to_string(status) + " X");
      challenge.authenticate = S_OK;
      asking->answers.push_back(challenge);
    }
    EXPECT_EQ(Send(*asking, "POST", "http://h.test/"), -status);
    EXPECT_EQ(asking->requests.size(), 4u);
    EXPECT_EQ(asking->authenticateCalls, 3);
    for (const auto& request : asking->requests) EXPECT_EQ(request.body, "a=b");
  }
  // Flag 0x10000000 turns the step off for 401 only, 0x20000000 for 407 only.
  for (const auto& [status, flag] : {std::pair{401, 0x10000000u}, std::pair{407, 0x20000000u}}) {
    DriverHolder driver(ScriptedDriver::Create());
    ScriptedAnswer challenge = Answer(std::to_string(status) + " X");
    challenge.authenticate = S_OK;
    driver->answers.push_back(challenge);
    EXPECT_EQ(Send(*driver, "GET", "http://h.test/", flag), -status);
    EXPECT_EQ(driver->authenticateCalls, 0);
  }
}

TEST_F(QALHttpDriverResend, SchemeChanges) {
  // http to https with the hub off: 1794, the Location kept for the client.
  {
    DriverHolder driver(ScriptedDriver::Create());
    driver->answers.push_back(Answer("302 Found", "Location: https://h.test/s\r\n"));
    EXPECT_EQ(Send(*driver, "GET", "http://h.test/"), kQALHttpSwitchToRedirectUrl);
    EXPECT_STREQ(driver->GetRedirectUrl(), "https://h.test/s");
    EXPECT_EQ(driver->requests.size(), 1u);
  }
  // With the hub on it is followed within the call, through the hub.
  {
    DriverHolder driver(ScriptedDriver::Create(kHubPort));
    driver->answers.push_back(Answer("302 Found", "Location: https://h.test/s\r\n"));
    driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
    EXPECT_EQ(Send(*driver, "GET", "http://h.test/"), 0);
    ASSERT_EQ(driver->requests.size(), 2u);
    EXPECT_EQ(driver->requests[1].url, "http://h.test/s");
    // The plain marker of the first request does not follow to the secure one.
    EXPECT_EQ(driver->requests[1].Header("X-ZYL-HTTP"), "<none>");
  }
  // https to http is refused, with the hub off and on (judged by the URL the
  // caller asked for, not by the one rewritten for the hub).
  for (const int hub : {0, kHubPort}) {
    DriverHolder driver(ScriptedDriver::Create(hub));
    driver->answers.push_back(Answer("301 Moved", "Location: http://h.test/plain\r\n"));
    EXPECT_EQ(Send(*driver, "GET", "https://h.test/"), E_FAIL) << hub;
    EXPECT_EQ(driver->requests.size(), 1u);
  }
  // A relative Location keeps the caller's https under the hub.
  {
    DriverHolder driver(ScriptedDriver::Create(kHubPort));
    driver->answers.push_back(Answer("302 Found", "Location: page2\r\n"));
    driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
    EXPECT_EQ(Send(*driver, "GET", "https://h.test/a/b?x"), 0);
    ASSERT_EQ(driver->requests.size(), 2u);
    EXPECT_EQ(driver->requests[1].url, "http://h.test/a/page2");
    EXPECT_EQ(driver->requests[1].Header("X-ZYL-HTTP"), "<none>");
  }
}

TEST_F(QALHttpDriverResend, TenRedirectsAreFollowedAndTheEleventhAnswered) {
  DriverHolder driver(ScriptedDriver::Create());
  for (int i = 1; i <= 11; ++i) {
    driver->answers.push_back(Answer("302 Found", "Location: /r" + std::to_string(i) + "\r\n"));
  }
  EXPECT_EQ(Send(*driver, "GET", "http://h.test/r0"), 0);
  EXPECT_EQ(driver->requests.size(), 11u);
  EXPECT_EQ(driver->requests.back().url, "http://h.test/r10");
  EXPECT_STREQ(driver->GetRedirectUrl(), "http://h.test/r11");
  EXPECT_TRUE(driver->answers.empty());
}

TEST_F(QALHttpDriverResend, NoAutomaticRedirectAnswersZeroAndKeepsTheLocation) {
  for (const int status : {301, 302, 303, 307, 308}) {
    DriverHolder driver(ScriptedDriver::Create());
    driver->answers.push_back(Answer(std::to_string(status) + " X", "Location: http://other.test/z\r\n"));
    EXPECT_EQ(Send(*driver, "GET", "http://h.test/", 0x200000u), 0);
    EXPECT_EQ(driver->requests.size(), 1u);
    EXPECT_STREQ(driver->GetRedirectUrl(), "http://other.test/z");
    EXPECT_EQ(driver->releasedWorkers, 1);
  }
}

TEST_F(QALHttpDriverResend, ARedirectToAnotherOriginCarriesNoCredentialsOrCookies) {
  struct Case {
    const char* location;
    bool sameOrigin;
  };
  const Case cases[] = {
      {"http://b.test/y", false},
      {"http://a.test:8080/y", false},
      {"/y", true},
      {"http://A.TEST/y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    DriverHolder driver(ScriptedDriver::Create());
    driver->cookies["a.test"] = "Cookie: sa=1";
    driver->cookies["b.test"] = "Cookie: sb=2";
    ASSERT_EQ(driver->AddRequestHeaders("X-Caller: kept\r\n", 0x80000000u), 0);
    driver->answers.push_back(Answer("302 Found", std::string("Location: ") + c.location + "\r\n"));
    driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
    EXPECT_EQ(Send(*driver, "POST", "http://user:p%40ss@a.test/x"), 0);
    ASSERT_EQ(driver->requests.size(), 2u);
    const auto& first = driver->requests[0];
    EXPECT_EQ(first.url, "http://a.test/x");
    EXPECT_EQ(first.Header("Authorization"), "Basic " + Base64("user:p@ss"));
    EXPECT_EQ(first.Header("Cookie"), "sa=1");
    const auto& second = driver->requests[1];
    EXPECT_EQ(second.Header("Authorization"), c.sameOrigin ? first.Header("Authorization") : "<none>");
    const bool toB = std::string(c.location).find("b.test") != std::string::npos;
    // The old line is gone; the cookie store's line for the new URL is there
    // (cookies do not tell ports apart).
    EXPECT_EQ(second.Header("Cookie"), toB ? "sb=2" : "sa=1");
    EXPECT_EQ(second.Header("X-Caller"), "kept");
    EXPECT_EQ(second.body, "a=b");
  }
}

TEST_F(QALHttpDriverResend, HubCredentialsGoToTheHubOnly) {
  struct Case {
    int hubPort;
    std::string url;
    bool carries;
  };
  const Case cases[] = {
      {kHubPort, "http://remote.test/a", true},                                    // the hub forwards it
      {kHubPort, "https://remote.test/a", true},                                   // rewritten to http for the hub
      {kHubPort, "http://127.0.0.1:" + std::to_string(kHubPort) + "/VqHub/Cmd", true},  // a command
      {kHubPort, "http://localhost:" + std::to_string(kHubPort) + "/VqHub/Cmd", true},
      {kHubPort, "http://127.0.0.1:" + std::to_string(kHubPort + 1) + "/x", false},  // another loopback server
      {kHubPort, "http://localhost/x", false},
      {0, "http://remote.test/a", false},  // no hub
  };
  for (const Case& c : cases) {
    DriverHolder driver(ScriptedDriver::Create(c.hubPort));
    // A Proxy-Authorization of the caller's stays where the hub's does not go.
    driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
    EXPECT_EQ(Send(*driver, "GET", c.url.c_str()), 0) << c.url;
    EXPECT_EQ(driver->requests.at(0).Header("Proxy-Authorization"), c.carries ? HubLine() : "<none>") << c.url;
  }
}

TEST_F(QALHttpDriverResend, A407FromTheHubReadsTheCredentialsAgain) {
  DriverHolder driver(ScriptedDriver::Create(kHubPort));
  driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
  ASSERT_EQ(Send(*driver, "GET", "http://remote.test/1"), 0);
  const std::string before = HubLine();
  // The hub restarts with a new token.
  ASSERT_EQ(ZYLSysWriteHubCredentials(kHubPort, token_), 0);
  driver->answers.push_back(Answer("407 Proxy Authentication Required"));
  driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
  EXPECT_EQ(Send(*driver, "POST", "http://remote.test/2"), 0);
  ASSERT_EQ(driver->requests.size(), 3u);
  EXPECT_EQ(driver->requests[1].Header("Proxy-Authorization"), before);
  EXPECT_EQ(driver->requests[2].Header("Proxy-Authorization"), HubLine());
  EXPECT_NE(before, HubLine());
  EXPECT_EQ(driver->requests[2].body, "a=b");
  // The same token again: nothing to re-send, the 407 is answered.
  driver->answers.push_back(Answer("407 Proxy Authentication Required"));
  EXPECT_EQ(Send(*driver, "GET", "http://remote.test/3"), -407);
  EXPECT_EQ(driver->requests.size(), 4u);
}

TEST_F(QALHttpDriverResend, AConnectionThatDiesBeforeEveryAnswerIsGivenUpAfterThreeAttempts) {
  for (const int failures : {1, 2, 3, 5}) {
    DriverHolder driver(ScriptedDriver::Create());
    for (int i = 0; i < failures; ++i) driver->answers.push_back(NetworkError(kQALHttpErrorRetry));
    driver->answers.push_back(Answer("200 OK", "Content-Length: 2\r\n", "ok"));
    const ZYLSysResult result = Send(*driver, "POST", "http://h.test/");
    ASSERT_EQ(driver->requests.size(), 1u);
    if (failures <= 2) {
      EXPECT_EQ(result, 0) << failures;
      EXPECT_EQ(driver->requests[0].attempts, failures + 1);
      EXPECT_EQ(driver->requests[0].body, "a=b");
    } else {
      EXPECT_EQ(result, static_cast<ZYLSysResult>(0x80072F00u)) << failures;
      EXPECT_EQ(driver->requests[0].attempts, 3);
    }
  }
  // Another network error is answered at once.
  DriverHolder driver(ScriptedDriver::Create());
  driver->answers.push_back(NetworkError(12029));
  EXPECT_EQ(Send(*driver, "GET", "http://h.test/"), static_cast<ZYLSysResult>(0x80072EFDu));
  EXPECT_EQ(driver->requests.at(0).attempts, 1);
}

TEST_F(QALHttpDriverResend, TheTraceFileHoldsNoSecret) {
  http_testing::TraceCapture capture("HTTPARCH");
  DriverHolder driver(ScriptedDriver::Create());
  driver->SetTracer(capture.MakeTracer());
  ASSERT_EQ(driver->AddRequestHeaders("Authorization: Bearer BearerS3cret\r\n", 0x80000000u), 0);
  driver->answers.push_back(Answer("302 Found", "Location: /next?ticket=T1cketValue\r\nSet-Cookie: a=C00kieOne\r\n"));
  driver->answers.push_back(Answer("200 OK",
                                   "Content-Type: text/plain\r\nSet-Cookie: sid=C00kieSecret; Path=/\r\n"
                                   "Content-Length: 26\r\n",
                                   "Set-Cookie: x=B0dyS3cret\r\n"));
  EXPECT_EQ(Send(*driver, "GET", "http://alice:Pa55wordX@h.test/p?password=Pw0rdQuery"), 0);
  driver.reset();
  const std::string file = capture.FilePath();
  // The trace is there, and names the request.
  EXPECT_NE(http_testing::Run("grep -c 'InternalHttpSendDataEx url=' '" + file + "'"), "0\n");
  for (const std::string& secret : std::vector<std::string>{"Pa55wordX", "BearerS3cret", "C00kieOne", "C00kieSecret", "T1cketValue",
                                   "Pw0rdQuery", "B0dyS3cret", Base64("alice:Pa55wordX")}) {
    EXPECT_EQ(std::system(("grep -q -F '" + secret + "' '" + file + "'").c_str()) != 0, true) << secret;
  }
}

}  // namespace
