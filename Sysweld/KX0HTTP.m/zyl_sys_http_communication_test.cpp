/*
 * Runs ZYLSysHTTPCommunication against scripted drivers in place of network ones, and checks the
 * bytes it sends, the results it returns and the error it records. The fixture puts MakeScripted
 * behind driver kinds 'W' and 'D'; a test fills script_.answers, sets up a request with Begin,
 * writes, calls EndRequest, then reads the answer and inspects Sent(). Answers must be in place
 * before the client makes its driver, because the driver gets a copy of them. Some tests skip the
 * exchange and call GetRequestStatus or the option checks directly on an object.
 */
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_scripted_driver_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_exchange_dump.h"
#include "platform/environment.h"

namespace {

using http_testing::Answer;
using http_testing::Com;
using http_testing::ReadAll;
using http_testing::ScratchFolder;
using http_testing::ScriptedAnswer;
using http_testing::ScriptedDriver;
using http_testing::SentRequest;

constexpr const char* kUrl = "http://platform.test/api/items";

// The drivers the communication client's HTTP clients are given: scripted
// ones, each loaded with the test's answers; the last one made is kept for
// the test to look at.
struct Script {
  // Copied into a driver when it is made; a later change reaches drivers made after it, not the
  // ones that exist.
  std::deque<ScriptedAnswer> answers;
  // Holds a reference of its own, so the recorded requests stay readable after the client has let
  // go of the driver. Null until a first driver is made.
  ScriptedDriver* last = nullptr;
};
// The registered constructor takes just the user agent and version, so the running test's script
// has to reach it through a global. The fixture sets it and clears it again.
Script* gScript = nullptr;

// Returns a driver of kind 'W' for either slot. The reference it is created with goes to the
// client, the added one stays with the script.
QALHttpDriver* MakeScripted(const char*, short, short) {
  ScriptedDriver* driver = ScriptedDriver::Create(0, 'W');
  driver->answers = gScript->answers;
  driver->AddRef();
  // The script holds one driver at a time: with a second request in the same test, the first
  // driver's hold is given up here.
  if (gScript->last != nullptr) gScript->last->Release();
  gScript->last = driver;
  return driver;
}


// Swaps the driver constructors in for the length of one test and keeps those it found, so that
// tests running later in the process get them back.
class HttpCommunicationTest : public ::testing::Test {
 protected:
  HttpCommunicationTest()
      : previousW_(QALHttpRegisterDriverConstructor('W', MakeScripted)),
        previousD_(QALHttpRegisterDriverConstructor('D', MakeScripted)) {
    gScript = &script_;
  }
  ~HttpCommunicationTest() override {
    QALHttpRegisterDriverConstructor('W', previousW_);
    QALHttpRegisterDriverConstructor('D', previousD_);
    // The test's own Com objects are gone by now, as they were locals of the test body; this gives
    // up the script's hold on the last driver.
    if (script_.last != nullptr) script_.last->Release();
    gScript = nullptr;
  }

  // A plain-mode object set up for one request.
  Com Begin(const std::string& method, const std::string& url = kUrl) {
    Com com(new ZYLSysHTTPCommunication(0));
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void, and this one returns
    // the object.
    EXPECT_EQ(com->SetUrl(url), S_OK);
    EXPECT_EQ(com->SetMethod(method), S_OK);
    EXPECT_EQ(com->BeginRequest(), S_OK);
    return com;
  }
  // Needs a driver to have been made, else last is null. In tests that loop over several requests
  // it shows the newest driver's list, which is why the size expected there is 1 in every round.
  const std::vector<SentRequest>& Sent() const { return script_.last->requests; }


  Script script_;

 private:
  QALHttpDriverConstructor previousW_;
  QALHttpDriverConstructor previousD_;
};

// The sizes of a chunked body's chunks (the last one 0) and its content.
std::vector<std::size_t> ChunkSizes(const std::string& framed, std::string* content) {
  // Each round reads a hexadecimal size line, takes that many bytes and steps over the line end
  // behind them. For "a\r\n", ten bytes, "\r\n0\r\n\r\n": the line ends at 1, the size is 10, the
  // next round starts at 1 + 2 + 10 + 2 = 15 and finds 0, giving {10, 0}.
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  while (at < framed.size()) {
    const std::size_t lineEnd = framed.find("\r\n", at);
    // A size line without its end stops the walk, so a body that was cut off shows by the missing
    // 0 at the end of the list.
    if (lineEnd == std::string::npos) break;
    const std::size_t size = std::stoul(framed.substr(at, lineEnd - at), nullptr, 16);
    sizes.push_back(size);
    content->append(framed, lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
    if (size == 0) break;
  }
  return sizes;
}

// A body below the packet size is held back until EndRequest, so its length is known and it can go
// out with Content-Length instead of chunks. The second round adds a content type of its own,
// which must replace the default one.
TEST_F(HttpCommunicationTest, ShortPostGoesOutWholeWithItsLengthAndType) {
  for (const bool typed : {false, true}) {
    script_.answers = {Answer("200 OK", "Content-Length: 5\r\n", "hello")};
    Com com = Begin("POST");
    if (typed) {
      EXPECT_GE(com->AddRequestHeaders("content-type: text/plain\r\n", 0x40000000u), 0);
    }
    EXPECT_EQ(com->Write("0123456789", 10), S_OK);
    EXPECT_EQ(com->ChunkCount(), 0);  // nothing sent before EndRequest
    ASSERT_GE(com->EndRequest(), 0);
    ASSERT_EQ(Sent().size(), 1u);
    const SentRequest& sent = Sent()[0];
    EXPECT_EQ(sent.verb, "POST");
    EXPECT_EQ(sent.body, "0123456789");
    EXPECT_EQ(sent.Header("Content-Length"), "10");
    // (A header keeps the case its adder gave it.)
    EXPECT_EQ(sent.Header(typed ? "content-type" : "Content-Type"), typed ? "text/plain" : "application/octetstream");
    if (typed) {
      // The lookup tells the two spellings apart, so null here means that the default type was not
      // sent beside the caller's.
      EXPECT_EQ(sent.Find("Content-Type"), nullptr);
    }
    EXPECT_EQ(sent.Header("Cache-control"), "no-cache");
    EXPECT_EQ(sent.Find("Transfer-Encoding"), nullptr);
    EXPECT_NE(com->RawAnswerHeaders().find("HTTP/1.1 200 OK"), std::string::npos) << com->RawAnswerHeaders();
    ZYLSysResult last = 0;
    EXPECT_EQ(ReadAll(*com, &last), "hello");
    EXPECT_EQ(last, 1);  // the end of the body
  }
}

// 150000 bytes make chunks of 65000, 65000 and 20000. The two full ones leave during Write; the
// remaining 20000 and the closing 0 chunk wait for EndRequest.
TEST_F(HttpCommunicationTest, LongPutGoesOutInChunksOfTheMaximumPacketSize) {
  script_.answers = {Answer("201 Created", "Content-Length: 0\r\n")};
  Com com = Begin("PUT");
  std::string body(150000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(com->Write(body.data(), body.size()), S_OK);
  EXPECT_EQ(com->ChunkCount(), 2);  // two full chunks while writing
  ASSERT_GE(com->EndRequest(), 0);
  ASSERT_EQ(Sent().size(), 1u);
  const SentRequest& sent = Sent()[0];
  EXPECT_EQ(sent.verb, "PUT");
  EXPECT_EQ(sent.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(sent.Header("Content-Type"), "application/octetstream");
  std::string content;
  EXPECT_EQ(ChunkSizes(sent.body, &content), (std::vector<std::size_t>{65000, 65000, 20000, 0}));
  EXPECT_EQ(content, body);
}

// The boundary case: 65000 bytes already count as a chunked body, not as a short one with a
// length. Nothing is left over at EndRequest, so the closing 0 follows the full chunk directly.
TEST_F(HttpCommunicationTest, ExactlyOnePacketEndsWithoutAnEmptyPiece) {
  script_.answers = {Answer("200 OK", "Content-Length: 0\r\n")};
  Com com = Begin("POST");
  const std::string body(65000, 'x');
  EXPECT_EQ(com->Write(body.data(), body.size()), S_OK);
  ASSERT_GE(com->EndRequest(), 0);
  std::string content;
  EXPECT_EQ(ChunkSizes(Sent()[0].body, &content), (std::vector<std::size_t>{65000, 0}));
  EXPECT_EQ(content, body);
}

// Methods sent without a body carry no content type either. A method given in lower case goes out
// in upper case, and one such as LINK passes through under its own name.
TEST_F(HttpCommunicationTest, BodylessMethods) {
  struct Case {
    const char* method;
    const char* verb;
  } cases[] = {{"GET", "GET"}, {"DELETE", "DELETE"}, {"delete", "DELETE"}, {"OPTIONS", "OPTIONS"}, {"LINK", "LINK"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    script_.answers = {Answer("200 OK", "Content-Length: 2\r\n", "ok")};
    Com com = Begin(c.method);
    if (std::string(c.method) == "GET") {
      // The refused write must not spoil the request: EndRequest below still succeeds and the body
      // sent is empty.
      EXPECT_EQ(com->Write("x", 1), E_FAIL);
    }
    ASSERT_GE(com->EndRequest(), 0);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].verb, c.verb);
    EXPECT_EQ(Sent()[0].body, "");
    EXPECT_EQ(Sent()[0].Find("Content-Type"), nullptr);
  }
}

// The answer announces 1234 bytes that do not follow, as is normal for HEAD; EndRequest has to
// succeed without waiting for them.
TEST_F(HttpCommunicationTest, HeadReturnsTheHeadersAndNoBody) {
  script_.answers = {Answer("200 OK", "Content-Length: 1234\r\nX-Kind: report\r\n")};
  Com com = Begin("HEAD");
  ASSERT_GE(com->EndRequest(), 0);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].verb, "HEAD");
  // The raw text has the header name in lower case although the script spelled it X-Kind; the
  // lookup below still finds it under the mixed-case name, given with its colon.
  EXPECT_NE(com->RawAnswerHeaders().find("x-kind: report"), std::string::npos) << com->RawAnswerHeaders();
  char* value = nullptr;
  std::size_t length = 0;
  std::size_t index = 0;
  ASSERT_GE(com->GetResponseHeaders(&value, &length, &index, 0xFFFF, "X-Kind:"), 0);
  EXPECT_EQ(std::string(value, length), "report");
  // The value is a buffer handed over to the caller, to be released with free.
  std::free(value);
}

// A started chunked body must not sit in the buffer for too long. The test drives the clock by
// hand, in microseconds; the clock reports the time since its previous reading, so the laps add
// up.
TEST_F(HttpCommunicationTest, FlushClockSendsTheBufferedPieceAfterFifteenSeconds) {
  script_.answers = {Answer("200 OK", "Content-Length: 0\r\n")};
  Com com = Begin("POST");
  std::int64_t lap = 0;
  com->SetLapClock([&lap] { return lap; });
  const std::string first(65000, 'a');
  EXPECT_EQ(com->Write(first.data(), first.size()), S_OK);  // chunk 1; the clock starts
  EXPECT_EQ(com->Write("bbbbbbbbbb", 10), S_OK);              // buffered
  EXPECT_EQ(com->ChunkCount(), 1);
  lap = 14000000;
  EXPECT_EQ(com->Write("c", 1), S_OK);  // 14 s: still buffered
  EXPECT_EQ(com->ChunkCount(), 1);
  // Added to the 14 s before, this makes 16 s and passes the limit. The 10 + 1 buffered bytes
  // leave as one chunk of 11, and "dd" starts a new piece that EndRequest sends as a chunk of 2.
  lap = 2000000;
  EXPECT_EQ(com->Write("dd", 2), S_OK);  // 16 s: the 11 buffered bytes go first
  EXPECT_EQ(com->ChunkCount(), 2);
  ASSERT_GE(com->EndRequest(), 0);
  std::string content;
  EXPECT_EQ(ChunkSizes(Sent()[0].body, &content), (std::vector<std::size_t>{65000, 11, 2, 0}));
  EXPECT_EQ(content, first + "bbbbbbbbbbcdd");
}

// With the option, a 404 still records its error code, but EndRequest succeeds and the body can be
// read. Without it, EndRequest fails, the object counts as failed and Read refuses.
TEST_F(HttpCommunicationTest, KeepErrorBodyRelaysA404) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    script_.answers = {Answer("404 Not Found", "Content-Length: 7\r\n", "missing")};
    Com com = Begin("POST");
    if (keep) {
      const std::int32_t one = 1;
      com->SetOptions(kZYLSysHttpComOptionKeepErrorBody, &one, sizeof one);
    }
    EXPECT_EQ(com->Write("q", 1), S_OK);
    const ZYLSysResult ended = com->EndRequest();
    char* piece = nullptr;
    std::size_t length = 0;
    const ZYLSysResult read = com->Read(&piece, &length);
    if (keep) {
      EXPECT_GE(ended, 0);
      EXPECT_FALSE(com->Failed());
      EXPECT_GE(read, 0);
      EXPECT_EQ(std::string(piece != nullptr ? piece : "", length), "missing");
      EXPECT_EQ(com->ErrorCode(), "ERR_KordHTTPNotFound_141035");  // the check ran, its failure was kept
    } else {
      EXPECT_LT(ended, 0);
      EXPECT_TRUE(com->Failed());
      EXPECT_EQ(read, E_FAIL);
    }
    // Read hands its piece over to the caller; free accepts the null left by a failed read.
    std::free(piece);
  }
}

// The identity service's header makes a 200 count as an answer that is not the KORD server's.
// EndRequest still succeeds; the failure comes with the first Read, with the code that
// RequestStatusTable lists for 200 without a KORD answer.
TEST_F(HttpCommunicationTest, IdentityServiceAnswerFailsTheFirstReadUnlessChecksAreSkipped) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    script_.answers = {Answer("200 OK", "X-VQ-IAM-VERSION: 3\r\nContent-Length: 4\r\n", "page")};
    Com com = Begin("GET");
    // This option takes no value; setting it is enough.
    if (skip) com->SetOptions(kZYLSysHttpComOptionSkipChecks, nullptr, 0);
    ASSERT_GE(com->EndRequest(), 0);
    ZYLSysResult last = 0;
    const std::string body = ReadAll(*com, &last);
    if (skip) {
      EXPECT_EQ(body, "page");
      EXPECT_EQ(last, 1);
      EXPECT_EQ(com->ErrorCode(), "");
    } else {
      EXPECT_EQ(last, E_FAIL);
      EXPECT_EQ(com->ErrorCategory(), "RUZKordError");
      EXPECT_EQ(com->ErrorCode(), "ERR_KordHTTPServerTimeout_141038");
    }
  }
}

// Checks the way from a real answer's status to the recorded error. The code is compared by its
// common beginning here; the exact code for each status is in RequestStatusTable.
TEST_F(HttpCommunicationTest, ErrorStatusesFailTheFirstRead) {
  for (const int status : {400, 404, 500, 503}) {
    SCOPED_TRACE(status);
    script_.answers = {Answer(std::to_string(status) + " Error", "Content-Length: 0\r\n")};
    Com com = Begin("GET");
    // The result is left unchecked, since an error status makes EndRequest fail while the option
    // is not set. Setting it afterwards lets Read go on to the status check.
    com->EndRequest();
    const std::int32_t one = 1;
    com->SetOptions(kZYLSysHttpComOptionKeepErrorBody, &one, sizeof one);  // read past the failed end
    char* piece = nullptr;
    std::size_t length = 0;
    com->Read(&piece, &length);
    std::free(piece);
    EXPECT_EQ(com->ErrorCategory(), "RUZKordError");
    EXPECT_NE(com->ErrorCode().find("ERR_KordHTTP"), std::string::npos) << com->ErrorCode();
  }
}

// Maps a status to result and error without any request. Statuses with no entry of their own (100,
// 418, 599) get the general QALComKord error, while 201 and 304 are known but unsupported. Several
// statuses share a number, such as 409 to 417 with 141039, so the whole code text is compared.
TEST_F(HttpCommunicationTest, RequestStatusTable) {
  Com com(new ZYLSysHTTPCommunication(0));
  struct Row {
    int status;
    // Whether the answer counts as the KORD server's. The table varies it for 200, where it
    // decides between success and a server timeout.
    bool kord;
    ZYLSysResult result;
    const char* category;
    const char* code;
  } rows[] = {
      {200, true, S_OK, "", ""},
      {200, false, E_FAIL, "RUZKordError", "ERR_KordHTTPServerTimeout_141038"},
      {201, true, E_FAIL, "RUZKordError", "ERR_KordUnsupportedHttpStatus_141075"},
      {304, true, E_FAIL, "RUZKordError", "ERR_KordUnsupportedHttpStatus_141075"},
      {400, true, E_FAIL, "RUZKordError", "ERR_KordHTTPBadRequest_141031"},
      {401, true, E_FAIL, "RUZKordError", "ERR_KordHTTPUnauthorized_141032"},
      {402, true, E_FAIL, "RUZKordError", "ERR_KordHTTPPaymentRequired_141033"},
      {403, true, E_FAIL, "RUZKordError", "ERR_KordHTTPForbidden_141034"},
      {404, true, E_FAIL, "RUZKordError", "ERR_KordHTTPNotFound_141035"},
      {405, true, E_FAIL, "RUZKordError", "ERR_KordHTTPMethodNotAllowed_141036"},
      {406, true, E_FAIL, "RUZKordError", "ERR_KordHTTPNotAcceptable_141036"},
      {407, true, E_FAIL, "RUZKordError", "ERR_KordHTTPProxyAuthFailed_141037"},
      {408, true, E_FAIL, "RUZKordError", "ERR_KordHTTPServerTimeout_141038"},
      {409, true, E_FAIL, "RUZKordError", "ERR_KordHTTPConflict_141039"},
      {410, true, E_FAIL, "RUZKordError", "ERR_KordHTTPGone_141039"},
      {411, true, E_FAIL, "RUZKordError", "ERR_KordHTTPLengthRequired_141039"},
      {412, true, E_FAIL, "RUZKordError", "ERR_KordHTTPPreconditionFailed_141039"},
      {413, true, E_FAIL, "RUZKordError", "ERR_KordHTTPRequestEntityTooLarge_141039"},
      {414, true, E_FAIL, "RUZKordError", "ERR_KordHTTPRequestURITooLong_141039"},
      {415, true, E_FAIL, "RUZKordError", "ERR_KordHTTPUnsupportedMediaType_141039"},
      {416, true, E_FAIL, "RUZKordError", "ERR_KordHTTPRequestedRangeNotSatisfiable_141039"},
      {417, true, E_FAIL, "RUZKordError", "ERR_KordHTTPExpectationFailed_141039"},
      {418, true, E_FAIL, "QALComKordError", "QALComKord_151001"},
      {500, true, E_FAIL, "RUZKordError", "ERR_KordHTTPInternalServerError_141042"},
      {501, true, E_FAIL, "RUZKordError", "ERR_KordHTTPNotImplemented_141043"},
      {502, true, E_FAIL, "RUZKordError", "ERR_KordHTTPBadGateway_141043"},
      {503, true, E_FAIL, "RUZKordError", "ERR_KordHTTPServiceUnavailable_141047"},
      {504, true, E_FAIL, "RUZKordError", "ERR_KordHTTPGatewayTimeout_141044"},
      {505, true, E_FAIL, "RUZKordError", "ERR_KordUnSupportedHTTPLevel_141045"},
      {599, true, E_FAIL, "QALComKordError", "QALComKord_151001"},
      {100, true, E_FAIL, "QALComKordError", "QALComKord_151001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // All rows use one object, so the error is cleared first; otherwise a row that sets nothing
    // could show the previous row's error.
    com->SetError("", "");
    EXPECT_EQ(com->GetRequestStatus(0, row.status, row.kord), row.result);
    EXPECT_EQ(com->ErrorCategory(), row.category);
    EXPECT_EQ(com->ErrorCode(), row.code);
  }
}

// An answer 200 that is not the KORD server's (a portal, a login page): the
// session's cookies are forgotten; a KORD answer keeps them.
TEST_F(HttpCommunicationTest, TwoHundredWithoutKordAnswerForgetsTheCookies) {
  // The cookie store is shared by the whole process: the reset here gives a known count, and the
  // one at the end keeps the session cookie from later tests.
  QALSysCookieMaster::ResetForTest();
  ASSERT_EQ(QALSysSetCookie("https://platform.test/", "session=1", kQALSysCookieFromDriver), S_OK);
  ASSERT_EQ(QALSysCookieMaster::Count(), 1u);
  Com com(new ZYLSysHTTPCommunication(0));
  EXPECT_EQ(com->GetRequestStatus(0, 200, true), S_OK);
  EXPECT_EQ(QALSysCookieMaster::Count(), 1u);
  // The object was given no address, yet the cookie of platform.test goes: the forgetting does not
  // depend on the request's own host.
  EXPECT_EQ(com->GetRequestStatus(0, 200, false), E_FAIL);
  EXPECT_EQ(com->ErrorCode(), "ERR_KordHTTPServerTimeout_141038");
  EXPECT_EQ(QALSysCookieMaster::Count(), 0u);
  QALSysCookieMaster::ResetForTest();
}

// Empty values are refused by the setters, so BeginRequest finds neither address nor method. With
// an unknown mode there is no client at all, and the later calls must report that instead of using
// one.
TEST_F(HttpCommunicationTest, BeginRequestNeedsUrlAndMethodAndAKnownMode) {
  Com com(new ZYLSysHTTPCommunication(0));
  EXPECT_EQ(com->SetUrl(""), E_FAIL);
  EXPECT_EQ(com->SetMethod(""), E_FAIL);
  EXPECT_EQ(com->BeginRequest(), E_INVALIDARG);
  EXPECT_NE(com->Client(), nullptr);  // the client was made first
  Com odd(new ZYLSysHTTPCommunication(5));
  odd->SetUrl(kUrl);
  odd->SetMethod("GET");
  EXPECT_EQ(odd->BeginRequest(), kZYLSysHttpComNoClient);
  EXPECT_EQ(odd->EndRequest(), kZYLSysHttpComNoClient);
  char* piece = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(odd->Read(&piece, &length), E_FAIL);
  // Option checks.
  EXPECT_EQ(com->SetOptions(kZYLSysHttpComOptionAutoDelete, nullptr, 4), S_OK);
  // The size is checked even though a null value is accepted: 4 passes just above, 8 does not.
  EXPECT_EQ(com->SetOptions(kZYLSysHttpComOptionAutoDelete, nullptr, 8), E_INVALIDARG);
  const std::uint32_t flags = 0x80000000u;
  // Two bytes are too few for the 32-bit flags, so the value must be refused rather than read past
  // its given size.
  EXPECT_EQ(com->SetOptions(kZYLSysHttpComOptionRequestFlags, &flags, 2), E_INVALIDARG);
}

TEST_F(HttpCommunicationTest, DumpsAreWrittenAndSecretsMasked) {
  ScratchFolder scratch;
  // The dump folder belongs to the process, not to one object. Resetting before and after makes
  // this test get a new folder under its scratch path and leaves none of it to later tests.
  ZYLSysExchangeDump::ResetProcessState();
  platform::SetEnvironmentVariable("QALComKordTraceFilePath", scratch.Path() + "/dumps");
  script_.answers = {Answer("200 OK", "Set-Cookie: session=s3cr3tvalue; Path=/\r\nContent-Length: 6\r\n", "answer")};
  {
    Com com = Begin("POST");
    // The object has picked up the path by the end of Begin, so the variable can be emptied at
    // once; objects made later then write no dumps.
    platform::SetEnvironmentVariable("QALComKordTraceFilePath", "");
    ASSERT_NE(com->Dump(), nullptr);
    EXPECT_EQ(com->Write("request-body", 12), S_OK);
    ASSERT_GE(com->EndRequest(), 0);
    ZYLSysResult last = 0;
    EXPECT_EQ(ReadAll(*com, &last), "answer");
  }
  // Looked at after the block above has released the object, so its work on the dump files is
  // over.
  const std::string folder = ZYLSysExchangeDump::ProcessFolder();
  ASSERT_FALSE(folder.empty());
  const std::string listing = http_testing::Run("ls '" + folder + "'");
  EXPECT_NE(listing.find("__HTTP.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("__HTTP_AnswerHeader.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("__HTTPAnswer.txt"), std::string::npos) << listing;
  const std::string all = http_testing::Run("cat '" + folder + "'/*");
  EXPECT_NE(all.find("request-body"), std::string::npos);
  EXPECT_NE(all.find("answer"), std::string::npos);
  EXPECT_NE(all.find("set-cookie: ***"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cr3tvalue"), std::string::npos);
  // The sort applies to the files' modes alone and folds equal ones together. The expected text is
  // therefore one line for the folder and one for all files; a single file with another mode would
  // add a line.
  EXPECT_EQ(http_testing::Run("stat -c %a '" + folder + "' && stat -c %a '" + folder + "'/* | sort -u"), "700\n600\n");
  ZYLSysExchangeDump::ResetProcessState();
}

}  // namespace
