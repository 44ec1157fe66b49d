/*
 * Walks a temporary folder holding a file, a subfolder and a dangling link, compares the names
 * with those of ListDirectory, then checks how failed opens are reported.
 */
#include "platform/directory.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(PlatformDirectoryReader, ReadsEveryEntryThenReportsTheEnd) {
  std::string root;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("dirreader", root));
  fs::create_directory(root + "/sub");
  std::ofstream(root + "/file") << "x";
  fs::create_symlink(root + "/nowhere", root + "/link");

  platform::DirectoryReader reader;
  ASSERT_FALSE(platform::DirectoryReader::Open(root, reader));
  std::vector<std::string> names;
  std::string name;
  platform::Error error;
  while (!(error = reader.Next(name))) names.push_back(name);
  EXPECT_EQ(error.code, platform::kNoMoreFiles);
  // The end stays the end.
  EXPECT_EQ(reader.Next(name).code, platform::kNoMoreFiles);
  // readdir promises no order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "file", "link", "sub"}));

  std::vector<std::string> listed;
  ASSERT_FALSE(platform::ListDirectory(root, listed));
  EXPECT_EQ(listed, (std::vector<std::string>{"file", "link", "sub"}));

  struct Case {
    std::string path;
    std::uint32_t code;
  } failures[] = {
      {root + "/missing", platform::kFileNotFound},
      {root + "/file", platform::kPathNotFound},
      {root + "/link", platform::kFileNotFound},
  };
  // Open follows links, so the dangling link fails like a missing path (ENOENT), while the plain
  // file fails with ENOTDIR. A reader whose open failed stays closed, and Next then answers
  // kInvalidHandle and not the end of a folder.
  for (const auto& c : failures) {
    platform::DirectoryReader failed;
    EXPECT_EQ(platform::DirectoryReader::Open(c.path, failed).code, c.code) << c.path;
    EXPECT_FALSE(failed.IsOpen());
    EXPECT_EQ(failed.Next(name).code, platform::kInvalidHandle);
  }
  fs::remove_all(root);
}

}  // namespace
