// Test support for the hub's local server: a server on a free loopback port
// whose loop runs on a thread of its own, and Python clients run against it.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Sysweld/KX0MT.m/qal_sys_sh_server.h"
#include "platform/process_test_support.h"

namespace qal_sh_testing {

using namespace std::chrono_literals;

// A Python client script in a folder of its own, removed at the end.
struct Script {
  std::string path;
  explicit Script(const std::string& text) {
    char folder[] = "/tmp/qal_sh_server_XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      path = std::string(folder) + "/client.py";
      std::ofstream(path) << text;
    }
  }
  ~Script() {
    if (!path.empty()) std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
};

// A server on a free loopback port whose loop runs on its own thread, started
// at once or by StartLoop. `server` (null: a plain server on 127.0.0.1) is
// taken over.
class RunningServer {
 public:
  RunningServer(QALSysSHRequestCallback callback, void* userData, int timeoutMs, bool startNow = true,
                QALSysSHServer* server = nullptr)
      : callback_(callback), userData_(userData), timeoutMs_(timeoutMs) {
    QALSysSHServerResetForTesting();
    server_.reset(server != nullptr ? server : QALSysSHServer::Create(0, "127.0.0.1"));
    if (server_ && startNow) StartLoop();
  }
  ~RunningServer() {
    if (loop_.joinable()) {
      if (!ended_) server_->RequestStop();
      loop_.join();
    }
  }
  void StartLoop() {
    loop_ = std::thread([this] {
      result_ = QALSysSHServer::Loop(server_.get(), callback_, userData_, timeoutMs_);
      ended_ = true;
    });
  }
  bool Valid() const { return server_ != nullptr; }
  std::uint16_t Port() const { return server_->GetPort(); }
  bool Ended() const { return ended_; }
  int Result() const { return result_; }
  // Runs a Python client with the server's port and `arguments` on its
  // command line; its output and error output.
  std::string Run(const std::string& text, const std::string& arguments = "") const {
    const Script script(text);
    return platform::testing::CommandOutput("python3 " + script.path + " " + std::to_string(Port()) + " " +
                                            arguments + " 2>&1");
  }
  bool WaitEnded(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return ended_;
  }

 private:
  QALSysSHRequestCallback callback_;
  void* userData_;
  int timeoutMs_;
  std::unique_ptr<QALSysSHServer> server_;
  std::thread loop_;
  std::atomic<bool> ended_{false};
  std::atomic<int> result_{0};
};

// Reads everything until the server closes the connection (a reset ends the
// reading too, with what came before it).
inline constexpr char kReadAll[] = R"PY(
def read_all(s):
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionError:
            return data
        if not chunk:
            return data
        data += chunk

def read_n(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data
)PY";

}  // namespace qal_sh_testing
