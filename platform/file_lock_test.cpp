/*
 * Exercises the lock and the file openers in fresh folders under /tmp: two FileLock objects
 * compete for one file, and links are planted where a new or appended file should go.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace platform {
namespace {

TEST(FileLockTest, TwoOpenFilesOfOneProcessExcludeEachOther) {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/filelockXXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  FileLock first;
  FileLock second;
  ASSERT_FALSE(first.Open(folder + "/l", true));
  ASSERT_FALSE(second.Open(folder + "/l", true));
  bool acquired = false;
  ASSERT_FALSE(first.TryLock(acquired));
  EXPECT_TRUE(acquired);
  // second has its own open file description, so it is refused even within the same thread; a
  // classic record lock would be granted here.
  ASSERT_FALSE(second.TryLock(acquired));
  EXPECT_FALSE(acquired);
  ASSERT_FALSE(first.Unlock());
  ASSERT_FALSE(second.TryLock(acquired));
  EXPECT_TRUE(acquired);
  // A link at the lock's path is not opened.
  fs::create_symlink(folder + "/l", folder + "/link");
  FileLock linked;
  EXPECT_EQ(linked.Open(folder + "/link", false).code, kAccessDenied);
  fs::remove_all(folder);
}

TEST(FileLockTest, NewFilesAreNeverOpenedThroughAnExistingEntry) {
  char pattern[] = "/tmp/filelockXXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  UniqueFd file;
  ASSERT_FALSE(CreateNewFile(folder + "/n", file));
  ASSERT_FALSE(WriteAll(file.Get(), "abc", 3));
  EXPECT_EQ((fs::status(folder + "/n").permissions() & fs::perms::all), fs::perms(0600));
  // The target does not exist, so an open that followed the link with O_CREAT would create it; its
  // absence afterwards proves that none did.
  fs::create_symlink(folder + "/target", folder + "/link");
  UniqueFd linked;
  EXPECT_TRUE(CreateNewFile(folder + "/link", linked));
  EXPECT_TRUE(CreateNewFile(folder + "/n", linked));
  EXPECT_FALSE(fs::exists(folder + "/target"));
  // OpenForAppend does not use O_EXCL, so here O_NOFOLLOW alone refuses the link.
  EXPECT_TRUE(OpenForAppend(folder + "/link", linked));
  EXPECT_FALSE(fs::exists(folder + "/target"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace platform
