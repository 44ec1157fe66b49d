/*
 * Builds a small real tree with a folder, a regular file, links and a FIFO, then checks what the
 * reader lists and what it agrees to open. The fixture makes the tree afresh for each test and
 * removes it afterwards. The test lists the folder, reads its file to the end, tries the refusals,
 * and last opens starting folders, where links are followed.
 */
#include "platform/tree_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

class TreeReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the string must be writable, and
    // root_ takes it only once the folder exists.
    std::string pattern = (fs::temp_directory_path() / "treereaderXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/top/sub");
    std::ofstream(root_ + "/top/file") << "12345";
    std::ofstream(root_ + "/outside") << "private";
    // Both links have targets that exist, so following one would succeed and show: the first leads
    // to a file outside top, the second back to top in a loop.
    fs::create_symlink(root_ + "/outside", root_ + "/top/filelink");
    fs::create_symlink(root_ + "/top", root_ + "/top/folderlink");
    ASSERT_EQ(::mkfifo((root_ + "/top/fifo").c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(TreeReaderTest, EntriesAreTheirOwnKindAndLinksAreNeverOpened) {
  TreeFolder top;
  ASSERT_FALSE(TreeFolder::Open(root_ + "/top", top));
  // A map, because the listing comes in the file system's own order, which the test cannot know.
  std::map<std::string, TreeEntryKind> entries;
  std::string name;
  TreeEntryKind kind{};
  Error error;
  while (!(error = top.Next(name, kind))) entries[name] = kind;
  EXPECT_EQ(error.code, kNoMoreFiles);
  EXPECT_EQ(entries, (std::map<std::string, TreeEntryKind>{{"sub", TreeEntryKind::kFolder},
                                                           {"file", TreeEntryKind::kRegularFile},
                                                           {"filelink", TreeEntryKind::kLink},
                                                           {"folderlink", TreeEntryKind::kLink},
                                                           {"fifo", TreeEntryKind::kOther}}));
  TreeFile file;
  ASSERT_FALSE(top.OpenFile("file", file));
  EXPECT_EQ(file.Size(), 5u);
  char buffer[16];
  std::size_t got = 0;
  ASSERT_FALSE(file.Read(buffer, sizeof buffer, got));
  EXPECT_EQ(std::string(buffer, got), "12345");
  ASSERT_FALSE(file.Read(buffer, sizeof buffer, got));
  EXPECT_EQ(got, 0u);

  // A link, a FIFO (without blocking) and a folder are no file to read;
  // links and files are no folder to enter.
  for (const char* entry : {"filelink", "fifo", "sub", "folderlink", "missing"}) {
    SCOPED_TRACE(entry);
    // On the first pass `file` still holds the file read above, so a failed open must also let go
    // of what the object held.
    EXPECT_EQ(top.OpenFile(entry, file).code, kFileNotFound);
    EXPECT_FALSE(file.IsOpen());
  }
  TreeFolder child;
  for (const char* entry : {"folderlink", "file", "filelink"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(top.OpenFolder(entry, child).code, kPathNotFound);
    EXPECT_FALSE(child.IsOpen());
  }
  EXPECT_FALSE(top.OpenFolder("sub", child));
  // "sub" is empty, and its "." and ".." entries must not count, so the first call is already the
  // end.
  EXPECT_EQ(child.Next(name, kind).code, kNoMoreFiles);

  // Where a walk starts, a link is followed (the configuration names it).
  fs::create_symlink(root_ + "/top", root_ + "/start");
  EXPECT_FALSE(TreeFolder::Open(root_ + "/start", child));
  EXPECT_EQ(TreeFolder::Open(root_ + "/none", child).code, kFileNotFound);
  EXPECT_EQ(TreeFolder::Open(root_ + "/outside", child).code, kPathNotFound);
}

}  // namespace
}  // namespace platform
