// URL encoding, decoding and splitting: one table per function, and the
// split checked against Python's urllib.parse.urlsplit.
#include "Sysweld/KX0HTTP.m/qal_sys_url.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"

namespace {

struct CodeCase {
  std::uint32_t mode;
  const char* text;
  ZYLSysResult result;
  const char* out;  // expected output when the result is S_OK
};

TEST(QALSysCodeUrl, ModesTable) {
  const CodeCase cases[] = {
      // The drivers' default: path, query and fragment.
      {0x80000007, "http://h:8080/a b/c?x='y' z#f g'", S_OK, "http://h:8080/a%20b/c?x=%27y%27%20z#f%20g%27"},
      {0x80000007, "https://H.Example/%41%zz/\xC3\xA9", S_OK, "https://H.Example/%41%zz/%C3%A9"},
      {0x80000007, "http://h/it's", S_OK, "http://h/it's"},
      {0x80000007, "http://host", S_OK, "http://host"},
      {0x80000007, "http://u:p w@h/x y", S_OK, "http://u:p w@h/x%20y"},
      {0x80000007, "http://h?q=a b", S_OK, "http://h?q=a%20b"},
      {0x80000007, "http://h#a b", S_OK, "http://h#a%20b"},
      {0x80000007, "http://h/p?a=/?x&b=<>", S_OK, "http://h/p?a=/?x&b=%3C%3E"},
      {0x80000007, "http://h/p#a#b/?", S_OK, "http://h/p#a%23b/?"},
      {0x80000007, "http://h/a\"b\\c{}|^`", S_OK, "http://h/a%22b%5Cc%7B%7D%7C%5E%60"},
      {0x80000007, "http://h/!$&()*+,-.:;=@_~", S_OK, "http://h/!$&()*+,-.:;=@_~"},
      {0x80000007, "ws://h/a b", S_OK, "ws://h/a%20b"},
      {0x80000007, "wss://h/a b", S_OK, "wss://h/a%20b"},
      {0x80000007, "ftp://h/a b", E_INVALIDARG, nullptr},
      {0x80000007, "HTTP://h/a b", E_INVALIDARG, nullptr},
      // Path only; path and query; query bit alone.
      {0x80000001, "http://h/a b?c d#e f", S_OK, "http://h/a%20b?c d#e f"},
      {0x80000003, "http://h/a b?c d#e f", S_OK, "http://h/a%20b?c%20d#e f"},
      {0x80000006, "http://h/a b?c d#e f", S_OK, "http://h/a b?c%20d#e%20f"},
      {0x80000000, "http://h/a b?c d#e f", S_OK, "http://h/a b?c d#e f"},
      // Cut at the first "#", then encoded.
      {0xA0000007, "http://h/a b?c d#e f#g", S_OK, "http://h/a%20b?c%20d"},
      {0xA0000007, "http://h/a'b", S_OK, "http://h/a'b"},
      // Cut alone.
      {0x20000000, "http://h/a b#x", S_OK, "http://h/a b"},
      // Neither bit 31 nor the cut: no output.
      {0x00000007, "http://h/a b", E_FAIL, nullptr},
      {0x00000000, "http://h/", E_FAIL, nullptr},
      // Decoding.
      {0x10000000, "a+b%41%2f%2F", S_OK, "a bA//"},
      {0x10000000, "%C3%A9+", S_OK, "\xC3\xA9 "},
      {0x10000000, "", S_OK, ""},
      {0x10000000, "http://h/%7e", S_OK, "http://h/~"},
      {0x10000000, "ab%4", E_FAIL, nullptr},
      {0x10000000, "ab%", E_FAIL, nullptr},
      {0x10000000, "%zz", E_FAIL, nullptr},
      {0x10000000, "%4g", E_FAIL, nullptr},
      {0x10000000, "%g4", E_FAIL, nullptr},
      {0x10000000, "a%00b", E_FAIL, nullptr},
  };
  for (const CodeCase& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(QALSysCodeUrl(c.text, &out, c.mode), c.result) << std::hex << c.mode << " " << c.text;
    EXPECT_EQ(out, c.out != nullptr ? c.out : "untouched") << std::hex << c.mode << " " << c.text;
  }
  std::string out;
  EXPECT_EQ(QALSysCodeUrl(nullptr, &out, kQALSysUrlDefaultMode), E_INVALIDARG);
  EXPECT_EQ(QALSysCodeUrl("http://h/", nullptr, kQALSysUrlDefaultMode), E_INVALIDARG);
}

// What one crack gave, as texts.
struct Cracked {
  ZYLSysResult result = S_OK;
  std::string scheme;
  std::int32_t schemeNumber = 0;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string path;
  std::string extra;
};

std::string Part(const char* pointer, std::uint32_t length) {
  return pointer == nullptr ? std::string() : std::string(pointer, length);
}

// Cracks with every part pointed into the text.
Cracked CrackPointing(const std::string& url) {
  QALSysUrlComponents c;
  c.schemeLength = c.hostNameLength = c.userNameLength = c.passwordLength = c.urlPathLength = c.extraInfoLength = 1;
  Cracked got;
  got.result = QALSysCrackUrl(url.data(), url.size(), 0, &c);
  if (got.result != S_OK) return got;
  got.scheme = Part(c.scheme, c.schemeLength);
  got.schemeNumber = c.schemeNumber;
  got.host = Part(c.hostName, c.hostNameLength);
  got.port = c.port;
  got.user = Part(c.userName, c.userNameLength);
  got.password = Part(c.password, c.passwordLength);
  got.path = Part(c.urlPath, c.urlPathLength);
  got.extra = Part(c.extraInfo, c.extraInfoLength);
  // Every pointed part lies inside the text.
  for (const char* p : {c.scheme, c.hostName, c.userName, c.password, c.urlPath, c.extraInfo}) {
    EXPECT_TRUE(p >= url.data() && p <= url.data() + url.size()) << url;
  }
  return got;
}

struct CrackCase {
  const char* url;
  ZYLSysResult result;
  const char* scheme;
  std::int32_t schemeNumber;
  const char* host;
  int port;
  const char* user;
  const char* password;
  const char* path;
  const char* extra;
};

TEST(QALSysCrackUrl, GrammarTable) {
  const CrackCase cases[] = {
      {"https://user:pa:ss@[2001:db8::1]:8443/a/b?c=d#e", S_OK, "https://", 4, "[2001:db8::1]", 8443, "user",
       "pa:ss", "/a/b", "?c=d#e"},
      {"http://h", S_OK, "http://", 3, "h", 80, "", "", "", ""},
      {"http://h?q=1", S_OK, "http://", 3, "h", 80, "", "", "", "?q=1"},
      {"http://h#f", S_OK, "http://", 3, "h", 80, "", "", "", "#f"},
      {"http://h#a?b", S_OK, "http://", 3, "h", 80, "", "", "", "#a?b"},
      {"https://h", S_OK, "https://", 4, "h", 443, "", "", "", ""},
      {"ws://h/x", S_OK, "ws://", -1, "h", 80, "", "", "/x", ""},
      {"wss://h/x", S_OK, "wss://", -1, "h", 80, "", "", "/x", ""},
      {"HTTP://H/x", S_OK, "HTTP://", -1, "H", 80, "", "", "/x", ""},
      // A "#" ends the authority: the host is the one browsers connect to.
      {"http://a.test#@b.test/", S_OK, "http://", 3, "a.test", 80, "", "", "", "#@b.test/"},
      {"http://a.test?@b.test/", S_OK, "http://", 3, "a.test", 80, "", "", "", "?@b.test/"},
      // User information ends at the last "@".
      {"http://a:b@c@host/x", S_OK, "http://", 3, "host", 80, "a", "b@c", "/x", ""},
      {"http://:@h/", S_OK, "http://", 3, "h", 80, "", "", "/", ""},
      {"http://user@host/", kQALSysInvalidUrl, "", 0, "", 0, "", "", "", ""},
      {"http://@h/", kQALSysInvalidUrl, "", 0, "", 0, "", "", "", ""},
      // Ports.
      {"http://h:8080", S_OK, "http://", 3, "h", 8080, "", "", "", ""},
      {"https://h:65535/", S_OK, "https://", 4, "h", 65535, "", "", "/", ""},
      {"http://h:0/", S_OK, "http://", 3, "h", 0, "", "", "/", ""},
      {"http://h:08/", S_OK, "http://", 3, "h", 8, "", "", "/", ""},
      {"https://h:/", S_OK, "https://", 4, "h", 443, "", "", "/", ""},
      {"http://h:99999/", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
      {"http://h:65536/", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
      {"http://h:x/", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
      {"http://h:+80/", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
      {"http://h:-1/", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
      {"http://h: 80/", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
      {"http://h:12345678/", kQALSysPortTooLong, "", 0, "", 0, "", "", "", ""},
      {"http://h:0000080/", S_OK, "http://", 3, "h", 80, "", "", "/", ""},
      // Bracketed hosts.
      {"https://[::1]:8080/x", S_OK, "https://", 4, "[::1]", 8080, "", "", "/x", ""},
      {"http://[::1]/", S_OK, "http://", 3, "[::1]", 80, "", "", "/", ""},
      {"http://[::1/", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
      {"http://[::1]x/", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
      // Paths and extra.
      {"http://h/a?x#y?z", S_OK, "http://", 3, "h", 80, "", "", "/a", "?x#y?z"},
      {"http://h/a#f?x", S_OK, "http://", 3, "h", 80, "", "", "/a#f", "?x"},
      {"http://h/a#f", S_OK, "http://", 3, "h", 80, "", "", "/a", "#f"},
      {"http://h/%41%zz", S_OK, "http://", 3, "h", 80, "", "", "/%41%zz", ""},
      {"x/y://h/z", S_OK, "x/y://", -1, "h", 80, "", "", "/z", ""},
      {"no scheme", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
      {"", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
  };
  for (const CrackCase& c : cases) {
    const Cracked got = CrackPointing(c.url);
    EXPECT_EQ(got.result, c.result) << c.url;
    if (c.result != S_OK) continue;
    EXPECT_EQ(got.scheme, c.scheme) << c.url;
    EXPECT_EQ(got.schemeNumber, c.schemeNumber) << c.url;
    EXPECT_EQ(got.host, c.host) << c.url;
    EXPECT_EQ(got.port, c.port) << c.url;
    EXPECT_EQ(got.user, c.user) << c.url;
    EXPECT_EQ(got.password, c.password) << c.url;
    EXPECT_EQ(got.path, c.path) << c.url;
    EXPECT_EQ(got.extra, c.extra) << c.url;
  }
  QALSysUrlComponents c;
  EXPECT_EQ(QALSysCrackUrl(nullptr, 3, 0, &c), E_INVALIDARG);
  EXPECT_EQ(QALSysCrackUrl("http://h", 8, 0, nullptr), E_INVALIDARG);
}

TEST(QALSysCrackUrl, MeasuringThenCopyingAndABufferOneByteShort) {
  const std::string url = "https://me:secret@Host.Example:8443/a/b?c=d#e";
  QALSysUrlComponents c;
  ASSERT_EQ(QALSysCrackUrl(url.data(), url.size(), 0, &c), S_OK);
  // Measuring touches no pointer.
  for (const char* p : {c.scheme, c.hostName, c.userName, c.password, c.urlPath, c.extraInfo}) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(c.schemeLength, 8u);
  EXPECT_EQ(c.hostNameLength, 12u);
  EXPECT_EQ(c.userNameLength, 2u);
  EXPECT_EQ(c.passwordLength, 6u);
  EXPECT_EQ(c.urlPathLength, 4u);
  EXPECT_EQ(c.extraInfoLength, 6u);
  EXPECT_EQ(c.port, 8443);

  char scheme[16], host[16], user[16], password[16], path[16], extra[16];
  QALSysUrlComponents copy;
  copy.scheme = scheme;
  copy.schemeLength = c.schemeLength + 1;
  copy.hostName = host;
  copy.hostNameLength = c.hostNameLength + 1;
  copy.userName = user;
  copy.userNameLength = c.userNameLength + 1;
  copy.password = password;
  copy.passwordLength = c.passwordLength + 1;
  copy.urlPath = path;
  copy.urlPathLength = c.urlPathLength + 1;
  copy.extraInfo = extra;
  copy.extraInfoLength = c.extraInfoLength + 1;
  ASSERT_EQ(QALSysCrackUrl(url.data(), url.size(), 0, &copy), S_OK);
  EXPECT_STREQ(scheme, "https://");
  EXPECT_STREQ(host, "Host.Example");
  EXPECT_STREQ(user, "me");
  EXPECT_STREQ(password, "secret");
  EXPECT_STREQ(path, "/a/b");
  EXPECT_STREQ(extra, "?c=d#e");
  EXPECT_EQ(copy.hostNameLength, 12u);
  EXPECT_EQ(copy.scheme, scheme);

  // No room for the NUL: the copy is refused.
  QALSysUrlComponents shortBuffer;
  char hostShort[12];
  shortBuffer.hostName = hostShort;
  shortBuffer.hostNameLength = sizeof hostShort;
  EXPECT_EQ(QALSysCrackUrl(url.data(), url.size(), 0, &shortBuffer), kQALSysInsufficientBuffer);
  EXPECT_EQ(shortBuffer.hostNameLength, 12u);
}

TEST(QALSysCrackUrl, AModeEncodesFirstAndPartsAreCopiedNotPointed) {
  const std::string url = "http://h/a b?c d";
  QALSysUrlComponents measure;
  ASSERT_EQ(QALSysCrackUrl(url.data(), url.size(), kQALSysUrlDefaultMode, &measure), S_OK);
  EXPECT_EQ(measure.urlPathLength, 6u);
  EXPECT_EQ(measure.extraInfoLength, 6u);

  char path[8];
  QALSysUrlComponents copy;
  copy.urlPath = path;
  copy.urlPathLength = sizeof path;
  ASSERT_EQ(QALSysCrackUrl(url.data(), url.size(), kQALSysUrlDefaultMode, &copy), S_OK);
  EXPECT_STREQ(path, "/a%20b");

  // The encoded text is gone when the call returns: nothing may point into it.
  QALSysUrlComponents point;
  point.urlPathLength = 1;
  EXPECT_EQ(QALSysCrackUrl(url.data(), url.size(), kQALSysUrlDefaultMode, &point), E_INVALIDARG);
  // A failing encoding is the crack's failure.
  const std::string ftp = "ftp://h/";
  EXPECT_EQ(QALSysCrackUrl(ftp.data(), ftp.size(), kQALSysUrlDefaultMode, &measure), E_INVALIDARG);
}

// One URL of the peer table; `difference` names why the crack and
// urllib.parse.urlsplit part ways (empty: they agree).
struct PeerCase {
  const char* url;
  const char* difference;
  // Pythons with the fix for bracketed hosts refuse the URL too: there the
  // two agree on the refusal.
  bool refusedByNewerPythons = false;
};

TEST(QALSysCrackUrl, AgreesWithPythonUrlsplit) {
  const PeerCase cases[] = {
      {"http://example.test/a/b?c=d#e", ""},
      {"https://Example.TEST:8443/", ""},
      {"http://h", ""},
      {"http://h?q=1", ""},
      {"http://h/?q=1&r=2#frag", ""},
      {"http://h#frag", ""},
      {"http://[::1]/x", ""},
      {"https://[2001:db8::1]:8443/a?b", ""},
      {"http://[fe80::1%25eth0]:81/", ""},
      {"http://u:p@h:81/x", ""},
      {"http://a:b@c@host/x", ""},
      {"http://:@h/", ""},
      {"http://a.test#@b.test/", ""},
      {"http://a.test?@b.test/", ""},
      {"http://h:/", ""},
      {"http://h:0/", ""},
      {"http://h:08/", ""},
      {"https://h:65535/x", ""},
      {"http://h:99999/", ""},
      {"http://h:65536/", ""},
      {"http://h:x/", ""},
      {"http://h:+80/", ""},
      {"http://h:12345678/", ""},
      {"http://[::1/", ""},
      {"ws://h/x", ""},
      {"wss://h/x?y", ""},
      {"http://h/a%20b?c%3Dd", ""},
      {"http://h/a?b?c#d#e", ""},
      {"http://user@host/", "the crack requires a \":\" in user information (0x80072EE5); RFC 3986 does not"},
      {"http://@h/", "the crack requires a \":\" in user information (0x80072EE5); RFC 3986 does not"},
      {"http://h/a#f?x", "the crack's path ends at the first \"?\" even inside a fragment; RFC 3986 ends it at \"#\""},
      {"HTTPS://h/", "the crack tells schemes apart case-sensitively, so HTTPS:// gets port 80, not 443"},
      {"http://[::1]x/", "the crack refuses text after \"]\" that is not a port; older urlsplits ignore it", true},
  };
  http_testing::ScratchFolder scratch;
  std::string list;
  for (const PeerCase& c : cases) list += std::string(c.url) + "\n";
  const std::string file = scratch.Write("urls.txt", list);
  // One line per URL: error, or host|port|path|query|fragment (port -1: none).
  const std::string script = scratch.Write("split.py",
                                           "import sys\n"
                                           "from urllib.parse import urlsplit\n"
                                           "for url in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
                                           "    try:\n"
                                           "        s = urlsplit(url)\n"
                                           "        port = s.port\n"
                                           "        if port is None: port = 443 if s.scheme == 'https' else 80\n"
                                           "        print('|'.join([s.hostname or '', str(port), s.path, s.query, s.fragment]))\n"
                                           "    except ValueError:\n"
                                           "        print('error')\n");
  std::istringstream lines(http_testing::Run("python3 " + script + " " + file));
  for (const PeerCase& c : cases) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << c.url;
    const Cracked got = CrackPointing(c.url);
    std::string ours = "error";
    if (got.result == S_OK) {
      std::string host = got.host;
      for (char& ch : host) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      std::string query, fragment;
      const std::size_t hash = got.extra.find('#');
      if (!got.extra.empty() && got.extra[0] == '?') query = got.extra.substr(1, hash == std::string::npos ? std::string::npos : hash - 1);
      if (hash != std::string::npos) fragment = got.extra.substr(hash + 1);
      ours = host + "|" + std::to_string(got.port) + "|" + got.path + "|" + query + "|" + fragment;
    }
    if (std::string(c.difference).empty()) {
      EXPECT_EQ(ours, expected) << c.url;
    } else if (c.refusedByNewerPythons && expected == "error") {
      EXPECT_EQ(ours, "error") << c.url;
    } else {
      EXPECT_NE(ours, expected) << c.url << " was listed as differing: " << c.difference;
    }
  }
}

TEST(QALSysUrlAuthorityEnd, EndsAtSlashQuestionMarkOrHash) {
  EXPECT_EQ(QALSysUrlAuthorityEnd("http://h/x", 7), 8u);
  EXPECT_EQ(QALSysUrlAuthorityEnd("http://h?x", 7), 8u);
  EXPECT_EQ(QALSysUrlAuthorityEnd("http://h#x", 7), 8u);
  EXPECT_EQ(QALSysUrlAuthorityEnd("http://h", 7), 8u);
}

}  // namespace
