// Clients whose caller has gone: a client destroyed in the middle of an
// answer ends its transfer, whatever state the transfer is in (a server that
// drips, a fast answer paused because nobody reads it), and gives back its
// worker and its server's place in the pools within a second. Against a
// Python server that counts its own open connections; on the default driver
// here and on the socket driver in a process of its own (the driver setting
// is read once per process).
#include "Sysweld/KX0HTTP.m/qal_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"

namespace {

using http_testing::Eventually;
using http_testing::RunSelf;
using http_testing::ScratchFolder;

// The server: "/drip" announces 100 MB, sends 64 KiB of them, then 100
// bytes every 20 ms for as long as its client reads; "/large" announces 64 MiB and sends them as
// fast as the client takes them; "/open" answers how many other connections
// are open; anything else answers "ok". It serves until its standard input
// closes.
constexpr const char* kServerProgram = R"PY(
import http.server, socketserver, sys, threading, time
lock = threading.Lock()
open_count = [0]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        super().setup()
        with lock:
            open_count[0] += 1
    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        with lock:
            open_count[0] -= 1
    def log_message(self, *args):
        pass
    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        try:
            if self.path == "/drip":
                self.send_response(200)
                self.send_header("Content-Length", "100000000")
                self.end_headers()
                self.wfile.write(b"x" * 65536)
                while True:
                    self.wfile.write(b"x" * 100)
                    time.sleep(0.02)
            elif self.path == "/large":
                self.send_response(200)
                self.send_header("Content-Length", str(64 << 20))
                self.end_headers()
                piece = b"y" * (1 << 20)
                for _ in range(64):
                    self.wfile.write(piece)
            elif self.path == "/open":
                with lock:
                    count = open_count[0] - 1
                self.answer(str(count).encode())
            else:
                self.answer(b"ok")
        except OSError:
            self.close_connection = True
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 64
server = Server(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
)PY";

class CountingServer {
 public:
  explicit CountingServer(const ScratchFolder& folder) {
    const std::string script = folder.Write("server.py", kServerProgram);
    const std::string portFile = folder.Path() + "/port";
    pipe_ = popen(("python3 '" + script + "' '" + portFile + "'").c_str(), "w");
    Eventually([&] {
      std::ifstream in(portFile);
      in >> port_;
      return port_ > 0;
    }, 30);
    EXPECT_GT(port_, 0);
  }
  ~CountingServer() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The server's own count of its open connections (the asking one aside),
  // -1 when it cannot be asked.
  int OpenConnections() const {
    const std::string out = http_testing::Run("curl -s --max-time 10 '" + Url("/open") + "'");
    return out.empty() ? -1 : std::atoi(out.c_str());
  }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

// Starts a GET whose body is left to DownloadEx, as the hub's forwarding
// does, and reads the first piece of it.
std::unique_ptr<QALHttpClient> StartAnswer(const std::string& url) {
  auto client = std::make_unique<QALHttpClient>(nullptr, 1, 1);
  const std::int32_t bodyMode = 0x10000;
  EXPECT_EQ(client->SetOptions(kQALHttpOptionBodyMode, &bodyMode, sizeof bodyMode), 0);
  EXPECT_EQ(client->Get(url.c_str(), 0x400000, nullptr), 0) << url;
  std::size_t length = 0;
  char* body = nullptr;
  int done = 0;
  EXPECT_EQ(client->DownloadEx(kQALHttpStepMode, &length, &body, &done), 0);
  EXPECT_GT(length, 0u);
  std::free(body);
  return client;
}

// Twelve clients (the default pool's share of one server) are started on
// the path, left, and destroyed, half of them after closing their request
// first: every worker is home and the server sees no connection within a
// second or two, and twelve new requests to that server each get a worker
// at once.
void ClientsLeaveMidAnswer(const char* path) {
  QALHttpThreadPool* pool = QALHttpThreadPool::Of(QALHttpWorkerKind::kDownload);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(Eventually([&] { return pool->IdleCount() == pool->Size(); }, 30));
  ScratchFolder folder;
  CountingServer server(folder);
  const int clients = pool->HostShare();
  std::vector<std::unique_ptr<QALHttpClient>> started;
  for (int i = 0; i < clients; ++i) started.push_back(StartAnswer(server.Url(path)));
  // A large answer fills the buffers and waits for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.OpenConnections(), clients) << path;
  EXPECT_EQ(pool->IdleCount(), pool->Size() - clients);
  const auto left = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    if (i % 2 == 0) started[i]->CloseRequest();
    started[i].reset();
  }
  EXPECT_TRUE(Eventually([&] { return pool->IdleCount() == pool->Size(); }, 10)) << path;
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(1)) << path << ": workers home late";
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }, 10)) << path;
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(3)) << path << ": connections closed late";
  // The server's places are free again: as many new requests get their
  // answer, none waits for a place.
  std::vector<std::thread> again;
  std::atomic<int> answered{0};
  for (int i = 0; i < clients; ++i) {
    again.emplace_back([&] {
      QALHttpClient client(nullptr, 1, 1);
      const int connectMs = 2000;
      client.SetOptions(2, &connectMs, 4);
      void* body = nullptr;
      int length = 0;
      if (client.Get(server.Url("/ok").c_str(), 0x400000, &body, &length, nullptr) == 0 &&
          std::string(static_cast<char*>(body), length) == "ok") {
        ++answered;
      }
      std::free(body);
    });
  }
  for (std::thread& thread : again) thread.join();
  EXPECT_EQ(answered.load(), clients) << path;
}

TEST(QALHttpClientCallerGone, ClientsDestroyedWhileTheServerDripsEndTheirTransfers) {
  ClientsLeaveMidAnswer("/drip");
}

TEST(QALHttpClientCallerGone, ClientsDestroyedWhileALargeAnswerWaitsForRoomEndTheirTransfers) {
  ClientsLeaveMidAnswer("/large");
}

// The same two shapes on the socket driver.
TEST(QALHttpClientCallerGoneChild, OnTheSocketDriver) {
  if (!QALGetEnvU("QALHTTP_GONE_CHILD")) GTEST_SKIP() << "run by QALHttpClientCallerGone.OnTheSocketDriver";
  ClientsLeaveMidAnswer("/drip");
  ClientsLeaveMidAnswer("/large");
}

TEST(QALHttpClientCallerGone, OnTheSocketDriver) {
  std::string output;
  const int status =
      RunSelf("env QALHTTP_GONE_CHILD=1 HTTPDriver=HTTP1", "QALHttpClientCallerGoneChild.OnTheSocketDriver", &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
