// Test support of the helper's web-service calls and media downloads: the
// Python stand-in servers of backbone/web_standins.py and what they recorded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace web_standins {

// One stand-in server on `host`, recording into `folder`; killed (by its
// own process id) when the object goes.
class Server {
 public:
  Server(const std::string& folder, const std::string& host = "127.0.0.1") : folder_(folder), host_(host) {
    const std::string command =
        "python3 " + std::string(TEST_SOURCE_DIR) + "/backbone/web_standins.py '" + folder + "' " + host;
    pipe_ = ::popen(command.c_str(), "r");
    if (pipe_ != nullptr && std::fscanf(pipe_, "%d %d", &port_, &pid_) != 2) port_ = 0;
  }
  ~Server() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Running() const { return port_ > 0; }
  std::string Url(const std::string& path) const { return "http://" + host_ + ":" + std::to_string(port_) + path; }

  // The recorded requests whose line holds `text` (a JSON line each).
  std::vector<std::string> Requests(const std::string& text = "") const {
    std::vector<std::string> found;
    std::ifstream in(folder_ + "/requests");
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::string folder_;
  std::string host_;
  std::FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace web_standins
