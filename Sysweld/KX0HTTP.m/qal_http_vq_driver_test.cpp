// The socket driver against real peers: Python's http.server speaking
// HTTP/1.1 (it logs every request's bytes and every connection), curl as the
// reference for the bodies, a small forwarding proxy, and raw-socket servers
// that misbehave.
#include "Sysweld/KX0HTTP.m/qal_http_vq_driver.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_peer_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"

namespace {

using http_testing::ScratchFolder;

// The server: routes
//   /len/N       N bytes with Content-Length
//   /chunk/N     N bytes in chunks of 1000, 1 and the rest
//   /close/N     N bytes to the connection's end (no length)
//   /bye/N       N bytes with Content-Length and "Connection: close"
//   /short       announces 10 bytes, sends 8 and closes
//   /redirect/x  302 to the relative "../len/10"
//   /auth        401 with a Basic challenge
//   anything else: 200 with "ok"
// Request bodies (Content-Length or chunked) are read and answered with
// "got N". The log file gets "CONNECTION" per connection and, per request,
// its request line, header lines and body as received, then "\n--end--\n".
// What the Python peers share: the log file (argument 1), written under a
// lock, and a request handler speaking HTTP/1.1 that logs "CONNECTION" for
// every connection it accepts.
#define QAL_HTTP_TEST_PYTHON_PRELUDE \
  "import http.server, threading, sys\n" \
  "log_path = sys.argv[1]\n" \
  "lock = threading.Lock()\n" \
  "def log(data):\n" \
  "    with lock:\n" \
  "        with open(log_path, 'ab') as f:\n" \
  "            f.write(data)\n" \
  "class LoggedHandler(http.server.BaseHTTPRequestHandler):\n" \
  "    protocol_version = 'HTTP/1.1'\n" \
  "    def setup(self):\n" \
  "        super().setup()\n" \
  "        log(b'CONNECTION\\n')\n" \
  "    def log_message(self, *args):\n" \
  "        pass\n"

// The end of a Python peer whose request handler is `Handler`: a threading
// server on a free loopback port, the port printed, serving until standard
// input closes.
#define QAL_HTTP_TEST_PYTHON_SERVE \
  "class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):\n" \
  "    daemon_threads = True\n" \
  "    request_queue_size = 64\n" \
  "server = Server((\"127.0.0.1\", 0), Handler)\n" \
  "print(server.server_address[1], flush=True)\n" \
  "threading.Thread(target=server.serve_forever, daemon=True).start()\n" \
  "sys.stdin.read()\n"

constexpr const char* kServerProgram = QAL_HTTP_TEST_PYTHON_PRELUDE R"PY(
import http.server, socketserver, sys, threading
def body_bytes(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))
class Handler(LoggedHandler):
    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            data = b""
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0], 16)
                chunk = self.rfile.read(size)
                self.rfile.readline()
                data += line + chunk + b"\r\n"
                if size == 0:
                    return data
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n)
    def answer(self):
        body = self.read_body()
        lines = b"".join(k.encode() + b": " + v.encode() + b"\r\n" for k, v in self.headers.items())
        log(self.requestline.encode() + b"\r\n" + lines + b"\r\n" + body + b"\n--end--\n")
        parts = self.path.split("/")
        if len(parts) == 3 and parts[1] in ("len", "chunk", "close", "bye"):
            data = body_bytes(int(parts[2]))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if parts[1] == "len" or parts[1] == "bye":
                self.send_header("Content-Length", str(len(data)))
                if parts[1] == "bye":
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)
            elif parts[1] == "chunk":
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                if self.command != "HEAD":
                    for piece in (data[:1000], data[1000:1001], data[1001:]):
                        if piece:
                            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                if self.command != "HEAD":
                    self.wfile.write(data)
            return
        if self.path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"12345678")
            self.wfile.flush()
            self.close_connection = True
            return
        if self.path.startswith("/redirect"):
            self.send_response(302)
            self.send_header("Location", "../len/10")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/auth":
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="test"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        text = b"got %d" % len(body) if body else b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text)
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = answer
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    address_family = __import__("socket").AF_INET6 if len(sys.argv) > 2 else __import__("socket").AF_INET
server = Server(("::1" if len(sys.argv) > 2 else "127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
)PY";

// A process started with popen whose first output line is its port; it ends
// when its standard input closes (or, for a one-shot peer, on its own).
class Process {
 public:
  explicit Process(const std::string& command) {
    pipe_ = popen(command.c_str(), "w");
    (void)pipe_;
  }
  ~Process() {
    if (pipe_ != nullptr) pclose(pipe_);
  }

 private:
  FILE* pipe_ = nullptr;
};

// Starts `program` (a Python script given its arguments), reading its port
// from a file it writes; the process ends with the object.
class PythonServer {
 public:
  PythonServer(const ScratchFolder& folder, const char* name, const char* program, const std::string& arguments) {
    const std::string script = folder.Write(std::string(name) + ".py", program);
    const std::string portFile = folder.Path() + "/" + name + ".port";
    log_ = folder.Path() + "/" + name + ".log";
    process_ = std::make_unique<Process>("python3 '" + script + "' '" + log_ + "' " + arguments + " > '" + portFile +
                                         "'");
    http_testing::Eventually([&] {
      std::ifstream in(portFile);
      in >> port_;
      return port_ > 0;
    }, 30);
    EXPECT_GT(port_, 0);
  }
  int Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int Connections() const {
    const std::string log = Log();
    int count = 0;
    for (std::size_t at = 0; (at = log.find("CONNECTION\n", at)) != std::string::npos; at += 11) ++count;
    return count;
  }
  // The requests logged, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> requests;
    std::string log = Log();
    std::size_t at = 0;
    for (;;) {
      while (log.compare(at, 11, "CONNECTION\n") == 0) at += 11;
      const std::size_t end = log.find("\n--end--\n", at);
      if (end == std::string::npos) break;
      requests.push_back(log.substr(at, end - at));
      at = end + 9;
    }
    return requests;
  }

 private:
  std::unique_ptr<Process> process_;
  std::string log_;
  int port_ = 0;
};

std::string Sha256(const void* data, std::size_t length) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), length, digest);
  char text[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

using DriverHolder = QALSysRefHolder<QALHttpVqDriver>;

using http_testing::ExpectWorkersBack;

DriverHolder NewDriver(int receiveTimeoutMs = 20000) {
  DriverHolder driver(static_cast<QALHttpVqDriver*>(QALHttpMakeVqDriver("Tester/1.0", 1, 1)));
  driver->SetOptions(6, &receiveTimeoutMs, 4);
  return driver;
}

class QALHttpVqDriverServer : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<PythonServer>(folder_, "server", kServerProgram, ""); }
  void TearDown() override { ExpectWorkersBack(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  // GET of the whole body; the result, and the body in *body.
  ZYLSysResult Get(QALHttpVqDriver* driver, const std::string& path, std::string* body) {
    void* data = nullptr;
    int length = 0;
    int keepAlive = 0;
    const ZYLSysResult result = driver->Get(Url(path).c_str(), 0, &data, &length, &keepAlive);
    body->assign(static_cast<const char*>(data != nullptr ? data : ""), data != nullptr ? length : 0);
    std::free(data);
    return result;
  }

  ScratchFolder folder_;
  std::unique_ptr<PythonServer> server_;
};

TEST_F(QALHttpVqDriverServer, BodiesEqualCurls) {
  DriverHolder driver = NewDriver();
  for (const char* path : {"/len/100000", "/chunk/70000", "/close/150000", "/len/0", "/chunk/0", "/bye/5000"}) {
    SCOPED_TRACE(path);
    std::string body;
    ASSERT_EQ(0, Get(driver.get(), path, &body));
    const std::string curl = http_testing::Run("curl -s '" + Url(path) + "' | sha256sum | cut -c1-64");
    EXPECT_EQ(curl.substr(0, 64), Sha256(body.data(), body.size()));
  }
}

TEST_F(QALHttpVqDriverServer, EveryVerbsRequestBytes) {
  DriverHolder driver = NewDriver();
  void* body = nullptr;
  int length = 0;
  int keepAlive = 0;
  const std::string url = Url("/v");
  const std::string text(100000, 'x');
  ASSERT_EQ(0, driver->Get(url.c_str(), 0, &body, &length, &keepAlive));
  std::free(body);
  body = nullptr;
  ASSERT_EQ(0, driver->Delete(url.c_str(), 0, &body, &length, &keepAlive));
  std::free(body);
  body = nullptr;
  ASSERT_EQ(0, driver->Options(url.c_str(), 0));
  ZYLSysStat record;
  ASSERT_EQ(0, driver->Head(Url("/len/1234").c_str(), 0, &record));
  ASSERT_EQ(0, driver->Post(url.c_str(), 0, "a=1", 3, 1, &keepAlive, &body, &length));
  EXPECT_EQ("got 3", std::string(static_cast<char*>(body), length));
  std::free(body);
  body = nullptr;
  ASSERT_EQ(0, driver->Put(url.c_str(), 0, text.data(), text.size(), 2, &keepAlive, &body, &length));
  EXPECT_EQ("got 100000", std::string(static_cast<char*>(body), length));
  std::free(body);
  body = nullptr;
  ASSERT_EQ(0, driver->Patch(url.c_str(), 0, "{}", 2, 3, &keepAlive, &body, &length));
  std::free(body);
  body = nullptr;
  const std::vector<std::string> requests = server_->Requests();
  ASSERT_EQ(7u, requests.size());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->Port()) + "\r\n";
  const char* lines[] = {"GET /v HTTP/1.1\r\n",     "DELETE /v HTTP/1.1\r\n", "OPTIONS /v HTTP/1.1\r\n",
                         "HEAD /len/1234 HTTP/1.1\r\n", "POST /v HTTP/1.1\r\n", "PUT /v HTTP/1.1\r\n",
                         "PATCH /v HTTP/1.1\r\n"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].substr(0, 200));
    EXPECT_EQ(0u, requests[i].find(lines[i]));
    EXPECT_NE(std::string::npos, requests[i].find(host));
    EXPECT_NE(std::string::npos, requests[i].find("\r\nUser-Agent: Tester/1.0\r\n"));
    EXPECT_NE(std::string::npos, requests[i].find("\r\nX-ZYL-HTTP-RID: "));
  }
  EXPECT_NE(std::string::npos, requests[4].find("Content-Length: 3\r\n"));
  EXPECT_NE(std::string::npos, requests[4].find("\r\n\r\na=1"));
  EXPECT_NE(std::string::npos, requests[5].find("Content-Length: 100000\r\n"));
  EXPECT_EQ(1234, static_cast<int>(record.size));
}

TEST_F(QALHttpVqDriverServer, KeepAliveAndReconnectAfterClose) {
  DriverHolder driver = NewDriver();
  std::string body;
  // Answers by length and by chunks, each read to its end, leave nothing
  // waiting: the connection carries them all.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, Get(driver.get(), i % 2 == 0 ? "/len/3000" : "/chunk/3000", &body));
  EXPECT_EQ(1, server_->Connections());
  ASSERT_EQ(0, Get(driver.get(), "/bye/10", &body));
  ASSERT_EQ(0, Get(driver.get(), "/len/10", &body));
  EXPECT_EQ(2, server_->Connections());
}

TEST_F(QALHttpVqDriverServer, RedirectAuthenticationAndShortBodies) {
  DriverHolder driver = NewDriver();
  std::string body;
  EXPECT_EQ(0, Get(driver.get(), "/redirect/x", &body));
  EXPECT_EQ(10u, body.size());
  EXPECT_EQ(-1, Get(driver.get(), "/auth", &body));
  EXPECT_EQ(-4, Get(driver.get(), "/short", &body));
  const std::vector<std::string> requests = server_->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(0u, requests[1].find("GET /len/10 HTTP/1.1\r\n"));
}

// The helper's download loop: DownloadEx in step mode until done.
ZYLSysResult DownloadSteps(QALHttpDriver* driver, std::string* body, int* calls) {
  for (int done = 0; done == 0;) {
    std::size_t length = 0;
    char* piece = nullptr;
    const ZYLSysResult result = driver->DownloadEx(kQALHttpStepMode, &length, &piece, &done);
    ++*calls;
    if (piece != nullptr) body->append(piece, length);
    std::free(piece);
    if (result != 0) return result;
  }
  return 0;
}

TEST_F(QALHttpVqDriverServer, DownloadExStepModeOverChunksAndAShortBody) {
  DriverHolder driver = NewDriver();
  int keepAlive = 0;
  ASSERT_EQ(0, driver->Get(Url("/chunk/100000").c_str(), 0, nullptr, nullptr, &keepAlive));
  std::string body;
  int calls = 0;
  ASSERT_EQ(0, DownloadSteps(driver.get(), &body, &calls));
  EXPECT_EQ(100000u, body.size());
  EXPECT_GT(calls, 2);
  const std::string curl = http_testing::Run("curl -s '" + Url("/chunk/100000") + "' | sha256sum | cut -c1-64");
  EXPECT_EQ(curl.substr(0, 64), Sha256(body.data(), body.size()));

  // The helper's way: open, send, then the download loop.
  ASSERT_EQ(0, driver->OpenRequest("GET", Url("/short").c_str(), 0, nullptr));
  ASSERT_EQ(0, driver->SendRequest(nullptr, 0, 0));
  body.clear();
  EXPECT_EQ(-4, DownloadSteps(driver.get(), &body, &calls));
}

// Misbehaving servers end with their capped error, their deadline or three
// attempts, never with a hang.
// A body whose bytes all came in the header's segment is read on the
// caller's thread (the download worker taken for the request goes back to
// its pool unwoken, so it is there when Get returns); a body that comes
// later still goes through the worker. (That no worker thread runs is seen
// in the bench's figures, not here.)
TEST(QALHttpVqDriverDirect, ABodyThatCameWithItsHeaderIsReadDirectly) {
  ScratchFolder folder;
  std::string spec = "[";
  for (int i = 0; i < 4; ++i) spec += "{'pieces': [b'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello']},";
  spec += "{'pieces': [b'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhe', b'llo']}]";
  http_testing::PythonPeer peer(folder, spec);
  QALHttpThreadPool* pool = QALHttpThreadPool::Of(QALHttpWorkerKind::kDownload);
  ASSERT_NE(pool, nullptr);
  ExpectWorkersBack();
  DriverHolder driver = NewDriver();
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/x";
  for (int i = 0; i < 5; ++i) {
    void* body = nullptr;
    int length = 0;
    int keepAlive = 0;
    ASSERT_EQ(0, driver->Get(url.c_str(), 0, &body, &length, &keepAlive)) << i;
    EXPECT_EQ("hello", std::string(static_cast<char*>(body), length)) << i;
    std::free(body);
    if (i < 4) {
      EXPECT_EQ(pool->Size(), pool->IdleCount()) << i;
    }
  }
  peer.Requests();
  ExpectWorkersBack();
}

TEST(QALHttpVqDriverHostile, ServersEndWithTheirCodeOrDeadline) {
  struct Case {
    const char* name;
    std::string spec;
    int connections;  // the peer's answers: one per connection
  };
  const Case cases[] = {
      {"1 MB of header without a blank line", "[{'pieces': [b'HTTP/1.1 200 OK\\r\\n' + b'X: y\\r\\n' * 200000]}]", 1},
      {"a chunk size of 18 digits",
       "[{'pieces': [b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nffffffffffffffffff\\r\\nab'], "
       "'end': 'stall'}]",
       1},
      {"a stall after the headers",
       "[{'pieces': [b'HTTP/1.1 200 OK\\r\\nContent-Length: 10\\r\\n\\r\\nab'], 'end': 'stall'}]", 1},
      {"a close before every answer", "[{'pieces': []}, {'pieces': []}, {'pieces': []}]", 3},
      // A head dripped out a byte at a time, each byte well within the
      // receive time-out, ends at the time-out counted from the head's
      // start (whole, it would take 9 s and be answered): one deadline for the
      // whole head, interim answers included.
      {"interim answers, then a dripped head",
       "[{'pieces': [b'HTTP/1.1 100 Continue\\r\\n\\r\\n'] * 40 + [bytes([c]) for c in b'HTTP/1.1 200 OK\\r\\n' + "
       "b'X-Drip: ' + b'y' * 400 + b'\\r\\nContent-Length: 2\\r\\n\\r\\nok'], 'pause': 0.02}]",
       1},
      {"a dripped head",
       "[{'pieces': [bytes([c]) for c in b'HTTP/1.1 200 OK\\r\\n' + b'X-Drip: ' + b'y' * 400 + b'\\r\\n\\r\\n'], "
       "'pause': 0.02}]",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    http_testing::PythonPeer peer(folder, c.spec);
    DriverHolder driver = NewDriver(1500);
    void* body = nullptr;
    int length = 0;
    int keepAlive = 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/x";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(driver->Get(url.c_str(), 0, &body, &length, &keepAlive), 0);
    EXPECT_EQ(nullptr, body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Every request the peer read was answered by its script.
    driver->CloseConnection();
    const std::string requests = peer.Requests();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = requests.find("GET /x HTTP/1.1\r\n", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(static_cast<std::size_t>(c.connections), count);
    std::free(body);
  }
  ExpectWorkersBack();
}

// A body dripped out a byte at a time makes progress all along: it is read
// whole, though it takes longer than the receive time-out.
TEST(QALHttpVqDriverHostile, ADrippedBodyIsReadWhole) {
  ScratchFolder folder;
  http_testing::PythonPeer peer(
      folder,
      "[{'pieces': [b'HTTP/1.1 200 OK\\r\\nContent-Length: 60\\r\\n\\r\\n'] + [b'z'] * 60, 'pause': 0.03}]");
  DriverHolder driver = NewDriver(1000);
  void* body = nullptr;
  int length = 0;
  int keepAlive = 0;
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/x";
  EXPECT_EQ(driver->Get(url.c_str(), 0, &body, &length, &keepAlive), 0);
  EXPECT_EQ(std::string(60, 'z'), std::string(body != nullptr ? static_cast<char*>(body) : "", length));
  std::free(body);
  driver->CloseConnection();
  peer.Requests();
  ExpectWorkersBack();
}

// A server that drips: "/drip" answers a chunked body of one byte every
// 50 ms until the file named by argument 2 exists (at most 30 s); "/fast"
// answers "ok" at once. Each request is logged.
constexpr const char* kDripProgram = QAL_HTTP_TEST_PYTHON_PRELUDE R"PY(
import http.server, os, socketserver, sys, threading, time
stop = sys.argv[2]
class Handler(LoggedHandler):
    def do_GET(self):
        log(self.requestline.encode() + b"\n--end--\n")
        self.send_response(200)
        if self.path == "/fast":
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        end = time.time() + 30
        while not os.path.exists(stop) and time.time() < end:
            self.wfile.write(b"1\r\nx\r\n")
            self.wfile.flush()
            time.sleep(0.05)
        self.wfile.write(b"0\r\n\r\n")
)PY" QAL_HTTP_TEST_PYTHON_SERVE;

// One server dripping answers to as many requests as the pool has download
// workers: it gets its share of the pool, the requests beyond that fail with
// the time-out code once their connect time-out passed, and a request to
// another server is answered while the drips go on.
TEST(QALHttpVqDriverHostile, ADrippingServerHoldsOnlyItsShareOfTheWorkers) {
  QALHttpThreadPool* pool = QALHttpThreadPool::Of(QALHttpWorkerKind::kDownload);
  ASSERT_NE(pool, nullptr);
  ExpectWorkersBack();
  ScratchFolder folder;
  const std::string stop = folder.Path() + "/stop";
  PythonServer dripping(folder, "drip", kDripProgram, "'" + stop + "'");
  PythonServer other(folder, "other", kDripProgram, "'" + stop + "'");
  const int requests = pool->Size();
  const int share = pool->HostShare();
  std::vector<ZYLSysResult> results(requests, 1);
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < requests; ++i) {
    threads.emplace_back([&, i] {
      DriverHolder driver = NewDriver();
      const int connectMs = 3000;
      driver->SetOptions(2, &connectMs, 4);
      void* body = nullptr;
      int length = 0;
      int keepAlive = 0;
      const std::string url = "http://127.0.0.1:" + std::to_string(dripping.Port()) + "/drip";
      results[i] = driver->Get(url.c_str(), 0, &body, &length, &keepAlive);
      std::free(body);
      driver->CloseConnection();
      driver->ReleaseThreads();
      ++ended;
    });
  }
  // The requests beyond the share end, the others drip.
  const bool overflowEnded = http_testing::Eventually([&] { return ended.load() == requests - share; }, 30);
  EXPECT_TRUE(overflowEnded);
  EXPECT_TRUE(http_testing::Eventually([&] { return static_cast<int>(dripping.Requests().size()) == share; }, 30));
  // Another server is served meanwhile.
  {
    DriverHolder driver = NewDriver();
    void* body = nullptr;
    int length = 0;
    int keepAlive = 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(other.Port()) + "/fast";
    EXPECT_EQ(driver->Get(url.c_str(), 0, &body, &length, &keepAlive), 0);
    EXPECT_EQ(std::string(body != nullptr ? static_cast<char*>(body) : "", length), "ok");
    std::free(body);
    driver->CloseConnection();
    driver->ReleaseThreads();
  }
  EXPECT_EQ(ended.load(), requests - share);  // the drips still go on
  std::ofstream(stop) << "stop";
  for (std::thread& thread : threads) thread.join();
  int answered = 0;
  int timedOut = 0;
  for (const ZYLSysResult result : results) {
    answered += result == 0;
    timedOut += result == kQALHttpQueueTimeout;
  }
  EXPECT_EQ(answered, share);
  EXPECT_EQ(timedOut, requests - share);
  EXPECT_EQ(static_cast<int>(dripping.Requests().size()), share);
  ExpectWorkersBack();
}

// The proxy: absolute-form requests are forwarded; the target "origin.test"
// resolves only here, to the origin server's port given as argument 2.
// Every connection logs "CONNECTION", every request its request line and Host.
constexpr const char* kProxyProgram = QAL_HTTP_TEST_PYTHON_PRELUDE R"PY(
import http.server, http.client, socketserver, sys, threading, urllib.parse
origin_port = int(sys.argv[2])
class Handler(LoggedHandler):
    def forward(self):
        log(self.requestline.encode() + b"\nHost: " + self.headers.get("Host", "").encode() + b"\n")
        target = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else None
        path = target.path
        if path.startswith("/proxyauth/"):
            # /proxyauth/<scheme>/<origin path>: a challenge of that scheme
            # until the request carries credentials.
            scheme = path.split("/")[2]
            given = self.headers.get("Proxy-Authorization")
            if given is None:
                self.send_response(407)
                self.send_header("Proxy-Authenticate", scheme + ' realm="proxy"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            log(b"Proxy-Authorization: " + given.encode() + b"\n")
            path = path[len("/proxyauth/" + scheme):]
        if target.hostname != "origin.test":
            self.send_error(502)
            return
        upstream = http.client.HTTPConnection("127.0.0.1", origin_port, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("proxy-connection", "connection")}
        headers = {k: v for k, v in headers.items() if k.lower() != "proxy-authorization"}
        upstream.request(self.command, path or "/", body, headers)
        answer = upstream.getresponse()
        data = answer.read()
        self.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() not in ("transfer-encoding", "content-length", "connection"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = forward
)PY" QAL_HTTP_TEST_PYTHON_SERVE;

// Run in a process of its own with http_proxy and no_proxy set (the proxy
// settings are read once per process).
TEST(QALHttpVqDriverProxied, ThroughTheProxy) {
  std::string origin;
  if (!QALGetEnvU("QALHttpTestOriginPort", &origin)) GTEST_SKIP() << "run by QALHttpVqDriverProxy.AbsoluteForm";
  DriverHolder driver = NewDriver();
  void* body = nullptr;
  int length = 0;
  int keepAlive = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(0, driver->Get(("http://origin.test:" + origin + "/len/100").c_str(), 0, &body, &length, &keepAlive));
    EXPECT_EQ(100, length);
    std::free(body);
    body = nullptr;
  }
  // Loopback and no_proxy targets go direct: the loopback one reaches the
  // origin, the other one is not a name this machine knows.
  ASSERT_EQ(0, driver->Get(("http://127.0.0.1:" + origin + "/len/7").c_str(), 0, &body, &length, &keepAlive));
  EXPECT_EQ(7, length);
  std::free(body);
  body = nullptr;
  EXPECT_LT(driver->Get(("http://skip.origin.test:" + origin + "/len/9").c_str(), 0, &body, &length, &keepAlive), 0);
  std::free(body);
  ExpectWorkersBack();
}

// A driver that has credentials for every challenge (the root's answers
// none).
class CredentialedDriver : public QALHttpVqDriver {
 public:
  CredentialedDriver() : QALHttpVqDriver("Tester/1.0", 1, 1) {}
  ZYLSysResult GetCredentials(std::string* user, std::string* password, std::string* domain) override {
    *user = "puser";
    *password = "ppw";
    domain->clear();
    return 0;
  }
};

// Proxy challenges, run in a process with http_proxy set (as above).
TEST(QALHttpVqDriverProxied, ProxyChallenges) {
  std::string origin;
  if (!QALGetEnvU("QALHttpTestOriginPort", &origin)) GTEST_SKIP() << "run by QALHttpVqDriverProxy.Challenges";
  const std::string base = "http://origin.test:" + origin + "/proxyauth/";
  void* body = nullptr;
  int length = 0;
  int keepAlive = 0;
  // A Basic challenge in any letter case goes to GetCredentials, whose root
  // version gives none; any other scheme is no challenge this driver answers.
  const struct {
    const char* scheme;
    ZYLSysResult expected;
  } cases[] = {{"Basic", -1}, {"bAsIc", -1}, {"Negotiate", static_cast<ZYLSysResult>(0x80072F78u)}};
  for (const auto& each : cases) {
    DriverHolder driver = NewDriver();
    EXPECT_EQ(each.expected, driver->Get((base + each.scheme + "/len/5").c_str(), 0, &body, &length, &keepAlive))
        << each.scheme;
    std::free(body);
    body = nullptr;
  }
  // With credentials the request goes again, once, with the proxy's line.
  QALSysRefHolder<CredentialedDriver> credentialed(new CredentialedDriver);
  ASSERT_EQ(0, credentialed->Get((base + "Basic/len/5").c_str(), 0, &body, &length, &keepAlive));
  EXPECT_EQ(5, length);
  std::free(body);
  body = nullptr;
  // The kept credentials go with the next request through the proxy at once,
  // never with one that goes direct.
  ASSERT_EQ(0, credentialed->Get((base + "Basic/len/6").c_str(), 0, &body, &length, &keepAlive));
  EXPECT_EQ(6, length);
  std::free(body);
  body = nullptr;
  ASSERT_EQ(0, credentialed->Get(("http://127.0.0.1:" + origin + "/len/7").c_str(), 0, &body, &length, &keepAlive));
  std::free(body);
  ExpectWorkersBack();
}

// An origin and the proxy in front of it; `Run` runs one test of
// QALHttpVqDriverProxied in a child with http_proxy naming the proxy.
struct ProxiedPeers {
  ScratchFolder folder;
  PythonServer origin{folder, "origin", kServerProgram, ""};
  PythonServer proxy{folder, "proxy", kProxyProgram, std::to_string(origin.Port())};
  void Run(const std::string& test, const std::string& more) {
    std::string output;
    const std::string environment = "env -u QALHttpProxy http_proxy=http://127.0.0.1:" +
                                    std::to_string(proxy.Port()) + " " + more +
                                    " QALHttpTestOriginPort=" + std::to_string(origin.Port());
    EXPECT_EQ(0, http_testing::RunSelf(environment, "QALHttpVqDriverProxied." + test, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("[       OK ] QALHttpVqDriverProxied." + test)) << output;
  }
};

TEST(QALHttpVqDriverProxy, Challenges) {
  ProxiedPeers peers;
  peers.Run("ProxyChallenges", "");
  PythonServer& origin = peers.origin;
  PythonServer& proxy = peers.proxy;
  // One request per challenge that is not answered; the answered one twice,
  // the second with the credentials; the next one with them at once.
  std::string expected;
  const std::string port = std::to_string(origin.Port());
  const auto line = [&](const std::string& path) {
    return "GET http://origin.test:" + port + "/proxyauth/" + path + " HTTP/1.1\nHost: origin.test:" + port + "\n";
  };
  const std::string given = "Proxy-Authorization: Basic cHVzZXI6cHB3\n";
  expected = line("Basic/len/5") + line("bAsIc/len/5") + line("Negotiate/len/5") + line("Basic/len/5") +
             line("Basic/len/5") + given + line("Basic/len/6") + given;
  std::string log = proxy.Log();
  for (std::size_t at; (at = log.find("CONNECTION\n")) != std::string::npos;) log.erase(at, 11);
  EXPECT_EQ(expected, log);
  // The direct request never carried the proxy's credentials.
  for (const std::string& request : origin.Requests()) {
    EXPECT_EQ(std::string::npos, request.find("roxy-")) << request;
  }
}

TEST(QALHttpVqDriverProxy, AbsoluteForm) {
  ProxiedPeers peers;
  peers.Run("ThroughTheProxy", "no_proxy=example.com,.skip.origin.test");
  PythonServer& origin = peers.origin;
  PythonServer& proxy = peers.proxy;
  const std::string port = std::to_string(origin.Port());
  const std::string line = "GET http://origin.test:" + port + "/len/100 HTTP/1.1\nHost: origin.test:" + port + "\n";
  EXPECT_EQ("CONNECTION\n" + line + line, proxy.Log());
  // The origin saw the two forwarded requests and the direct loopback one.
  EXPECT_EQ(3u, origin.Requests().size());
}

// A client made with "HTTPDriver" set uses the socket driver.
TEST(QALHttpVqDriverClient, ChosenWithHttpDriverSet) {
  std::string port;
  if (!QALGetEnvU("QALHttpTestOriginPort", &port)) GTEST_SKIP() << "run by QALHttpVqDriverServer.TheClientUsesIt";
  QALHttpClient client("Tester/1.0", 1, 1);
  int keepAlive = 0;
  ASSERT_EQ(0, client.Get(("http://127.0.0.1:" + port + "/chunk/5000").c_str(), 0, &keepAlive));
  std::string body;
  for (int done = 0; done == 0;) {
    std::size_t length = 0;
    char* piece = nullptr;
    ASSERT_EQ(0, client.DownloadEx(kQALHttpStepMode, &length, &piece, &done));
    if (piece != nullptr) body.append(piece, length);
    std::free(piece);
  }
  EXPECT_EQ(5000u, body.size());
  ExpectWorkersBack();
}

TEST_F(QALHttpVqDriverServer, TheClientUsesIt) {
  std::string output;
  EXPECT_EQ(0, http_testing::RunSelf("env HTTPDriver=1 QALHttpTestOriginPort=" + std::to_string(server_->Port()),
                                     "QALHttpVqDriverClient.*", &output))
      << output;
  EXPECT_NE(std::string::npos, output.find("[       OK ] QALHttpVqDriverClient.ChosenWithHttpDriverSet")) << output;
  EXPECT_EQ(1u, server_->Requests().size());
}

TEST(QALHttpVqDriverIpv6, HostKeepsTheBrackets) {
  ScratchFolder folder;
  PythonServer server(folder, "server6", kServerProgram, "v6");
  if (server.Port() <= 0) GTEST_SKIP() << "no IPv6 loopback";
  DriverHolder driver = NewDriver();
  void* body = nullptr;
  int length = 0;
  int keepAlive = 0;
  const std::string port = std::to_string(server.Port());
  ASSERT_EQ(0, driver->Get(("http://[::1]:" + port + "/len/10").c_str(), 0, &body, &length, &keepAlive));
  std::free(body);
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_NE(std::string::npos, requests[0].find("\r\nHost: [::1]:" + port + "\r\n")) << requests[0];
  ExpectWorkersBack();
}

TEST(QALHttpVqDriver, HttpsIsNeverSentInClear) {
  DriverHolder driver = NewDriver();
  void* body = nullptr;
  int length = 0;
  int keepAlive = 0;
  EXPECT_EQ(E_INVALIDARG, driver->Get("https://127.0.0.1:1/x", 0, &body, &length, &keepAlive));
  EXPECT_EQ(nullptr, driver->Socket());
  ExpectWorkersBack();
}

}  // namespace
