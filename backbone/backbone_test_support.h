// Test support of the helper's library: reading what it logged.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "launcher/core/core_test_support.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/logger.h"
#include "platform/program_link_test_support.h"

namespace backbone_test {

// Every log file the helper wrote below its launcher data in `root`.
inline std::string LogText(const std::string& root) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/LauncherData", ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".txt") {
      text += core_testing::ReadFile(entry.path().string());
    }
  }
  return text;
}

// Puts the real helper program in place of the stand-in that the daemon's
// tests keep in their program folder `bin`.
inline void UseRealHelper(const std::string& bin) {
  std::filesystem::remove(bin + "/Tessmire");
  platform::testing::LinkOrCopyProgram(TESSMIRE_BINARY, bin + "/Tessmire");
}

// The helper's framework in the test context, its data and runtime folders
// in a fresh temporary folder `root_` (mode 0755).
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The framework moves the process into its dump folder; the test puts it
    // back before that folder goes.
    savedDirectory_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "helperXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    std::filesystem::create_directories(root_ + "/runtime");
    setenv("QMB_TVX_TMP", root_.c_str(), 1);
    setenv("ZYLLD_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
    core_testing::ResetCore();
    LauncherCore::ResetForTests();
    ASSERT_TRUE(LauncherCore::Initialize(FileAndFoldersManager::kContextTest, "Tessmire", "", ""));
  }
  void TearDown() override {
    LauncherCore::ResetForTests();
    core_testing::ResetCore();
    std::filesystem::current_path(savedDirectory_);
    unsetenv("QMB_TVX_TMP");
    unsetenv("ZYLLD_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // What the helper logged so far.
  std::string Log() {
    Logger::Flush();
    return LogText(root_);
  }
  bool Logged(const std::string& line) { return Log().find(line) != std::string::npos; }

  std::string root_;
  std::filesystem::path savedDirectory_;
};

}  // namespace backbone_test
