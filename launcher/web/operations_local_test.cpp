/*
 * Runs folder creation and the path check on real files in a temporary folder, so the results come
 * from the file system and from the rights of the account running the tests.
 */
#include "launcher/web/operations_local.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/foundation/toolbox_test_support.h"

namespace {

namespace fs = std::filesystem;
using toolbox_test::TestFolder;
using toolbox_test::WriteFile;

TEST(OperationsLocal, MakeFolder) {
  TestFolder folder;
  EXPECT_TRUE(Operations::Local::MakeFolder(folder / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(folder / "a/b/c"));
  // A second call on an existing folder succeeds, while a regular file at the path, or as one of
  // its parents, is a failure.
  EXPECT_TRUE(Operations::Local::MakeFolder(folder / "a/b/c"));
  EXPECT_FALSE(Operations::Local::MakeFolder(""));
  WriteFile(folder / "file", "");
  EXPECT_FALSE(Operations::Local::MakeFolder(folder / "file"));
  EXPECT_FALSE(Operations::Local::MakeFolder(folder / "file/below"));
}

TEST(OperationsLocal, CheckFileKindsAndAccess) {
  TestFolder folder;
  const std::string file = folder / "f";
  WriteFile(file, "x");
  struct Case {
    std::string path;
    int kind;
    int access;
    bool expected;
  };
  // Kind 9 and access 8 are outside the defined constants and must give false, even for a file
  // that would otherwise pass.
  const Case cases[] = {
      {file, 0, 0, true},           {file, 1, 6, true},
      {file, 2, 0, false},          {folder.Path(), 2, 1, true},
      {folder / "missing", 0, 2, false}, {file, 9, 0, false},
      {file, 1, 8, false},          {file, 1, 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Operations::Local::CheckFile(c.path, c.kind, c.access), c.expected)
        << c.path << " " << c.kind << " " << c.access;
  }
  // Execute is granted only where some execute bit is set, root included.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(Operations::Local::CheckFile(file, 1, 4));
  fs::permissions(file, fs::perms::owner_all);
  EXPECT_TRUE(Operations::Local::CheckFile(file, 1, 5));
}

}  // namespace
