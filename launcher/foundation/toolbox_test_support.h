// Test helpers of the toolbox tests: a private temporary folder removed with
// its content at the end of the test, and small file writers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "launcher/core/core_test_support.h"

namespace toolbox_test {

class TestFolder {
 public:
  TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "toolbox_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a shell command prints, without its last line end.
inline std::string CommandOutput(const std::string& command) {
  std::string text;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) text += buffer;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The daemon's folders and configuration in a private tree, logging at every
// level, so that a test finds the toolbox's log lines (BacklogHas).
class LoggingTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    PointTo(base_);
    std::filesystem::create_directories(MainData());
    core_testing::WriteFile(MainData() + "/launcher.conf", "LOGLEVEL=deep\n");
    ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
    ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
  }
};

}  // namespace toolbox_test
