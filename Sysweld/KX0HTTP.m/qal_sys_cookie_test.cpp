#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"
#include "Sysweld/KX0HTTP.m/qal_http_cookie_key_hash_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie_test_support.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "platform/free_port_test_support.h"
#include "platform/http_client_curl.h"
#include "platform/http_client_test_support.h"
#include "platform/tcp_socket.h"
#include "platform/temp_dir.h"

namespace {

using cookie_testing::CookieStoreTest;

// Every test of this program keeps its private cookie cache in a scratch
// folder (the drivers' tests file cookies too), removed at the end.
class CacheFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("QAL_COOKIE_CHILD") != nullptr) return;  // the parent's folder
    if (platform::MakePrivateTemporaryFolder("cookie-test-", folder_)) return;
    setenv("QMB_TVX_TMP", folder_.c_str(), 1);
    http_testing::FoldersRemovedAtExit::Add(folder_);
  }
  void TearDown() override {
    if (folder_.empty()) return;
    std::filesystem::remove_all(folder_);
    http_testing::FoldersRemovedAtExit::Forget(folder_);
  }

 private:
  std::string folder_;
};
::testing::Environment* const gCacheFolder = ::testing::AddGlobalTestEnvironment(new CacheFolderEnvironment);

using Store = CookieStoreTest;

TEST_F(Store, SecureCookiesComeOnlyFromAndGoOnlyOverSecureSchemes) {
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "a=plain", 2), S_OK);
  // Refused over http, yet it replaces the site's own cookie a.
  EXPECT_EQ(QALSysSetCookie("http://h.test/", "a=b; Secure", 2), E_FAIL);
  EXPECT_EQ(Get("https://h.test/"), "");
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "a=b; Secure", 2), S_OK);
  EXPECT_EQ(Get("https://h.test/"), "Cookie: a=b\r\n");
  EXPECT_EQ(Get("wss://h.test/"), "Cookie: a=b\r\n");
  EXPECT_EQ(Get("ws://h.test/"), "");
  EXPECT_EQ(Get("http://h.test/"), "");
  EXPECT_EQ(Get("other://h.test/"), "");
}

TEST_F(Store, PathsMatchOnASlashBoundary) {
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "p=1; Path=/ab", 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://h.test/a/b/page", "q=2", 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "r=3; Path=/x/", 2), S_OK);
  struct Row {
    const char* url;
    const char* line;
  } const rows[] = {
      {"https://h.test/ab", "Cookie: p=1\r\n"},       {"https://h.test/ab/x", "Cookie: p=1\r\n"},
      {"https://h.test/abc/x", ""},                   {"https://h.test/a/b", "Cookie: q=2\r\n"},
      {"https://h.test/a/b/c?x=/ab", "Cookie: q=2\r\n"}, {"https://h.test/a/bc", ""},
      {"https://h.test/x/", "Cookie: r=3\r\n"},       {"https://h.test/x", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(Get(row.url), row.line) << row.url;
}

TEST_F(Store, DomainsFollowRfc6265) {
  ASSERT_EQ(QALSysSetCookie("https://h.t/", "host=1", 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://h.t/", "wide=2; Domain=.H.T", 2), S_OK);
  EXPECT_EQ(Get("https://h.t/"), "Cookie: host=1; wide=2\r\n");
  EXPECT_EQ(Get("https://a.h.t/"), "Cookie: wide=2\r\n");
  EXPECT_EQ(Get("https://ah.t/"), "");
  // Another site's domain and a public suffix are refused, and such a cookie
  // does not remove the cookie of that domain either.
  ASSERT_EQ(QALSysSetCookie("https://x.example.com/", "wide=9; Domain=h.t", 2), E_FAIL);
  ASSERT_EQ(QALSysSetCookie("https://x.example.com/", "c=1; Domain=com", 2), E_FAIL);
  ASSERT_EQ(QALSysSetCookie("https://a.b.co.uk/", "c=1; Domain=co.uk", 2), E_FAIL);
  EXPECT_EQ(Get("https://a.h.t/"), "Cookie: wide=2\r\n");
  EXPECT_EQ(Get("https://y.example.com/"), "");
  EXPECT_EQ(QALSysCookieMaster::Count(), 2u);
}

TEST_F(Store, DomainsWithOneKeyHashStayApart) {
  // 'c' - 'a' = 2 and '0' - 'z' = -74: 2 * 37 * 37 - 74 * 37 = 0.
  const std::string first = "c0.test";
  const std::string second = "az.test";
  ASSERT_EQ(QALHttpCookieKeyHash(first), QALHttpCookieKeyHash(second));
  ASSERT_EQ(QALSysSetCookie(("https://" + first + "/").c_str(), "one=1", 2), S_OK);
  ASSERT_EQ(QALSysSetCookie(("https://" + second + "/").c_str(), "two=2", 2), S_OK);
  EXPECT_EQ(Get(("https://" + first + "/").c_str()), "Cookie: one=1\r\n");
  EXPECT_EQ(Get(("https://" + second + "/").c_str()), "Cookie: two=2\r\n");
}

// Names that share a key hash, as a hostile server can make them, do not
// share the store's buckets: the store's hash is keyed, and its key differs
// from one process to the next (the child prints its hash of one domain).
TEST(QALSysCookieStoreHashChild, Prints) {
  if (cookie_testing::ChildAction() != "hash") GTEST_SKIP() << "run by QALSysCookieStoreHash.KeyedPerProcess";
  std::ofstream(std::getenv("QAL_COOKIE_OUT")) << QALSysCookieStoreHash("example.com");
}

TEST(QALSysCookieStoreHash, KeyedPerProcess) {
  const std::vector<std::string> domains = cookie_testing::CollidingDomains(250);
  std::set<std::uint32_t> hashes;
  for (const std::string& domain : domains) {
    ASSERT_EQ(QALHttpCookieKeyHash(domain), QALHttpCookieKeyHash(domains.front()));
    hashes.insert(QALSysCookieStoreHash(domain));
  }
  EXPECT_GE(hashes.size(), 248u);  // 32-bit hashes of 250 names: a pair may meet by chance

  const std::uint32_t ours = QALSysCookieStoreHash("example.com");
  EXPECT_EQ(QALSysCookieStoreHash("example.com"), ours);
  std::uint32_t otherThread = 0;
  std::thread([&otherThread] { otherThread = QALSysCookieStoreHash("example.com"); }).join();
  EXPECT_EQ(otherThread, ours);

  http_testing::ScratchFolder scratch;
  const std::string out = scratch.Path() + "/hash";
  ASSERT_EQ(cookie_testing::RunChild("QALSysCookieStoreHashChild.Prints", "hash", "QAL_COOKIE_OUT='" + out + "'"), 0);
  std::ifstream in(out);
  std::uint32_t theirs = 0;
  ASSERT_TRUE(in >> theirs);
  EXPECT_NE(theirs, ours);
}

// A full store whose domains all share one key hash still gives each host
// its own cookies.
TEST_F(Store, CollidingDomainsFillTheStore) {
  const std::vector<std::string> domains = cookie_testing::CollidingDomains(250);
  for (std::size_t d = 0; d < domains.size(); ++d) {
    const std::string url = "https://www." + domains[d] + "/";
    for (int i = 0; i < 12; ++i) {
      const std::string line = "c" + std::to_string(i) + "=" + std::to_string(d) + "; Domain=" + domains[d];
      ASSERT_EQ(QALSysSetCookie(url.c_str(), line.c_str(), 2), S_OK);
    }
  }
  EXPECT_EQ(QALSysCookieMaster::Count(), kQALSysCookiesInAll);
  for (const std::size_t d : {0, 77, 249}) {
    std::string expected = "Cookie: ";
    for (int i = 0; i < 12; ++i) expected += (i == 0 ? "c" : "; c") + std::to_string(i) + "=" + std::to_string(d);
    EXPECT_EQ(Get(("https://a." + domains[d] + "/").c_str()), expected + "\r\n");
  }
}

// A domain holds at most 255 bytes; a host of any length is looked up by its
// suffixes of that length.
TEST_F(Store, LongHostsAndDomains) {
  std::string longest;  // 255 bytes: four 62-byte labels and a 3-byte one
  for (int i = 0; i < 4; ++i) longest += std::string(62, static_cast<char>('a' + i)) + ".";
  longest += "tst";
  ASSERT_EQ(longest.size(), kQALSysCookieDomainMax);
  EXPECT_EQ(QALSysSetCookie(("https://" + longest + "/").c_str(), "a=1", 2), S_OK);
  EXPECT_EQ(Get(("https://" + longest + "/").c_str()), "Cookie: a=1\r\n");
  EXPECT_EQ(QALSysSetCookie(("https://x." + longest + "/").c_str(), "b=1", 2), E_FAIL);
  EXPECT_EQ(QALSysSetCookie(("https://x." + longest + "/").c_str(), ("c=1; Domain=" + longest).c_str(), 2), S_OK);

  std::string host;
  for (int i = 0; i < 5000; ++i) host += "x.";
  host += longest;
  ASSERT_EQ(QALSysSetCookie("https://www.site.test/", "d=1; Domain=site.test", 2), S_OK);
  EXPECT_EQ(Get(("https://" + host + "/").c_str()), "Cookie: c=1\r\n");
  EXPECT_EQ(Get(("https://" + host.substr(0, host.size() - longest.size()) + "site.test/").c_str()),
            "Cookie: d=1\r\n");
  EXPECT_EQ(QALSysCookieMaster::Count(), 3u);
}

TEST_F(Store, ExpiryDeletesAndReplaces) {
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "a=1", 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "a=2", 2), S_OK);
  EXPECT_EQ(Get("https://h.test/"), "Cookie: a=2\r\n");
  EXPECT_EQ(QALSysCookieMaster::Count(), 1u);
  EXPECT_EQ(QALSysSetCookie("https://h.test/", "a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", 2), S_OK);
  EXPECT_EQ(QALSysCookieMaster::Count(), 0u);
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "b=1", 2), S_OK);
  EXPECT_EQ(QALSysSetCookie("https://h.test/", "b=; Max-Age=0", 2), S_OK);
  EXPECT_EQ(QALSysCookieMaster::Count(), 0u);
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "c=1; Expires=Wed, 09 Jun 21", 2), S_OK);
  EXPECT_EQ(Get("https://h.test/"), "Cookie: c=1\r\n");
}

// A cookie that expires while stored is not sent any more, and the look-up
// that meets it forgets it; the others of the host still go.
TEST_F(Store, ACookieExpiredInTheStoreIsForgottenByTheLookUp) {
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "a=1; Max-Age=1\r\nb=2", 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://w.h.test/", "c=3; Domain=h.test; Max-Age=1", 2), S_OK);
  EXPECT_EQ(Get("https://w.h.test/"), "Cookie: c=3\r\n");
  EXPECT_EQ(QALSysCookieMaster::Count(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Get("https://h.test/"), "Cookie: b=2\r\n");
  EXPECT_EQ(QALSysCookieMaster::Count(), 1u);
  EXPECT_EQ(Get("https://h.test/"), "Cookie: b=2\r\n");
  EXPECT_EQ(Get("https://w.h.test/"), "");
}

TEST_F(Store, OutputForms) {
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "a=1\r\nb=2; HttpOnly", 2), S_OK);
  EXPECT_EQ(Get("https://h.test/", 1), "Cookie: a=1; b=2\r\n");
  EXPECT_EQ(Get("https://h.test/", 1 | 2), "Cookie: a=1\r\nCookie: b=2\r\n");
  std::string text;
  EXPECT_EQ(QALSysGetCookie("https://h.test/", nullptr, &text, 0), S_OK);
  EXPECT_EQ(text, "Set-Cookie: a=1; Path=/; b=2; Path=/; HttpOnly");
  EXPECT_EQ(Get("https://h.test/", 2), "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/; HttpOnly\r\n");
  // Lines normalised: "Cookie: " gets "Set-" in front.
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "Cookie: c=3; Domain=h.test; Max-Age=100", 2), S_OK);
  EXPECT_EQ(Get("https://h.test/", 4, "c"), "Set-Cookie: c=3; Path=/; Domain=h.test; Max-Age=100\r\n");
}

TEST_F(Store, NameFilterTakesTheExactName) {
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "SID=1\r\nSID2=2", 2), S_OK);
  EXPECT_EQ(Get("https://h.test/", 1, "SID2"), "Cookie: SID2=2\r\n");
  EXPECT_EQ(Get("https://h.test/", 1, "SID"), "Cookie: SID=1\r\n");
  EXPECT_EQ(Get("https://h.test/", 1, "SI"), "");
}

TEST_F(Store, ErrorsAndNothingToSend) {
  std::string text = "left";
  EXPECT_EQ(QALSysGetCookie("https://h.test/", nullptr, &text, 1), kQALSysNoCookie);
  EXPECT_EQ(text, "");
  EXPECT_EQ(QALSysGetCookie(nullptr, nullptr, &text, 1), E_INVALIDARG);
  EXPECT_EQ(QALSysGetCookie("https://h.test/", nullptr, nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(QALSysGetCookie("not a url", nullptr, &text, 1), E_INVALIDARG);
  EXPECT_EQ(QALSysSetCookie(nullptr, "a=1", 2), E_INVALIDARG);
  EXPECT_EQ(QALSysSetCookie("https://h.test/", nullptr, 2), E_INVALIDARG);
  EXPECT_EQ(QALSysSetCookie("ftp://h.test/", "a=1", 2), E_FAIL);
  EXPECT_EQ(QALSysSetCookie("HTTPS://h.test/", "a=1", 2), E_FAIL);
  // A refused line refuses the later lines of the call too.
  EXPECT_EQ(QALSysSetCookie("http://h.test/", "a=1; Secure\r\nb=2", 2), E_FAIL);
  EXPECT_EQ(QALSysCookieMaster::Count(), 0u);
}

TEST_F(Store, BurnForgetsEveryCookie) {
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "a=1\r\nb=2", 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://g.test/", "c=3", 2), S_OK);
  EXPECT_EQ(QALSysBurnCookies(), S_OK);
  EXPECT_EQ(QALSysCookieMaster::Count(), 0u);
  EXPECT_EQ(Get("https://h.test/"), "");
}

TEST_F(Store, BoundsDropTheOldestFirst) {
  for (int i = 0; i < 51; ++i) {
    ASSERT_EQ(QALSysSetCookie("https://h.test/", ("c" + std::to_string(i) + "=1").c_str(), 2), S_OK);
  }
  EXPECT_EQ(QALSysCookieMaster::Count(), kQALSysCookiesPerDomain);
  EXPECT_EQ(Get("https://h.test/", 1, "c0"), "");
  EXPECT_EQ(Get("https://h.test/", 1, "c1"), "Cookie: c1=1\r\n");
  QALSysCookieMaster::ResetForTest();
  for (int domain = 0; domain < 61; ++domain) {
    const std::string url = "https://d" + std::to_string(domain) + ".test/";
    for (int i = 0; i < 50 && QALSysCookieMaster::Count() < kQALSysCookiesInAll + 1; ++i) {
      if (domain == 60 && i == 1) break;
      ASSERT_EQ(QALSysSetCookie(url.c_str(), ("c" + std::to_string(i) + "=1").c_str(), 2), S_OK);
    }
  }
  EXPECT_EQ(QALSysCookieMaster::Count(), kQALSysCookiesInAll);
  EXPECT_EQ(Get("https://d0.test/", 1, "c0"), "");
  EXPECT_EQ(Get("https://d0.test/", 1, "c1"), "Cookie: c1=1\r\n");
  EXPECT_EQ(Get("https://d60.test/", 1, "c0"), "Cookie: c0=1\r\n");
}

TEST_F(Store, LayerHookGivesTheRequestLine) {
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "a=1\r\nb=2", 2), S_OK);
  std::string value;
  EXPECT_EQ(QALSysGetCookieLocal("https://h.test/x", nullptr, &value, 1 | 4), S_OK);
  EXPECT_EQ(value, "Cookie: a=1; b=2\r\n");
}

TEST_F(Store, SixteenThreadsSetGetAndBurn) {
  std::atomic<int> sets{0};
  std::atomic<int> gets{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const std::string url = "https://t" + std::to_string(t % 4) + ".test/";
      for (int i = 0; i < 200; ++i) {
        if (QALSysSetCookie(url.c_str(), ("k" + std::to_string(t) + "=" + std::to_string(i)).c_str(), 2) != S_OK) {
          ++failures;
        }
        ++sets;
        std::string text;
        const ZYLSysResult got = QALSysGetCookie(url.c_str(), nullptr, &text, 1 | 4);
        if (got != S_OK && got != kQALSysNoCookie) ++failures;
        ++gets;
        if (t == 0 && i % 50 == 49) QALSysBurnCookies();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(sets.load(), 3200);
  EXPECT_EQ(gets.load(), 3200);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(QALSysCookieMaster::Count(), 16u);
}

// Sixteen threads look a host up while its cookies expire: a look-up meeting
// them under the shared lock goes again under the exclusive one, several at
// once. Every answer is counted: each is the whole set or the cookie that
// stays, never a part, and the expired ones end forgotten.
TEST_F(Store, SixteenThreadsLookUpWhileCookiesExpire) {
  // The cookie that stays is the parent domain's, taken before the host's:
  // a look-up that meets the host's expired ones has taken it already. One
  // call for the eight, so that they expire in the same second.
  ASSERT_EQ(QALSysSetCookie("https://w.h.test/",
                            "keep=1; Domain=h.test\r\ne0=0; Max-Age=1\r\ne1=1; Max-Age=1\r\ne2=2; Max-Age=1\r\n"
                            "e3=3; Max-Age=1\r\ne4=4; Max-Age=1; Domain=w.h.test\r\ne5=5; Max-Age=1; Domain=w.h.test\r\n"
                            "e6=6; Max-Age=1; Domain=w.h.test\r\ne7=7; Max-Age=1; Domain=w.h.test",
                            2),
            S_OK);
  const std::string whole = Get("https://w.h.test/");
  ASSERT_EQ(whole, "Cookie: keep=1; e0=0; e1=1; e2=2; e3=3; e4=4; e5=5; e6=6; e7=7\r\n");
  const std::string kept = "Cookie: keep=1\r\n";
  std::atomic<int> answers{0};
  std::atomic<int> wholes{0};
  std::atomic<int> keeps{0};
  std::atomic<int> others{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      // Until this thread has seen the set after the expiry a hundred times.
      for (int seenKept = 0; seenKept < 100 && std::chrono::steady_clock::now() < deadline;) {
        const std::string got = Get("https://w.h.test/");
        ++answers;
        if (got == whole) {
          ++wholes;
        } else if (got == kept) {
          ++keeps;
          ++seenKept;
        } else {
          ++others;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(keeps.load(), 1600);
  EXPECT_EQ(others.load(), 0);
  EXPECT_EQ(wholes.load() + keeps.load(), answers.load());
  EXPECT_EQ(QALSysCookieMaster::Count(), 1u);
}

// Runs a Python server in the background (with `arguments`) until the end of
// the test: `script` defines its handler class H.
class PythonServer {
 public:
  PythonServer(const http_testing::ScratchFolder& scratch, const std::string& script, const std::string& arguments) {
    // The handler class H of the script serves on a free port of 127.0.0.1.
    const std::string path = scratch.Write("server.py", script +
                                                            "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
                                                            "print(s.server_address[1], flush=True)\n"
                                                            "s.serve_forever()\n");
    const std::string portFile = scratch.Path() + "/port";
    pidFile_ = scratch.Path() + "/pid";
    std::system(("python3 '" + path + "' " + arguments + " > '" + portFile + "' 2>/dev/null & echo $! > '" +
                 pidFile_ + "'").c_str());
    for (int i = 0; i < 800 && port_.empty(); ++i) {
      std::ifstream(portFile) >> port_;
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~PythonServer() {
    std::string pid;
    std::ifstream(pidFile_) >> pid;
    if (!pid.empty()) std::system(("kill " + pid).c_str());
  }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;
  const std::string& Port() const { return port_; }

 private:
  std::string port_;
  std::string pidFile_;
};

// ---- The same cookies as curl's own engine ------------------------------------

// A Python server on 127.0.0.1: ".../set?c=<line>" answers the line as a
// Set-Cookie header, every other path echoes the request's Cookie header.
constexpr const char* kEchoServer = R"PY(
import http.server, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        self.send_response(200)
        if u.path.endswith('/set'):
            self.send_header('Set-Cookie', urllib.parse.parse_qs(u.query)['c'][0])
        body = (self.headers.get('Cookie') or '').encode()
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
)PY";

std::set<std::string> Pairs(std::string line) {
  static const std::string kPrefix = "Cookie: ";
  if (line.rfind(kPrefix, 0) == 0) line.erase(0, kPrefix.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::set<std::string> pairs;
  std::stringstream stream(line);
  for (std::string pair; std::getline(stream, pair, ';');) {
    while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
    if (!pair.empty()) pairs.insert(pair);
  }
  return pairs;
}

TEST_F(Store, SendsWhatCurlSends) {
  http_testing::ScratchFolder scratch;
  PythonServer server(scratch, kEchoServer, "");
  const std::string port = server.Port();
  ASSERT_FALSE(port.empty());
  struct Set {
    const char* host;
    const char* path;
    const char* line;
  } const sets[] = {
      {"www.example.com", "/", "host=1"},
      {"www.example.com", "/", "wide=2; Domain=example.com"},
      {"www.example.com", "/", "dotted=3; Domain=.EXAMPLE.com"},
      {"www.example.com", "/a/b/page", "deflt=4"},
      {"www.example.com", "/", "ab=5; Path=/ab"},
      {"www.example.com", "/", "gone=6; Expires=Wed, 09 Jun 2021 10:18:14 GMT"},
      {"www.example.com", "/", "later=7; Expires=Wed, 09 Jun 2100 10:18:14 GMT"},
      {"www.example.com", "/", "aged=8; Max-Age=3600"},
      {"www.example.com", "/", "zero=9; Max-Age=0"},
      {"www.example.com", "/", "sec=10; Secure"},
      {"www.example.com", "/", "suffix=11; Domain=com"},
      {"www.example.com", "/", "other=12; Domain=other.com"},
      {"a.b.co.uk", "/", "uk=13; Domain=co.uk"},
      {"a.b.co.uk", "/", "ukok=14; Domain=b.co.uk"},
      {"www.example.com", "/", "host=15"},
  };
  const std::string jar = scratch.Path() + "/jar";
  const std::string curl = "curl -s -c '" + jar + "' -b '" + jar + "' ";
  auto resolve = [&port](const std::string& host) { return "--resolve " + host + ":" + port + ":127.0.0.1 "; };
  for (const Set& set : sets) {
    // Both set the cookie through the same request, whose path gives the
    // default path.
    std::string path = set.path;
    path.erase(path.rfind('/') + 1);
    const std::string url = "http://" + std::string(set.host) + ":" + port + path + "set?c=" +
                            ZYLSysArgPercentEncode(set.line);
    const ZYLSysResult filed = QALSysSetCookie(url.c_str(), set.line, 2);
    EXPECT_TRUE(filed == S_OK || filed == E_FAIL) << set.line;
    http_testing::Run(curl + resolve(set.host) + "'" + url + "' -o /dev/null");
  }
  const char* const requests[] = {
      "www.example.com/", "www.example.com/a/b", "www.example.com/a/b/c", "www.example.com/a/bc",
      "www.example.com/ab", "www.example.com/abc", "x.www.example.com/", "example.com/",
      "y.example.com/ab/z", "a.b.co.uk/", "c.b.co.uk/", "other.com/",
  };
  for (const char* request : requests) {
    const std::string text(request);
    const std::string host = text.substr(0, text.find('/'));
    const std::string url = "http://" + host + ":" + port + text.substr(text.find('/'));
    const std::string theirs = http_testing::Run(curl + resolve(host) + "'" + url + "'");
    EXPECT_EQ(Pairs(Get(url.c_str())), Pairs(theirs)) << request;
  }
}

// Python's http.cookiejar as the independent engine for the order of the
// Cookie line: it sends longer paths first and keeps the order in which the
// cookies were first set otherwise (a cookie that replaces another keeps its
// place). It groups by domain before that, so the sequences below are those
// where grouping and creation agree; they differ from arrival order by a
// domain cookie set after a host cookie and by a replaced cookie.
constexpr const char* kCookieJarOrder = R"PY(
import email.message, http.cookiejar, sys, urllib.request
class Answer:
    def __init__(self, line):
        self.message = email.message.Message()
        self.message["Set-Cookie"] = line
    def info(self):
        return self.message
jar = http.cookiejar.CookieJar()
for step in sys.stdin.read().split("\n"):
    if not step: continue
    kind, url, line = (step.split(" ", 2) + [""])[:3]
    request = urllib.request.Request(url)
    if kind == "set":
        jar.extract_cookies(Answer(line), request)
    else:
        jar.add_cookie_header(request)
        print(request.get_header("Cookie", ""))
)PY";

TEST_F(Store, CookiesOfEqualPathLengthGoInCreationOrderAsPythonsJar) {
  const std::vector<std::vector<std::string>> scenarios = {
      // A host cookie, then a wider domain's: the host's was first.
      {"set http://www.example.com/ first=1", "set http://www.example.com/ wide=2; Domain=example.com",
       "get http://www.example.com/"},
      // A replaced cookie keeps its place.
      {"set http://www.example.com/ c=1", "set http://www.example.com/ d=2", "set http://www.example.com/ c=3",
       "get http://www.example.com/"},
      // Both at once, with a longer path ahead of them whatever its age.
      {"set http://a.b.example.com/ host=1", "set http://a.b.example.com/ mid=2; Domain=b.example.com",
       "set http://a.b.example.com/ top=3; Domain=example.com", "set http://a.b.example.com/ deep=4; Path=/x",
       "set http://a.b.example.com/ host=5", "get http://a.b.example.com/x/y", "get http://a.b.example.com/"},
  };
  http_testing::ScratchFolder scratch;
  const std::string program = scratch.Write("jar.py", kCookieJarOrder);
  for (const std::vector<std::string>& steps : scenarios) {
    QALSysCookieMaster::ResetForTest();
    std::string script;
    std::string ours;
    for (const std::string& step : steps) {
      script += step + "\n";
      const std::size_t space = step.find(' ');
      const std::size_t second = step.find(' ', space + 1);
      const std::string url = step.substr(space + 1, second - space - 1);
      if (step.compare(0, 4, "set ") == 0) {
        EXPECT_EQ(QALSysSetCookie(url.c_str(), step.substr(second + 1).c_str(), 2), S_OK) << step;
      } else {
        std::string line = Get(url.c_str());
        if (line.compare(0, 8, "Cookie: ") == 0) line.erase(0, 8);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        ours += line + "\n";
      }
    }
    const std::string theirs = http_testing::Run("printf '%s' '" + script + "' | python3 '" + program + "'");
    EXPECT_EQ(ours, theirs) << script;
  }
}

// ---- With the hub on -------------------------------------------------------------

// A Python stand-in of the hub's two cookie commands: it logs each request
// line and its Proxy-Authorization, and answers "-5\nCookie: x=1\r\n" to
// GetCookie, "7" to BurnCookie, "0" to ZYLSysTSAddArg.
constexpr const char* kHubStandIn = R"PY(
import http.server, sys
log = open(sys.argv[1], 'a')
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        log.write(self.path + ' ' + (self.headers.get('Proxy-Authorization') or '-') + '\n'); log.flush()
        body = b'0'
        if self.path.startswith('/VqHub/GetCookie'): body = b'-5\nCookie: x=1\r\n'
        if self.path.startswith('/VqHub/BurnCookie'): body = b'7'
        self.send_response(200)
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body)
)PY";

// The socket driver (kind D, "HTTPDriver=1") carries the hub's commands here.
bool SocketDriverRegistered() {
  QALHttpDriver* driver = QALHttpMakeDriver('D', nullptr, 1, 1);
  if (driver == nullptr) return false;
  driver->Release();
  return true;
}

TEST(QALSysCookieHubChild, AsksTheHub) {
  if (cookie_testing::ChildAction() != "hub") GTEST_SKIP() << "run by QALSysCookieHub.AsksTheHub";
  ASSERT_TRUE(IsZYLCommunicationHubOn());
  EXPECT_EQ(QALSysSetCookie("https://h.test/", "a=1", 2), S_OK);
  EXPECT_EQ(QALSysCookieMaster::Count(), 0u);
  std::string text;
  EXPECT_EQ(QALSysGetCookie("https://h.test/a&b=c?d e", "SID&x", &text, 3), -5);
  EXPECT_EQ(text, "Cookie: x=1\r\n");
  EXPECT_EQ(QALSysBurnCookies(), 7);
  EXPECT_EQ(ZYLSysTSAddArg("Password", "se&cret"), 0);
}

// Through each driver: the socket driver ("HTTPDriver=1") and the default
// one; a proxy in the environment would refuse every request.
TEST(QALSysCookieHub, AsksTheHub) {
  http_testing::ScratchFolder scratch;
  const std::string log = scratch.Path() + "/log";
  PythonServer server(scratch, kHubStandIn, "'" + log + "'");
  const std::string port = server.Port();
  ASSERT_FALSE(port.empty());
  const std::string runtime = scratch.Path() + "/run";
  setenv("ZYLLD_RUNTIME_DIR", runtime.c_str(), 1);
  std::string token;
  ASSERT_EQ(ZYLSysWriteHubCredentials(std::stoi(port), token), 0);
  const std::string expectedAuth = QALHttpHubProxyAuthorization(token);
  for (const char* driver : {"HTTPDriver=1", ""}) {
    if (*driver != '\0' && !SocketDriverRegistered()) continue;
    std::ofstream(log, std::ios::trunc).close();
    EXPECT_EQ(cookie_testing::RunChild("QALSysCookieHubChild.AsksTheHub", "hub",
                                       std::string(driver) + " ZYLCommunicationHub=" + port + " ZYLLD_RUNTIME_DIR='" +
                                           runtime + "' http_proxy=http://127.0.0.1:1 https_proxy=http://127.0.0.1:1"),
              0)
        << driver;
    std::ifstream in(log);
    std::stringstream lines;
    lines << in.rdbuf();
    EXPECT_EQ(lines.str(), "/VqHub/GetCookie?Url=https%3A%2F%2Fh.test%2Fa%26b%3Dc%3Fd%20e&Params=SID%26x&Flags=3 " +
                               expectedAuth + "\n/VqHub/BurnCookie " + expectedAuth +
                               "\n/VqHub/ZYLSysTSAddArg?ArgName=Password&ArgValue=se%26cret " + expectedAuth + "\n")
        << driver;
  }
  ZYLSysRemoveHubCredentials(std::stoi(port));
  unsetenv("ZYLLD_RUNTIME_DIR");
}

// ---- The argument mirror into the process's own hub ----------------------------

// A hub served by threads of the process that mirrors into it: for each
// request it reads the named argument from the process's argument store and
// looks at the cookie store (either would wait for ever if the mirror held
// that store's lock), notes what it read, and answers; the request for the
// name "Slow" is answered only once released.
class InProcessHub {
 public:
  struct Seen {
    std::string target;
    std::string name;
    std::string stored;  // the argument's value as the store held it
    bool authorized = false;
  };

  InProcessHub() {
    std::vector<platform::TcpEndpoint> endpoints;
    EXPECT_FALSE(platform::TcpResolve("127.0.0.1", 0, AF_INET, true, endpoints));
    if (endpoints.empty()) return;
    EXPECT_FALSE(platform::TcpOpen(AF_INET, listener_));
    EXPECT_FALSE(platform::TcpBind(listener_.Get(), endpoints.front()));
    EXPECT_FALSE(platform::TcpListen(listener_.Get(), 64));
    EXPECT_FALSE(platform::TcpLocalPort(listener_.Get(), port_));
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~InProcessHub() {
    Release();
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
  }
  InProcessHub(const InProcessHub&) = delete;
  InProcessHub& operator=(const InProcessHub&) = delete;

  int Port() const { return port_; }
  // The Proxy-Authorization value every request must carry.
  void Expect(const std::string& authorization) {
    std::lock_guard<std::mutex> hold(mutex_);
    authorization_ = authorization;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `count` requests arrived (up to a minute).
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return seen_.size() >= count; });
  }
  std::vector<Seen> SeenSoFar() {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }

 private:
  void Accept() {
    while (!stop_) {
      if (platform::TcpWaitReadable(listener_.Get(), platform::TcpDeadlineIn(std::chrono::milliseconds(50)))) {
        continue;
      }
      auto connection = std::make_shared<platform::UniqueFd>();
      if (platform::TcpAccept(listener_.Get(), *connection)) continue;
      connections_.emplace_back([this, connection] { Serve(connection->Get()); });
    }
  }

  void Serve(int fd) {
    const platform::TcpDeadline deadline = platform::TcpDeadlineIn(std::chrono::seconds(60));
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const long got = platform::TcpReceiveSome(fd, buffer, sizeof buffer, false, deadline);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    Seen seen;
    const std::size_t space = request.find(' ');
    seen.target = request.substr(space + 1, request.find(" HTTP/") - space - 1);
    const std::size_t nameAt = seen.target.find("ArgName=");
    if (nameAt != std::string::npos) {
      seen.name = seen.target.substr(nameAt + 8, seen.target.find('&', nameAt) - nameAt - 8);
    }
    ZYLSysTSGetArg(seen.name, nullptr, &seen.stored);
    std::string cookies;
    QALSysGetCookieLocal("http://h.test/", nullptr, &cookies, kQALSysCookieRequestForm | kQALSysCookieNoImport);
    {
      std::unique_lock<std::mutex> hold(mutex_);
      seen.authorized = request.find("\r\nProxy-Authorization: " + authorization_ + "\r\n") != std::string::npos;
      seen_.push_back(seen);
      changed_.notify_all();
      if (seen.name == "Slow") changed_.wait_for(hold, std::chrono::seconds(60), [this] { return released_; });
    }
    static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n0";
    platform::TcpSendAll(fd, kAnswer.data(), kAnswer.size(), deadline);
  }

  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's alone until it ends
  std::mutex mutex_;                      // guards the fields below
  std::condition_variable changed_;
  std::string authorization_;
  std::vector<Seen> seen_;
  bool released_ = false;
};

// Ends the process with a message when a step hangs (a deadlock leaves
// threads that can never be joined).
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> hold(mutex_);
          if (!done_.wait_for(hold, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "deadlock: a mirrored argument did not return\n");
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// With the hub on, and the hub served by this very process: a mirrored
// argument is already readable when the hub hears of it, and while the hub
// holds back one answer the store stays open to readers and to other
// writers, whose mirrors are all answered (21 sent, 21 heard).
TEST(QALSysArgMirrorChild, IntoItsOwnProcess) {
  if (cookie_testing::ChildAction() != "mirror") GTEST_SKIP() << "run by QALSysArgMirror.IntoItsOwnProcess";
  Watchdog watchdog(std::chrono::seconds(150));
  InProcessHub hub;
  ASSERT_NE(hub.Port(), 0);
  std::string token;
  ASSERT_EQ(ZYLSysWriteHubCredentials(hub.Port(), token), 0);
  hub.Expect(QALHttpHubProxyAuthorization(token));
  // The hub switch is read once per process: here, first.
  setenv("ZYLCommunicationHub", std::to_string(hub.Port()).c_str(), 1);
  ASSERT_TRUE(IsZYLCommunicationHubOn());

  std::thread slow([] { EXPECT_EQ(ZYLSysTSAddArg("Slow", "s&1"), 0); });
  ASSERT_TRUE(hub.WaitFor(1));
  std::string value;
  EXPECT_EQ(ZYLSysTSGetArg("Slow", nullptr, &value), 0);
  EXPECT_EQ(value, "s&1");
  std::vector<std::thread> setters;
  for (int t = 0; t < 4; ++t) {
    setters.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ZYLSysTSAddArg("A" + std::to_string(t) + "_" + std::to_string(i), "v " + std::to_string(i)), 0);
      }
    });
  }
  for (std::thread& setter : setters) setter.join();
  EXPECT_EQ(hub.SeenSoFar().size(), 21u);
  hub.Release();
  slow.join();

  const std::vector<InProcessHub::Seen> seen = hub.SeenSoFar();
  EXPECT_EQ(seen.size(), 21u);
  std::set<std::string> names;
  for (const InProcessHub::Seen& one : seen) {
    names.insert(one.name);
    EXPECT_TRUE(one.authorized) << one.target;
    // Percent-encoded, and the value the store held when the hub asked.
    EXPECT_EQ(one.target, ZYLSysTSArgMirrorTarget(one.name, &one.stored));
  }
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(seen.front().target, "/VqHub/ZYLSysTSAddArg?ArgName=Slow&ArgValue=s%261");
  ZYLSysRemoveHubCredentials(hub.Port());
}

TEST(QALSysArgMirror, IntoItsOwnProcess) {
  http_testing::ScratchFolder scratch;
  const std::string runtime = scratch.Path() + "/run";
  struct Row {
    const char* driver;  // the driver switch
  } const rows[] = {{"HTTPDriver=1"}, {""}};
  for (const Row& row : rows) {
    if (row.driver[0] != '\0' && !SocketDriverRegistered()) continue;
    EXPECT_EQ(cookie_testing::RunChild("QALSysArgMirrorChild.IntoItsOwnProcess", "mirror",
                                       std::string(row.driver) + " ZYLLD_RUNTIME_DIR='" + runtime +
                                           "' http_proxy=http://127.0.0.1:1 https_proxy=http://127.0.0.1:1"),
              0)
        << row.driver;
  }
}

// ---- End to end through each driver ---------------------------------------------

// An origin over http and TLS (arguments: http port, TLS port, certificate,
// key): ".../set?c=<line>" answers the line as a Set-Cookie header, every
// other path echoes the request's Cookie header as its body.
constexpr const char* kDriverOrigin = R"PY(
import http.server, ssl, sys, threading, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        self.send_response(200)
        if u.path == '/set':
            self.send_header('Set-Cookie', urllib.parse.parse_qs(u.query)['c'][0])
        body = (self.headers.get('Cookie') or '').encode()
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
plain = Server(('127.0.0.1', int(sys.argv[1])), H)
tls = Server(('127.0.0.1', int(sys.argv[2])), H)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[4])
tls.socket = context.wrap_socket(tls.socket, server_side=True)
for s in (plain, tls): threading.Thread(target=s.serve_forever, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
)PY";

std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string ClientGet(QALHttpClient& client, const std::string& url, ZYLSysResult* result) {
  void* body = nullptr;
  int length = 0;
  *result = client.Get(url.c_str(), 0, &body, &length, nullptr);
  std::string text = body != nullptr ? std::string(static_cast<char*>(body), static_cast<std::size_t>(length)) : "";
  std::free(body);
  return text;
}

// In a process of its own ("HTTPDriver" is read once per process): the
// origin's cookie comes back on the next request of a default client, and
// after the burn no longer.
// The first client is destroyed right after its last answer, while its
// download worker still holds its driver, and the burn closes the request
// under the cached connection meanwhile.
TEST(QALSysCookieDriverChild, SetSentAndBurnt) {
  if (cookie_testing::ChildAction() != "driver") GTEST_SKIP() << "run by QALSysCookieDriver.SetSentAndBurnt";
  const std::string base = EnvText("QAL_COOKIE_BASE");
  const std::string line = EnvText("QAL_COOKIE_LINE");
  ZYLSysResult result = -1;
  {
    QALHttpClient client;
    ASSERT_NE(client.Driver(), nullptr);
    EXPECT_EQ(std::string(1, static_cast<char>(client.Driver()->GetType())), EnvText("QAL_COOKIE_KIND"));
    EXPECT_EQ(ClientGet(client, base + "/set?c=" + ZYLSysArgPercentEncode(line), &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ClientGet(client, base + "/echo", &result), line.substr(0, line.find(';')));
    EXPECT_EQ(result, 0);
  }
  EXPECT_EQ(QALSysBurnCookies(), S_OK);
  // The burn also closes the WinINet handles the caches hold, so the next
  // request is a new client's (as after a logout).
  QALHttpClient after;
  ASSERT_NE(after.Driver(), nullptr);
  EXPECT_EQ(ClientGet(after, base + "/echo", &result), "");
  EXPECT_EQ(result, 0);
}

TEST(QALSysCookieDriver, SetSentAndBurnt) {
  http_testing::ScratchFolder scratch;
  const std::string certs = scratch.Path() + "/certs";
  ASSERT_EQ(platform::testing::MakeTestCertificates(certs), 0);
  const std::string port = std::to_string(platform::testing::FreeLoopbackPort());
  const std::string tlsPort = std::to_string(platform::testing::FreeLoopbackPort());
  platform::testing::HttpPeers origin(scratch.Path(), {port, tlsPort, certs + "/valid.pem", certs + "/valid.key"},
                                      kDriverOrigin);
  ASSERT_TRUE(origin.Ready());
  struct Row {
    const char* environment;  // the driver switch
    const char* kind;         // the driver's type letter
    std::string base;
    const char* line;
    bool needsSeams;          // the test CA is a test seam of the layer
  } const rows[] = {
      {"HTTPDriver=1", "D", "http://127.0.0.1:" + port, "sid=socket; Path=/", false},
      {"", "W", "http://127.0.0.1:" + port, "sid=plain; Path=/", false},
      {"", "W", "https://localhost:" + tlsPort, "sid=tls; Secure; HttpOnly", true},
  };
  for (const Row& row : rows) {
    if (row.needsSeams && !platform::HttpTestSeamsCompiled()) continue;
    if (row.kind[0] == 'D' && !SocketDriverRegistered()) continue;
    EXPECT_EQ(cookie_testing::RunChild("QALSysCookieDriverChild.SetSentAndBurnt", "driver",
                                       std::string(row.environment) + " QMB_TVX_TMP='" + scratch.Path() +
                                           "' ZYLLD_HTTP_CA_FILE='" + certs +
                                           "/ca.pem' QAL_COOKIE_KIND=" + row.kind + " QAL_COOKIE_BASE='" + row.base +
                                           "' QAL_COOKIE_LINE='" + row.line + "'"),
              0)
        << row.kind << " " << row.base;
  }
}

}  // namespace
