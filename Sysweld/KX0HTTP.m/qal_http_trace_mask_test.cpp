// The stack's masking function: header blocks and URLs in, masked texts out.
// No secret value survives, and everything else is byte for byte the input.
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MaskCase {
  const char* in;
  const char* out;
  std::vector<const char*> secrets;
};

TEST(QALHttpMaskForTrace, Table) {
  const MaskCase cases[] = {
      // Header blocks: the five secret headers in any case, CR LF and LF.
      {"GET /a HTTP/1.1\r\nHost: h\r\nCookie: SID=abc; lang=en\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: h\r\nCookie: ***\r\nAuthorization: ***\r\n\r\n", {"abc", "dXNlcjpwYXNz"}},
      {"HTTP/1.1 200 OK\nset-cookie: T=1; Path=/\nPROXY-AUTHORIZATION:Basic aHViOnRvaw==\nSecurityToken:  tok\t\n"
       "Content-Type: text/html\n",
       "HTTP/1.1 200 OK\nset-cookie: ***\nPROXY-AUTHORIZATION:***\nSecurityToken:  ***\nContent-Type: text/html\n",
       {"T=1", "aHViOnRvaw==", "tok"}},
      {"Cookie : a=b\r\nCookie:\r\nX-Cookie: keep", "Cookie : ***\r\nCookie:\r\nX-Cookie: keep", {"a=b"}},
      // A folded continuation of a secret header is its value too.
      {"Cookie: a=b;\r\n  c=d\r\n\te=f\r\nHost: h\r\n g", "Cookie: ***\r\n  ***\r\n\t***\r\nHost: h\r\n g",
       {"a=b", "c=d", "e=f"}},
      // URLs: user information, and secret query values.
      {"https://me:pa55@host.test:8443/x?y=1", "https://***@host.test:8443/x?y=1", {"me:pa55"}},
      {"[00000003]\tOpen (URL <https://u:p@a:b@h/p?ticket=ST-1-xyz&lang=en&Password=pw#top>)",
       "[00000003]\tOpen (URL <https://***@h/p?ticket=***&lang=en&Password=***#top>)", {"u:p", "ST-1-xyz", "=pw"}},
      {"GET /cas/login?service=x&TGT=TGT-9&user=bob&cas=c1 HTTP/1.1",
       "GET /cas/login?service=x&TGT=***&user=***&cas=*** HTTP/1.1", {"TGT-9", "bob", "c1"}},
      {"Location: http://h/?securitytoken=s&MyTicket=t&x=&y", "Location: http://h/?securitytoken=***&MyTicket=***&x=&y",
       {"=s", "=t"}},
      // The authority ends at "#": what follows is no user information.
      {"http://a.test#@b.test/", "http://a.test#@b.test/", {}},
      {"see http://x:y@h and \"https://k:v@g/\"", "see http://***@h and \"https://***@g/\"", {"x:y", "k:v"}},
      {"GET /VqHub/ZYLSysTSAddArg?ArgName=Password&ArgValue=x HTTP/1.1",
       "GET /VqHub/ZYLSysTSAddArg?ArgName=Password&ArgValue=x HTTP/1.1", {}},
      // Each query of a line ends at its own delimiter.
      {"a?b c?password=x d?tgt=y#top", "a?b c?password=*** d?tgt=***#top", {"=x", "=y"}},
      // Nothing secret: the text unchanged.
      {"plain text? with = and & signs", "plain text? with = and & signs", {}},
      {"", "", {}},
      {"\n\n", "\n\n", {}},
  };
  for (const MaskCase& c : cases) {
    const std::string masked = QALHttpMaskForTrace(c.in);
    EXPECT_EQ(masked, c.out) << c.in;
    for (const char* secret : c.secrets) EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  }
}

TEST(QALHttpMaskForTrace, CookieTexts) {
  EXPECT_EQ(QALHttpMaskForTrace("SID=abc; Path=/; Secure", QALHttpTraceKind::kCookie), "***");
  EXPECT_EQ(QALHttpMaskForTrace("", QALHttpTraceKind::kCookie), "");
}

}  // namespace
