// Test support for the loopback server: curl, openssl and the raw-socket
// Python client (http_test_client.py) as independent peers, and the real
// daemon started in a private folder tree: <root>/bin holds the program with
// its "data.dir", "launcher.conf" and port files, <root>/data is the data
// base, <root>/rt the runtime folder.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/core_test_support.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/process/shared_data_test_support.h"
#include "platform/free_port_test_support.h"
#include "platform/program_link_test_support.h"
#include "platform/service_test_support.h"
#include "platform/temp_dir.h"

namespace http_test {

using shared_data_test::Output;
using shared_data_test::Quote;

inline const std::string kRawClient =
    "/usr/bin/python3 " + std::string(TEST_SOURCE_DIR) + "/launcher/web/http_test_client.py ";

// curl with the answer's status line and headers, errors included.
inline std::string Curl(const std::string& arguments) {
  return Output("curl -s -S -i --max-time 30 " + arguments + " 2>&1");
}

// Waits until `done` holds; the bound only keeps a broken run from hanging.
template <class Condition>
bool WaitUntil(Condition done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The number of threads of process `pid`, -1 when unknown.
inline int ThreadCount(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The folders and configuration of a test process, with no port from the
// environment.
class ServerFolderTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    InitFoldersAndConfig();
    ToolBox::SetEnv("ZYLLD_BasePortHttp", "");
    ToolBox::SetEnv("ZYLLD_BasePort", "");
  }
  void TearDown() override {
    ToolBox::SetEnv("ZYLLD_BasePortHttp", "");
    ToolBox::SetEnv("ZYLLD_BasePort", "");
    core_testing::CoreTest::TearDown();
  }
};

class DaemonTest : public ::testing::Test {
 protected:
  // `binary`: the daemon's program, Orvalon unless a test needs a variant.
  explicit DaemonTest(std::string binary = ORVALON_BINARY) : binary_(std::move(binary)) {}
  void SetUp() override {
    ASSERT_FALSE(platform::MakePrivateTemporaryFolder("orvalon_http", root_));
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(root_ + "/rt");
    runtime_ = root_ + "/rt";
    platform::testing::LinkOrCopyProgram(binary_, bin_ + "/Orvalon");
    core_testing::WriteFile(bin_ + "/data.dir", root_ + "/data\n");
    core_testing::WriteFile(bin_ + "/launcher.conf", "LOGLEVEL=debug\nTEST_MODE=raw\n");
    port_ = platform::testing::FreeLoopbackPort();
    core_testing::WriteFile(bin_ + "/server.port.http", std::to_string(port_) + "\n");
  }
  void TearDown() override {
    if (program_) {
      program_->Signal(SIGTERM);
      const int status = program_->Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::filesystem::remove_all(root_);
  }

  // Starts the daemon and waits until its receive loop runs.
  void Start() {
    std::map<std::string, std::string> environment{{"ZYLLD_RUNTIME_DIR", runtime_},
                                                          {"NOTIFY_SOCKET", ""},
                                                          {"ZYLLD_DEBUG", ""},
                                                          {"ZYLLD_BasePortHttp", ""},
                                                          {"ZYLLD_BasePort", ""},
                                                          {"TVX_LAUNCHER_SECU_HOLD", ""},
                                                          {"ZYLCommunicationHub", ""}};
    for (const auto& [name, value] : environment_) environment[name] = value;
    std::vector<std::string> command = launcher_;
    command.push_back(bin_ + "/Orvalon");
    program_ = std::make_unique<platform::testing::StartedProgram>(command, environment, root_ + "/stdout",
                                                                   root_ + "/stderr");
    ASSERT_TRUE(WaitUntil([&] { return Logged(kLoopRuns) || program_->Ended(); }));
    ASSERT_TRUE(Logged(kLoopRuns)) << core_testing::ReadFile(root_ + "/stderr") << LogText();
  }

  // Stops the daemon with `signal` and starts it again, as its unit would;
  // the log so far is kept beside as "Orvalon_service.before", and Start
  // waits for the new daemon's own log.
  void Restart(int signal) {
    program_->Signal(signal);
    program_->Wait();
    program_.reset();
    const std::string logs = root_ + "/data/Quorvane/Orvalon/logs/Orvalon_service";
    std::filesystem::remove_all(logs + ".before");
    std::filesystem::rename(logs, logs + ".before");
    Start();
  }

  std::string LogText() const { return core_testing::DaemonLogText(root_ + "/data/Quorvane/Orvalon"); }
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }
  // The daemon's log once each of `texts` is in it (or the wait's bound
  // passed): lines reach the file in batches, every 100 ms at the latest,
  // so a line logged a moment ago may not be there yet.
  std::string LogTextWith(const std::vector<std::string>& texts) const {
    std::string log;
    WaitUntil([&] {
      log = LogText();
      return std::all_of(texts.begin(), texts.end(),
                         [&](const std::string& text) { return log.find(text) != std::string::npos; });
    });
    return log;
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return "http://" + Host() + "/" + path; }

  static constexpr const char* kLoopRuns = "[ZYLInsHttpServerWin::DoReceiveRequests] Waiting for request...";

  const std::string binary_;
  std::string root_;
  std::string bin_;
  int port_ = -1;
  // The daemon's runtime folder (ZYLLD_RUNTIME_DIR; empty: none set), and
  // the command the daemon's program is started with (empty: run directly).
  std::string runtime_;
  std::vector<std::string> launcher_;
  // Variables the daemon is started with besides those above (the service's
  // own environment, as its unit gives it).
  std::map<std::string, std::string> environment_;
  std::unique_ptr<platform::testing::StartedProgram> program_;
};

}  // namespace http_test
