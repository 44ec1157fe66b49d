// Reading what the Python stand-in of a watched child (backbone/hub_standin.py)
// recorded, and acting on the processes it ran, for the tests of the parent
// side and of the hub start.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_test_support.h"
#include "platform/process_watch.h"

namespace hub_standin_test {

inline const std::string& StandInPath() {
  static const std::string path = std::string(TEST_SOURCE_DIR) + "/backbone/hub_standin.py";
  return path;
}

// The exit request of the parent, as the stand-in records the bytes it got.
inline constexpr const char* kExitRequestHex = "0b00000000000000030000007b7d00";

inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The start lines of the record file: one per start of the stand-in.
inline std::vector<std::string> Starts(const std::string& record) {
  std::vector<std::string> starts;
  for (const std::string& line : Lines(record)) {
    if (line.rfind("{\"start\"", 0) == 0) starts.push_back(line);
  }
  return starts;
}

// The requests the stand-in received, each as the hex text of its frame.
inline std::vector<std::string> Received(const std::string& record) {
  std::vector<std::string> received;
  for (const std::string& line : Lines(record)) {
    const std::size_t at = line.find("\"received\": \"");
    if (at != std::string::npos) received.push_back(line.substr(at + 13, line.rfind('"') - at - 13));
  }
  return received;
}

// Waits up to 30 s (a loaded machine starts Python slowly under the
// sanitizers) for `condition`.
template <typename Condition>
bool Within30s(Condition condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

inline bool StartsReach(const std::string& record, std::size_t count) {
  return Within30s([&] { return Starts(record).size() >= count; });
}

// The number after `"key": ` in a record line.
inline int NumberOf(const std::string& line, const std::string& key) {
  const std::size_t at = line.find("\"" + key + "\": ");
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + key.size() + 4);
}

// The "argv" list of a start line, as its JSON text.
inline std::string ArgvOf(const std::string& line) {
  const std::size_t at = line.find("\"argv\": [");
  return at == std::string::npos ? std::string() : line.substr(at + 8, line.find(']', at) - at - 7);
}

// Waits (up to 30 s) for the end of a process this test did not start.
inline bool Gone(int pid) {
  platform::Error error;
  const platform::ProcessWatch watch = platform::ProcessWatch::Open(static_cast<std::uint32_t>(pid), false, error);
  return error || Within30s([&] { return watch.IsGone(); });
}

// Kills a process through its handle, as a crash would end it: true when
// the signal was sent.
inline bool Kill(int pid) {
  platform::Error error;
  const platform::ProcessHandle process = platform::ProcessHandle::Open(static_cast<std::uint32_t>(pid), error);
  return !error && !process.Kill();
}

}  // namespace hub_standin_test
