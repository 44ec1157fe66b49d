// Test support of the diagnostics: a reporter that keeps the lines, local
// peers run as Python scripts, and scoped environment variables.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_test_support.h"
#include "systray/diagnostics.h"

namespace systray::testing {

// Keeps the lines as the report shows them.
class LinesReporter : public DiagnosticReporter {
 public:
  explicit LinesReporter(std::vector<std::string>& lines) : lines_(lines) {}
  void Info(const std::string& text) override { lines_.push_back(InfoLine(text)); }
  void Success(const std::string& text) override { lines_.push_back(SuccessLine(text)); }
  void Failure(const std::string& text) override { lines_.push_back(FailureLine(text)); }

 private:
  std::vector<std::string>& lines_;
};

inline std::string I(const std::string& t) { return InfoLine(t); }
inline std::string S(const std::string& t) { return SuccessLine(t); }
inline std::string F(const std::string& t) { return FailureLine(t); }

// A peer script of the tests' (argv after python3), working in `folder`: it
// writes a file there once ready and ends when "stop" appears there (or when
// this process ends).
class ScriptPeer {
 public:
  ScriptPeer(const std::string& folder, std::vector<std::string> arguments) : folder_(folder) {
    arguments.insert(arguments.begin(), "/usr/bin/python3");
    process_ = platform::testing::StartProgram(arguments);
  }
  ~ScriptPeer() {
    std::ofstream(folder_ + "/stop") << "";
    bool ended = false;
    std::optional<std::uint32_t> code;
    process_.WaitEnd(nullptr, 30000, ended, code);
    if (!ended) process_.Kill();
  }
  // The first line of the file `name` once the peer wrote it; empty when the
  // peer ended first or after 60 s.
  std::string Ready(const std::string& name) {
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(folder_ + "/" + name);
      std::string line;
      if (in && std::getline(in, line) && !line.empty()) return line;
      if (process_.Status().state == platform::ProcessState::kEnded) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

 private:
  std::string folder_;
  platform::ProcessHandle process_;
};

// Sets (or, with no value, unsets) a variable for the scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace systray::testing
