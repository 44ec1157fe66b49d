// Test support for the daemon core's process-wide classes: a private folder
// tree standing for the executable's folder and the data base, and a reset of
// the folders, the configuration and the logger before and after each test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/installer_version.h"

namespace core_testing {

inline void ResetCore() {
  ToolBox::ForgetInstallerVersionForTests();
  Logger::ResetForTests();
  Logger::SetClock(nullptr);
  Config::ResetForTests();
  FileAndFoldersManager::ResetForTests();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything the daemon logged under its data folder `mainData`, all days.
inline std::string DaemonLogText(const std::string& mainData) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(mainData + "/logs/Orvalon_service", ec)) {
    text += ReadFile(entry.path().string());
  }
  return text;
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// <tmp>/coreXXXXXX/bin is the executable's folder, <tmp>/coreXXXXXX/data the
// base that "data.dir" names.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDirectory_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "coreXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    moduleDir_ = root_ + "/bin";
    base_ = root_ + "/data";
    std::filesystem::create_directories(moduleDir_);
    ResetCore();
    FileAndFoldersManager::SetModuleDirectoryOverride(moduleDir_);
    FileAndFoldersManager::SetSystemDataFolderOverride(root_ + "/system");
  }
  void TearDown() override {
    ResetCore();
    FileAndFoldersManager::SetModuleDirectoryOverride("");
    FileAndFoldersManager::SetSystemDataFolderOverride("");
    std::filesystem::current_path(savedDirectory_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void PointTo(const std::string& base) { WriteFile(moduleDir_ + "/data.dir", base + "\n"); }
  std::string MainData() const { return base_ + "/Quorvane/Orvalon"; }

  // Folders, then the configuration from MAIN_DATA/launcher.conf.
  void InitFoldersAndConfig() {
    PointTo(base_);
    ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
    ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
  }

  static bool BacklogHas(const std::string& text) {
    for (const std::string& line : Logger::GetBacklogForTests()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::filesystem::path savedDirectory_;
  std::string root_;
  std::string moduleDir_;
  std::string base_;
};

}  // namespace core_testing
