#include "platform/module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

TEST(Module, ExecutablePathAndMachine) {
  std::string path;
  ASSERT_FALSE(platform::ExecutablePath(path));
  EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_FALSE(platform::MachineName().empty());
  EXPECT_FALSE(platform::KernelRelease().empty());
}

TEST(Module, ProgramArgumentsAreArgv) { EXPECT_EQ(platform::ProgramArguments(), ::testing::internal::GetArgvs()); }

TEST(Module, ModulePathOfAnAddress) {
  // This test's own code is in the executable; the maths library's code in
  // its shared library; a null address in nothing.
  EXPECT_EQ(platform::ModulePathOf(reinterpret_cast<const void*>(&platform::ProgramArguments)),
            std::filesystem::canonical("/proc/self/exe").string());
  double (*cosine)(double) = &::cos;
  const std::string library = platform::ModulePathOf(reinterpret_cast<const void*>(cosine));
  EXPECT_NE(library.find("/libm.so"), std::string::npos) << library;
  EXPECT_EQ(platform::ModulePathOf(nullptr), "");
}

}  // namespace
