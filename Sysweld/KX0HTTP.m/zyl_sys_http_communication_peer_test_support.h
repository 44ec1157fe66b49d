// Test support of the communication client against a Python upstream: the
// socket driver in the default driver's slot, and a suite fixture that runs
// the suite's Python program (given as Derived::kProgram) for the whole
// suite. The program is started with a log file and a port file, writes the
// port it listens on into the port file and ends when its standard input
// closes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_vq_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"

namespace http_testing {

// The socket driver in the slot of the default driver kind, so that the
// client keeps it from one verb to the next as it keeps its default driver.
class SocketDriverAsDefault : public QALHttpVqDriver {
 public:
  using QALHttpVqDriver::QALHttpVqDriver;
  char GetType() override { return 'W'; }
};

inline QALHttpDriver* MakeSocketDriver(const char* userAgent, short major, short minor) {
  return new SocketDriverAsDefault(userAgent, major, minor);
}

template <class Derived>
class UpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder;
    const std::string script = folder_->Write("upstream.py", Derived::kProgram);
    const std::string portFile = folder_->Path() + "/port";
    upstream_ = popen(("python3 '" + script + "' '" + folder_->Path() + "/log' '" + portFile + "'").c_str(), "w");
    Eventually([&] {
      std::ifstream in(portFile);
      in >> port_;
      return port_ > 0;
    }, 60);
  }
  static void TearDownTestSuite() {
    if (upstream_ != nullptr) pclose(upstream_);
    upstream_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }
  // Every client of the test gets the socket driver; the log starts empty.
  UpstreamTest()
      : previousW_(QALHttpRegisterDriverConstructor('W', MakeSocketDriver)),
        previousD_(QALHttpRegisterDriverConstructor('D', QALHttpMakeVqDriver)) {
    ForgetLog();
  }
  ~UpstreamTest() override {
    ExpectWorkersBack();
    QALHttpRegisterDriverConstructor('W', previousW_);
    QALHttpRegisterDriverConstructor('D', previousD_);
  }

  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static std::string Log() {
    std::ifstream in(folder_->Path() + "/log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void ForgetLog() { std::remove((folder_->Path() + "/log").c_str()); }

  inline static ScratchFolder* folder_ = nullptr;
  inline static FILE* upstream_ = nullptr;
  inline static int port_ = 0;
  // The constructors the test found (the real default driver's among them).
  QALHttpDriverConstructor previousW_;
  QALHttpDriverConstructor previousD_;
};

}  // namespace http_testing
