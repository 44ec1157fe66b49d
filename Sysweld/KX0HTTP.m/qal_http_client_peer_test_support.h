// Test support of the clients against a real server: a Python server that
// drips, sends large answers fast and counts its own open connections, and
// a client that starts an answer the way the hub's forwarding does.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"

namespace http_testing {

// The server: "/drip" announces 100 MB, sends 64 KiB of them, then 100
// bytes every 20 ms for as long as its client reads; "/large" announces 64 MiB and sends them as
// fast as the client takes them; "/open" answers how many other connections
// are open; anything else answers "ok". It serves until its standard input
// closes.
inline constexpr const char* kCountingServerProgram = R"PY(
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
    const std::string script = folder.Write("server.py", kCountingServerProgram);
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
  // The URL of the path, the server named by `host` (a spelling of
  // 127.0.0.1 such as "localhost" or "u@127.0.0.1").
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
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
inline std::unique_ptr<QALHttpClient> StartAnswer(const std::string& url) {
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

// Runs the test `filter` of this program again in a process of its own on
// the socket driver (the driver setting is read once per process), with the
// variable `marker` set so that the test runs there; it must pass.
inline void ExpectPassesOnTheSocketDriver(const std::string& marker, const std::string& filter) {
  std::string output;
  const int status = RunSelf("env " + marker + "=1 HTTPDriver=HTTP1", filter, &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace http_testing
