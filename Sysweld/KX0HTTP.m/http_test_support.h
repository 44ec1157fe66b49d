// Test support of the HTTP stack: scratch files and the output of an
// independent tool (python3, base64) run on them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "platform/temp_dir.h"

namespace http_testing {

// Folders removed when the process that made them calls exit, unless
// forgotten before: a death test's child (a fresh copy of the test program
// that runs the test again up to its statement) ends by exit, without the
// destructors and environment tear-downs that remove the folders it made. A
// forked child's exit leaves its parent's folders alone.
class FoldersRemovedAtExit {
 public:
  static void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(Mutex());
    static const bool registered = std::atexit(RemoveAll) == 0;
    (void)registered;
    Paths()[path] = ::getpid();
  }
  static void Forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(Mutex());
    Paths().erase(path);
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // Each folder with the process that made it.
  static std::map<std::string, pid_t>& Paths() {
    static auto* paths = new std::map<std::string, pid_t>;  // outlives the static destructors
    return *paths;
  }
  static void RemoveAll() {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const auto& [path, maker] : Paths()) {
      std::error_code ignored;
      if (maker == ::getpid()) std::filesystem::remove_all(path, ignored);
    }
    Paths().clear();
  }
};

// A private scratch folder, removed with its files at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    EXPECT_FALSE(platform::MakePrivateTemporaryFolder("http-test-", path_));
    if (!path_.empty()) FoldersRemovedAtExit::Add(path_);
  }
  ~ScratchFolder() {
    std::system(("rm -rf '" + path_ + "'").c_str());
    FoldersRemovedAtExit::Forget(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Writes a file of the folder and answers its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command and answers its standard output; the exit status
// must be 0.
inline std::string Run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return output;
}

}  // namespace http_testing
