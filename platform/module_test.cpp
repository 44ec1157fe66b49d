#include "platform/module.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(Module, ExecutablePathAndMachine) {
  std::string path;
  ASSERT_FALSE(platform::ExecutablePath(path));
  EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_FALSE(platform::MachineName().empty());
  EXPECT_FALSE(platform::KernelRelease().empty());
}

}  // namespace
