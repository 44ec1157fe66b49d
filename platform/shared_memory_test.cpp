#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/temp_dir.h"

namespace platform {
namespace {

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(MakePrivateTemporaryFolder("shm", root_));
    runtime_ = root_ + "/rt";
    setenv("ZYLLD_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZYLLD_RUNTIME_DIR");
    std::filesystem::remove_all(root_);
  }
  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string root_;
  std::string runtime_;
};

TEST_F(SharedMemoryTest, BlockIsAFileReadableByAllWritableByItsOwner) {
  Error error;
  auto block = SharedMemoryBlock::CreateOrOpen("Block", 512, error);
  ASSERT_TRUE(block) << error.code;
  EXPECT_EQ(block->Path(), runtime_ + "/Block");
  struct stat info {};
  ASSERT_EQ(stat(block->Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_size, 512);
  EXPECT_EQ(info.st_uid, geteuid());
  std::memcpy(block->Data(), "hello", 5);
  EXPECT_EQ(Content(block->Path()).substr(0, 6), std::string("hello\0", 6));
  // Opened again, the block keeps its content.
  auto again = SharedMemoryBlock::CreateOrOpen("Block", 512, error);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::memcmp(again->Data(), "hello", 5), 0);
}

TEST_F(SharedMemoryTest, RefusesLinksOtherOwnersAndBadNames) {
  Error error;
  std::filesystem::create_directories(runtime_);
  std::filesystem::create_symlink(root_ + "/target", runtime_ + "/Linked");
  EXPECT_FALSE(SharedMemoryBlock::CreateOrOpen("Linked", 512, error));
  EXPECT_EQ(error.code, kAccessDenied);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/target"));
  EXPECT_FALSE(SharedMemoryBlock::CreateOrOpen("../escape", 512, error));
  EXPECT_FALSE(SharedMemoryBlock::CreateOrOpen("", 512, error));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  { std::ofstream(runtime_ + "/Foreign") << "x"; }
  ASSERT_EQ(chown((runtime_ + "/Foreign").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(SharedMemoryBlock::CreateOrOpen("Foreign", 512, error));
  EXPECT_EQ(error.code, kAccessDenied);
  // A runtime folder others can write to is refused.
  chmod(runtime_.c_str(), 0777);
  EXPECT_FALSE(SharedMemoryBlock::CreateOrOpen("Block", 512, error));
  EXPECT_EQ(error.code, kAccessDenied);
}

}  // namespace
}  // namespace platform
