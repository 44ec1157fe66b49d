// The driver base against the scripted driver: the options tables and their
// trace texts, chunk framing and pieces, the response-header look-ups, the
// re-send decision after network errors, the policy read from the registry
// store, and the request-handle cache.
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_hdl_request.h"
#include "Sysweld/KX0HTTP.m/qal_http_scripted_driver_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "platform/registry.h"

namespace {

using http_testing::Answer;
using http_testing::DriverHolder;
using http_testing::ScriptedDriver;
using http_testing::TraceCapture;

// Table rows append their bracketed text to this prefix to get the complete line the tracer is
// expected to hold; a row whose trace is the bare prefix expects no text after the method name.
constexpr const char* kSet = "[00000000]\tQALHttpDriverBase::SetOptions";
constexpr const char* kGet = "[00000000]\tQALHttpDriverBase::GetOptions";

// Builds the line of a failure that carries its code, 0x80070057, which is E_INVALIDARG. Callers
// pass a label that already starts with a tab and a text already in parentheses, so the result has
// two tabs after the identifier and doubled parentheses, as in "((E_INVALIDARG 2)
// Error=<0x80070057>)".
std::string Reported(const char* label, const char* text) {
  return std::string("[00000000]\t") + label + " (" + text + " Error=<0x80070057>)";
}

// Each row hands the same buffer contents to one option with a chosen length and checks both the
// result and the final trace text. Accepted and refused lengths appear side by side: option 2
// takes 4 bytes and refuses 8, while option 10100 does the reverse.
TEST(QALHttpDriverBaseOptions, SetOptionsTable) {
  struct Case {
    unsigned id;
    std::size_t length;  // of an 8-byte buffer holding 0xABCD
    ZYLSysResult result;
    std::string trace;  // the last trace line
  };
  const std::string set = kSet;
  const Case cases[] = {
      {2, 4, 0, set},
      {2, 8, E_INVALIDARG, Reported("\tQALHttpDriverBase::SetOptions", "(E_INVALIDARG iLen for QALHTTP_OPTION_CONNECT_TIMEOUT)")},
      {5, 2, E_INVALIDARG, Reported("\tQALHttpDriverBase::SetOptions", "(E_INVALIDARG iLen for QALHTTP_OPTION_SEND_TIMEOUT)")},
      {6, 8, E_INVALIDARG, Reported("\tQALHttpDriverBase::SetOptions", "(E_INVALIDARG iLen for QALHTTP_OPTION_RECEIVE_TIMEOUT)")},
      {31, 8, E_INVALIDARG, Reported("\tQALHttpDriverBase::SetOptions", "(E_INVALIDARG iLen for QALHTTP_OPTION_SECURITY)")},
      {10001, 4, 0, set + " (QALHTTP_OPTION_BODY_MODE <43981>)"},
      {10001, 8, E_INVALIDARG, Reported("\tQALHttpDriverBase::SetOptions", "(E_INVALIDARG iLen for QALHTTP_OPTION_BODY_MODE)")},
      {0x20000000u, 8, E_INVALIDARG, Reported("\tQALHttpDriverBase::SetOptions", "(E_INVALIDARG iLen for QALHTTP_OPTION_URL_ENCODE_MODE)")},
      {0x80000000u, 2, E_INVALIDARG, Reported("\tQALHttpDriverBase::SetOptions", "(E_INVALIDARG iLen for QALHTTP_KEEP_ERROR_BODY)")},
      {10000, 4, E_INVALIDARG, set + " (E_INVALIDARG iLen for QALHTTP_OPTION_SET_CALLBACK)"},
      {10002, 8, E_INVALIDARG, set + " (E_INVALIDARG iLen for QALHTTP_OPTION_SET_CALLBACK_AUTO_DELETE)"},
      {10002, 4, 0, set},
      {10004, 4, E_INVALIDARG, set + " (E_INVALIDARG iLen for QALHTTP_OPTION_SET_PERFO_CALLBACK)"},
      {10006, 4, E_INVALIDARG, set + " (E_INVALIDARG iLen for QALHTTP_OPTION_SET_WS_CALLBACK)"},
      {10100, 4, E_INVALIDARG, set + " (E_INVALIDARG iLen for QALHTTP_OPTION_DOWNLOAD_LIMITATION)"},
      {10100, 8, 0, set + " (QALHTTP_OPTION_DOWNLOAD_LIMITATION <43981>)"},
      {10101, 4, E_INVALIDARG, set + " (E_INVALIDARG iLen for QALHTTP_OPTION_UPLOAD_LIMITATION)"},
      {10101, 8, 0, set + " (QALHTTP_OPTION_UPLOAD_LIMITATION <43981>)"},
      {0x10000000u, 4, E_INVALIDARG, set + " (E_INVALIDARG iLen for QALHTTP_OPTION_REQUEST_ID)"},
      {0x40000000u, 4, E_INVALIDARG, set + " (E_INVALIDARG iLen for QALHTTP_PARENT_WINDOW_HANDLER)"},
      {0x40000000u, 8, 0, set + " (WINDOW_HANDLER <0x000000000000ABCD>)"},
      {12345, 4, E_INVALIDARG, Reported("\tQALHttpDriverBase::SetOptions", "(E_INVALIDARG 2)")},
      {2, 0, E_INVALIDARG, "[00000000]\tQALHttpWDriver::SetOptions (E_INVALIDARG iBuffer <0x%> iLen <0>)"},
  };
  // The capture is shared by all rows, so it keeps the lines of earlier ones. That is harmless
  // because a row compares just the newest line. The driver is created anew for each row, so an
  // option set by one row cannot affect the next.
  TraceCapture capture;
  for (const Case& c : cases) {
    DriverHolder driver(ScriptedDriver::Create());
    driver->SetTracer(capture.MakeTracer());
    // 0xABCD is 43981 in decimal, the number the accepted rows expect in their traces. A 4-byte
    // option reads the low half of this 8-byte variable, which holds the value on a little-endian
    // machine.
    std::uint64_t buffer = 0xABCD;
    EXPECT_EQ(driver->SetOptions(c.id, &buffer, c.length), c.result) << c.id;
    std::string last = capture.Lines().back();
    const std::string expected = c.trace;
    // A percent sign in the expected text stands for a pointer value. The row with length 0 is the
    // one that has it, since its trace prints the buffer's address.
    const std::size_t wild = expected.find('%');
    if (wild != std::string::npos) {
      // The buffer's address is not known in advance: 16 hexadecimal digits.
      ASSERT_EQ(last.size(), expected.size() + 15) << last;
      // The one-character mark covers 16 digits, which is why the real line must be 15 characters
      // longer. Folding the digits back into the mark lets the ordinary comparison below serve
      // this row too.
      last.replace(wild, 16, "%");
    }
    EXPECT_EQ(last, expected) << c.id << " " << c.length;
  }
  // A null buffer is refused except for the callbacks, which it removes.
  DriverHolder driver(ScriptedDriver::Create());
  EXPECT_EQ(driver->SetOptions(5, nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(driver->SetOptions(10000, nullptr, 8), 0);
  EXPECT_EQ(driver->SetOptions(10006, nullptr, 8), 0);
}

// Covers what the tables cannot show: how an accepted value is stored, combined with an earlier
// one, or cut down before it can be read back.
TEST(QALHttpDriverBaseOptions, ValuesGoInAndOut) {
  DriverHolder driver(ScriptedDriver::Create());
  const std::int32_t timeout = 1234;
  ASSERT_EQ(driver->SetOptions(5, &timeout, 4), 0);
  EXPECT_EQ(driver->SendTimeout(), 1234);
  // Receive keeps its default of 300 s of silence.
  EXPECT_EQ(driver->ReceiveTimeout(), 300000);
  const std::int32_t security = 0x100;
  const std::int32_t more = 0x200;
  ASSERT_EQ(driver->SetOptions(31, &security, 4), 0);
  // Security flags accumulate instead of being replaced: 0x100 followed by 0x200 leaves 0x300.
  // Setting the option again therefore does not clear a flag set before.
  ASSERT_EQ(driver->SetOptions(31, &more, 4), 0);
  EXPECT_EQ(driver->SecurityFlags(), 0x300u);
  // The length of 10 covers "alice", the null byte and "junk". The stored name ends at the first
  // null, so bytes after it do not become part of the user name even though the length includes
  // them.
  ASSERT_EQ(driver->SetOptions(28, "alice\0junk", 10), 0);
  EXPECT_EQ(driver->UserName(), "alice");
  // The option demands 8 bytes but the request identifier keeps the low 32 bits, so the upper half
  // 0x12345678 is dropped and 0x42 remains.
  const std::uint64_t id = 0x1234567800000042ull;
  ASSERT_EQ(driver->SetOptions(0x10000000u, &id, 8), 0);
  EXPECT_EQ(driver->RequestId(), 0x42u);
  driver->SetRedirectUrl("http://r.test/last");
  // For option 5000 the output buffer is a string object, not a character array. The length passed
  // is the 8 that a size query for this option reports, and it does not depend on how long the URL
  // is.
  QALUnicodeString redirect;
  std::size_t length = 8;
  ASSERT_EQ(driver->GetOptions(5000, &redirect, &length), 0);
  EXPECT_EQ(redirect.ToStdString(), "http://r.test/last");
}

// Rows with a buffer read a fresh driver's defaults or are refused for a wrong length. Rows
// without a buffer ask how many bytes the option needs, which succeeds for the listed options and
// fails for 31, an option that can be set but not read.
TEST(QALHttpDriverBaseOptions, GetOptionsTable) {
  struct Case {
    unsigned id;
    bool buffer;
    std::size_t length;
    ZYLSysResult result;
    std::string trace;
  };
  const std::string get = kGet;
  const char* label = "\tQALHttpDriverBase::GetOptions";
  const Case cases[] = {
      {2, true, 4, 0, get + " (QALHTTP_OPTION_CONNECT_TIMEOUT <9500>)"},
      {5, true, 4, 0, get + " (INTERNET_OPTION_SEND_TIMEOUT <300000>)"},
      {6, true, 4, 0, get + " (INTERNET_OPTION_RECEIVE_TIMEOUT <300000>)"},
      {10001, true, 4, 0, get + " (QALHTTP_OPTION_CONNECT_TYPE <1>)"},
      {0x20000000u, true, 4, 0, get + " (QALHTTP_OPTION_URL_ENCODE_MODE <80000007>)"},
      {0x80000000u, true, 4, 0, get + " (QALHTTP_KEEP_ERROR_BODY <0>)"},
      {0x40000000u, true, 8, 0, get + " (QALHTTP_PARENT_WINDOW_HANDLER <0x0000000000000000>)"},
      {2, true, 8, E_INVALIDARG, Reported(label, "(QALHTTP_OPTION_CONNECT_TIMEOUT E_INVALIDARG)")},
      {5, true, 8, E_INVALIDARG, Reported(label, "(QALHTTP_OPTION_SEND_TIMEOUT E_INVALIDARG)")},
      {6, true, 8, E_INVALIDARG, Reported(label, "(QALHTTP_OPTION_RECEIVE_TIMEOUT E_INVALIDARG)")},
      {5000, true, 4, E_INVALIDARG, Reported(label, "(QALHTTP_OPTION_LAST_REDIRECT_URL E_INVALIDARG)")},
      {10001, true, 8, E_INVALIDARG, Reported(label, "(QALHTTP_OPTION_BODY_MODE E_INVALIDARG)")},
      {0x20000000u, true, 8, E_INVALIDARG, Reported(label, "(QALHTTP_OPTION_URL_ENCODE_MODE E_INVALIDARG)")},
      {0x40000000u, true, 4, E_INVALIDARG, Reported(label, "(QALHTTP_PARENT_WINDOW_HANDLER E_INVALIDARG)")},
      {0x80000000u, true, 8, E_INVALIDARG, Reported(label, "(QALHTTP_KEEP_ERROR_BODY E_INVALIDARG)")},
      {31, true, 4, E_INVALIDARG, Reported(label, "(default E_INVALIDARG)")},
      {10001, false, 0, 0, get + " (ioLen should be 4)"},
      {0x80000000u, false, 0, 0, get + " (ioLen should be 4)"},
      {5000, false, 0, 0, get + " (ioLen should be 8)"},
      {0x40000000u, false, 0, 0, get + " (ioLen should be 8)"},
      {31, false, 0, E_INVALIDARG, Reported(label, "(E_INVALIDARG iOption)")},
  };
  TraceCapture capture;
  for (const Case& c : cases) {
    DriverHolder driver(ScriptedDriver::Create());
    driver->SetTracer(capture.MakeTracer());
    std::uint64_t buffer = 0;
    std::size_t length = c.length;
    EXPECT_EQ(driver->GetOptions(c.id, c.buffer ? &buffer : nullptr, &length), c.result) << c.id;
    EXPECT_EQ(capture.Lines().back(), c.trace) << c.id;
    // A successful size query must also write the needed size through the length pointer. The
    // expected number comes from the row's own trace text: "should be 4" means 4, and the
    // remaining size rows mean 8.
    if (!c.buffer && c.result == 0) {
      EXPECT_EQ(length, c.trace.find("be 4") != std::string::npos ? 4u : 8u);
    }
  }
  DriverHolder driver(ScriptedDriver::Create());
  driver->SetTracer(capture.MakeTracer());
  std::uint64_t buffer = 0;
  // The length pointer is required even when a buffer is given, because the length is both input
  // and output.
  EXPECT_EQ(driver->GetOptions(2, &buffer, nullptr), E_INVALIDARG);
  EXPECT_EQ(capture.Lines().back(), Reported(label, "(E_INVALIDARG ioLen)"));
}

// Opens a POST and starts its body in chunks.
void StartChunkedPost(ScriptedDriver& driver) {
  // The request must be opened before it is sent. Sending with no body, no length and no
  // Content-Length header leaves the size unknown, and that makes the driver choose chunked
  // transfer. An ASSERT that fails here leaves this helper, not the calling test.
  ASSERT_EQ(driver.OpenRequest("POST", "http://h.test/up", 0, nullptr), 0);
  ASSERT_EQ(driver.SendRequest(nullptr, 0, 0), 0);
  ASSERT_EQ(driver.requests.at(0).Header("Transfer-Encoding"), "chunked");
}

TEST(QALHttpDriverBaseSending, ChunkFraming) {
  DriverHolder driver(ScriptedDriver::Create());
  StartChunkedPost(*driver);
  // 131040 bytes make two full pieces of 65515 and a rest of 10, so one call has to produce three
  // chunks. The repeating alphabet makes a lost or misplaced piece visible.
  std::string data(65515 * 2 + 10, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(driver->SendRawData(data.data(), data.size()), 0);
  ASSERT_EQ(driver->SendRawData("tail", 4), 0);
  // Sending data does not end the body, however much has gone out. The end chunk is written by the
  // call with a null pointer and length 0.
  EXPECT_FALSE(driver->FinalChunkWritten());
  // The answer has to be queued before the empty call, since that call finishes the body and then
  // takes the response status for its result.
  driver->answers.push_back(Answer("201 Created", "Content-Length: 0\r\n"));
  EXPECT_EQ(driver->SendRawData(nullptr, 0), 0);
  EXPECT_TRUE(driver->FinalChunkWritten());
  const auto& request = driver->requests.at(0);
  // A chunk is its size in lowercase hexadecimal, a line end, the data and another line end. 65515
  // is ffeb, and the rest of 10 is a. The second SendRawData call gets a chunk of its own and is
  // not merged with that rest.
  const std::string expected = "ffeb\r\n" + data.substr(0, 65515) + "\r\n" + "ffeb\r\n" + data.substr(65515, 65515) +
                               "\r\n" + "a\r\n" + data.substr(131030) + "\r\n" + "4\r\ntail\r\n" + "0\r\n\r\n";
  EXPECT_TRUE(request.body == expected);
  // Header, data and trailer of a chunk leave in a single write: 4 + 2 + 65515 + 2 = 65523, then 1
  // + 2 + 10 + 2 = 15 and 1 + 2 + 4 + 2 = 9. The end chunk takes 5 bytes.
  const std::vector<std::size_t> writes = {65523, 65523, 15, 9, 5};
  EXPECT_EQ(request.writes, writes);
  // Exactly one end chunk.
  EXPECT_EQ(request.body.find("0\r\n\r\n"), request.body.size() - 5);
  // Each write holds at most 65535 bytes.
  for (const std::size_t size : request.writes) EXPECT_LE(size, 65535u);
  // Python's reading of the chunked body gives the data back.
  http_testing::ScratchFolder scratch;
  const std::string path = scratch.Write("body", request.body);
  // An independent decoder guards against a framing error that the expected string above might
  // share. HTTPResponse wants a socket, so the small class offers makefile over bytes in memory,
  // and a made-up status line with a chunked header is put before the recorded body.
  const std::string decoded = http_testing::Run(
      "python3 -c \"import sys,io,http.client\n"
      "class S:\n"
      "  def __init__(s,b): s.b=b\n"
      "  def makefile(s,*a,**k): return io.BytesIO(s.b)\n"
      "raw=open(sys.argv[1],'rb').read()\n"
      "r=http.client.HTTPResponse(S(b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n'+raw))\n"
      "r.begin(); sys.stdout.buffer.write(r.read())\" '" +
      path + "'");
  EXPECT_TRUE(decoded == data + "tail");
}

// A write that takes fewer bytes than offered must be continued from the first byte not taken,
// without skipping to the next piece boundary.
TEST(QALHttpDriverBaseSending, ABodyWithALengthGoesInPiecesFromWhereTheNetworkStopped) {
  DriverHolder driver(ScriptedDriver::Create());
  driver->writeLimit = 40000;  // the network takes less than a piece
  std::string data(100000, 'd');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
  EXPECT_EQ(driver->Post("http://h.test/up", 0, data.data(), data.size(), 5, nullptr, nullptr, nullptr), 0);
  const auto& request = driver->requests.at(0);
  EXPECT_TRUE(request.body == data);
  // These are the sizes offered, not the sizes taken. The first offer is a full piece of 65515, of
  // which 40000 are taken. The 60000 left fit in one piece, again 40000 are taken, and the last
  // offer is the remaining 20000.
  const std::vector<std::size_t> writes = {65515, 60000, 20000};
  EXPECT_EQ(request.writes, writes);
  EXPECT_EQ(request.Header("Content-Length"), "100000");
  EXPECT_EQ(request.Header("Transfer-Encoding"), "<none>");
}

TEST(QALHttpDriverBaseSending, ACallersContentLengthMeansNoChunks) {
  DriverHolder driver(ScriptedDriver::Create());
  ASSERT_EQ(driver->OpenRequest("POST", "http://h.test/up", 0, nullptr), 0);
  // The header has to be added between opening and sending, because the choice between chunks and
  // a plain body is already visible in the headers that SendRequest sends.
  ASSERT_EQ(driver->AddRequestHeaders("Content-Length: 3\r\n", 0x80000000u), 0);
  ASSERT_EQ(driver->SendRequest(nullptr, 3, 0), 0);
  ASSERT_EQ(driver->SendRawData("abc", 3), 0);
  driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
  // The empty call still ends the body and collects the answer, but without chunked transfer it
  // writes nothing: the body stays the three bytes "abc".
  EXPECT_EQ(driver->SendRawData(nullptr, 0), 0);
  EXPECT_EQ(driver->requests.at(0).body, "abc");
  EXPECT_EQ(driver->requests.at(0).Header("Transfer-Encoding"), "<none>");
}

TEST(QALHttpDriverBaseSending, EndOfBodyWithAnErrorStatusIsNegated) {
  DriverHolder driver(ScriptedDriver::Create());
  StartChunkedPost(*driver);
  driver->answers.push_back(Answer("500 Server Error", "Content-Length: 0\r\n"));
  // An HTTP error status comes back as its negative, so a caller that tests for a result below
  // zero catches 500 along with network failures.
  EXPECT_EQ(driver->SendRawData(nullptr, 0), -500);
}

// IsResendRequest reads the error through its pointer and may rewrite it. A result of 0 asks the
// caller to send again; any other result in the table is the final error, and the variable must
// then hold the same value.
TEST(QALHttpDriverBaseSending, ResendDecisionAfterNetworkErrors) {
  struct Case {
    std::int64_t scheme;
    bool forbidden;
    std::uint32_t error;
    ZYLSysResult result;  // 0: send again
  };
  const Case cases[] = {
      {3, false, 12032, 0},
      {4, false, 12032, 0},
      {3, false, 12166, 0},  // offered to the dialog, which settles it
      {4, false, 12044, 0},
      {4, false, 12045, 0},
      {4, true, 12045, kQALHttpCertificateErrorsForbidden},
      {4, true, 12170, kQALHttpCertificateErrorsForbidden},
      {3, true, 12045, static_cast<ZYLSysResult>(0x80072F0Du)},
      {3, false, 12029, static_cast<ZYLSysResult>(0x80072EFDu)},
      {4, false, 12002, static_cast<ZYLSysResult>(0x80072EE2u)},
  };
  for (const Case& c : cases) {
    DriverHolder driver(ScriptedDriver::Create());
    driver->SetUrlScheme(c.scheme);
    driver->SetIgnoreCertErrorsForbidden(c.forbidden);
    // The network error number sits in the low 16 bits under 0x8007. For example 12029 is 0x2EFD,
    // giving 0x80072EFD. Rows that expect such a value check that the error passes through
    // unchanged, whereas the two forbidden rows with scheme 4 expect it replaced by the dedicated
    // code.
    ZYLSysResult code = static_cast<ZYLSysResult>(0x80070000u | c.error);
    EXPECT_EQ(driver->IsResendRequest(&code), c.result) << c.error;
    if (c.result != 0) {
      EXPECT_EQ(code, c.result) << c.error;
    }
  }
  DriverHolder driver(ScriptedDriver::Create());
  ZYLSysResult zero = 0;
  // With no error there is nothing to repeat, and the answer is 1. It must differ from 0, which
  // would mean sending the request again.
  EXPECT_EQ(driver->IsResendRequest(&zero), 1);
}

TEST(QALHttpDriverBasePolicy, PreventIgnoreCertErrorsFromTheRegistryStore) {
  struct Case {
    int machine;  // -1: no value
    int user;
    bool forbidden;
  };
  // A machine value decides alone whenever it exists: 0 there overrides a user's 1, and 7 counts
  // as set although the user has 0. The user value matters when the machine has none, and with
  // neither the answer is false.
  const Case cases[] = {{-1, -1, false}, {1, -1, true}, {-1, 1, true}, {0, 1, false}, {7, 0, true}};
  for (const Case& c : cases) {
    http_testing::ScratchFolder scratch;
    std::string previous;
    // The store's root is found through an environment variable, which belongs to the whole
    // process. Its old value is remembered so that the end of each round can put it back for the
    // tests that follow.
    const bool had = platform::GetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", previous);
    platform::SetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", scratch.Path());
    const platform::RegistryStore store(scratch.Path());
    const auto write = [&](platform::RegistryHive hive, const char* path, int value) {
      // A negative number leaves out the key as well as the value, so the reader also meets a
      // store where the path does not exist.
      if (value < 0) return;
      platform::RegistryKey key;
      ASSERT_FALSE(store.CreateKey(hive, path, platform::RegistryView::kDefault, key));
      ASSERT_FALSE(key.WriteInteger("PreventIgnoreCertErrors", static_cast<std::uint32_t>(value)));
    };
    write(platform::RegistryHive::kLocalMachine,
          "SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", c.machine);
    write(platform::RegistryHive::kCurrentUser,
          "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", c.user);
    // This check is an EXPECT, and the ASSERTs above return from the lambda alone, so the
    // restoring line below is reached even when a check fails.
    EXPECT_EQ(QALHttpDriverBase::ReadPreventIgnoreCertErrors(), c.forbidden) << c.machine << " " << c.user;
    platform::SetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", had ? previous : "");
  }
}

class QALHttpDriverBaseHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.reset(ScriptedDriver::Create());
    // The block is built to mislead a careless search: the cookie name appears twice in different
    // case, one value contains the text "content-length:", and the second cookie has no space
    // after its colon but two spaces at its end.
    driver_->SetResponseHeaders(
        "HTTP/1.1 200 OK\r\n"
        "Set-Cookie: a=1\r\n"
        "Content-Length: 42\r\n"
        "X-Note: content-length: 7\r\n"
        "SET-COOKIE:b=2  \r\n"
        "Transfer-Encoding: chunked\r\n"
        "\r\n");
  }
  // The answer of one query as text ("<code>" on failure).
  std::string Query(unsigned query, const char* name = nullptr, std::size_t* index = nullptr) {
    // A successful look-up hands over an allocated buffer which the caller releases with free. The
    // text is built from the returned length, so it does not rely on a terminating null.
    char* value = nullptr;
    std::size_t length = 0;
    const ZYLSysResult result = driver_->GetResponseHeaders(&value, &length, index, query, name);
    if (result < 0) return "<" + std::to_string(result) + ">";
    std::string text(value, length);
    std::free(value);
    return text;
  }
  DriverHolder driver_;
};

TEST_F(QALHttpDriverBaseHeaders, LookUps) {
  // The index is input and output: it tells how many matches to skip and comes back one higher
  // after a hit. Starting at 0 the calls give the first cookie, then the second, and the third
  // call finds nothing.
  std::size_t index = 0;
  EXPECT_EQ(Query(43, nullptr, &index), "a=1");
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(Query(43, nullptr, &index), "b=2");
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(Query(43, nullptr, &index), "<" + std::to_string(kQALHttpHeaderNotFound) + ">");
  // The real header wins over the 7 that stands inside the X-Note value.
  EXPECT_EQ(Query(5), "42");
  // 0xFFFF means a look-up by the given name. The name matches in any case and may carry its
  // colon.
  EXPECT_EQ(Query(0xFFFF, "X-Note"), "content-length: 7");
  EXPECT_EQ(Query(0xFFFF, "x-note:"), "content-length: 7");
  EXPECT_EQ(Query(0xFFFF, "X-None"), "<" + std::to_string(kQALHttpHeaderNotFound) + ">");
  EXPECT_EQ(Query(63), "chunked");
  EXPECT_EQ(Query(19), "200");
  EXPECT_EQ(Query(128), "");
  // The whole block comes back with lowercase header names. The 36 characters compared are the
  // status line with 17, the first cookie line with 17 and the first two letters of the next name.
  EXPECT_EQ(Query(22).substr(0, 36), "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nco");
  EXPECT_EQ(Query(99), "<" + std::to_string(kQALHttpInvalidServerResponse) + ">");
  // The name and the number have to agree: 0xFFFF without a name is refused, and so is a name
  // together with any other number, tried here with 1.
  EXPECT_EQ(Query(0xFFFF), "<" + std::to_string(E_INVALIDARG) + ">");
  EXPECT_EQ(Query(1, "X-Note"), "<" + std::to_string(E_INVALIDARG) + ">");
  // Modifier bits other than the number's are ignored.
  EXPECT_EQ(Query(0x80000000u | 43), "a=1");
}

TEST_F(QALHttpDriverBaseHeaders, NumbersAndStatusTexts) {
  // The bit 0x20000000 asks for a number instead of text, and the low part is the query itself: 5
  // for Content-Length and 0x13, which is 19, for the status.
  for (const auto& [query, number] : {std::pair{0x20000005u, 42}, std::pair{0x20000013u, 200}}) {
    char* value = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(driver_->GetResponseHeaders(&value, &length, nullptr, query, nullptr), 0);
    ASSERT_EQ(length, 4u);
    int read = 0;
    // A numeric answer is the four raw bytes of an int in the same kind of allocated buffer, so it
    // is copied out and the buffer is freed like a text.
    std::memcpy(&read, value, 4);
    EXPECT_EQ(read, number);
    std::free(value);
  }
  EXPECT_EQ(driver_->ContentLength(), 42u);
  for (const auto& [status, text] : {std::pair{200, "OK"}, std::pair{201, "Created"}, std::pair{404, ""}}) {
    driver_->SetLastStatus(status);
    // The text follows the last status set on the driver, not the stored status line, which says
    // 200 OK throughout. A status such as 404 yields an empty text and not an error.
    EXPECT_EQ(Query(20), text);
  }
}

TEST(QALHttpDriverBaseHeaderEdges, OnlyLineStartsAndValidStatusLines) {
  DriverHolder driver(ScriptedDriver::Create());
  char* value = nullptr;
  std::size_t length = 0;
  // Nothing stored yet, or no output.
  EXPECT_EQ(driver->GetResponseHeaders(&value, &length, nullptr, 5, nullptr), E_INVALIDARG);
  driver->SetResponseHeaders("HTTP/1.1 200 OK\r\nX-Note: content-length: 7\r\n\r\n");
  EXPECT_EQ(driver->GetResponseHeaders(nullptr, &length, nullptr, 5, nullptr), E_INVALIDARG);
  // A Content-Length inside another header's value is no Content-Length.
  EXPECT_EQ(driver->GetResponseHeaders(&value, &length, nullptr, 5, nullptr), kQALHttpHeaderNotFound);
  driver->SetResponseHeaders("HTTP/2 200\r\n\r\n");
  EXPECT_EQ(driver->GetResponseHeaders(&value, &length, nullptr, 19, nullptr), kQALHttpInvalidServerResponse);
  // The last header line has no line end and no blank line follows, so the block is incomplete.
  // The look-up reports an invalid response instead of returning a value that may have been cut
  // off.
  driver->SetResponseHeaders("HTTP/1.1 200 OK\r\nLocation: /x");
  EXPECT_EQ(driver->GetResponseHeaders(&value, &length, nullptr, 33, nullptr), kQALHttpInvalidServerResponse);
}

// The handle serves as a key, so the address of any local object will do. Setting it twice without
// a deletion fails, while deleting one that is already gone succeeds, which lets cleanup code
// delete without checking first.
TEST(QALHttpHdlRequest, SetTwiceFailsAndDeleteRemoves) {
  int object = 0;
  void* handle = &object;
  EXPECT_EQ(ZYLSysSetHdlRequest(nullptr, nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(ZYLSysSetHdlRequest(handle, nullptr, 1), 0);
  EXPECT_TRUE(ZYLSysHasHdlRequest(handle));
  EXPECT_EQ(ZYLSysSetHdlRequest(handle, nullptr, 1), E_FAIL);
  EXPECT_EQ(ZYLSysDelHdlRequest(handle, nullptr, 1), 0);
  EXPECT_FALSE(ZYLSysHasHdlRequest(handle));
  EXPECT_EQ(ZYLSysDelHdlRequest(handle, nullptr, 1), 0);
  EXPECT_EQ(ZYLSysSetHdlRequest(handle, nullptr, 1), 0);
  // Many handles at once, then each removed.
  std::vector<int> many(100);
  for (int& item : many) EXPECT_EQ(ZYLSysSetHdlRequest(&item, nullptr, 2), 0);
  for (int& item : many) EXPECT_EQ(ZYLSysDelHdlRequest(&item, nullptr, 2), 0);
  for (int& item : many) EXPECT_FALSE(ZYLSysHasHdlRequest(&item));
  // The first handle was set again before the hundred others came and went, so this shows that
  // their removal left its entry alone.
  EXPECT_TRUE(ZYLSysHasHdlRequest(handle));
  // Entries outlive the calls that made them. This one is keyed by a stack address that a later
  // test may reuse, and a leftover would make that test's first set fail.
  ZYLSysDelHdlRequest(handle, nullptr, 1);
}

}  // namespace

namespace {

// A body given in parts through the driver.
class PartsStreamer : public QALHttpStreamer {
 public:
  // The list must hold at least one part, because Write takes a part without checking for the end.
  // With failAtEnd the last part is replaced by an error, so the parts before it are really sent.
  explicit PartsStreamer(std::vector<std::string> parts, bool failAtEnd = false)
      : parts_(std::move(parts)), failAtEnd_(failAtEnd) {}
  ZYLSysResult GetSize(std::size_t* size, int* chunked) override {
    *size = 0;
    // The sum becomes the Content-Length of the request, so it has to match exactly what the Write
    // calls send later.
    for (const auto& part : parts_) *size += part.size();
    *chunked = 0;
    return 0;
  }
  // One call sends one part and reports through state whether to go on: 0 for more, 1 after the
  // last part, 2 for a failure. With three parts the states are 0, 0 and 1.
  ZYLSysResult Write(std::size_t* written, int* state) override {
    if (failAtEnd_ && next_ + 1 == parts_.size()) {
      *state = 2;
      return E_FAIL;
    }
    // The position moves on before the state is worked out, so the comparison with the number of
    // parts is already true for the last part.
    const std::string& part = parts_[next_++];
    *written = part.size();
    *state = next_ == parts_.size() ? 1 : 0;
    return driver->SendRawData(part.data(), part.size());
  }
  // A redirect that repeats the body needs it from the start again. The counter lets a test tell
  // whether that happened.
  ZYLSysResult Rewind() override {
    next_ = 0;
    ++rewinds;
    return 0;
  }
  int rewinds = 0;

 private:
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
  bool failAtEnd_;
};

// An upload callback that hands out its pieces, then a piece of size 0.
class UploadCallback : public QALHttpCallback {
 public:
  UploadCallback(std::vector<std::string> pieces, bool chunked) : pieces_(std::move(pieces)), chunked_(chunked) {}
  bool IsChunkedUpload() override { return chunked_; }
  // A piece of size 0 with no data marks the end of the upload, and further calls keep giving it
  // once the list is used up.
  ZYLSysResult GetUploadData(int, QALHttpUploadPiece* piece) override {
    const std::string text = next_ < pieces_.size() ? pieces_[next_++] : std::string();
    piece->size = text.size();
    piece->data = text.empty() ? nullptr : QALHttpCopyText(text);
    return 0;
  }
  ZYLSysResult OnData(int, QALHttpDataBlock*) override { return 0; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool chunked_;
};

TEST(QALHttpDriverBaseStreams, AStreamedBodyAndItsRedirect) {
  DriverHolder driver(ScriptedDriver::Create());
  PartsStreamer streamer({"one,", "two,", "three"});
  driver->answers.push_back(Answer("307 Temporary Redirect", "Location: /moved\r\n"));
  driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
  // One call covers both requests: the driver follows the 307 itself, so both answers must be
  // queued beforehand.
  EXPECT_EQ(driver->PostStream("http://h.test/up", 0, 5, &streamer, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(driver->requests.size(), 2u);
  // A 307 keeps the method and the body, so the second request must carry the same 4 + 4 + 5 = 13
  // bytes. Without the rewind it would have nothing left to send.
  for (const auto& request : driver->requests) {
    EXPECT_EQ(request.body, "one,two,three");
    EXPECT_EQ(request.Header("Content-Length"), "13");
  }
  EXPECT_EQ(driver->requests[1].url, "http://h.test/moved");
  EXPECT_EQ(streamer.rewinds, 1);
  EXPECT_EQ(streamer.driver, driver.get());
}

TEST(QALHttpDriverBaseStreams, AFailedStreamClosesTheConnection) {
  DriverHolder driver(ScriptedDriver::Create());
  PartsStreamer streamer({"one,", "two"}, true);
  // The headers promised 7 bytes and 4 went out before the error. The server would wait for the
  // other 3, so the connection cannot carry another request and is closed.
  EXPECT_LT(driver->PostStream("http://h.test/up", 0, 5, &streamer, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(driver->closedConnections, 1);
  EXPECT_EQ(driver->requests.at(0).body, "one,");
}

TEST(QALHttpDriverBaseStreams, ModeWriteUploadsTheCallbacksPieces) {
  for (const bool chunked : {true, false}) {
    DriverHolder driver(ScriptedDriver::Create());
    QALSysRefHolder<UploadCallback> callback(new UploadCallback({"ab", "cde"}, chunked));
    // The callback pointer itself is passed as the buffer, not the address of a variable holding
    // it, and the length is the size of a pointer.
    ASSERT_EQ(driver->SetOptions(10000, callback.get(), 8), 0);
    ASSERT_EQ(driver->OpenRequest("POST", "http://h.test/up", 0, nullptr), 0);
    driver->answers.push_back(Answer("200 OK", "Content-Length: 0\r\n"));
    EXPECT_EQ(driver->ModeWrite(chunked ? 0 : 1), 0) << chunked;
    // Without chunks only the first piece makes the body.
    EXPECT_EQ(driver->requests.at(0).body, chunked ? "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n" : "ab") << chunked;
    EXPECT_EQ(driver->startedWorkers, 1) << chunked;
    // Removing the callback makes the driver give up its reference, and the holder's is then the
    // one left. A higher count would mean that the driver still keeps the object alive.
    ASSERT_EQ(driver->SetOptions(10000, nullptr, 8), 0);
    EXPECT_EQ(callback->GetReferenceCount(), 1);
  }
}

}  // namespace
