// Test support of the helper's library: reading what it logged.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "launcher/core/core_test_support.h"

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

}  // namespace backbone_test
