// The driver root against the scripted driver: the request-header map and
// its join modes, the send path's header lines, the verbs, URL preparation
// for the hub, the "/../" clean-up and the user agent.
#include "Sysweld/KX0HTTP.m/qal_http_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_scripted_driver_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"

namespace {

using http_testing::Answer;
using http_testing::DriverHolder;
using http_testing::ScriptedDriver;

DriverHolder MakeDriver(int hubPort = 0, char kind = 'D') { return DriverHolder(ScriptedDriver::Create(hubPort, kind)); }

TEST(QALHttpDriverHeaders, JoinModes) {
  struct Case {
    unsigned mode;
    ZYLSysResult result;
    const char* expected;  // value of "Accept" after "Accept: b" joins "Accept: a"
  };
  const Case cases[] = {
      {0x1000000u, 0, "a; b"},
      {0x40000000u, 0, "a, b"},
      {0x80000000u, 0, "b"},
      {0, kQALHttpInvalidHeaderMode, "a"},
      {0x20000000u, kQALHttpInvalidHeaderMode, "a"},
      {0x40000001u, kQALHttpInvalidHeaderMode, "a"},
  };
  for (const Case& c : cases) {
    DriverHolder driver = MakeDriver();
    ASSERT_EQ(driver->StoreRequestHeaders("Accept: a\r\n", 0x80000000u), 0);
    EXPECT_EQ(driver->StoreRequestHeaders("Accept: b\r\nX-New: n\r\n", c.mode), c.result) << std::hex << c.mode;
    EXPECT_EQ(*driver->RequestHeaders().Find("Accept"), c.expected) << std::hex << c.mode;
    // A name not yet in the map enters in every accepted mode, and nothing
    // at all with a refused mode.
    EXPECT_EQ(driver->RequestHeaders().Find("X-New") != nullptr, c.result == 0) << std::hex << c.mode;
  }
}

TEST(QALHttpDriverHeaders, LinesAreSplitAndTrimmed) {
  DriverHolder driver = MakeDriver();
  EXPECT_EQ(driver->StoreRequestHeaders("", 0x12345u), 0);  // an empty text answers 0 whatever the mode
  EXPECT_EQ(driver->StoreRequestHeaders("  A  :  x y  \r\n\r\nB:1\r\nC: v:w\r\nD", 0x80000000u), 0);
  const auto& entries = driver->RequestHeaders().Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], std::make_pair(std::string("A"), std::string("x y")));
  EXPECT_EQ(entries[1], std::make_pair(std::string("B"), std::string("1")));
  EXPECT_EQ(entries[2], std::make_pair(std::string("C"), std::string("v:w")));
  EXPECT_EQ(entries[3], std::make_pair(std::string("D"), std::string()));
  // Names are compared exactly.
  EXPECT_EQ(driver->StoreRequestHeaders("a: lower\r\n", 0x40000000u), 0);
  EXPECT_EQ(*driver->RequestHeaders().Find("A"), "x y");
  EXPECT_EQ(*driver->RequestHeaders().Find("a"), "lower");
}

// A header name or value holding CR, LF or NUL would let a caller that
// passes outside text (the hub forwarding a native program's headers) end a
// header line early and add lines of its own: the whole text is refused,
// nothing of it is stored, in every accepted mode.
TEST(QALHttpDriverHeaders, LineBreaksAndNulInANameOrValueAreRefusedWhole) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    ZYLSysResult result;
  };
  const Case cases[] = {
      {"X-Bad: a\nX-Injected: 1\r\n", E_INVALIDARG},
      {"X-Bad: a\rX-Injected: 1\r\n", E_INVALIDARG},
      {"X-Bad: a\n\r\n", E_INVALIDARG},
      {"X-Bad: a\r\r\n", E_INVALIDARG},
      {"X-Bad: \na", E_INVALIDARG},
      {"X-Bad\n: a\r\n", E_INVALIDARG},
      {"X-\rBad: a\r\n", E_INVALIDARG},
      {"X-Bad: a\0X-Injected: 1\r\n"s, E_INVALIDARG},
      {"X-B\0ad: a\r\n"s, E_INVALIDARG},
      {"X-Good: 1\r\nX-Bad: a\nX-Injected: 1\r\n", E_INVALIDARG},  // a later bad line spoils the whole text
      {"X-Good: 1\r\n\r\nX-Bad: a\r\n", 0},                       // empty lines are only skipped
      {"X-Good: a\tb c\r\n", 0},                                   // a tab or a blank inside a value is fine
  };
  for (const unsigned mode : {0x1000000u, 0x40000000u, 0x80000000u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.text) + " mode " + std::to_string(mode));
      DriverHolder driver = MakeDriver();
      ASSERT_EQ(driver->StoreRequestHeaders("X-Bad: before\r\n", 0x80000000u), 0);
      EXPECT_EQ(driver->StoreRequestHeaders(c.text, mode), c.result);
      if (c.result != 0) {
        ASSERT_EQ(driver->RequestHeaders().Entries().size(), 1u);
        EXPECT_EQ(*driver->RequestHeaders().Find("X-Bad"), "before");
      }
      // Through the driver's own entry point as well (a C text ends at its NUL).
      DriverHolder other = MakeDriver();
      const std::string cText = c.text.substr(0, c.text.find('\0'));
      const bool cTextBad = cText.find_first_of("\r\n") != std::string::npos && c.result != 0;
      EXPECT_EQ(other->AddRequestHeaders(cText.c_str(), mode), cTextBad ? E_INVALIDARG : 0);
      if (cTextBad) {
        EXPECT_TRUE(other->RequestHeaders().Empty());
      }
    }
  }
}

TEST(QALHttpDriverHeaders, AddingAfterTheHeadersWentOutIsRefused) {
  DriverHolder driver = MakeDriver();
  EXPECT_EQ(driver->AddRequestHeaders(nullptr, 0x80000000u), 0);
  driver->MarkHeadersSent();
  EXPECT_EQ(driver->AddRequestHeaders("A: 1\r\n", 0x80000000u), E_INVALIDARG);
  EXPECT_TRUE(driver->RequestHeaders().Empty());
}

TEST(QALHttpDriverSendPath, ContentTypeLinePerTypeAndRequestId) {
  const char* expected[] = {"application/x-www-form-urlencoded",
                            "text/HTML",
                            "text/plain",
                            "text/xml",
                            "text/xml;charset=utf-8",
                            "application/octetstream",
                            "<none>",
                            "<none>",
                            "text/plain"};
  for (int type = 0; type <= 8; ++type) {
    DriverHolder driver = MakeDriver();
    const std::uint64_t id = 4242 + type;
    ASSERT_EQ(driver->SetOptions(0x10000000u, &id, 8), 0);
    driver->answers.push_back(Answer("200 OK", "Content-Length: 2\r\n", "ok"));
    const char data[] = "a=b";
    // Type 6 sends no data; every other type a body.
    const bool body = type != 6;
    void* reply = nullptr;
    int replyLength = 0;
    EXPECT_EQ(driver->Post("http://h.test/p", 0, body ? data : nullptr, body ? 3 : 0, type, nullptr, &reply,
                           &replyLength),
              0)
        << type;
    ASSERT_EQ(driver->requests.size(), 1u);
    const auto& request = driver->requests[0];
    EXPECT_EQ(request.Header("Content-Type"), expected[type]) << type;
    EXPECT_EQ(request.Header("X-ZYL-HTTP-RID"), std::to_string(id)) << type;
    EXPECT_EQ(request.body, body ? "a=b" : "") << type;
    EXPECT_EQ(request.Header("Content-Length"), body ? "3" : "<none>") << type;
    EXPECT_EQ(std::string(static_cast<char*>(reply), replyLength), "ok");
    std::free(reply);
    // The map is emptied at the end of every send.
    EXPECT_TRUE(driver->RequestHeaders().Empty());
  }
}

TEST(QALHttpDriverSendPath, CallerHeadersJoinAndTheRequestIdReplaces) {
  DriverHolder driver = MakeDriver();
  ASSERT_EQ(driver->AddRequestHeaders("Content-Type: application/json\r\nX-ZYL-HTTP-RID: 1\r\nX-A: 1\r\n",
                                      0x80000000u),
            0);
  driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
  EXPECT_EQ(driver->Post("http://h.test/p", 0, "{}", 2, 0, nullptr, nullptr, nullptr), 0);
  const auto& request = driver->requests.at(0);
  // The caller's Content-Type stays; the request id line replaces the caller's.
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("X-ZYL-HTTP-RID"), std::to_string(driver->RequestId()));
  EXPECT_EQ(request.Header("X-A"), "1");
}

TEST(QALHttpDriverSendPath, ArgumentErrors) {
  DriverHolder driver = MakeDriver();
  EXPECT_EQ(driver->Get(nullptr, 0, nullptr, nullptr, nullptr), E_INVALIDARG);
  // Content type 6 with data, or with a length.
  EXPECT_EQ(driver->Post("http://h.test/", 0, "x", 1, 6, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(driver->Post("http://h.test/", 0, nullptr, 1, 6, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(driver->Options(nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(driver->Head("http://h.test/", 0, nullptr), E_INVALIDARG);
  EXPECT_TRUE(driver->requests.empty());
  // The run-time argument "offline" refuses every request.
  ASSERT_EQ(ZYLSysTSAddArg("offline", nullptr), 0);
  EXPECT_EQ(driver->Get("http://h.test/", 0, nullptr, nullptr, nullptr), E_INVALIDARG);
  ZYLSysTSRemoveArg("offline");
  EXPECT_TRUE(driver->requests.empty());
}

TEST(QALHttpDriverVerbs, StatusOutsideTheRangeIsNegatedAndItsBodyDropped) {
  for (const bool keep : {false, true}) {
    DriverHolder driver = MakeDriver();
    const std::int32_t keepErrorBody = keep ? 1 : 0;
    ASSERT_EQ(driver->SetOptions(0x80000000u, &keepErrorBody, 4), 0);
    driver->answers.push_back(Answer("404 Not Found", "Content-Length: 4\r\n", "gone"));
    void* body = nullptr;
    int length = -1;
    EXPECT_EQ(driver->Get("http://h.test/x", 0, &body, &length, nullptr), -404);
    EXPECT_EQ(body != nullptr, keep);
    EXPECT_EQ(length, keep ? 4 : 0);
    std::free(body);
  }
}

TEST(QALHttpDriverVerbs, VerbsSendTheirVerbAndBody) {
  struct Case {
    const char* verb;
    ZYLSysResult (*call)(QALHttpDriver&);
    const char* body;
  };
  const Case cases[] = {
      {"GET", [](QALHttpDriver& d) { return d.Get("http://h.test/r", 0, nullptr, nullptr, nullptr); }, ""},
      {"OPTIONS", [](QALHttpDriver& d) { return d.Options("http://h.test/r", 0); }, ""},
      {"DELETE", [](QALHttpDriver& d) { return d.Delete("http://h.test/r", 0, nullptr, nullptr, nullptr); }, ""},
      {"LINK", [](QALHttpDriver& d) { return d.Link("http://h.test/r", 0, nullptr, nullptr, nullptr); }, ""},
      {"PUT", [](QALHttpDriver& d) { return d.Put("http://h.test/r", 0, "pp", 2, 2, nullptr, nullptr, nullptr); },
       "pp"},
      {"PATCH",
       [](QALHttpDriver& d) { return d.Patch("http://h.test/r", 0, "qq", 2, 2, nullptr, nullptr, nullptr); }, "qq"},
  };
  for (const Case& c : cases) {
    DriverHolder driver = MakeDriver();
    driver->answers.push_back(Answer("204 No Content"));
    EXPECT_EQ(c.call(*driver), 0) << c.verb;
    ASSERT_EQ(driver->requests.size(), 1u) << c.verb;
    EXPECT_EQ(driver->requests[0].verb, c.verb);
    EXPECT_EQ(driver->requests[0].path, "/r");
    EXPECT_EQ(driver->requests[0].body, c.body);
  }
}

TEST(QALHttpDriverVerbs, HeadFillsTheStatusRecord) {
  struct Case {
    const char* lines;
    ZYLSysResult result;
    std::uint16_t mode;
    std::int64_t size;
  };
  const Case cases[] = {
      {"Content-Length: 1234\r\n", 0, 0x8180, 1234},
      {"Content-Length: 0\r\n", 0, 0x4180, 0},
      {"", E_FAIL, 0, 0},
  };
  for (const Case& c : cases) {
    DriverHolder driver = MakeDriver();
    driver->answers.push_back(Answer("200 OK", c.lines, "must not be read"));
    ZYLSysStat record;
    record.size = 99;
    EXPECT_EQ(driver->Head("http://h.test/file", 0, &record), c.result) << c.lines;
    EXPECT_EQ(record.mode, c.mode) << c.lines;
    EXPECT_EQ(record.size, c.size) << c.lines;
    EXPECT_EQ(driver->requests.at(0).verb, "HEAD");
  }
  // The value 1 asks for no record.
  DriverHolder driver = MakeDriver();
  driver->answers.push_back(Answer("200 OK", "Content-Length: 5\r\n"));
  EXPECT_EQ(driver->Head("http://h.test/file", 0, kQALHttpNoStatRecord), 0);
}

TEST(QALHttpDriverVerbs, GetRangeHeaders) {
  struct Case {
    int mode;
    int start;
    std::size_t countOrEnd;
    ZYLSysResult result;
    const char* range;
  };
  const Case cases[] = {
      {0, 100, 50, 0, "bytes=100-149"},
      {0, 0, 1, 0, "bytes=0-0"},
      {2, 100, 5000000000ull, 0, "bytes=100-5000000000"},
      // Start 0 asks for the first bytes, not for a suffix.
      {2, 0, 99, 0, "bytes=0-99"},
      {1, 0, 10, E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    DriverHolder driver = MakeDriver();
    driver->answers.push_back(Answer("206 Partial Content", "Content-Length: 0\r\n"));
    EXPECT_EQ(driver->GetRange("http://h.test/f", 0, c.mode, c.start, c.countOrEnd, nullptr, nullptr, nullptr),
              c.result);
    if (c.range == nullptr) {
      EXPECT_TRUE(driver->requests.empty());
      continue;
    }
    ASSERT_EQ(driver->requests.size(), 1u);
    EXPECT_EQ(driver->requests[0].Header("Range"), c.range);
    EXPECT_EQ(driver->requests[0].Header("Accept-Ranges"), "bytes");
  }
}

TEST(QALHttpDriverUrl, PreparationForTheHub) {
  struct Case {
    const char* url;
    int hubPort;
    ZYLSysResult result;
    const char* sent;  // the current URL after OpenRequest
    bool plainMarker;  // "X-ZYL-HTTP: true"
  };
  const Case cases[] = {
      {"http://WWW.Example.TEST:80/a?Q=B", 0, 0, "http://www.example.test/a?Q=B", false},
      {"http://WWW.Example.TEST:80/a?Q=B", 2000, 0, "http://www.example.test/a?Q=B", true},
      {"https://Host.TEST:443/p", 0, 0, "https://host.test/p", false},
      {"https://Host.TEST/p", 2000, 0, "http://host.test/p", false},
      {"https://Host.TEST:8443/p", 2000, 0, "http://host.test:8443/p", false},
      {"http://UPPER.test/x", 0, 0, "http://upper.test/x", false},
      {"http://h.test:8080/x", 0, 0, "http://h.test:8080/x", false},
      {"http://h.test/Kord+Request/Kord+Request", 0, 0, "http://h.test/Kord%20Request/Kord+Request", false},
      {"ftp://FTP.test/file", 0, 0, "ftp://ftp.test/file", false},
      {"htt", 0, E_INVALIDARG, "", false},
      {"", 0, E_INVALIDARG, "", false},
      // "/../" clean-up.
      {"http://h.test/a/b/../c", 0, 0, "http://h.test/a/c", false},
      {"http://h.test/a/b/../../c", 0, 0, "http://h.test/c", false},
      {"http://h.test/a/b?x=/../y", 0, 0, "http://h.test/a/b?x=/../y", false},
      {"ab/../c", 0, E_INVALIDARG, "", false},
      // Never into the authority: the host stays.
      {"http://h.test/../x", 0, 0, "http://h.test/x", false},
  };
  for (const Case& c : cases) {
    DriverHolder driver = MakeDriver(c.hubPort);
    EXPECT_EQ(driver->OpenRequest("GET", c.url, 0, nullptr), c.result) << c.url;
    if (c.result != 0) continue;
    EXPECT_EQ(driver->CurrentUrl(), c.sent) << c.url;
    EXPECT_EQ(driver->GetRedirectUrl(), std::string(c.sent)) << c.url;
    const std::string* marker = driver->RequestHeaders().Find("X-ZYL-HTTP");
    EXPECT_EQ(marker != nullptr && *marker == "true", c.plainMarker) << c.url;
  }
}

TEST(QALHttpDriverUrl, WebSocketUrlsWithTheHub) {
  DriverHolder driver = MakeDriver(2000);
  // ws URLs are not opened by this driver (its AnalysePath knows http and
  // https only), but they are prepared.
  driver->OpenRequest("GET", "wss://H.test/s", 0, nullptr);
  EXPECT_EQ(driver->CurrentUrl(), "ws://h.test/s");
}

TEST(QALHttpDriverUrl, TheSecureFlagNeverReachesTheNetworkWithTheHub) {
  for (const int hub : {0, 2000}) {
    DriverHolder driver = MakeDriver(hub);
    EXPECT_EQ(driver->OpenRequest("GET", "https://h.test/", 0x800000u | 0x400000u, nullptr), 0);
    ASSERT_EQ(driver->requests.size(), 1u);
    EXPECT_EQ(driver->requests[0].flags, hub != 0 ? 0x400000u : 0xC00000u);
  }
}

TEST(QALHttpDriverAgent, ManageUerAgent) {
  DriverHolder driver = MakeDriver();
  driver->ManageUerAgent("Agent/1.0 \r\n \n");
  EXPECT_EQ(driver->UserAgent(), "Agent/1.0");
  driver->ManageUerAgent(" ");
  EXPECT_EQ(driver->UserAgent(), " ");  // the first character always stays
  driver->ManageUerAgent("");
  EXPECT_EQ(driver->UserAgent(), QALHttpTools::GetDriverUserAgent('D', nullptr, 0));
}

TEST(QALHttpDriverRoot, CredentialsAndCancel) {
  DriverHolder driver = MakeDriver();
  std::string user, password, domain;
  EXPECT_EQ(driver->GetCredentials(&user, &password, nullptr), E_INVALIDARG);
  EXPECT_EQ(driver->GetCredentials(&user, &password, &domain), -1);
  EXPECT_EQ(driver->Cancel(), 0);
  driver->SetRedirectUrl("http://r.test/");
  EXPECT_STREQ(driver->GetRedirectUrl(), "http://r.test/");
  driver->SetRedirectUrl(nullptr);
  EXPECT_EQ(driver->GetRedirectUrl(), nullptr);
}

}  // namespace

namespace {

TEST(QALHttpDriverTraces, BodiesAndBytes) {
  http_testing::TraceCapture capture;
  DriverHolder driver = MakeDriver();
  driver->SetTracer(capture.MakeTracer());
  driver->ComputeTrace("a\x01" "b\x7f", 0, 4);
  EXPECT_EQ(capture.Lines().back(), "[00000000]\tQALHttpDriver::ComputeTrace (a[01]b[7F])");
  // A text body: its length, then at most its first 1 KiB in lines of 511.
  const std::string text(1500, 'x');
  std::size_t before = capture.Lines().size();
  driver->Trace(text.data(), text.size(), 1);
  std::vector<std::string> lines = capture.Lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  const std::vector<std::string> expected = {"[00000000]\tQALHttpDriver::Trace",
                                             "[00000000]\tQALHttpDriver::Trace (RECEIVE: 1500)",
                                             "[00000000]\t" + std::string(511, 'x'),
                                             "[00000000]\t" + std::string(511, 'x'),
                                             "[00000000]\tQALHttpDriver::Trace (xx)"};
  EXPECT_EQ(lines, expected);
  // Other bytes: the first and the last 50.
  std::string bytes(200, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 26);
  before = capture.Lines().size();
  driver->Trace(bytes.data(), bytes.size(), 0);
  lines = capture.Lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "[00000000]\tQALHttpDriver::Trace (RECEIVE : 200 octets)");
  EXPECT_EQ(lines[2], "[00000000]\tQALHttpDriver::ComputeTrace (" + bytes.substr(0, 50) + ")");
  EXPECT_EQ(lines[3], "[00000000]\tQALHttpDriver::Trace ....");
  EXPECT_EQ(lines[4], "[00000000]\tQALHttpDriver::ComputeTrace (" + bytes.substr(150) + ")");
}

}  // namespace

namespace {

// A callback that asks for the request to run on its worker.
class AsynchronousCallback : public QALHttpCallback {
 public:
  bool IsAsynchronous() override { return true; }
  ZYLSysResult GetUploadData(int, QALHttpUploadPiece*) override { return E_FAIL; }
  ZYLSysResult OnData(int, QALHttpDataBlock*) override { return 0; }
};

TEST(QALHttpDriverVerbs, AnAsynchronousCallbackGetsTheRequestForItsWorker) {
  DriverHolder driver = MakeDriver();
  QALSysRefHolder<AsynchronousCallback> callback(new AsynchronousCallback);
  ASSERT_EQ(driver->SetOptions(10000, callback.get(), 8), 0);
  void* body = nullptr;
  EXPECT_EQ(driver->Get("http://h.test/async", 0x400000u, &body, nullptr, nullptr), 0);
  // Nothing was sent: the worker performs the request from what the verb kept.
  EXPECT_TRUE(driver->requests.empty());
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(driver->startedCallbacks, 1);
  EXPECT_EQ(driver->getThreads, 1);
  EXPECT_EQ(driver->CurrentVerb(), "GET");
  EXPECT_EQ(driver->CurrentUrl(), "http://h.test/async");
  EXPECT_TRUE(driver->InClientCall());
  std::int32_t keep = 0;
  std::size_t length = 4;
  ASSERT_EQ(driver->GetOptions(0x80000000u, &keep, &length), 0);
  EXPECT_EQ(keep, 1);
  ASSERT_EQ(driver->SetOptions(10000, nullptr, 8), 0);
}

}  // namespace
