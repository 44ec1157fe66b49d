// The Python stand-in of the CAS and identity service (zyl_sys_sso_standin.py)
// for the single-sign-on and login request tests: one per test program,
// over HTTPS with a test CA.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "platform/http_client_test_support.h"

namespace sso_testing {

// The password the stand-in accepts for "alice".
inline const char* const kPassword = "p&x=1#\xC3\xA9";

// One stand-in for the whole test program (the CA file is read once per
// process).
class StandIn {
 public:
  static StandIn& Get() {
    static StandIn standIn;
    return standIn;
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The logged requests as JSON lines; cleared by Reset.
  std::vector<std::string> Lines() const {
    std::ifstream in(scratch_.Path() + "/requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Reset() const { std::filesystem::remove(scratch_.Path() + "/requests.log"); }
  ~StandIn() {
    if (pid_ > 0) std::system(("kill " + std::to_string(pid_)).c_str());
    if (pipe_ != nullptr) pclose(pipe_);
  }

 private:
  StandIn() {
    const std::string certificates = scratch_.Path() + "/certificates";
    EXPECT_EQ(platform::testing::MakeTestCertificates(certificates), 0);
    setenv("ZYLLD_HTTP_CA_FILE", (certificates + "/ca.pem").c_str(), 1);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "HTTPDriver"}) unsetenv(name);
    const std::string program = std::string(TEST_SOURCE_DIR) + "/Sysweld/KX0HTTP.m/zyl_sys_sso_standin.py";
    pipe_ = popen(("echo $$; exec python3 '" + program + "' '" + scratch_.Path() + "' '" + certificates +
                   "/valid.pem' '" + certificates + "/valid.key'")
                      .c_str(),
                  "r");
    char line[32] = {};
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) pid_ = std::atoi(line);
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) port_ = std::atoi(line);
    EXPECT_GT(port_, 0);
  }
  http_testing::ScratchFolder scratch_;
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

}  // namespace sso_testing
