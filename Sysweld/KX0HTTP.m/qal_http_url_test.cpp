// The URL object: every case of its contract, and which pairs name the same
// resource.
#include "Sysweld/KX0HTTP.m/qal_http_url.h"

#include <gtest/gtest.h>

#include <string>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"

namespace {

std::string Part(const char* pointer, std::uint32_t length) {
  return pointer == nullptr ? std::string("<null>") : std::string(pointer, length);
}

struct UrlCase {
  const char* text;
  std::int32_t status;
  const char* scheme;
  std::int32_t schemeNumber;
  const char* host;
  const char* portText;
  const char* user;
  const char* password;
  const char* path;
  const char* extra;
};

TEST(QALHttpUrl, ContractTable) {
  const UrlCase cases[] = {
      {" https://Host.Example:8443/a/b?c=d#e ", 0, "https://", 4, "host.example", "8443", "<null>", "<null>", "/a/b",
       "?c=d#e"},
      {"\t\r\n\f\vHTTPS://HOST/x\n", 0, "https://", -1, "host", "80", "<null>", "<null>", "/x", "<null>"},
      {"http://h", 0, "http://", 3, "h", "80", "<null>", "<null>", "<null>", "<null>"},
      {"http://h?q=1", 0, "http://", 3, "h", "80", "<null>", "<null>", "<null>", "?q=1"},
      {"ws://h/x", 0, "ws://", -1, "h", "80", "<null>", "<null>", "/x", "<null>"},
      {"wss://h/x", 0, "wss://", -1, "h", "80", "<null>", "<null>", "/x", "<null>"},
      {"https://me:s3cret@h/x", 0, "https://", 4, "h", "443", "me", "s3cret", "/x", "<null>"},
      {"https://me@h/x", static_cast<std::int32_t>(kQALSysInvalidUrl), "", 0, "", "", "", "", "", ""},
      {"https://[::1]:8080/x", 0, "https://", 4, "[::1]", "8080", "<null>", "<null>", "/x", "<null>"},
      // An explicit port 0 gives the scheme's default; other schemes keep 0.
      {"http://h:0/", 0, "http://", 3, "h", "80", "<null>", "<null>", "/", "<null>"},
      {"https://h:0/", 0, "https://", 4, "h", "443", "<null>", "<null>", "/", "<null>"},
      {"ws://h:0/", 0, "ws://", -1, "h", "0", "<null>", "<null>", "/", "<null>"},
      {"http://h:99999/", static_cast<std::int32_t>(E_INVALIDARG), "", 0, "", "", "", "", "", ""},
      {"http://h:12345678/", -1, "", 0, "", "", "", "", "", ""},
      {"http://a.test#@b.test/", 0, "http://", 3, "a.test", "80", "<null>", "<null>", "<null>", "#@b.test/"},
      {"no scheme here", static_cast<std::int32_t>(E_INVALIDARG), "", 0, "", "", "", "", "", ""},
      {"   ", static_cast<std::int32_t>(E_INVALIDARG), "", 0, "", "", "", "", "", ""},
      {"", static_cast<std::int32_t>(E_INVALIDARG), "", 0, "", "", "", "", "", ""},
  };
  for (const UrlCase& c : cases) {
    const std::string text = c.text;
    QALHttpUrl url(text.data(), text.size());
    EXPECT_EQ(url.status, c.status) << text;
    EXPECT_EQ(url.components.structSize, 104u);
    if (c.status != 0) continue;
    EXPECT_EQ(Part(url.components.scheme, url.components.schemeLength), c.scheme) << text;
    EXPECT_EQ(url.components.schemeNumber, c.schemeNumber) << text;
    EXPECT_EQ(Part(url.components.hostName, url.components.hostNameLength), c.host) << text;
    EXPECT_EQ(url.portText, c.portText) << text;
    EXPECT_EQ(std::to_string(url.components.port), c.portText) << text;
    EXPECT_EQ(Part(url.components.userName, url.components.userNameLength), c.user) << text;
    EXPECT_EQ(Part(url.components.password, url.components.passwordLength), c.password) << text;
    EXPECT_EQ(Part(url.components.urlPath, url.components.urlPathLength), c.path) << text;
    EXPECT_EQ(Part(url.components.extraInfo, url.components.extraInfoLength), c.extra) << text;
    // Each owned part is NUL-terminated.
    if (url.components.hostName != nullptr) {
      EXPECT_EQ(url.components.hostName[url.components.hostNameLength], '\0');
    }
  }
}

TEST(QALHttpUrl, ASpanNeedNotEndWithNul) {
  const char text[] = "http://h/abcXYZ";
  QALHttpUrl url(text, 12);
  ASSERT_EQ(url.status, 0);
  EXPECT_EQ(Part(url.components.urlPath, url.components.urlPathLength), "/abc");
  QALHttpUrl fromString = QALHttpUrl::QALHttpUrlFromString(QALUnicodeString::FromUTF8("https://H/\xC3\xA9"));
  ASSERT_EQ(fromString.status, 0);
  EXPECT_EQ(Part(fromString.components.urlPath, fromString.components.urlPathLength), "/\xC3\xA9");
  QALHttpUrl null(nullptr, 5);
  EXPECT_EQ(null.status, static_cast<std::int32_t>(E_INVALIDARG));
}

TEST(QALHttpUrl, IsSamePairs) {
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  const Pair pairs[] = {
      {"https://Host/a", "https://host:443/a", true},
      {"https://host/a", "HTTPS://host/a", false},
      {"https://Host/a", "HTTPS://host/a", false},
      {"https://h/a", "https://h/A", false},
      {"https://h/a?x", "https://h/a", false},
      {"https://h/a?x", "https://h/a?x", true},
      {"http://h/a", "https://h/a", false},
      {"http://h:0/a", "http://h/a", true},
      {"http://h:8080/a", "http://h/a", false},
      {"http://u:p@h/a", "http://h/a", false},
      {"http://u:p@h/a", "http://u:p@h/a", true},
      {"http://u:p@h/a", "http://u:q@h/a", false},
      {"http://h", "http://h/", false},
      {" http://h/a\n", "http://h/a", true},
      {"http://h:99999/", "http://h:99999/", false},
      {"nothing", "nothing", false},
  };
  for (const Pair& p : pairs) {
    QALHttpUrl a(p.a, std::char_traits<char>::length(p.a));
    QALHttpUrl b(p.b, std::char_traits<char>::length(p.b));
    EXPECT_EQ(a.IsSame(b), p.same) << p.a << " / " << p.b;
    EXPECT_EQ(b.IsSame(a), p.same) << p.b << " / " << p.a;
  }
}

}  // namespace
