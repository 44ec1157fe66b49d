/*
 * Checks cookie parsing, the Expires reader and writer, and the key hash by building cookies from
 * literal lines and reading their public fields. The rule tests run over tables and print the
 * failing row's input. The last two tests compare the results with Python's, run through
 * http_testing::Run, so they need a python3 command and a shell that understands single quotes.
 * Expiry checks use the real clock and allow some seconds of slack.
 */
#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"

namespace {

// Whole seconds of the system clock, the same measure the parser uses, so that the differences
// below are comparable.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One line that exercises much at once: blanks before ";", a second "=" in the value, attribute
// names in mixed case, a dotted upper-case domain and an unknown attribute that must be ignored.
TEST(QALHttpCookie, ParsesNameValueAndAttributes) {
  QALHttpCookie cookie(
      "https://Host.Example.com/dir/page?x=1",
      "Set-Cookie: SID=abc=def ;  path=/dir; DOMAIN=.Example.COM; Expires=Wed, 09 Jun 2100 10:18:14 GMT; "
      "SameSite=Lax; secure; HTTPONLY; Other=1");
  EXPECT_EQ(cookie.valid, 1);
  EXPECT_EQ(cookie.name, "SID");
  EXPECT_EQ(cookie.value, "abc=def");
  EXPECT_EQ(cookie.path, "/dir");
  EXPECT_EQ(cookie.domain, "example.com");
  EXPECT_FALSE(cookie.hostOnly);
  EXPECT_EQ(cookie.expiresText, "Wed, 09 Jun 2100 10:18:14 GMT");
  EXPECT_EQ(cookie.sameSiteText, "Lax");
  EXPECT_EQ(cookie.secure, 1);
  EXPECT_EQ(cookie.httpOnly, 1);
  EXPECT_EQ(cookie.keyHash, QALHttpCookieKeyHash("example.com"));
  // The URL names no port, yet 443 is expected from the https scheme. The path comes from the
  // attribute, and the query is gone.
  EXPECT_EQ(cookie.url, "https://host.example.com:443/dir");
  // Python's calendar.timegm((2100, 6, 9, 10, 18, 14)).
  EXPECT_EQ(cookie.expiry, 4116219494);
  QALUnicodeString text;
  EXPECT_EQ(cookie.GetName(text), S_OK);
  EXPECT_EQ(text.ToStdString(), "SID");
  EXPECT_EQ(cookie.GetValue(text), S_OK);
  EXPECT_EQ(text.ToStdString(), "abc=def");
  EXPECT_GT(cookie.GetSecondsLeft(), 0.0);
}

TEST(QALHttpCookie, RulesOfRfc6265) {
  struct Case {
    const char* url;
    const char* line;
    int valid;
    const char* domain;
    bool hostOnly;
    const char* path;
  } const cases[] = {
      // Host-only without Domain; the default path stops before the last "/".
      {"https://h.example.com/a/b/page", "Set-Cookie: a=1", 1, "h.example.com", true, "/a/b"},
      {"https://h.example.com/page", "Set-Cookie: a=1", 1, "h.example.com", true, "/"},
      {"https://h.example.com", "Set-Cookie: a=1", 1, "h.example.com", true, "/"},
      // A path attribute that does not start with "/" is ignored.
      {"https://h.example.com/a/b", "Set-Cookie: a=1; Path=x", 1, "h.example.com", true, "/a"},
      // Domain: the host, a parent, never a public suffix or another site.
      {"https://h.example.com/", "Set-Cookie: a=1; Domain=h.example.com", 1, "h.example.com", false, "/"},
      {"https://h.example.com/", "Set-Cookie: a=1; Domain=example.com", 1, "example.com", false, "/"},
      {"https://h.example.com/", "Set-Cookie: a=1; Domain=com", 0, "com", false, "/"},
      {"https://a.b.co.uk/", "Set-Cookie: a=1; Domain=co.uk", 0, "co.uk", false, "/"},
      {"https://a.b.co.uk/", "Set-Cookie: a=1; Domain=b.co.uk", 1, "b.co.uk", false, "/"},
      {"https://h.example.com/", "Set-Cookie: a=1; Domain=other.com", 0, "other.com", false, "/"},
      {"https://h.example.com/", "Set-Cookie: a=1; Domain=xample.com", 0, "xample.com", false, "/"},
      {"https://example.com/", "Set-Cookie: a=1; Domain=h.example.com", 0, "h.example.com", false, "/"},
      {"https://h.example.com/", "Set-Cookie: a=1; Domain=", 1, "h.example.com", true, "/"},
      // Secure only from a secure scheme.
      {"http://h.example.com/", "Set-Cookie: a=1; Secure", 0, "h.example.com", true, "/"},
      {"ws://h.example.com/", "Set-Cookie: a=1; Secure", 0, "h.example.com", true, "/"},
      {"wss://h.example.com/", "Set-Cookie: a=1; Secure", 1, "h.example.com", true, "/"},
      // No name, control characters, too long.
      {"https://h.example.com/", "Set-Cookie: =1", 0, "h.example.com", true, "/"},
      {"https://h.example.com/", "Set-Cookie: novalue", 0, "h.example.com", true, "/"},
      {"https://h.example.com/", "Set-Cookie: a=1\nX-Injected: 1", 0, "h.example.com", true, "/"},
      {"https://h.example.com/", "Cookie: a=1", 0, "h.example.com", true, "/"},
  };
  // Refused rows check domain, hostOnly and path as well, because Init goes on to fill them after
  // a refusal.
  for (const Case& c : cases) {
    QALHttpCookie cookie(c.url, c.line);
    EXPECT_EQ(cookie.valid, c.valid) << c.url << " " << c.line;
    EXPECT_EQ(cookie.domain, c.domain) << c.url << " " << c.line;
    EXPECT_EQ(cookie.hostOnly, c.hostOnly) << c.url << " " << c.line;
    EXPECT_EQ(cookie.path, c.path) << c.url << " " << c.line;
  }
  // The one-byte name plus 4095 bytes of value make exactly 4096, which is accepted; one more byte
  // is refused. The "=" is not counted.
  const std::string big = "Set-Cookie: a=" + std::string(kQALHttpCookieMaxBytes - 1, 'v');
  EXPECT_EQ(QALHttpCookie("https://h/", big).valid, 1);
  EXPECT_EQ(QALHttpCookie("https://h/", big + "v").valid, 0);
}

TEST(QALHttpCookie, MaxAgeWinsOverExpires) {
  // Taken before any cookie is built, so a slow run can push expiry - now a little above 100 but
  // not below it while the clock runs forward; the range 90 to 110 absorbs this.
  const std::int64_t now = Now();
  struct Case {
    const char* attributes;
    std::int64_t low;   // expiry - now at least
    std::int64_t high;  // and at most; expiry 0 is checked by low = high = -1
  } const cases[] = {
      {"; Max-Age=100", 90, 110},
      {"; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Max-Age=100", 90, 110},
      {"; Max-Age=100; Expires=Wed, 09 Jun 2021 10:18:14 GMT", 90, 110},
      {"; Max-Age=0", -now - 1, -now + 2},
      {"; Max-Age=-5", -now - 1, -now + 2},
      {"; Max-Age=abc", -1, -1},
      {"; Expires=Wed, 09 Jun 21", -1, -1},
      {"; Expires=Wed, 09 Foo 2100 10:18:14 GMT", -1, -1},
  };
  for (const Case& c : cases) {
    QALHttpCookie cookie("https://h/", std::string("Set-Cookie: a=1") + c.attributes);
    // The marker cannot be confused with the rows for Max-Age 0 and -5: their expiry is 1, so
    // expiry - now is 1 - now, a large negative number between their two bounds.
    if (c.low == -1) {
      EXPECT_EQ(cookie.expiry, 0) << c.attributes;
    } else {
      EXPECT_GE(cookie.expiry - now, c.low) << c.attributes;
      EXPECT_LE(cookie.expiry - now, c.high) << c.attributes;
    }
  }
  // An empty value does not matter here: the stored expiry of 1 lies before now, and IsExpired
  // looks at the expiry alone.
  EXPECT_TRUE(QALHttpCookie("https://h/", "Set-Cookie: a=; Max-Age=0").IsExpired(now));
  EXPECT_TRUE(QALHttpCookie("https://h/", "Set-Cookie: a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT").IsExpired(now));
}

TEST(QALHttpCookie, ExpiresTextsAgreeWithPython) {
  // Chosen at the calendar's edges: the first second that survives a round trip (0 would be read
  // back as 1), the last second of 1 January 1970, the leap day 29 February 2000, the last second
  // of 2099, and a day in June 2100, after a February without a leap day.
  const std::int64_t moments[] = {1, 86399, 951782400, 1623233894, 4102444799, 4115795894};
  std::string arguments;
  for (const std::int64_t moment : moments) arguments += " " + std::to_string(moment);
  // Python prints one line for each argument in the order given, which is why a newline is added
  // to each text of ours.
  const std::string python = http_testing::Run(
      "python3 -c 'import sys,email.utils; [print(email.utils.formatdate(int(a), usegmt=True)) for a in "
      "sys.argv[1:]]'" + arguments);
  std::string ours;
  for (const std::int64_t moment : moments) {
    const std::string text = QALHttpCookieFormatExpires(moment);
    ours += text + "\n";
    // Reading the text back checks the two functions against each other, while the comparison with
    // Python below would catch an error that both share.
    EXPECT_EQ(QALHttpCookieParseExpires(text), moment) << text;
  }
  EXPECT_EQ(ours, python);
}

// The four names cover the plain case, the skipped leading dot, bytes above 0x7F that count as
// negative, and 300 bytes, where the step becomes 4.
TEST(QALHttpCookie, KeyHashSamplesLongDomains) {
  // h = h * 37 + signed byte, computed by Python for the same texts.
  const std::string longName(300, 'a');
  const std::string names[] = {"example.com", ".example.com", "\xc3\xa9t\xc3\xa9.fr", longName};
  std::string arguments;
  for (const std::string& name : names) arguments += " '" + name + "'";
  // Python's integers do not wrap, so the mask after each step stands in for 32-bit overflow. The
  // surrogateescape handler restores argument bytes that could not be decoded as text.
  const std::string python = http_testing::Run(
      "python3 -c '\n"
      "import sys\n"
      "for a in sys.argv[1:]:\n"
      "  b = a.encode(\"utf-8\", \"surrogateescape\"); L = len(b); i = 1 if b[:1] == b\".\" else 0; h = 0\n"
      "  step = L // 64 if L >= 128 else 1\n"
      "  while i < L:\n"
      "    v = b[i] - 256 if b[i] > 127 else b[i]; h = (h * 37 + v) & 0xFFFFFFFF; i += step\n"
      "  print(h & 0x7FFFFFFF)\n"
      "'" + arguments);
  std::string ours;
  for (const std::string& name : names) ours += std::to_string(QALHttpCookieKeyHash(name)) + "\n";
  EXPECT_EQ(ours, python);
}

}  // namespace
