/*
 * Exercises blocks of shared memory kept as files in a runtime folder, and the reading of them by
 * path. The fixture gives each test a fresh folder and names it in an environment variable, so
 * blocks opened by bare name land there. A writer opens a block, fills its memory and marks it
 * live; a reader gets the content only while that mark is held. The tests check this order, the
 * refusal of links, wrong owners and wrong modes, and what is left when a writer stops or is
 * killed.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/temp_dir.h"

namespace platform {
namespace {

class SharedMemoryTest : public ::testing::Test {
 protected:
  // The variable has to be set before a block is opened. The folder it names is not created here,
  // so a test's first open may find no runtime folder.
  void SetUp() override {
    ASSERT_FALSE(MakePrivateTemporaryFolder("shm", root_));
    runtime_ = root_ + "/rt";
    setenv("ZYLLD_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZYLLD_RUNTIME_DIR");
    std::filesystem::remove_all(root_);
  }
  // Reads through ordinary file input, so a match shows that writes to the block's memory reach
  // the file.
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
  // The mask keeps the permission and set-id bits and drops the file type, so an extra bit fails
  // the check too.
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
  // The link points at nothing, so an open that followed it and created the file would have left a
  // target here.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/target"));
  EXPECT_FALSE(SharedMemoryBlock::CreateOrOpen("../escape", 512, error));
  EXPECT_FALSE(SharedMemoryBlock::CreateOrOpen("", 512, error));
  // Only root can give a file to another account. What follows, the check of the folder's mode
  // included, therefore runs as root alone.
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

TEST_F(SharedMemoryTest, ReadersSeeTheBlockOnlyWhileItsWriterHoldsIt) {
  Error error;
  auto block = SharedMemoryBlock::CreateOrOpen("Live", 512, error);
  ASSERT_TRUE(block);
  // The text is 18 bytes without its closing zero; the later check of 19 bytes finds that zero in
  // the untouched part of the block.
  std::memcpy(block->Data(), "1.2.3||-1||h||8080", 18);
  std::string content;
  // Written but not marked live: as good as no block.
  EXPECT_EQ(ReadLiveSharedBlock(block->Path(), 512, geteuid(), content).code, kNoData);
  ASSERT_TRUE(block->MarkLive(error));
  ASSERT_FALSE(ReadLiveSharedBlock(block->Path(), 512, geteuid(), content));
  ASSERT_EQ(content.size(), 512u);
  EXPECT_EQ(content.substr(0, 19), std::string("1.2.3||-1||h||8080\0", 19));
  // A second writer of the same block finds it taken.
  auto second = SharedMemoryBlock::CreateOrOpen("Live", 512, error);
  ASSERT_TRUE(second);
  // Both blocks belong to this one process, so the refusal shows that the claim is kept per opened
  // block and not per process.
  EXPECT_FALSE(second->MarkLive(error));
  EXPECT_EQ(error.code, kBusy);
  block->MarkGone();
  EXPECT_EQ(ReadLiveSharedBlock(block->Path(), 512, geteuid(), content).code, kNoData);
  // Closing the block lets the lock go too.
  ASSERT_TRUE(second->MarkLive(error));
  EXPECT_FALSE(ReadLiveSharedBlock(block->Path(), 512, geteuid(), content));
  second.reset();
  EXPECT_EQ(ReadLiveSharedBlock(block->Path(), 512, geteuid(), content).code, kNoData);
  EXPECT_EQ(ReadLiveSharedBlock(runtime_ + "/Missing", 512, geteuid(), content).code, kFileNotFound);
}

// Any account that may read the block may hold a read lock on it, as from a
// stop of its writer across the next start: the writer's block goes live all
// the same, in a fresh file of the same name and mode.
TEST_F(SharedMemoryTest, AReadLockOfAnyReaderDoesNotKeepTheBlockFromGoingLive) {
  Error error;
  auto block = SharedMemoryBlock::CreateOrOpen("Held", 512, error);
  ASSERT_TRUE(block);
  const std::string path = block->Path();
  ASSERT_TRUE(block->MarkLive(error));
  block->MarkGone();
  block.reset();
  const int intruder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(intruder, 0);
  // Zeroed start and length cover the whole file. The lock belongs to the open file description
  // rather than to the process, so it can stand against the block's lock although both are held
  // here.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(intruder, F_OFD_SETLK, &lock), 0);
  auto again = SharedMemoryBlock::CreateOrOpen("Held", 512, error);
  ASSERT_TRUE(again);
  // Filled before going live, so the text has to survive the move into a fresh file.
  std::memcpy(again->Data(), "kept", 4);
  ASSERT_TRUE(again->MarkLive(error)) << error.code;
  EXPECT_EQ(again->Path(), path);
  std::string content;
  ASSERT_FALSE(ReadLiveSharedBlock(path, 512, geteuid(), content));
  EXPECT_EQ(content.substr(0, 5), std::string("kept\0", 5));
  // Written after going live: the text reaches readers only if the block's memory now belongs to
  // the file that carries the name.
  std::memcpy(again->Data(), "1.2.3", 5);
  ASSERT_FALSE(ReadLiveSharedBlock(path, 512, geteuid(), content));
  EXPECT_EQ(content.substr(0, 6), std::string("1.2.3\0", 6));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_size, 512);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(runtime_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"Held"});
  // A second writer is still refused while this one holds the block.
  auto second = SharedMemoryBlock::CreateOrOpen("Held", 512, error);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->MarkLive(error));
  EXPECT_EQ(error.code, kBusy);
  close(intruder);
}

TEST_F(SharedMemoryTest, AKilledWritersBlockIsGone) {
  Error error;
  auto block = SharedMemoryBlock::CreateOrOpen("Killed", 512, error);
  ASSERT_TRUE(block);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child stays in this branch until it exits or is killed, so it never returns into the test
  // framework or runs the block's destructor.
  if (child == 0) {
    Error childError;
    auto own = SharedMemoryBlock::CreateOrOpen("Killed", 512, childError);
    const char mark = own && own->MarkLive(childError) ? 'y' : 'n';
    if (write(ready[1], &mark, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the parent's copy closed, a child that dies early ends the pipe and the read returns 0
  // instead of waiting forever.
  close(ready[1]);
  char mark = 0;
  ASSERT_EQ(read(ready[0], &mark, 1), 1);
  close(ready[0]);
  EXPECT_EQ(mark, 'y');
  std::string content;
  EXPECT_FALSE(ReadLiveSharedBlock(block->Path(), 512, geteuid(), content));
  kill(child, SIGKILL);
  // The kill alone does not wait; once the child is reaped its descriptors are closed and its lock
  // is gone.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(ReadLiveSharedBlock(block->Path(), 512, geteuid(), content).code, kNoData);
}

TEST_F(SharedMemoryTest, ReadersRefuseLinksWritableAndForeignBlocks) {
  Error error;
  auto block = SharedMemoryBlock::CreateOrOpen("Checked", 512, error);
  ASSERT_TRUE(block);
  ASSERT_TRUE(block->MarkLive(error));
  std::string content;
  std::filesystem::create_symlink(block->Path(), runtime_ + "/Link");
  EXPECT_EQ(ReadLiveSharedBlock(runtime_ + "/Link", 512, geteuid(), content).code, kAccessDenied);
  chmod(block->Path().c_str(), 0666);
  EXPECT_EQ(ReadLiveSharedBlock(block->Path(), 512, geteuid(), content).code, kAccessDenied);
  chmod(block->Path().c_str(), 0644);
  EXPECT_FALSE(ReadLiveSharedBlock(block->Path(), 512, geteuid(), content));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ASSERT_EQ(chown(block->Path().c_str(), 65534, 65534), 0);
  // Another account's block counts only when the reader names that account.
  EXPECT_EQ(ReadLiveSharedBlock(block->Path(), 512, 0, content).code, kAccessDenied);
  EXPECT_FALSE(ReadLiveSharedBlock(block->Path(), 512, 65534, content));
}

}  // namespace
}  // namespace platform
