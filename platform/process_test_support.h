// Test support: starting programs and looking at processes through /proc.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace platform::testing {

// What a shell command prints on its standard output (tools the tests
// compare with, such as ss and id); its exit status in `status` when asked
// (-1 when it did not exit, or did not start).
inline std::string CommandOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  if (status != nullptr) *status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int raw = ::pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return out;
}

// Starts the program (argv as given, the caller's environment) and gives
// its handle; a failed start fails the test.
inline ProcessHandle StartProgram(std::vector<std::string> argv) {
  StartRequest request;
  request.argv = std::move(argv);
  StartedProcess started;
  const Error error = StartProcess(request, started);
  EXPECT_FALSE(error) << error.code << " " << ErrorText(error);
  return std::move(started.handle);
}

// Waits for the end of a program we started and gives its exit code.
inline std::uint32_t ExitCodeOf(const ProcessHandle& process) {
  std::optional<std::uint32_t> code;
  EXPECT_FALSE(process.Wait(code));
  EXPECT_TRUE(code.has_value());
  return code.value_or(0xFFFFFFFFu);
}

// The resident size of this process in bytes (VmRSS of /proc/self/status).
inline std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// The one-letter state of /proc/<pid>/status ("R", "S", "Z", ...); empty
// when no process has the id.
inline std::string StateOf(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) return line.substr(7, 1);
  }
  return "";
}

// Polls a condition every 5 ms, giving up after ten seconds so that a
// failure cannot hang the run.
template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The id of the first child of a process, once it has one; 0 if none came.
inline std::uint32_t FirstChildOf(std::uint32_t pid) {
  std::uint32_t child = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  Eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> child);
  });
  return child;
}

}  // namespace platform::testing
