// The response analysis: AnalyseResponse's edge cases (the mended ones as
// mended), AfterSend's later calls for one response, and the resolution of
// a Location against Python's urljoin for the reference examples of
// RFC 3986 section 5.4.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_scripted_driver_test_support.h"

namespace {

using http_testing::Answer;
using http_testing::DriverHolder;
using http_testing::ScriptedDriver;

struct Analysis {
  ZYLSysResult result = 0;
  int status = 0, chunked = 0, keepAlive = 0, bodyExpected = 0, isText = 0, minor = -1;
  std::size_t bodyLength = 0;
  std::string location = "<none>";
  bool closed = false;
};

// Runs AnalyseResponse on a writable copy of the headers, because the call lowers header names in
// place. Without `given` it makes a driver for this one call; a driver passed in stays with the
// caller, who can then read its counters.
Analysis Analyse(const std::string& headers, const char* verb = "GET", const char* url = "http://h.test:8080/a/b",
                 unsigned flags = 0, ScriptedDriver* given = nullptr) {
  // Stays empty when the caller brought a driver, so the caller's reference is not released here.
  DriverHolder owned(given == nullptr ? ScriptedDriver::Create() : nullptr);
  ScriptedDriver* driver = given != nullptr ? given : owned.get();
  // ConnectionClosed() answers false while there is no connection state, so a new one must exist
  // before the analysis for `closed` to mean anything.
  driver->MakeConnectionState();
  std::vector<char> raw(headers.begin(), headers.end());
  // The closing NUL is in the array but not in the length, which is passed as headers.size().
  raw.push_back('\0');
  Analysis out;
  char* location = nullptr;
  out.result = driver->AnalyseResponse(url, verb, raw.data(), headers.size(), &out.minor, &out.status,
                                       &out.bodyLength, &out.chunked, &out.keepAlive, &location, &out.bodyExpected,
                                       &out.isText, flags);
  // The text is copied before it is freed: the location comes back as malloc memory that the
  // caller owns.
  if (location != nullptr) out.location = location;
  std::free(location);
  out.closed = driver->ConnectionClosed();
  return out;
}

// Runs a table of header blocks through Analyse. Failing rows list outputs too, because a late
// failure keeps what was found before it: "HTTP/0.9 200 OK" fails with status 200, while "HTTP/2
// 200" fails with status 0.
TEST(QALHttpResponse, AnalyseResponseCases) {
  struct Case {
    std::string headers;
    ZYLSysResult result;
    int status;
    int chunked;
    std::size_t bodyLength;
    int bodyExpected;
    int keepAlive;
    int isText;
    std::string location;
    const char* verb = "GET";
  };
  const ZYLSysResult bad = -7;
  // A redirect without a usable Location has its own result, apart from `bad`. An unended line
  // counts as unusable: "Location: /x" without its CRLF gives this result and no location.
  const ZYLSysResult noLocation = kQALHttpInvalidServerResponse;
  // The numbers are status, chunked, bodyLength, bodyExpected, keepAlive and isText. A length of 0
  // reads two ways: with "content-length: 0" no body is expected, with no length header one is, so
  // bodyLength alone cannot tell the cases apart.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/html\r\n\r\n", 0, 200, 0, 10, 1, 1, 1, "<none>"},
      {"HTTP/1.0 200 OK\r\ncontent-length: 0\r\n\r\n", 0, 200, 0, 0, 0, 1, 0, "<none>"},
      // Status lines.
      {"HTTP/2 200\r\n\r\n", bad, 0, 0, 0, 1, 0, 0, "<none>"},
      {"HTTX/1.1 200 OK\r\n\r\n", bad, 0, 0, 0, 1, 0, 0, "<none>"},
      {"HTTP/1.1200OK\r\n\r\n", bad, 0, 0, 0, 1, 0, 0, "<none>"},
      {"HTTP/0.9 200 OK\r\n\r\n", bad, 200, 0, 0, 1, 0, 0, "<none>"},
      {"HTTP/1.1 -50 X\r\n\r\n", bad, 0, 0, 0, 1, 0, 0, "<none>"},
      {"HTTP/1.1 2000 X\r\n\r\n", bad, 0, 0, 0, 1, 0, 0, "<none>"},
      {"HTTP/1.1 032 X\r\n\r\n", bad, 0, 0, 0, 1, 0, 0, "<none>"},
      {"HTTP/1", bad, 0, 0, 0, 1, 0, 0, "<none>"},
      // No body for 204, 304 and HEAD, whatever the length says.
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 0, 204, 0, 5, 0, 1, 0, "<none>"},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 0, 304, 0, 5, 0, 1, 0, "<none>"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 0, 200, 0, 5, 0, 1, 0, "<none>", "HEAD"},
      // Chunked wins over a length.
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", 0, 200, 1, 0, 1, 1, 0,
       "<none>"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", bad, 200, 0, 0, 1, 1, 0, "<none>"},
      // Only a header at the start of a line counts, and lengths are numbers.
      {"HTTP/1.1 200 OK\r\nX-Note: content-length: 7\r\n\r\n", 0, 200, 0, 0, 1, 1, 0, "<none>"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", bad, 200, 0, 0, 1, 1, 0, "<none>"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", bad, 200, 0, 0, 1, 1, 0, "<none>"},
      // Connection is a list of tokens.
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nX-A: close\r\n\r\n", 0, 200, 0, 0, 1, 1, 0, "<none>"},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\n\r\n", 0, 200, 0, 0, 1, 0, 0, "<none>"},
      {"HTTP/1.1 200 OK\r\nConnection: closed\r\n\r\n", 0, 200, 0, 0, 1, 1, 0, "<none>"},
      {"HTTP/1.1 200 OK\r\nconnection: upgrade\r\nConnection: close\r\n\r\n", 0, 200, 0, 0, 1, 0, 0, "<none>"},
      // Redirect targets.
      {"HTTP/1.1 302 Found\r\nLocation: /p?q\r\n\r\n", 0, 302, 0, 0, 1, 1, 0, "http://h.test:8080/p?q"},
      {"HTTP/1.1 301 Moved\r\nLocation: page2\r\n\r\n", 0, 301, 0, 0, 1, 1, 0, "http://h.test:8080/a/page2"},
      {"HTTP/1.1 307 Temp\r\nLocation: https://x.test/y\r\n\r\n", 0, 307, 0, 0, 1, 1, 0, "https://x.test/y"},
      {"HTTP/1.1 308 Perm\r\nLocation:  //other.test/z \r\n\r\n", 0, 308, 0, 0, 1, 1, 0, "http://other.test/z"},
      {"HTTP/1.1 303 See\r\n\r\n", noLocation, 303, 0, 0, 1, 1, 0, "<none>"},
      {"HTTP/1.1 302 Found\r\nX-Location: /no\r\n\r\n", noLocation, 302, 0, 0, 1, 1, 0, "<none>"},
      {"HTTP/1.1 302 Found\r\nLocation: /x", noLocation, 302, 0, 0, 1, 1, 0, "<none>"},
  };
  for (const Case& c : cases) {
    const Analysis a = Analyse(c.headers, c.verb);
    // Puts the status line first in the message, so that a failing row is recognised before its
    // full header text.
    const std::string what = c.headers.substr(0, c.headers.find('\r')) + " | " + c.headers;
    EXPECT_EQ(a.result, c.result) << what;
    EXPECT_EQ(a.status, c.status) << what;
    EXPECT_EQ(a.chunked, c.chunked) << what;
    EXPECT_EQ(a.bodyLength, c.bodyLength) << what;
    EXPECT_EQ(a.bodyExpected, c.bodyExpected) << what;
    // keepAlive is left unchecked for rows refused before a status was found. "HTTP/0.9 200 OK"
    // does have a status, so its 0 is compared although the call fails.
    if (c.result == 0 || a.status != 0) {
      EXPECT_EQ(a.keepAlive, c.keepAlive) << what;
      // The connection is closed only by an analysis that succeeds and finds no keep-alive:
      // "Connection: close" closes it, the failing HTTP/0.9 row does not.
      EXPECT_EQ(a.closed, c.keepAlive == 0 && c.result == 0) << what;
    }
    EXPECT_EQ(a.isText, c.isText) << what;
    EXPECT_EQ(a.location, c.location) << what;
  }
  // The minor version is not a column of the table, so both digits are checked here.
  EXPECT_EQ(Analyse("HTTP/1.0 200 OK\r\n\r\n").minor, 0);
  EXPECT_EQ(Analyse("HTTP/1.1 200 OK\r\n\r\n").minor, 1);
}

TEST(QALHttpResponse, ArgumentsAndNamesLoweredInPlace) {
  DriverHolder driver(ScriptedDriver::Create());
  int status = 0, chunked = 0, keep = 0, expected = 0, text = 0;
  std::size_t length = 0;
  char* location = nullptr;
  // An array and not a literal pointer, since the call writes into it; sizeof raw - 1 leaves out
  // the closing NUL.
  char raw[] = "HTTP/1.1 200 OK\r\nContent-TYPE: Text/Plain\r\n\r\n";
  // Two null pointers go in here, minor and status. The accepted call below also passes a null
  // minor, so it is the missing status that is refused.
  EXPECT_EQ(driver->AnalyseResponse("http://h/", "GET", raw, sizeof raw - 1, nullptr, nullptr, &length, &chunked,
                                    &keep, &location, &expected, &text, 0),
            E_INVALIDARG);
  EXPECT_EQ(driver->AnalyseResponse("http://h/", "GET", nullptr, 0, nullptr, &status, &length, &chunked, &keep,
                                    &location, &expected, &text, 0),
            E_INVALIDARG);
  EXPECT_EQ(driver->AnalyseResponse("http://h/", "GET", raw, sizeof raw - 1, nullptr, &status, &length, &chunked,
                                    &keep, &location, &expected, &text, 0),
            0);
  // Only the name is lowered; the value "Text/Plain" keeps its capitals.
  EXPECT_STREQ(raw, "HTTP/1.1 200 OK\r\ncontent-type: Text/Plain\r\n\r\n");
}

// Counts how often the authentication step ran, using a new driver per case so that each count
// starts at 0.
TEST(QALHttpResponse, TheAuthenticationStepRunsForChallengesUnlessTurnedOff) {
  struct Case {
    int status;
    unsigned flags;
    int calls;
  };
  // 0x40000 turns the step off for both statuses, 0x10000000 for 401 alone and 0x20000000 for 407
  // alone; the crossed pairs, such as 407 with 0x10000000, show that the last two do not affect
  // each other.
  const Case cases[] = {
      {401, 0, 1},           {407, 0, 1},           {401, 0x40000u, 0}, {407, 0x40000u, 0},
      {401, 0x10000000u, 0}, {407, 0x10000000u, 1}, {401, 0x20000000u, 1}, {407, 0x20000000u, 0},
      {200, 0, 0},
  };
  for (const Case& c : cases) {
    DriverHolder driver(ScriptedDriver::Create());
    // The returned Analysis is dropped, since the count kept in the driver is what this test
    // compares.
    Analyse("HTTP/1.1 " + std::to_string(c.status) + " X\r\n\r\n", "GET", "http://h/", c.flags, driver.get());
    EXPECT_EQ(driver->authenticateCalls, c.calls) << c.status << " " << std::hex << c.flags;
  }
}

// Sends one request, then asks AfterSend again and checks that it answers without another look at
// the headers.
TEST(QALHttpResponse, LaterAfterSendCallsAnswerFromTheStoredResults) {
  DriverHolder driver(ScriptedDriver::Create());
  ASSERT_EQ(driver->OpenRequest("GET", "http://h.test/r", 0, nullptr), 0);
  driver->answers.push_back(Answer("200 OK", "Set-Cookie: a=1\r\nContent-Length: 2\r\nConnection: close\r\n", "ok"));
  ASSERT_EQ(driver->SendRequest(nullptr, 0, 0), 0);  // closes the request and analyses the response once
  // Taken after SendRequest, so that any later header query shows up as a difference.
  const int queries = driver->headerQueries;
  EXPECT_GT(queries, 0);
  int status = 0;
  void* body = nullptr;
  std::size_t length = 0;
  // Starts at 1, the opposite of the expected 0, so the check below proves that AfterSend wrote
  // it.
  int keepAlive = 1;
  char* location = nullptr;
  EXPECT_EQ(driver->AfterSend("http://h.test/r", "GET", &status, 0, &location, &body, &length, &keepAlive), 0);
  EXPECT_EQ(driver->headerQueries, queries);  // neither the headers nor the cookies asked again
  EXPECT_EQ(status, 200);
  EXPECT_EQ(keepAlive, 0);
  EXPECT_EQ(location, nullptr);
  // An ASSERT, because building a string from a null pointer below would be undefined.
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(body), length), "ok");
  std::free(body);
}

// Each scripted answer has four body bytes ready, which GetBody would hand out if it were asked. A
// null body with length 0 therefore shows that it was not asked.
TEST(QALHttpResponse, NoBodyIsReadForNoContentNotModifiedOrHead) {
  struct Case {
    const char* verb;
    const char* status;
  };
  const Case cases[] = {{"GET", "204 No Content"}, {"GET", "304 Not Modified"}, {"HEAD", "200 OK"}};
  for (const Case& c : cases) {
    DriverHolder driver(ScriptedDriver::Create());
    ASSERT_EQ(driver->OpenRequest(c.verb, "http://h.test/r", 0, nullptr), 0);
    driver->answers.push_back(Answer(c.status, "Content-Length: 4\r\n", "body"));
    ASSERT_EQ(driver->SendRequest(nullptr, 0, 0), 0);
    int status = 0;
    void* body = nullptr;
    std::size_t length = 0;
    // Null location and keepAlive pointers are accepted: the call must still return 0.
    EXPECT_EQ(driver->AfterSend("http://h.test/r", c.verb, &status, 0, nullptr, &body, &length, nullptr), 0);
    EXPECT_EQ(body, nullptr) << c.status;
    EXPECT_EQ(length, 0u) << c.status;
  }
}

TEST(QALHttpResponse, LocationResolutionEqualsPythonsUrljoin) {
  const std::string base = "http://a/b/c/d;p?q";
  // RFC 3986 section 5.4.1 and 5.4.2.
  const std::vector<std::string> references = {
      "g:h",      "g",          "./g",        "g/",       "/g",          "//g",      "?y",         "g?y",
      "#s",       "g#s",        "g?y#s",      ";x",       "g;x",         "g;x?y#s",  "",           ".",
      "./",       "..",         "../",        "../g",     "../..",       "../../",   "../../g",    "../../../g",
      "../../../../g", "/./g",  "/../g",      "g.",       ".g",          "g..",      "..g",        "./../g",
      "./g/.",    "g/./h",      "g/../h",     "g;x=1/./y", "g;x=1/../y", "g?y/./x",  "g?y/../x",   "g#s/./x",
      "g#s/../x", "http:g"};
  http_testing::ScratchFolder scratch;
  std::string list;
  // One reference per line; the empty reference becomes an empty line and keeps its place in the
  // order.
  for (const std::string& reference : references) list += reference + "\n";
  const std::string path = scratch.Write("references", list);
  // split leaves an empty piece after the last line break, and [:-1] drops just that one, so the
  // empty reference is still resolved. The single quotes keep the shell from ending the command at
  // the ";" in the base.
  const std::string joined = http_testing::Run(
      "python3 -c \"import sys; from urllib.parse import urljoin\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]: print(urljoin(sys.argv[2], line))\" '" +
      path + "' '" + base + "'");
  std::istringstream in(joined);
  std::string expected;
  for (const std::string& reference : references) {
    // Results are paired with references by position, so the test stops at a missing line.
    ASSERT_TRUE(std::getline(in, expected));
    EXPECT_EQ(QALHttpResolveReference(base, reference), expected) << "\"" << reference << "\"";
  }
}

}  // namespace
