#include "Sysweld/KX0HTTP.m/qal_http_wdriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_handle_caches.h"
#include "Sysweld/KX0HTTP.m/qal_http_peer_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_scripted_driver_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"
#include "platform/free_port_test_support.h"
#include "platform/http_client_curl.h"
#include "platform/http_client_fake_test_support.h"
#include "platform/http_client_test_support.h"
#include "platform/registry.h"

namespace {

using platform::HttpHandle;
using Behaviour = platform::testing::FakeHttpBackend::Behaviour;

// ---- Peers ----------------------------------------------------------------------

// An origin over http and TLS that logs one line per request: the client's
// port, the verb, the target and the header lines ("|"-joined).
const char* kOriginScript = R"PY(
import base64, gzip, hashlib, ssl, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
LOG = sys.argv[1]
lock = threading.Lock()
def log(line):
    with lock:
        with open(LOG, "a") as f: f.write(line + "\n")
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, body, status=200, extra=()):
        self.send_response(status)
        for k, v in extra: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def body(self):
        sizes = []; data = b""
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            while True:
                n = int(self.rfile.readline().strip().split(b";")[0], 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""): pass
                    break
                data += self.rfile.read(n); sizes.append(n); self.rfile.readline()
        else:
            data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        return data, sizes
    def any(self):
        data, sizes = self.body()
        log("%d %s %s %s" % (self.client_address[1], self.command, self.path,
                             "|".join("%s: %s" % (k, v) for k, v in self.headers.items())))
        p = self.path
        if p == "/hello": self.reply(b"hello world")
        elif p == "/echo":
            self.reply(("%s %s;sizes=%s;length=%d;sha=%s" % (self.command, self.headers.get("Content-Type"),
                        ",".join(map(str, sizes)), len(data), hashlib.sha256(data).hexdigest())).encode())
        elif p == "/gzip":
            self.reply(gzip.compress(b"compressed text " * 4096, mtime=0), extra=[("Content-Encoding", "gzip")])
        elif p.startswith("/redirect?"): self.reply(b"", 302, [("Location", p.split("?", 1)[1])])
        elif p == "/auth":
            if self.headers.get("Authorization", "") == "Basic " + base64.b64encode(b"user:pw").decode():
                self.reply(b"welcome")
            else:
                self.reply(b"who", 401, [("WWW-Authenticate", 'Basic realm="t"')])
        else: self.reply(b"none", 404)
    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = any
class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
for spec in sys.argv[2:]:
    parts = spec.split(":")
    server = Server(("127.0.0.1", int(parts[1])), H)
    if parts[0] == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(parts[2], parts[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
)PY";

// The CA file the layer trusts besides the system's, set before the layer's
// first request of this process (it reads the seam once).
// The folder goes when the process ends.
const std::string& Certificates() {
  struct Folder {
    Folder() : path("/tmp/http-wdriver-test-" + std::to_string(getpid())) {
      EXPECT_EQ(platform::testing::MakeTestCertificates(path), 0);
      setenv("ZYLLD_HTTP_CA_FILE", (path + "/ca.pem").c_str(), 1);
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static const Folder folder;
  return folder.path;
}

struct Origin {
  http_testing::ScratchFolder scratch;
  int port = platform::testing::FreeLoopbackPort();
  int tlsPort = platform::testing::FreeLoopbackPort();
  std::string log = scratch.Path() + "/requests.log";
  std::unique_ptr<platform::testing::HttpPeers> peers;

  explicit Origin(const std::string& certificate = "valid") {
    const std::string& certs = Certificates();
    peers = std::make_unique<platform::testing::HttpPeers>(
        scratch.Path(),
        std::vector<std::string>{log, "http:" + std::to_string(port),
                                 "tls:" + std::to_string(tlsPort) + ":" + certs + "/" + certificate + ".pem:" + certs +
                                     "/" + certificate + ".key"},
        kOriginScript);
  }
  std::string Http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string Https(const std::string& path) const { return "https://localhost:" + std::to_string(tlsPort) + path; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int Count(const std::string& path) const {
    int count = 0;
    for (const std::string& line : Lines()) count += line.find(" " + path + " ") != std::string::npos ? 1 : 0;
    return count;
  }
};

// A Get through a default client: the result, the body.
struct Fetched {
  ZYLSysResult result = 0;
  std::string body;
};
Fetched ClientGet(QALHttpClient& client, const std::string& url) {
  Fetched out;
  void* body = nullptr;
  int length = 0;
  out.result = client.Get(url.c_str(), 0, &body, &length, nullptr);
  if (body != nullptr) out.body.assign(static_cast<char*>(body), static_cast<std::size_t>(length));
  std::free(body);
  return out;
}

// The socket driver (0) and the WinINet driver (1), with a short receive
// time-out so that a driver waiting on a peer that waits too ends soon.
QALHttpDriver* MakeKind(int kind) {
  QALHttpDriver* driver = kind == 0 ? QALHttpMakeDriver('D', nullptr, 1, 1) : QALHttpMakeWDriver(nullptr, 1, 1);
  const int receiveMs = 3000;
  if (driver != nullptr) driver->SetOptions(6, &receiveMs, 4);
  return driver;
}

// A driver of the test: its workers go back to their pools at the end, as a
// client's destructor gives them back.
template <typename Driver>
class Held {
 public:
  explicit Held(Driver* driver) : driver_(driver) {}
  ~Held() {
    driver_->ReleaseThreads();
    driver_.reset();
    http_testing::ExpectWorkersBack();
  }
  Driver* get() const { return driver_.get(); }
  Driver* operator->() const { return driver_.get(); }

 private:
  QALSysRefHolder<Driver> driver_;
};

bool SeamsOrSkip() { return platform::HttpTestSeamsCompiled(); }
#define SKIP_WITHOUT_SEAMS() \
  if (!SeamsOrSkip()) GTEST_SKIP() << "no test seams in this build"

// ---- The client end to end ------------------------------------------------------

TEST(QALHttpWDriverWire, TheDefaultClientTakesTheWinINetDriverOverHttpAndHttps) {
  SKIP_WITHOUT_SEAMS();
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  QALHttpClient client;
  ASSERT_NE(client.Driver(), nullptr);
  EXPECT_EQ(client.Driver()->GetType(), 'W');
  for (const std::string& url : {origin.Http("/hello"), origin.Https("/hello")}) {
    const Fetched got = ClientGet(client, url);
    EXPECT_EQ(got.result, 0) << url;
    EXPECT_EQ(got.body, "hello world") << url;
    EXPECT_EQ(client.Driver()->GetType(), 'W');
  }
  // A body with its type and the caller's header, over both schemes.
  for (const std::string& url : {origin.Http("/echo"), origin.Https("/echo")}) {
    client.AddRequestHeaders("X-Caller: yes\r\n", kQALHttpHeaderReplace);
    void* body = nullptr;
    int length = 0;
    const std::string data = "name=value";
    EXPECT_EQ(client.PostData(url.c_str(), 0, data.data(), data.size(), 1, nullptr, &body, &length), 0) << url;
    const std::string text(static_cast<char*>(body), static_cast<std::size_t>(length));
    std::free(body);
    EXPECT_EQ(text.rfind("POST ", 0), 0u) << text;
    EXPECT_NE(text.find("length=10;sha=" + http_testing::Run("printf name=value | sha256sum | cut -c1-64")
                                                 .substr(0, 64)),
              std::string::npos)
        << text;
  }
  const std::vector<std::string> lines = origin.Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("User-Agent: QUILLON HTTP CLIENT v3.0-VQ_W"), std::string::npos) << line;
    EXPECT_NE(line.find("X-ZYL-HTTP-RID: "), std::string::npos) << line;
  }
  EXPECT_NE(lines[2].find("Content-Length: 10"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("X-Caller: yes"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("Content-Type: "), std::string::npos) << lines[3];
}

TEST(QALHttpWDriverWire, TenRequestsShareOneConnectionAndAChunkedUploadArrivesWhole) {
  SKIP_WITHOUT_SEAMS();
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  QALHttpClient client;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ClientGet(client, origin.Http("/hello")).body, "hello world") << i;
  std::set<std::string> ports;
  for (const std::string& line : origin.Lines()) ports.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(ports.size(), 1u);

  // Chunks of the caller's sizes, the last chunk written by the driver, on
  // the same client: the request-by-request calls after bodies read to
  // their end still get a download worker.
  QALHttpClient& uploader = client;
  ASSERT_EQ(uploader.OpenRequest("POST", origin.Http("/echo").c_str(), 0, nullptr), 0);
  ASSERT_EQ(uploader.SendRequest(nullptr, 0), 0);
  std::string all;
  for (std::size_t size : {65515u, 10u, 3000u}) {
    const std::string piece(size, static_cast<char>('a' + size % 26));
    all += piece;
    ASSERT_EQ(uploader.SendRawData(piece.data(), piece.size()), 0);
  }
  ASSERT_GE(uploader.SendRawData(nullptr, 0), 0);
  std::size_t length = 0;
  char* body = nullptr;
  ASSERT_EQ(uploader.GetBody(&length, &body), 0);
  const std::string text(body, length);
  std::free(body);
  http_testing::ScratchFolder scratch;
  const std::string sum = http_testing::Run("sha256sum '" + scratch.Write("all", all) + "' | cut -c1-64").substr(0, 64);
  EXPECT_NE(text.find("sizes=65515,10,3000;length=68525;sha=" + sum), std::string::npos) << text;
}

// What QALSysBurnCookies does to the handle caches (at a logout): every
// cached session and connection is closed, with the requests under them.
void EmptyTheHandleCaches() {
  ZYLSysCleanAllconnection();
  ZYLSysCleanAllSession();
  ZYLSysCleanAllHdlSessionConnection();
}

// A client destroyed right after its answer leaves its driver, and the
// driver's record, to the download worker, which lets them go a moment
// later, while this thread closes the connections and sessions (and the
// request handle under them). The layer's closing notice of that request
// never reaches the freed record (ASan would stop the run).
TEST(QALHttpWDriverLifetime, ClientsDestroyedRightAfterTheirAnswersWhileTheCachesAreEmptied) {
  SKIP_WITHOUT_SEAMS();
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  constexpr int kRounds = 15;
  int answered = 0;
  for (int i = 0; i < kRounds; ++i) {
    {
      QALHttpClient client;
      const Fetched got = ClientGet(client, origin.Http("/hello"));
      EXPECT_EQ(got.result, 0) << i;
      answered += got.body == "hello world" ? 1 : 0;
    }
    EmptyTheHandleCaches();
  }
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(origin.Count("/hello"), kRounds);
}

// A client that outlives the emptying of the caches opens a new session and
// connection for its next request instead of sending on closed ones.
TEST(QALHttpWDriverLifetime, AClientGoesOnAfterTheCachesAreEmptied) {
  SKIP_WITHOUT_SEAMS();
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  QALHttpClient client;
  for (int i = 0; i < 3; ++i) {
    const Fetched got = ClientGet(client, origin.Http("/hello"));
    EXPECT_EQ(got.result, 0) << i;
    EXPECT_EQ(got.body, "hello world") << i;
    EmptyTheHandleCaches();
  }
  EXPECT_EQ(origin.Count("/hello"), 3);
}

TEST(QALHttpWDriverWire, RedirectsGzipAndSchemes) {
  SKIP_WITHOUT_SEAMS();
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  QALHttpClient client;
  // http -> https: the driver answers 1794 and the client follows in its
  // second attempt.
  const Fetched up = ClientGet(client, origin.Http("/redirect?" + origin.Https("/hello")));
  EXPECT_EQ(up.result, 0);
  EXPECT_EQ(up.body, "hello world");
  EXPECT_EQ(origin.Count("/hello"), 1);
  // https -> http is refused.
  const Fetched down = ClientGet(client, origin.Https("/redirect?" + origin.Http("/hello")));
  EXPECT_LT(down.result, 0);
  EXPECT_EQ(origin.Count("/hello"), 1);
  // A gzip body decodes to what curl --compressed gets.
  const Fetched gzip = ClientGet(client, origin.Http("/gzip"));
  EXPECT_EQ(gzip.result, 0);
  EXPECT_EQ(gzip.body, http_testing::Run("curl -s --compressed '" + origin.Http("/gzip") + "'"));
  EXPECT_EQ(gzip.body.size(), 16u * 4096u);
  // The driver's own request (curl's came after it).
  const std::vector<std::string> lines = origin.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("Accept-Encoding: gzip, deflate"), std::string::npos);
}

// Sixteen threads, a client each, a hundred requests each, one server: every
// answer is counted (also run under ThreadSanitizer by tools/test.sh).
// Plain http only: it runs in builds without the test seams too (the
// ThreadSanitizer build of tools/test.sh).
TEST(LongQALHttpWDriverConcurrency, SixteenThreadsMakeAHundredRequestsEach) {
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  constexpr int kThreads = 16;
  constexpr int kRequests = 100;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      QALHttpClient client;
      for (int i = 0; i < kRequests; ++i) {
        const Fetched got = ClientGet(client, origin.Http("/hello"));
        ++(got.result == 0 && got.body == "hello world" ? answered : failed);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kRequests);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(origin.Count("/hello"), kThreads * kRequests);
}

// ---- Certificates -----------------------------------------------------------------

// A driver whose trace goes to the test's capture.
class TracedWDriver : public QALHttpWDriver {
 public:
  TracedWDriver() : QALHttpWDriver(nullptr, 1, 1) {}
  void SetTracer(ZYLSysTracer* tracer) {
    ZYLSysTrace::ReleaseTracer(&tracer_);
    tracer_ = tracer;
  }
};

ZYLSysResult DriverGet(QALHttpDriver* driver, const std::string& url, std::string* text = nullptr) {
  void* body = nullptr;
  int length = 0;
  const ZYLSysResult result = driver->Get(url.c_str(), 0, &body, &length, nullptr);
  if (text != nullptr && body != nullptr) text->assign(static_cast<char*>(body), static_cast<std::size_t>(length));
  std::free(body);
  return result;
}

TEST(QALHttpWDriverCertificates, FailuresGiveTheirCodesAndOnlyTheUnknownCaBitRelaxesItsCheck) {
  SKIP_WITHOUT_SEAMS();
  struct Case {
    const char* certificate;
    ZYLSysResult strict;   // without flags
    ZYLSysResult relaxed;  // with 0x100
  };
  const Case cases[] = {{"expired", static_cast<ZYLSysResult>(0x80072F05u), static_cast<ZYLSysResult>(0x80072F05u)},
                        {"wronghost", static_cast<ZYLSysResult>(0x80072F06u), static_cast<ZYLSysResult>(0x80072F06u)},
                        {"self", static_cast<ZYLSysResult>(0x80072F0Du), 0}};
  for (const Case& c : cases) {
    Origin origin(c.certificate);
    ASSERT_TRUE(origin.peers->Ready());
    Held<QALHttpDriver> strict(QALHttpMakeWDriver(nullptr, 1, 1));
    EXPECT_EQ(DriverGet(strict.get(), origin.Https("/hello")), c.strict) << c.certificate;

    // A driver may outlive the test in a worker's hands, and its tracer with
    // it: the capture is never destroyed.
    static auto* capture = new http_testing::TraceCapture;
    Held<TracedWDriver> relaxed(new TracedWDriver);
    relaxed->SetTracer(capture->MakeTracer());
    const std::uint32_t unknownCa = 0x100;
    ASSERT_EQ(relaxed->SetOptions(kQALHttpOptionSecurity, &unknownCa, 4), 0);
    std::string text;
    EXPECT_EQ(DriverGet(relaxed.get(), origin.Https("/hello"), &text), c.relaxed) << c.certificate;
    if (c.relaxed == 0) {
      EXPECT_EQ(text, "hello world");
      bool warned = false;
      for (const std::string& line : capture->Lines()) {
        warned = warned || line.find("Host=<localhost> runs without the unknown certificate authority check") !=
                               std::string::npos;
      }
      EXPECT_TRUE(warned);
    }
  }
}

// In a process of its own: the policy is read once per process.
TEST(QALHttpWDriverCertificates, ThePolicyForbidsRelaxing) {
  SKIP_WITHOUT_SEAMS();
  http_testing::ScratchFolder registry;
  const platform::RegistryStore store(registry.Path());
  platform::RegistryKey key;
  ASSERT_FALSE(store.CreateKey(platform::RegistryHive::kLocalMachine,
                               "SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                               platform::RegistryView::kDefault, key));
  ASSERT_FALSE(key.WriteInteger("PreventIgnoreCertErrors", 1));
  std::string output;
  EXPECT_EQ(http_testing::RunSelf("env ZYLLD_REGISTRY_ROOT='" + registry.Path() + "' QALHttpWDriverPolicyChild=1",
                                  "QALHttpWDriverPolicyChild.*", &output),
            0)
      << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(QALHttpWDriverPolicyChild, RelaxedRequestFailsWith800720DD) {
  if (std::getenv("QALHttpWDriverPolicyChild") == nullptr) GTEST_SKIP() << "run by ThePolicyForbidsRelaxing";
  Origin origin("self");
  ASSERT_TRUE(origin.peers->Ready());
  Held<QALHttpDriver> driver(QALHttpMakeWDriver(nullptr, 1, 1));
  const std::uint32_t unknownCa = 0x100;
  ASSERT_EQ(driver->SetOptions(kQALHttpOptionSecurity, &unknownCa, 4), 0);
  EXPECT_EQ(DriverGet(driver.get(), origin.Https("/hello")), kQALHttpCertificateErrorsForbidden);
}

// ---- Proxies ------------------------------------------------------------------------

// In a process of its own: the access type and the proxy list are read once
// per process. The per-scheme list names the layer's test proxy, which wants
// credentials (407 without them): http goes in absolute form, https through
// CONNECT, 127.0.0.1 directly.
TEST(QALHttpWDriverProxy, PerSchemeListWithCredentials) {
  SKIP_WITHOUT_SEAMS();
  http_testing::ScratchFolder scratch;
  const int proxyPort = platform::testing::FreeLoopbackPort();
  const std::string proxyLog = scratch.Path() + "/proxy.log";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  platform::testing::HttpPeers peers(scratch.Path(),
                                     {"proxy:" + std::to_string(proxyPort) + ":" + proxyLog + ":puser:ppw"});
  ASSERT_TRUE(peers.Ready());
  std::string output;
  EXPECT_EQ(http_testing::RunSelf("env QALHTTP_TYPE_PROXY='http=" + proxy + ";https=" + proxy +
                                      "' QALHttpWDriverProxyChild=1 ProxyLog='" + proxyLog + "'",
                                  "QALHttpWDriverProxyChild.*", &output),
            0)
      << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(QALHttpWDriverProxyChild, ThroughTheList) {
  const char* proxyLog = std::getenv("ProxyLog");
  if (std::getenv("QALHttpWDriverProxyChild") == nullptr || proxyLog == nullptr) {
    GTEST_SKIP() << "run by PerSchemeListWithCredentials";
  }
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  QALHttpClient client;
  const auto setText = [&](unsigned option, const std::string& value) {
    ASSERT_EQ(client.SetOptions(option, value.c_str(), value.size()), 0);
  };
  std::uint32_t type = 0;
  std::size_t length = 4;
  ASSERT_EQ(client.GetOptions(kQALHttpOptionConnectType, &type, &length), 0);
  EXPECT_EQ(type, kQALHttpOpenProxy);
  // Without credentials the proxy answers 407.
  EXPECT_LT(ClientGet(client, "http://origin.test:" + std::to_string(origin.port) + "/hello").result, 0);
  setText(43, "puser");
  setText(44, "ppw");
  const std::string port = std::to_string(origin.port);
  const std::string tlsPort = std::to_string(origin.tlsPort);
  EXPECT_EQ(ClientGet(client, "http://origin.test:" + port + "/hello").body, "hello world");
  EXPECT_EQ(ClientGet(client, "https://origin.test:" + tlsPort + "/hello").body, "hello world");
  EXPECT_EQ(ClientGet(client, origin.Http("/hello")).body, "hello world");
  std::ifstream in(proxyLog);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str(), "407 GET http://origin.test:" + port + "/hello\nGET http://origin.test:" + port +
                           "/hello\nCONNECT origin.test:" + tlsPort + "\n");
  EXPECT_EQ(origin.Count("/hello"), 3);
}

// With QALHTTP_PRECONFIG_WITH_NO_AUTOPROXY the session takes the system's
// settings: http_proxy for http, and no_proxy's names (a bypass entry here)
// go direct, as 127.0.0.1 always does.
TEST(QALHttpWDriverProxy, SystemSettingsWithABypassedName) {
  SKIP_WITHOUT_SEAMS();
  http_testing::ScratchFolder scratch;
  const int proxyPort = platform::testing::FreeLoopbackPort();
  const std::string proxyLog = scratch.Path() + "/proxy.log";
  platform::testing::HttpPeers peers(scratch.Path(),
                                     {"proxy:" + std::to_string(proxyPort) + ":" + proxyLog + ":puser:ppw"});
  ASSERT_TRUE(peers.Ready());
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  const std::string port = std::to_string(origin.port);
  std::string output;
  EXPECT_EQ(http_testing::RunSelf("env QALHTTP_PRECONFIG_WITH_NO_AUTOPROXY=1 http_proxy=http://127.0.0.1:" +
                                      std::to_string(proxyPort) + " no_proxy=bypass.test ZYLLD_HTTP_CONNECT_TO=" +
                                      "bypass.test:" + port + ":127.0.0.1:" + port +
                                      " QALHttpWDriverSystemProxyChild=" + port,
                                  "QALHttpWDriverSystemProxyChild.*", &output),
            0)
      << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  std::ifstream in(proxyLog);
  std::stringstream log;
  log << in.rdbuf();
  // Only origin.test went through the proxy; the origin saw all three.
  EXPECT_EQ(log.str(), "GET http://origin.test:" + port + "/hello\n");
  EXPECT_EQ(origin.Count("/hello"), 3);
}

TEST(QALHttpWDriverSystemProxyChild, BypassedNamesGoDirect) {
  const char* port = std::getenv("QALHttpWDriverSystemProxyChild");
  if (port == nullptr) GTEST_SKIP() << "run by SystemSettingsWithABypassedName";
  QALHttpClient client;
  std::uint32_t type = 0;
  std::size_t length = 4;
  ASSERT_EQ(client.GetOptions(kQALHttpOptionConnectType, &type, &length), 0);
  EXPECT_EQ(type, kQALHttpOpenPreconfigNoAutoProxy);
  const std::string name = "puser";
  const std::string password = "ppw";
  ASSERT_EQ(client.SetOptions(43, name.c_str(), name.size()), 0);
  ASSERT_EQ(client.SetOptions(44, password.c_str(), password.size()), 0);
  EXPECT_EQ(ClientGet(client, std::string("http://origin.test:") + port + "/hello").body, "hello world");
  EXPECT_EQ(ClientGet(client, std::string("http://bypass.test:") + port + "/hello").body, "hello world");
  EXPECT_EQ(ClientGet(client, std::string("http://127.0.0.1:") + port + "/hello").body, "hello world");
}

// ---- Authentication -----------------------------------------------------------------

TEST(QALHttpWDriverAuthentication, TheDialogProviderAnswersA401AndTheDefaultOneCancels) {
  SKIP_WITHOUT_SEAMS();
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  {
    // The default provider: one request, then an error.
    QALHttpClient client;
    const Fetched got = ClientGet(client, origin.Http("/auth"));
    EXPECT_LT(got.result, 0);
    EXPECT_EQ(origin.Count("/auth"), 1);
  }
  std::atomic<int> asked{0};
  platform::SetHttpDialogProvider([&](const platform::HttpDialogRequest& question) -> std::uint32_t {
    ++asked;
    EXPECT_EQ(question.error, 12014u);
    platform::HttpLayer().SetTextOption(question.connection, platform::HttpOption::kUserName, "user");
    platform::HttpLayer().SetTextOption(question.connection, platform::HttpOption::kPassword, "pw");
    return 12032;
  });
  QALHttpClient client;
  const Fetched got = ClientGet(client, origin.Http("/auth"));
  platform::SetHttpDialogProvider(nullptr);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.body, "welcome");
  EXPECT_EQ(asked.load(), 1);
  bool withCredentials = false;
  for (const std::string& line : origin.Lines()) {
    withCredentials = withCredentials || line.find("Authorization: Basic dXNlcjpwdw==") != std::string::npos;
  }
  EXPECT_TRUE(withCredentials);
}

// Server credentials belong to the server they were given for: a redirect
// to the same scheme, host and port keeps them, one to another host (here
// 127.0.0.1 to localhost, the same listening socket) is answered without them.
TEST(QALHttpWDriverAuthentication, ServerCredentialsStayWithTheirServerAcrossRedirects) {
  SKIP_WITHOUT_SEAMS();
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  const std::string elsewhere = "http://localhost:" + std::to_string(origin.port) + "/auth";
  const auto authorizedLines = [&](const std::string& host) {
    int count = 0;
    for (const std::string& line : origin.Lines()) {
      count += line.find("Host: " + host) != std::string::npos && line.find("Authorization:") != std::string::npos;
    }
    return count;
  };
  Held<QALHttpDriver> driver(QALHttpMakeWDriver(nullptr, 1, 1));
  ASSERT_EQ(driver->SetOptions(28, "user", 5), 0);
  ASSERT_EQ(driver->SetOptions(29, "pw", 3), 0);
  std::string same;
  EXPECT_EQ(DriverGet(driver.get(), origin.Http("/redirect?/auth"), &same), 0);
  EXPECT_EQ(same, "welcome");
  std::string other;
  EXPECT_NE(DriverGet(driver.get(), origin.Http("/redirect?" + elsewhere), &other), 0);
  EXPECT_NE(other, "welcome");
  EXPECT_EQ(authorizedLines("localhost:"), 0);
  EXPECT_GE(authorizedLines("127.0.0.1:"), 1);
}

// Server credentials belong to the client that set them, not to the
// connection handle the process shares: a later client of the same server
// that set none answers the server's 401 without them, and the first client
// still has its own.
TEST(QALHttpWDriverAuthentication, ServerCredentialsStayWithTheClientThatSetThem) {
  SKIP_WITHOUT_SEAMS();
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  const auto get = [&](QALHttpClient& client, const char* caller) {
    client.AddRequestHeaders((std::string("X-Caller: ") + caller + "\r\n").c_str(), kQALHttpHeaderReplace);
    return ClientGet(client, origin.Http("/auth"));
  };
  QALHttpClient first;
  ASSERT_EQ(first.SetOptions(28, "user", 5), 0);
  ASSERT_EQ(first.SetOptions(29, "pw", 3), 0);
  const Fetched welcomed = get(first, "first");
  EXPECT_EQ(welcomed.result, 0);
  EXPECT_EQ(welcomed.body, "welcome");
  {
    QALHttpClient second;
    const Fetched refused = get(second, "second");
    EXPECT_LT(refused.result, 0);
    EXPECT_NE(refused.body, "welcome");
  }
  const Fetched again = get(first, "again");
  EXPECT_EQ(again.result, 0);
  EXPECT_EQ(again.body, "welcome");
  int second = 0;
  for (const std::string& line : origin.Lines()) {
    if (line.find("X-Caller: second") == std::string::npos) continue;
    ++second;
    EXPECT_EQ(line.find("Authorization:"), std::string::npos) << line;
  }
  EXPECT_GE(second, 1);
}

// The same with both clients at work at once on the process's one cached
// connection to the server: the client with credentials answers every
// challenge with them, the one without never sends them, whichever takes the
// connection between the other's connect and send. Every request is counted.
TEST(QALHttpWDriverAuthentication, ConcurrentClientsEachSendOnlyTheirOwnServerCredentials) {
  SKIP_WITHOUT_SEAMS();
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  struct Tally {
    int fetches = 0;
    int welcomed = 0;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  const auto run = [&](char caller, bool credentials, Tally* tally) {
    QALHttpClient client;
    if (credentials) {
      ASSERT_EQ(client.SetOptions(28, "user", 5), 0);
      ASSERT_EQ(client.SetOptions(29, "pw", 3), 0);
    }
    while (std::chrono::steady_clock::now() < until) {
      const std::string header = std::string("X-Caller: ") + caller + "-" + std::to_string(tally->fetches++) + "\r\n";
      client.AddRequestHeaders(header.c_str(), kQALHttpHeaderReplace);
      const Fetched got = ClientGet(client, origin.Http("/auth"));
      tally->welcomed += got.result == 0 && got.body == "welcome" ? 1 : 0;
    }
  };
  Tally withCredentials, without;
  std::thread first(run, 'a', true, &withCredentials);
  std::thread second(run, 'b', false, &without);
  first.join();
  second.join();
  // Per request of each client: whether one of its lines carried the
  // credentials, whether one carried any Authorization.
  std::map<std::string, std::pair<bool, bool>> seen;
  for (const std::string& line : origin.Lines()) {
    const std::size_t at = line.find("X-Caller: ");
    if (at == std::string::npos) continue;
    const std::size_t start = at + std::strlen("X-Caller: ");
    const std::string caller = line.substr(start, line.find('|', start) - start);
    auto& [credentialed, authorized] = seen[caller];
    credentialed = credentialed || line.find("Authorization: Basic dXNlcjpwdw==") != std::string::npos;
    authorized = authorized || line.find("Authorization:") != std::string::npos;
  }
  EXPECT_GE(withCredentials.fetches, 3);
  EXPECT_GE(without.fetches, 3);
  EXPECT_EQ(withCredentials.welcomed, withCredentials.fetches);
  EXPECT_EQ(without.welcomed, 0);
  for (int i = 0; i < withCredentials.fetches; ++i) {
    const std::string caller = "a-" + std::to_string(i);
    ASSERT_EQ(seen.count(caller), 1u) << caller << " never reached the server";
    EXPECT_TRUE(seen[caller].first) << caller << " answered the challenge without its credentials";
  }
  for (int i = 0; i < without.fetches; ++i) {
    const std::string caller = "b-" + std::to_string(i);
    ASSERT_EQ(seen.count(caller), 1u) << caller << " never reached the server";
    EXPECT_FALSE(seen[caller].second) << caller << " carried another client's credentials";
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(withCredentials.fetches + without.fetches));
}

// ---- The asynchronous pattern on the fake layer ------------------------------------

class QALHttpWDriverFake : public ::testing::Test {
 protected:
  void SetUp() override {
    CleanCaches();
    platform::UseHttpBackendForTest(&fake_);
  }
  void TearDown() override {
    CleanCaches();
    platform::UseHttpBackendForTest(nullptr);
  }
  static void CleanCaches() {
    ZYLSysCleanAllconnection();
    ZYLSysCleanAllSession();
    ZYLSysCleanAllHdlSessionConnection();
  }

  platform::testing::FakeHttpBackend fake_;
};

TEST_F(QALHttpWDriverFake, TheCallbackWakesOnlyWaitersOfTheirState) {
  auto* state = new QALHttpConnectionState;
  auto* info = new QALHttpAsyncInternetInfo(9);
  info->SetConnectionState(state);
  const auto notice = [&](std::uint32_t status, bool information, std::uint64_t result, std::uint32_t error) {
    platform::HttpNotice n;
    n.handle = 77;
    n.context = info;
    n.status = status;
    n.hasInformation = information;
    n.result = result;
    n.error = error;
    QALHttpWDriver::inetCallBackFn(n);
  };
  for (int quiet : {kQALHttpStateConnecting, kQALHttpStateClosing}) {
    info->state = quiet;
    notice(100, true, 1, 0);
    EXPECT_EQ(ZYLSysEvent::Wait(info->completionEvent.get(), 0), ZYLSysEventWaitTimedOut) << quiet;
  }
  info->state = kQALHttpStateSending;
  notice(100, true, 1, 12029);
  EXPECT_EQ(ZYLSysEvent::Wait(info->completionEvent.get(), 0), ZYLSysEventWaitSignalled);
  EXPECT_TRUE(info->requestComplete.load());
  EXPECT_EQ(info->errorCode.load(), static_cast<ZYLSysResult>(0x80072EFDu));
  info->completionEvent->Reset();
  info->state = kQALHttpStateQuerying;
  notice(100, true, 0, 12030);
  EXPECT_LT(info->errorCode.load(), 0);
  notice(60, false, 0, 0);
  EXPECT_EQ(info->errorCode.load(), kQALHttpNoInformation);
  EXPECT_EQ(ZYLSysEvent::Wait(info->handleCreatedEvent.get(), 0), ZYLSysEventWaitSignalled);
  notice(51, true, 0, 0);
  EXPECT_TRUE(state->closed.load());
  notice(80, true, 0, 0);
  EXPECT_FALSE(state->closed.load());
  notice(41, true, 1234, 0);
  EXPECT_EQ(info->receivedBytes.load(), 1234);
  info->Release();
  state->Release();
}

TEST_F(QALHttpWDriverFake, RetryInvalidHandleReconnectsOnceOnly) {
  setenv("RetryInvalidHandle", "1", 1);
  Held<QALHttpDriver> driver(QALHttpMakeWDriver(nullptr, 1, 1));
  fake_.Script(Behaviour::kIncorrectHandle);
  EXPECT_EQ(driver->OpenRequest("GET", "http://h.test/one", 0, nullptr), 0);
  auto* w = static_cast<QALHttpWDriver*>(driver.get());
  const HttpHandle fresh = w->Info()->connectionHandle;
  EXPECT_NE(fresh, 0u);
  EXPECT_EQ(ZYLSysGetConnection("h.test", 80, w->Session(), 0), fresh);

  fake_.Script(Behaviour::kIncorrectHandle);
  fake_.Script(Behaviour::kIncorrectHandle);
  EXPECT_EQ(driver->OpenRequest("GET", "http://h.test/two", 0, nullptr), static_cast<ZYLSysResult>(0x80072EF2u));
  unsetenv("RetryInvalidHandle");
  fake_.Script(Behaviour::kIncorrectHandle);
  EXPECT_EQ(driver->OpenRequest("GET", "http://h.test/three", 0, nullptr), static_cast<ZYLSysResult>(0x80072EF2u));
}

// The timed cases run in a process of their own whose phase variables are
// 300 ms (they are read once per process).
TEST(QALHttpWDriverTimed, RunWithShortPhases) {
  std::string output;
  EXPECT_EQ(http_testing::RunSelf("env QALHttpClientConnectEventTimeout=300 QALHttpClientRecvEventTimeout=300 "
                                  "QALHttpClientSendEventTimeout=300 QALHttpWDriverTimedChild=1",
                                  "QALHttpWDriverTimedChild*", &output),
            0)
      << output;
  EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

class QALHttpWDriverTimedChild : public QALHttpWDriverFake {
 protected:
  void SetUp() override {
    if (std::getenv("QALHttpWDriverTimedChild") == nullptr) GTEST_SKIP() << "run by RunWithShortPhases";
    QALHttpWDriverFake::SetUp();
  }
};

TEST_F(QALHttpWDriverTimedChild, ASilentSendIsSentAgainOnceThenAnswered) {
  Held<QALHttpDriver> driver(QALHttpMakeWDriver(nullptr, 1, 1));
  auto* w = static_cast<QALHttpWDriver*>(driver.get());
  EXPECT_EQ(w->ConnectEventTimeout(), 300);
  ASSERT_EQ(driver->OpenRequest("GET", "http://h.test/x", 0, nullptr), 0);
  fake_.Script(Behaviour::kNeverComplete);
  fake_.Script(Behaviour::kNeverComplete);
  fake_.Script(Behaviour::kNeverComplete);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(driver->BeginSendRequest(0, 0, 0), kQALHttpTimeout);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST_F(QALHttpWDriverTimedChild, APhaseTimeOutAnswers80072EE2AfterItsTime) {
  Held<QALHttpDriver> driver(QALHttpMakeWDriver(nullptr, 1, 1));
  auto* w = static_cast<QALHttpWDriver*>(driver.get());
  ASSERT_EQ(driver->OpenRequest("GET", "http://h.test/x", 0, nullptr), 0);
  ASSERT_EQ(driver->BeginSendRequest(0, 0, 0), 0);
  fake_.Script(Behaviour::kNeverComplete);
  char buffer[16];
  std::size_t read = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w->ReadFileNetwork(buffer, sizeof buffer, &read), kQALHttpTimeout);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

// ---- Options ---------------------------------------------------------------------------

TEST(QALHttpWDriverOptions, ConnectTypeAndDecoding) {
  Held<QALHttpDriver> driver(QALHttpMakeWDriver(nullptr, 1, 1));
  std::size_t length = 0;
  EXPECT_EQ(driver->GetOptions(kQALHttpOptionHttpDecoding, nullptr, &length), 0);
  EXPECT_EQ(length, 4u);
  std::uint32_t value = 0;
  EXPECT_EQ(driver->GetOptions(kQALHttpOptionHttpDecoding, &value, &length), 0);
  EXPECT_EQ(value, 1u);
  const std::uint32_t off = 0;
  EXPECT_EQ(driver->SetOptions(kQALHttpOptionHttpDecoding, &off, 4), 0);
  EXPECT_EQ(driver->GetOptions(kQALHttpOptionHttpDecoding, &value, &length), 0);
  EXPECT_EQ(value, 0u);
  const std::uint32_t proxy = 2;
  EXPECT_EQ(driver->SetOptions(kQALHttpOptionConnectType, &proxy, 4), 0);
  EXPECT_EQ(driver->GetOptions(kQALHttpOptionConnectType, &value, &length), 0);
  EXPECT_EQ(value & 2u, 2u);
  EXPECT_EQ(driver->SetOptions(kQALHttpOptionConnectType, &proxy, 2), E_INVALIDARG);
  length = 8;
  EXPECT_EQ(driver->GetOptions(kQALHttpOptionConnectType, &value, &length), E_INVALIDARG);
}

}  // namespace

namespace {

// The layer presents an HTTP/2 answer as "HTTP/2.0 <code> <reason>"; the
// status query reads it as it reads HTTP/1.x, and refuses other forms.
TEST(QALHttpWDriverHttp2, TheStatusQueryReadsTheLayersHttp2StatusLine) {
  http_testing::DriverHolder driver(http_testing::ScriptedDriver::Create());
  const struct {
    const char* block;
    ZYLSysResult result;
  } cases[] = {{"HTTP/2.0 201 Created\r\n\r\n", 0},
               {"HTTP/1.1 201 Created\r\n\r\n", 0},
               {"HTTP/2 201\r\n\r\n", kQALHttpInvalidServerResponse},
               {"HTTP/3.0 201 Created\r\n\r\n", kQALHttpInvalidServerResponse}};
  for (const auto& c : cases) {
    driver->SetResponseHeaders(c.block);
    char* value = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(driver->GetResponseHeaders(&value, &length, nullptr, 19, nullptr), c.result) << c.block;
    if (c.result == 0) {
      EXPECT_STREQ(value, "201") << c.block;
    }
    std::free(value);
  }
}

}  // namespace

namespace {

// An HTTP/2 server (nghttpd, TLS with ALPN) serving a folder on 127.0.0.1;
// "ready" once it listens. Its frame log (the request headers it received)
// goes to the file given last.
const char* kHttp2Script = R"PY(
import socket, subprocess, sys, time
port, key, cert, root, log = sys.argv[1:6]
server = subprocess.Popen(["nghttpd", "-v", "--address=127.0.0.1", "-d", root, port, key, cert],
                          stdout=open(log, "w"), stderr=subprocess.DEVNULL)
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(port)), 0.2).close(); break
    except OSError: time.sleep(0.05)
print("ready", flush=True)
sys.stdin.read()
server.kill()
)PY";

// In a process of its own: "HTTPDriver" is read once per process. The
// child's cookie store keeps its private cache in the child's scratch folder.
TEST(QALHttpWDriverHttp2, Http2SwitchNegotiatesH2) {
  SKIP_WITHOUT_SEAMS();
  if (std::system("command -v nghttpd >/dev/null 2>&1") != 0) GTEST_SKIP() << "nghttpd is not installed";
  http_testing::ScratchFolder cookies;
  std::string output;
  EXPECT_EQ(http_testing::RunSelf("env HTTPDriver=HTTP2 QALHttpWDriverHttp2Child=1 QMB_TVX_TMP='" + cookies.Path() +
                                      "'",
                                  "QALHttpWDriverHttp2Child.*", &output),
            0)
      << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The cookie store's Cookie line goes out over h2 too (the layer takes it
// from the store's hook), and the answer reaches the caller.
TEST(QALHttpWDriverHttp2Child, AGetOverH2) {
  if (std::getenv("QALHttpWDriverHttp2Child") == nullptr) GTEST_SKIP() << "run by Http2SwitchNegotiatesH2";
  const std::string& certs = Certificates();
  http_testing::ScratchFolder scratch;
  scratch.Write("hello.txt", "hello over h2");
  const int port = platform::testing::FreeLoopbackPort();
  const std::string log = scratch.Path() + "/frames.log";
  platform::testing::HttpPeers server(
      scratch.Path(), {std::to_string(port), certs + "/valid.key", certs + "/valid.pem", scratch.Path(), log},
      kHttp2Script);
  ASSERT_TRUE(server.Ready());
  const std::string origin = "https://localhost:" + std::to_string(port);
  ASSERT_EQ(QALSysSetCookie((origin + "/").c_str(), "h2=yes; Path=/", 2), S_OK);
  QALHttpClient client;
  ASSERT_EQ(client.Driver()->GetType(), 'W');
  const Fetched got = ClientGet(client, origin + "/hello.txt");
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.body, "hello over h2");
  auto* driver = static_cast<QALHttpWDriver*>(client.Driver());
  EXPECT_EQ(driver->RawHeaders().rfind("HTTP/2.0 200 OK\r\n", 0), 0u) << driver->RawHeaders();
  // The server writes its frame log as it goes: wait for the line.
  std::string received;
  for (int i = 0; i < 200 && received.find("cookie: h2=yes") == std::string::npos; ++i) {
    std::ifstream frames(log);
    received.assign(std::istreambuf_iterator<char>(frames), std::istreambuf_iterator<char>());
    if (received.find("cookie: h2=yes") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(received.find("cookie: h2=yes"), std::string::npos) << received;
}

}  // namespace

namespace {

// The header lines of a logged request, by name.
std::map<std::string, std::string> LoggedHeaders(const std::string& line) {
  std::map<std::string, std::string> headers;
  const std::size_t start = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
  std::stringstream lines(line.substr(start + 1));
  for (std::string header; std::getline(lines, header, '|');) {
    const std::size_t colon = header.find(": ");
    if (colon != std::string::npos) headers[header.substr(0, colon)] = header.substr(colon + 2);
  }
  return headers;
}

// The same requests through the socket driver and the WinINet driver: the
// server sees the same request lines, bodies and headers of the stack's own.
TEST(QALHttpWDriverWire, TheServerSeesWhatTheSocketDriverSends) {
  SKIP_WITHOUT_SEAMS();
  Origin origin;
  ASSERT_TRUE(origin.peers->Ready());
  const std::string body(70000, 'x');
  struct Request {
    const char* verb;
    const char* path;
    bool withBody;
  };
  const Request requests[] = {{"GET", "/hello", false}, {"POST", "/echo", true}, {"PUT", "/echo", true},
                              {"DELETE", "/hello", false}, {"PATCH", "/echo", true}};
  std::vector<std::string> answers[2];
  for (int kind = 0; kind < 2; ++kind) {
    Held<QALHttpDriver> driver(kind == 0 ? QALHttpMakeDriver('D', nullptr, 1, 1) : QALHttpMakeWDriver(nullptr, 1, 1));
    ASSERT_NE(driver.get(), nullptr);
    for (const Request& r : requests) {
      const std::string url = origin.Http(r.path);
      driver->AddRequestHeaders("X-Caller: same\r\n", kQALHttpHeaderReplace);
      void* out = nullptr;
      int length = 0;
      ZYLSysResult result = 0;
      const std::string verb = r.verb;
      if (verb == "GET") result = driver->Get(url.c_str(), 0, &out, &length, nullptr);
      if (verb == "DELETE") result = driver->Delete(url.c_str(), 0, &out, &length, nullptr);
      if (verb == "POST") result = driver->Post(url.c_str(), 0, body.data(), body.size(), 1, nullptr, &out, &length);
      if (verb == "PUT") result = driver->Put(url.c_str(), 0, body.data(), body.size(), 1, nullptr, &out, &length);
      if (verb == "PATCH") result = driver->Patch(url.c_str(), 0, body.data(), body.size(), 1, nullptr, &out, &length);
      EXPECT_EQ(result, 0) << kind << " " << verb;
      answers[kind].emplace_back(out != nullptr ? std::string(static_cast<char*>(out), length) : std::string());
      std::free(out);
    }
  }
  EXPECT_EQ(answers[0], answers[1]);
  const std::vector<std::string> lines = origin.Lines();
  const std::size_t count = std::size(requests);
  ASSERT_EQ(lines.size(), 2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& socketLine = lines[i];
    const std::string& winLine = lines[count + i];
    // Verb and target.
    const auto target = [](const std::string& line) {
      const std::size_t first = line.find(' ');
      return line.substr(first + 1, line.find(' ', line.find(' ', first + 1) + 1) - first - 1);
    };
    EXPECT_EQ(target(socketLine), target(winLine));
    auto socketHeaders = LoggedHeaders(socketLine);
    auto winHeaders = LoggedHeaders(winLine);
    for (const char* name : {"X-Caller", "Content-Type", "Content-Length", "Transfer-Encoding"}) {
      EXPECT_EQ(socketHeaders[name], winHeaders[name]) << target(winLine) << " " << name;
    }
    EXPECT_NE(winHeaders["X-ZYL-HTTP-RID"], "");
    EXPECT_NE(socketHeaders["X-ZYL-HTTP-RID"], "");
    // The agents apart from their letter (the process builds one agent, with
    // the letter of the first driver that asks).
    const auto unlettered = [](std::string agent) {
      const std::size_t at = agent.find("VQ_");
      if (at != std::string::npos && at + 3 < agent.size()) agent[at + 3] = '?';
      return agent;
    };
    EXPECT_NE(winHeaders["User-Agent"].find("QUILLON HTTP CLIENT v3.0-VQ_"), std::string::npos);
    EXPECT_EQ(unlettered(socketHeaders["User-Agent"]), unlettered(winHeaders["User-Agent"]));
  }
}


// ---- Both drivers against raw peers ------------------------------------------------

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
  return count;
}

// A header text that would end its line early is refused by every driver,
// and what goes out afterwards holds none of it.
TEST(QALHttpDriversInjection, HeaderTextWithLineBreaksNeverReachesThePeer) {
  http_testing::ScratchFolder folder;
  http_testing::PythonPeer peer(folder, "[{'pieces': [b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok']}] * 2");
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/x";
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    Held<QALHttpDriver> driver(MakeKind(kind));
    ASSERT_NE(driver.get(), nullptr);
    for (const char* text : {"X-Bad: a\nX-Injected: 1\r\n", "X-Bad: a\rX-Injected: 1\r\n",
                             "X-Fine: 1\r\nX-Bad\n: a\r\n"}) {
      for (const unsigned mode : {kQALHttpHeaderReplace, kQALHttpHeaderJoinComma}) {
        EXPECT_EQ(driver->AddRequestHeaders(text, mode), E_INVALIDARG) << text;
      }
    }
    EXPECT_EQ(driver->AddRequestHeaders("X-Caller: kept\r\n", kQALHttpHeaderReplace), 0);
    std::string answer;
    EXPECT_EQ(DriverGet(driver.get(), url, &answer), 0);
    EXPECT_EQ(answer, "ok");
  }
  const std::string requests = peer.Requests();
  EXPECT_EQ(Occurrences(requests, "GET /x HTTP/1.1\r\n"), 2u);
  EXPECT_EQ(Occurrences(requests, "\r\nX-Caller: kept\r\n"), 2u);
  for (const char* absent : {"X-Injected", "X-Bad", "X-Fine"}) EXPECT_EQ(requests.find(absent), std::string::npos);
}

// A verb that is not an HTTP token (RFC 9110: letters, digits and
// !#$%&'*+-.^_`|~, at least one) is refused by OpenRequest through either
// driver, the client's included, before anything is sent: nothing of it
// reaches the peer, and the driver goes on to serve an ordinary request.
TEST(QALHttpDriversInjection, AVerbThatIsNoTokenIsRefusedBeforeAnythingIsSent) {
  http_testing::ScratchFolder folder;
  http_testing::PythonPeer peer(folder, "[{'pieces': [b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok']}] * 4");
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/x";
  const char* refused[] = {"GET\r\nX-Injected: 1\r\n", "GET /y HTTP/1.1\r\n\r\nGET", "GE T", "GET ", "", "\t",
                           "G\nET", "G\rET", "GET\x7f", "G\xc3\xa9T", "GET:", "(GET)", "GET/"};
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    Held<QALHttpDriver> driver(MakeKind(kind));
    ASSERT_NE(driver.get(), nullptr);
    for (const char* verb : refused) {
      EXPECT_EQ(driver->OpenRequest(verb, url.c_str(), 0, nullptr), E_INVALIDARG) << verb;
    }
    // Tokens go out as given.
    for (const char* verb : {"GET", "M-SEARCH"}) {
      ASSERT_EQ(driver->OpenRequest(verb, url.c_str(), 0, nullptr), 0) << verb;
      EXPECT_EQ(driver->SendRequest(nullptr, 0, 0), 0) << verb;
    }
  }
  {
    QALHttpClient client;
    ASSERT_NE(client.Driver(), nullptr);
    EXPECT_EQ(client.OpenRequest("GET\r\nX-Injected: 1", url.c_str(), 0, nullptr), E_INVALIDARG);
  }
  const std::string requests = peer.Requests();
  EXPECT_EQ(Occurrences(requests, "GET /x HTTP/1.1\r\n"), 2u) << requests;
  EXPECT_EQ(Occurrences(requests, "M-SEARCH /x HTTP/1.1\r\n"), 2u) << requests;
  for (const char* absent : {"X-Injected", "GE T", "/y"}) EXPECT_EQ(requests.find(absent), std::string::npos) << absent;
}

// Two differing lengths leave the end of the answer unknown: the answer
// fails and its connection is closed, so the next request goes on a new
// connection and gets its own answer, not the first answer's leftover bytes.
TEST(QALHttpDriversFraming, DifferingLengthsFailTheAnswerAndCloseItsConnection) {
  const std::string lying =
      "{'pieces': [b'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\nContent-Length: 48\\r\\n\\r\\nhello' + "
      "b'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nbad' + b'X' * 5], 'end': 'stall'}";
  const std::string honest = "{'pieces': [b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok']}";
  http_testing::ScratchFolder folder;
  http_testing::PythonPeer peer(folder, "[" + lying + ", " + honest + ", " + lying + ", " + honest + "]");
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/x";
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    Held<QALHttpDriver> driver(MakeKind(kind));
    ASSERT_NE(driver.get(), nullptr);
    std::string first;
    EXPECT_LT(DriverGet(driver.get(), url, &first), 0);
    EXPECT_EQ(first, "");
    std::string second;
    EXPECT_EQ(DriverGet(driver.get(), url, &second), 0);
    EXPECT_EQ(second, "ok");
  }
  // Each connection carried exactly one request.
  EXPECT_EQ(Occurrences(peer.Requests(), "GET /x HTTP/1.1\r\n"), 4u);
}

// A peer that keeps its connections: each request is answered with its
// target's name as the body ("GET /two" gets "two"), except that the first
// request for a target of the table (in the file named by argument 2, a
// Python dict from targets to bytes) gets the table's answer, in one write.
// The log (argument 1) gets "<connection> <verb> <target>" per request. It
// ends when its standard input closes.
constexpr const char* kKeptConnectionPeer = R"PY(
import socket, sys, threading
log_path, table = sys.argv[1], eval(open(sys.argv[2]).read())
lock = threading.Lock()
state = {"connections": 0}
def serve(c, number):
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                d = c.recv(65536)
                if not d: return
                data += d
            head, data = data.split(b"\r\n\r\n", 1)
            verb, target = head.split(b"\r\n")[0].split(b" ")[:2]
            with lock:
                with open(log_path, "ab") as f: f.write(b"%d %s %s\n" % (number, verb, target))
                scripted = table.pop(target, None)
            name = target.strip(b"/")
            c.sendall(scripted or b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(name), name))
    except OSError:
        pass
    finally:
        c.close()
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
def accept():
    while True:
        c, _ = server.accept()
        with lock:
            state["connections"] += 1
            number = state["connections"]
        threading.Thread(target=serve, args=(c, number), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()
)PY";

// Bytes beyond an answer are never the next answer: whatever a server sends
// past the end of an answer (an answer nobody asked for, a body longer than
// its length, a body after a 204, a 304 or a HEAD answer, a stray line end)
// makes its connection unfit to carry another request, so every later
// request gets its own answer, through either driver.
TEST(QALHttpDriversFraming, BytesBeyondAnAnswerAreNeverTheNextAnswer) {
  struct Shape {
    const char* name;
    const char* verb;    // of the first request
    const char* answer;  // what the first request gets, as Python bytes
    const char* body;    // the body the first request reads
  } const shapes[] = {
      {"an unasked second answer in the same write", "GET",
       "b'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\none' + "
       "b'HTTP/1.1 200 OK\\r\\nContent-Length: 4\\r\\n\\r\\nevil'",
       "one"},
      {"a body longer than its length", "GET", "b'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\noneXYZ'", "one"},
      {"a 204 with a body", "GET", "b'HTTP/1.1 204 No Content\\r\\n\\r\\nbody'", ""},
      {"a 304 with a body", "GET", "b'HTTP/1.1 304 Not Modified\\r\\nContent-Length: 4\\r\\n\\r\\nbody'", ""},
      {"a HEAD answer with a body", "HEAD", "b'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\none'", ""},
      {"a stray line end after the body", "GET", "b'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\none\\r\\n'",
       "one"},
  };
  // The first request of shape i through driver kind k goes to /one-k-i.
  const auto first = [](int kind, std::size_t shape) {
    return "/one-" + std::to_string(kind) + "-" + std::to_string(shape);
  };
  std::string table = "{";
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    for (int kind = 0; kind < 2; ++kind) table += "b'" + first(kind, i) + "': " + shapes[i].answer + ", ";
  }
  table += "}";
  http_testing::ScratchFolder folder;
  const std::string log = folder.Path() + "/log";
  const std::string script = folder.Write("peer.py", kKeptConnectionPeer);
  const std::string tableFile = folder.Write("table", table);
  const std::string portFile = folder.Path() + "/port";
  FILE* peer = popen(("python3 '" + script + "' '" + log + "' '" + tableFile + "' > '" + portFile + "'").c_str(), "w");
  ASSERT_NE(peer, nullptr);
  int port = 0;
  http_testing::Eventually([&] {
    std::ifstream in(portFile);
    in >> port;
    return port > 0;
  }, 30);
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    const Shape& shape = shapes[i];
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE(std::string(shape.name) + (kind == 0 ? " (socket driver)" : " (default driver)"));
      Held<QALHttpDriver> driver(MakeKind(kind));
      ASSERT_NE(driver.get(), nullptr);
      targets.push_back(first(kind, i));
      if (std::string(shape.verb) == "HEAD") {
        EXPECT_EQ(driver->Head((base + first(kind, i)).c_str(), 0, kQALHttpNoStatRecord), 0);
      } else {
        std::string body;
        EXPECT_EQ(DriverGet(driver.get(), base + first(kind, i), &body), 0);
        EXPECT_EQ(body, shape.body);
      }
      for (const char* next : {"two", "three"}) {
        const std::string name = next + std::string("-") + std::to_string(kind) + "-" + std::to_string(i);
        targets.push_back("/" + name);
        std::string answer;
        EXPECT_EQ(DriverGet(driver.get(), base + "/" + name, &answer), 0) << name;
        EXPECT_EQ(answer, name);
      }
    }
  }
  pclose(peer);
  // Each request reached the peer once.
  std::ifstream in(log);
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& target : targets) EXPECT_EQ(Occurrences(seen, " " + target + "\n"), 1u) << target;
}

}  // namespace
