/*
 * Checks QALSysHTTPRequest without a connection: messages are built with setters or parsed from
 * literal text, then read back through getters or as serialised bytes. The tables for serialising,
 * parsing, cookies, URIs and chunk lines make a fresh message for each row, while the query and
 * header-rule tables run their rows against one shared message. Header kinds, status rows and
 * transfer modes are passed as plain numbers, so renumbering them in the class breaks these
 * expectations. Output variables are often preset to a value no row expects, which exposes a
 * getter that leaves them untouched.
 */
#include "Sysweld/KX0MT.m/qal_sys_http_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"

namespace {

constexpr int kFail = kQALSysFail;

// Gives Serialize a buffer of exactly the size ComputeSize reports, so the two must agree to the
// byte and Serialize must not need room for a terminating NUL. The checks are EXPECT rather than
// ASSERT because a fatal gtest assertion cannot be used in a function that returns a value.
std::string Serialized(QALSysHTTPRequest& message) {
  std::size_t size = 0;
  EXPECT_EQ(message.ComputeSize(&size), 0);
  std::string bytes(size, '\0');
  std::size_t written = 0;
  EXPECT_EQ(message.Serialize(bytes.data(), bytes.size(), &written), 0);
  EXPECT_EQ(written, size);
  return bytes;
}

// `row` is an index into the status table, not an HTTP code: row 0 is 200, row 10 is 404 and row
// 13 is 502.
void Answer(QALSysHTTPRequest& m, int row) {
  m.SetMethod(kQALSysMethAnswer);
  m.SetStatus(row);
}

// `build` receives a fresh message and applies the setters under test. `expected` is the complete
// wire text, so an extra, missing or reordered header line fails the row.
struct SerializeCase {
  const char* name;
  std::function<void(QALSysHTTPRequest&)> build;
  std::string expected;
};

TEST(QALSysHTTPRequestTest, SerialisedFormsAreByteExactAndComputeSizeMatches) {
  // The lengths 16 and 26 force the chunk-size line to show its number base: 16 bytes must be
  // announced as "10" and 26 as "1a", in lower-case hexadecimal. The lambdas capture these strings
  // by reference, so they have to be declared before the table and outlive it.
  const std::string sixteen = "0123456789abcdef";
  const std::string twentySix = "abcdefghijklmnopqrstuvwxyz";
  const SerializeCase cases[] = {
      {"answer 200 with 5 bytes",
       [](QALSysHTTPRequest& m) {
         // Nothing but method, status and body is set here, so the Connection and User-Agent lines
         // in the expected text come from the flags a new message starts with, and Content-Length
         // comes from SetBody.
         Answer(m, 0);
         m.SetBody("hello", 5, 1);
       },
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 5\r\n\r\nhello"},
      {"HTTP/1.1 without keep-alive has no Connection line",
       [](QALSysHTTPRequest& m) {
         Answer(m, 0);
         m.ResetHeaderFlag(0);
         m.SetBody("hello", 5, 1);
       },
       "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 5\r\n\r\nhello"},
      {"HTTP/1.0 without keep-alive says Close",
       [](QALSysHTTPRequest& m) {
         Answer(m, 0);
         // Clearing keep-alive has a different effect per version: an HTTP/1.1 message just loses
         // its Connection line, while HTTP/1.0 must state "Close".
         m.ResetHeaderFlag(0);
         m.SetVersion(10);
       },
       "HTTP/1.0 200 OK\r\nConnection: Close\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 0\r\n\r\n"},
      {"request without target has two blanks",
       [](QALSysHTTPRequest& m) { m.SetMethod(kQALSysMethGet); },
       "GET  HTTP/1.1\r\nHost: localhost\r\nConnection: Keep-Alive\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 0\r\n\r\n"},
      {"host without port",
       [](QALSysHTTPRequest& m) {
         m.SetMethod(kQALSysMethGet);
         // SetURI splits the absolute URI, so the request line carries "/x" and the host moves to
         // the Host line. The default port 80 is not written there.
         m.SetURI("http://h/x");
         m.ResetHeaderFlag(0);
         // Kind 2 is the User-Agent; resetting it removes the default line as well.
         m.ResetHeaderFlag(2);
       },
       "GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"host and port",
       [](QALSysHTTPRequest& m) {
         m.SetMethod(kQALSysMethPost);
         // A port other than 80 is written after the host, and the query stays part of the request
         // target.
         m.SetURI("http://h:8080/x?y=1");
         m.ResetHeaderFlag(0);
         m.ResetHeaderFlag(2);
         m.SetBody("ab", 2, 1);
       },
       "POST /x?y=1 HTTP/1.1\r\nHost: h:8080\r\nContent-Length: 2\r\n\r\nab"},
      {"HTTP/1.0 request has no Host line",
       [](QALSysHTTPRequest& m) {
         m.SetMethod(kQALSysMethGet);
         m.SetURI("/x");
         m.SetVersion(10);
         m.ResetHeaderFlag(2);
       },
       "GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n"},
      {"stored lines in order, own reason",
       [](QALSysHTTPRequest& m) {
         Answer(m, 10);
         m.SetReason("Nowhere");
         m.ResetHeaderFlag(0);
         // The three lines are set in the order Content-Type, Accept, User-Agent, yet come out as
         // User-Agent, Accept, Content-Type: the serialised order is fixed and does not follow the
         // calls.
         m.SetHeader(3, "text/plain");
         m.SetHeader(1, "*/*");
         m.SetHeader(2, "Probe/2");
       },
       "HTTP/1.1 404 Nowhere\r\nUser-Agent: Probe/2\r\nAccept: */*\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
      {"chunk mode 1 with 16 bytes",
       [&](QALSysHTTPRequest& m) {
         Answer(m, 0);
         m.ResetHeaderFlag(0);
         // Mode 1 writes the header and the first chunk. Transfer-Encoding takes the place of
         // Content-Length, and no last chunk follows, because more chunks may come.
         m.SetTransferMode(1, 0);
         m.SetBody(sixteen.data(), 16, 1);
       },
       "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + sixteen + "\r\n"},
      {"chunk mode 2 with 0x1a bytes",
       [&](QALSysHTTPRequest& m) {
         Answer(m, 0);
         // Mode 2 writes a bare chunk for the middle of a body, so neither the status line nor the
         // keep-alive line appears although both are set on the message.
         m.SetTransferMode(2, 0);
         m.SetBody(twentySix.data(), 26, 1);
       },
       "1a\r\n" + twentySix + "\r\n"},
      {"chunk mode 3 with no bytes",
       [](QALSysHTTPRequest& m) {
         Answer(m, 0);
         // Mode 3 ends the body. With no bytes the closing zero chunk must appear once; an empty
         // data chunk before it would itself read as the end of the body.
         m.SetTransferMode(3, 0);
       },
       "0\r\n\r\n"},
      {"chunk mode 3 with bytes adds the last chunk",
       [](QALSysHTTPRequest& m) {
         Answer(m, 0);
         m.SetTransferMode(3, 0);
         m.SetBody("abc", 3, 1);
       },
       "3\r\nabc\r\n0\r\n\r\n"},
      {"answer to HEAD announces its length only",
       [](QALSysHTTPRequest& m) {
         // The body pointer is null with a length of 500, so the announced length must be kept
         // without a byte being read through the pointer. ComputeSize has to leave those 500 bytes
         // out too, or the comparison in Serialized fails.
         m.SetMethod(kQALSysMethAnswer, 0x400);
         m.SetStatus(0);
         m.ResetHeaderFlag(0);
         m.SetBody(nullptr, 500, 1);
       },
       "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 500\r\n\r\n"},
      {"502 oops",
       [](QALSysHTTPRequest& m) {
         Answer(m, 13);
         m.ResetHeaderFlag(0);
         m.SetBody("oops", 4, 1);
       },
       "HTTP/1.1 502 Bad Gateway\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 4\r\n\r\noops"},
  };
  for (const SerializeCase& c : cases) {
    SCOPED_TRACE(c.name);
    QALSysHTTPRequest message;
    c.build(message);
    EXPECT_EQ(Serialized(message), c.expected);
  }
}

TEST(QALSysHTTPRequestTest, SerializeRefusesASmallBufferAndAMessageWithoutMethod) {
  QALSysHTTPRequest message;
  std::size_t size = 0;
  // A new message has method index 0 and therefore no start line to write, so sizing and
  // serialising both refuse it.
  EXPECT_EQ(message.ComputeSize(&size), kFail);
  char buffer[16];
  EXPECT_EQ(message.Serialize(buffer, sizeof buffer, &size), kFail);
  Answer(message, 0);
  // The message is now complete and the buffer alone is too small. The size needed is still
  // reported on failure, which lets a caller allocate that much and try again.
  EXPECT_EQ(message.Serialize(buffer, sizeof buffer, &size), kFail);
  EXPECT_GT(size, sizeof buffer);
}

TEST(QALSysHTTPRequestTest, AFreshMessageAndTheTables) {
  QALSysHTTPRequest message;
  int value = -1;
  message.GetStatus(&value);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(message.GetVersion(), 11);
  // The sum of the default User-Agent bit 0x10000000 and the keep-alive bit 0x20000000.
  EXPECT_EQ(message.Flags(), 0x30000000u);
  EXPECT_EQ(message.GetProtocolId(), QALSysSHProtocolId());
  EXPECT_EQ(QALSysHttpStatus(0).code, 200);
  EXPECT_EQ(QALSysHttpStatus(13).code, 502);
  EXPECT_STREQ(QALSysHttpStatus(37).reason, "Gateway timeout");
  EXPECT_EQ(QALSysHttpStatus(40).code, 101);
  // Index 11 is one past the last method, CONNECT at 10. A refused index must leave the message's
  // method as it was, here 0.
  EXPECT_EQ(message.SetMethod(11), kFail);
  message.GetMethodIndex(&value);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(message.SetMethod(kQALSysMethPatch), 0);
  EXPECT_STREQ(message.GetMethod(), "PATCH");
}

// `status` is a row of the status table; 7 is the initial row, which stays when the text is a
// request or carries an unknown code. A null `reason` means GetReason is expected to give the
// table's text for that row.
struct ParseCase {
  const char* text;
  int result;
  int method;
  const char* target;  // GetURI with the query
  int status;
  const char* reason;  // own reason, or null
  std::uint64_t length;
};

TEST(QALSysHTTPRequestTest, ParseTable) {
  // A failed Parse still leaves what it had read. "GET /x" without a version keeps method 1 but no
  // target, while a bad length after a good request line keeps both method and target and reports
  // length 0. An unknown method such as BREW is not a failure: the index is 0 and the target is
  // stored.
  const ParseCase cases[] = {
      {"HTTP/1.1 200 Fine\r\nContent-Length: 3\r\n\r\n", 0, 6, "", 0, "Fine", 3},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 0, 6, "", 0, nullptr, 3},
      {"HTTP/1.1 299 X\r\n\r\n", kFail, 6, "", 7, nullptr, 0},
      {"POST /a?b=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, 2, "/a?b=1", 7, nullptr, 0},
      {"BREW /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, 0, "/x", 7, nullptr, 0},
      {"GET /x\r\n\r\n", kFail, 1, "", 7, nullptr, 0},
      {"GET /x HTTP/1.1\r\n\r\n", kFail, 1, "/x", 7, nullptr, 0},  // no length: failure for tracing only
      // Names match at line starts, whatever their case.
      {"POST /x HTTP/1.1\r\ncontent-length: 5\r\n\r\n", 0, 2, "/x", 7, nullptr, 5},
      {"POST /x HTTP/1.1\r\nContent-length: 5\r\n\r\n", 0, 2, "/x", 7, nullptr, 5},
      {"POST /x HTTP/1.1\r\nX-A: Content-Length: 9\r\n\r\n", kFail, 2, "/x", 7, nullptr, 0},
      // Lengths: digits only, at most 2^62, never two different ones, never
      // beside Transfer-Encoding.
      {"POST /x HTTP/1.1\r\nContent-Length: 4611686018427387904\r\n\r\n", 0, 2, "/x", 7, nullptr, 4611686018427387904ull},
      {"POST /x HTTP/1.1\r\nContent-Length: 4611686018427387905\r\n\r\n", kFail, 2, "/x", 7, nullptr, 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", kFail, 2, "/x", 7, nullptr, 0},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", kFail, 2, "/x", 7, nullptr, 0},
      {"POST /x HTTP/1.1\r\nContent-Length: +5\r\n\r\n", kFail, 2, "/x", 7, nullptr, 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", kFail, 2, "/x", 7, nullptr, 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", kFail, 2, "/x", 7, nullptr, 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0, 2, "/x", 7, nullptr, 5},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", kFail, 2, "/x", 7, nullptr, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    QALSysHTTPRequest message;
    // Header length and bytes read are equal, so no body bytes are present; the lengths checked
    // below are the announced ones.
    EXPECT_EQ(message.Parse(c.text, std::strlen(c.text), std::strlen(c.text)), c.result);
    int value = -1;
    message.GetMethodIndex(&value);
    EXPECT_EQ(value, c.method);
    // The preset text shows that GetURI overwrites the buffer with an empty string when there is
    // no target.
    char uri[64] = "unset";
    std::size_t needed = 0;
    message.GetURI(uri, sizeof uri, &needed, kQALSysUriWithQuery);
    EXPECT_STREQ(uri, c.target);
    message.GetStatus(&value);
    EXPECT_EQ(value, c.status);
    char reason[64];
    message.GetReason(reason, sizeof reason, &needed);
    EXPECT_STREQ(reason, c.reason != nullptr ? c.reason : QALSysHttpStatus(c.status).reason);
    std::uint64_t length = 1;
    message.GetBodyLength(&length);
    EXPECT_EQ(length, c.length);
  }
}

TEST(QALSysHTTPRequestTest, ParseReadsTheHeaderLinesAndThePathWithoutQuery) {
  const std::string text =
      "POST /a?b=1 HTTP/1.1\r\nHost: x\r\nconnection: keep-alive\r\nuser-agent: Probe/1\r\nAccept: a/b\r\n"
      "Content-Type: text/x\r\nContent-Length: 0\r\n\r\n";
  QALSysHTTPRequest message;
  ASSERT_EQ(message.Parse(text.data(), text.size(), text.size()), 0);
  char buffer[128];
  std::size_t needed = 0;
  EXPECT_EQ(message.GetURI(buffer, sizeof buffer, &needed, 0), 0);
  EXPECT_STREQ(buffer, "/a");
  EXPECT_EQ(needed, 2u);
  // "/a" takes two characters and the NUL, so a buffer of 2 is one short.
  EXPECT_EQ(message.GetURI(buffer, 2, &needed, 0), kFail);  // no room for the NUL
  EXPECT_EQ(message.GetHeader(0, buffer, sizeof buffer), 0);
  // The text said "connection: keep-alive"; the line comes back in the message's own spelling
  // because it is rebuilt from the keep-alive flag.
  EXPECT_STREQ(buffer, "Connection: Keep-Alive");
  EXPECT_EQ(message.GetHeader(2, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "User-Agent: Probe/1");
  EXPECT_EQ(message.GetHeader(1, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Accept: a/b");
  EXPECT_EQ(message.GetHeader(3, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Content-Type: text/x");
  std::size_t length = 0;
  // Kind 7 is the whole received header, from the request line to the closing blank line. The
  // reported length leaves out the NUL, hence the extra byte in the buffer below.
  EXPECT_EQ(message.GetHeaderLength(7, &length), 0);
  EXPECT_EQ(length, text.size());
  std::string raw(length + 1, '\0');
  EXPECT_EQ(message.GetHeader(7, raw.data(), raw.size()), 0);
  EXPECT_EQ(raw.substr(0, length), text);
  EXPECT_EQ(message.GetHeader(6, buffer, 4), kFail);  // too small: refused, never overrun

  QALSysHTTPRequest plain;
  const std::string bare = "GET / HTTP/1.1\r\n\r\n";
  // The result is ignored because a request without a length reports failure; its flags are set
  // all the same. With no User-Agent line in the text the default flag is cleared, so a parsed
  // message does not gain a User-Agent its sender never gave.
  plain.Parse(bare.data(), bare.size(), bare.size());
  EXPECT_EQ(plain.GetHeader(0, buffer, sizeof buffer), 1);  // no keep-alive asked
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(plain.Flags() & kQALSysHttpDefaultUserAgent, 0u);
}

TEST(QALSysHTTPRequestTest, CookiesAreParsedAndSerialisedAgain) {
  struct CookieCase {
    std::string text;
    std::string expected;  // name=value[|path] joined by ","
    std::string serialisedLine;
  };
  // In a request, "$Version", the value with a blank and "XPath=/" are dropped, leaving a=b and
  // k=v. An answer's cookie is listed when its path follows the pair directly; the path then runs
  // to the end of the line, so "/p; HttpOnly" is kept whole.
  const CookieCase cases[] = {
      {"GET / HTTP/1.1\r\nCookie: $Version=1; a=b; c=d e; XPath=/; k=v\r\nContent-Length: 0\r\n\r\n", "a=b,k=v",
       "Cookie: a=b; k=v\r\n"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: s=v\r\nContent-Length: 0\r\n\r\n", "", ""},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: s=v; path=/p; HttpOnly\r\nset-cookie: t=w; Path=/\r\nContent-Length: 0\r\n\r\n",
       "s=v|/p; HttpOnly,t=w|/", "Set-Cookie: s=v; path=/p; HttpOnly\r\nSet-Cookie: t=w; path=/\r\n"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: s=v; HttpOnly; path=/\r\nContent-Length: 0\r\n\r\n", "", ""},
  };
  for (const CookieCase& c : cases) {
    SCOPED_TRACE(c.text);
    QALSysHTTPRequest message;
    message.Parse(c.text.data(), c.text.size(), c.text.size());
    std::string seen;
    for (const QALSysHTTPCookie& cookie : message.Cookies()) {
      if (!seen.empty()) seen += ",";
      seen += cookie.name + "=" + cookie.value + (cookie.path ? "|" + *cookie.path : "");
    }
    EXPECT_EQ(seen, c.expected);
    const std::string bytes = Serialized(message);
    if (!c.serialisedLine.empty()) {
      EXPECT_NE(bytes.find(c.serialisedLine), std::string::npos) << bytes;
    }
    // The search text leaves out the first letter so that it matches Cookie and Set-Cookie in
    // either case. A row with an empty serialisedLine thereby proves that no cookie line is
    // written.
    EXPECT_EQ(bytes.find("ookie:") == std::string::npos, c.serialisedLine.empty());
  }
}

TEST(QALSysHTTPRequestTest, AMessageParsedAgainKeepsTheLinesAndCookiesOfTheFirstHeader) {
  // A second header replaces the first, which the stored lines and cookies
  // were read from; lines it lacks stay and its cookies go to the end.
  const std::string first =
      "GET /a HTTP/1.1\r\nUser-Agent: First/1\r\nAccept: a/first\r\nCookie: a=1; bb=22\r\nContent-Length: 0\r\n\r\n";
  const std::string second = "GET /b HTTP/1.1\r\nCookie: c=3\r\nContent-Length: 0\r\n\r\n";
  // Stored lines and cookies are views of the raw header, so replacing it without first copying
  // their texts would leave them pointing at bytes that are gone. Parse and ParseReceivedHeader
  // take the header in differently, so both are run.
  for (const bool received : {false, true}) {
    SCOPED_TRACE(received ? "received" : "parsed");
    QALSysHTTPRequest message;
    auto parse = [&](const std::string& text) {
      return received ? message.ParseReceivedHeader(text) : message.Parse(text.data(), text.size(), text.size());
    };
    ASSERT_EQ(parse(first), 0);
    ASSERT_EQ(parse(second), 0);
    char buffer[64];
    EXPECT_EQ(message.GetHeader(1, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "Accept: a/first");
    EXPECT_EQ(message.GetHeader(1, buffer, std::strlen("Accept: a/first")), kFail);  // no room for the NUL
    EXPECT_EQ(message.GetHeader(2, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "User-Agent: First/1");
    std::string seen;
    for (const QALSysHTTPCookie& cookie : message.Cookies()) seen += cookie.name + "=" + cookie.value + ",";
    EXPECT_EQ(seen, "a=1,bb=22,c=3,");
    const std::string bytes = Serialized(message);
    // Cookies from both headers are merged into one line, older ones first.
    EXPECT_NE(bytes.find("\r\nUser-Agent: First/1\r\nAccept: a/first\r\nCookie: a=1; bb=22; c=3\r\n"), std::string::npos)
        << bytes;
  }
}

TEST(QALSysHTTPRequestTest, QueryParametersMatchOnlyWholeNames) {
  QALSysHTTPRequest message;
  // "Url" is also the tail of "IdrennaUrl", which comes first, so a plain substring search would
  // return x. The value y?z+w shows that a later "?" does not end a value and that "+" is not
  // decoded; "empty" has no equals sign and still counts as present.
  ASSERT_EQ(message.SetURI("/VqHub/LoginCas?IdrennaUrl=x&Url=y?z+w&empty&e="), 0);
  struct Case {
    const char* name;
    int result;
    const char* value;
  };
  const Case cases[] = {
      {"Url", 0, "y?z+w"}, {"IdrennaUrl", 0, "x"}, {"empty", 0, ""},
      {"e", 0, ""},        {"rl", kFail, ""},      {"Missing", kFail, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[32] = "";
    std::size_t length = 99;
    EXPECT_EQ(message.GetQueryParameter(c.name, buffer, sizeof buffer, &length), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(buffer, c.value);
      EXPECT_EQ(length, std::strlen(c.value));
    }
  }
  char small[3];
  std::size_t length = 0;
  // The value has five characters and the buffer holds two plus the NUL. The call fails, yet
  // leaves the cut text and reports the full length 5, so a caller can retry with enough room.
  EXPECT_EQ(message.GetQueryParameter("Url", small, sizeof small, &length), kFail);
  EXPECT_STREQ(small, "y?");
  EXPECT_EQ(length, 5u);

  ASSERT_EQ(message.SetURI("/a?b=1"), 0);
  ASSERT_EQ(message.AddQueryParameter("c", "2"), 0);
  char uri[64];
  std::size_t needed = 0;
  message.GetURI(uri, sizeof uri, &needed, kQALSysUriWithQuery);
  EXPECT_STREQ(uri, "/a?b=1?c=2");
  EXPECT_EQ(message.AppendToURI("&d=3"), 0);
  message.GetURI(uri, sizeof uri, &needed, kQALSysUriWithQuery);
  EXPECT_STREQ(uri, "/a?b=1?c=2&d=3");
  // The target already holds 14 characters, so this would make 2062, and the parameter below 2057.
  // Both are refused rather than cut.
  EXPECT_EQ(message.AppendToURI(std::string(2048, 'x').c_str()), kFail);
  EXPECT_EQ(message.AddQueryParameter("n", std::string(2040, 'v').c_str()), kFail);
  EXPECT_EQ(message.AddQueryParameter("n", "a\r\nX: y"), kFail);
}

TEST(QALSysHTTPRequestTest, SetURIReadsAbsoluteTargets) {
  // SetURI treats absolute targets differently when this variable is set, so a value inherited
  // from the environment would change the table's results.
  unsetenv("ZYLSysProxyMode");
  struct Case {
    const char* uri;
    int result;
    const char* target;  // with query, "" for none
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"http://host:8080/p?q", 0, "/p?q", "host", 8080},
      {"  http://host/p", 0, "/p", "host", 80},
      {"http://host", 0, "", "host", 80},
      {"http://host:65535/", 0, "/", "host", 65535},
      {"http://host:65536/", kFail, "", "", 0},
      {"http://host:123456/", kFail, "", "", 0},
      {"http://host:8x/", kFail, "", "", 0},
      {"https://host/p", 0, "https://host/p", "", 0},
      {"/a\r\nX: y", kFail, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    QALSysHTTPRequest message;
    EXPECT_EQ(message.SetURI(c.uri), c.result);
    char buffer[64] = "unset";
    std::size_t needed = 0;
    message.GetURI(buffer, sizeof buffer, &needed, kQALSysUriWithQuery);
    EXPECT_STREQ(buffer, c.target);
    char host[64] = "";
    std::uint16_t port = 0;
    const int hostResult = message.GetHost(host, sizeof host, &port);
    EXPECT_EQ(hostResult == 0, c.host[0] != '\0');
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  EXPECT_EQ(QALSysHTTPRequest().SetURI(std::string(2049, 'a').c_str()), kFail);
  std::string longHost = "http://" + std::string(512, 'h') + "/";
  EXPECT_EQ(QALSysHTTPRequest().SetURI(longHost.c_str()), kFail);

  // In this mode the target keeps its absolute form, while host and port are still recorded;
  // kQALSysUriWithHost therefore puts the host in front of a target that already contains it.
  setenv("ZYLSysProxyMode", "1", 1);
  QALSysHTTPRequest proxied;
  EXPECT_EQ(proxied.SetURI("http://host:8080/p?q"), 0);
  char buffer[64];
  std::size_t needed = 0;
  proxied.GetURI(buffer, sizeof buffer, &needed, kQALSysUriWithQuery);
  EXPECT_STREQ(buffer, "http://host:8080/p?q");
  proxied.GetURI(buffer, sizeof buffer, &needed, kQALSysUriWithHost);
  EXPECT_STREQ(buffer, "http://host:8080http://host:8080/p");
  // The environment belongs to the whole process, so the variable is removed before other tests
  // can see it.
  unsetenv("ZYLSysProxyMode");

  QALSysHTTPRequest answer;
  answer.SetMethod(kQALSysMethAnswer);
  EXPECT_EQ(answer.SetURI("/x"), kFail);
  // An answer has no target. GetURI still succeeds and must replace the old text with an empty
  // string.
  std::strcpy(buffer, "old");
  EXPECT_EQ(answer.GetURI(buffer, sizeof buffer, &needed, 0), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(QALSysHTTPRequestTest, SetHeaderRules) {
  QALSysHTTPRequest message;
  struct Case {
    int kind;
    const char* value;
    int result;
  };
  // The rows share one message and the first stores length 10. The refused lengths after it must
  // not disturb that value, which the GetBodyLength check below confirms. Kinds 0 and 6 cannot be
  // set with a value.
  const Case cases[] = {
      {4, "10", 0},    {4, "-1", kFail},   {4, "+5", kFail}, {4, "", kFail},  {4, "5 ", kFail},
      {4, "4611686018427387905", kFail},   {1, "a\r\nX: y", kFail},          {3, "text/plain", 0},
      {0, "x", kFail}, {6, "x", kFail},    {2, nullptr, kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "null");
    EXPECT_EQ(message.SetHeader(c.kind, c.value), c.result);
  }
  std::uint64_t length = 0;
  message.GetBodyLength(&length);
  EXPECT_EQ(length, 10u);
  message.SetHeader(1, std::string(1200, 'a').c_str());
  std::size_t lineLength = 0;
  message.GetHeaderLength(1, &lineLength);
  // "Accept: " is 8 characters, and the 1200-character value is cut to 1000 rather than refused.
  EXPECT_EQ(lineLength, 8u + 1000u);
  // Passing the entire default line, name included, counts as the default User-Agent and leaves
  // its flag set; the different value below clears it.
  message.SetHeader(2, "User-Agent: VqHttp/1.0");
  EXPECT_NE(message.Flags() & kQALSysHttpDefaultUserAgent, 0u);
  message.SetHeader(2, "Other");
  EXPECT_EQ(message.Flags() & kQALSysHttpDefaultUserAgent, 0u);
  message.SetHeader(5, "x");
  EXPECT_EQ(message.Flags() & kQALSysHttpKeepAlive, 0u);
}

TEST(QALSysHTTPRequestTest, BodiesAreHandedOutWithoutReadingPastWhatIsHeld) {
  QALSysHTTPRequest message;
  ASSERT_EQ(message.SetBody("abcdef", 6, 1), 0);
  const void* bytes = nullptr;
  std::uint64_t length = 0;
  // With option 1 the state is 0: the message keeps the body and the caller must not free it.
  // Option 2 then hands over the same body with state -1, after which the caller frees it and the
  // message has nothing left to give.
  int state = 0;
  ASSERT_EQ(message.GetBody(&bytes, &length, &state, 1), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(bytes), length), "abcdef");
  EXPECT_EQ(state, 0);
  ASSERT_EQ(message.GetBody(&bytes, &length, &state, 2), 0);
  EXPECT_EQ(state, -1);
  EXPECT_EQ(std::string(static_cast<const char*>(bytes), length), "abcdef");
  std::free(const_cast<void*>(bytes));
  ASSERT_EQ(message.GetBody(&bytes, &length, &state, 0), 0);
  EXPECT_EQ(length, 0u);

  // A parsed length below what is held: copies of that length, then nothing.
  QALSysHTTPRequest parsed;
  // The length is set before the body, and SetBody keeps it instead of replacing it with 6. The
  // first call hands out 4 bytes, the second the remaining 2 and the third none.
  parsed.SetHeader(4, "4");
  parsed.SetBody("abcdef", 6, 1);
  std::string seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(parsed.GetBody(&bytes, &length, &state, 0), 0);
    seen += std::string(static_cast<const char*>(bytes), length) + "|";
    std::free(const_cast<void*>(bytes));
  }
  EXPECT_EQ(seen, "abcd|ef||");

  // A length above what is held: only the held bytes.
  QALSysHTTPRequest partial;
  partial.SetHeader(4, "100");
  partial.SetBody("xyz", 3, 1);
  ASSERT_EQ(partial.GetBody(&bytes, &length, &state, 1), 0);
  EXPECT_EQ(length, 3u);

  QALSysHTTPRequest referred;
  // Mode 2 stores just the pointer, so the bytes must outlive the message; static storage ensures
  // that. Getting the same address back with state 0 shows that nothing was copied and nothing is
  // the caller's to free.
  static const char kStatic[] = "kept";
  referred.SetBody(kStatic, 4, 2);
  EXPECT_EQ(referred.GetBody(&bytes, &length, &state, 2), kFail);  // not owned
  ASSERT_EQ(referred.GetBody(&bytes, &length, &state, 0), 0);
  EXPECT_EQ(bytes, kStatic);
  EXPECT_EQ(state, 0);
}

TEST(QALSysHTTPRequestTest, ChunkLinesOfAParsedMessage) {
  const std::string text = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string after;
    int result;
    std::uint64_t size;
  };
  // Sizes are hexadecimal and an extension after ";" is ignored, so "a;x=y" gives 10. A zero chunk
  // returns 1 to mark the end. A line without its CRLF, a non-hexadecimal digit, or 17 digits that
  // overflow 64 bits fail and leave the size 0.
  const Case cases[] = {
      {"5\r\nhello\r\n", 0, 5}, {"0\r\n\r\n", 1, 0}, {"a;x=y\r\n", 0, 10},
      {"5", kFail, 0},          {"ffffffffffffffff0\r\n", kFail, 0}, {"zz\r\n", kFail, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    const std::string all = text + c.after;
    QALSysHTTPRequest message;
    // The header length ends at the blank line while the bytes read include `after`; the
    // difference tells Parse where the first chunk line lies.
    EXPECT_EQ(message.Parse(all.data(), text.size(), all.size()), c.result);
    // True is -1 here, and it holds even when the chunk line was refused, because the
    // Transfer-Encoding line had already been read.
    EXPECT_EQ(message.IsChunked(), -1);
    std::uint64_t size = 99;
    EXPECT_EQ(message.GetChunkSize(&size), 0);
    EXPECT_EQ(size, c.size);
  }
}

}  // namespace
