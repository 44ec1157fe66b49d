/*
 * Checks trace files on a real file system, in a private folder made for each test and removed
 * afterwards. Files are written through AppendFile or MappedFile and read back by path with
 * ordinary streams, so the checks see what another reader would. Other tests put links, a FIFO and
 * a folder where a file is expected and check that nothing behind them changes.
 */
#include "platform/trace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/temp_dir.h"

namespace platform {
namespace {

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(MakePrivateTemporaryFolder("trace-file-test-", folder_)); }
  // Removes the folder with everything in it; the quotes keep a path with spaces in one piece.
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }

  std::string folder_;
};

TEST_F(TraceFileTest, AppendFileCreatesPrivatelyAndAppends) {
  const std::string path = folder_ + "/trace.txt";
  {
    // No explicit Close: leaving the block closes the file, and the bytes must be there for the
    // next open.
    AppendFile file;
    ASSERT_FALSE(AppendFile::Open(path, false, file));
    ASSERT_FALSE(file.WriteAll("one\n", 4));
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  {
    AppendFile file;
    ASSERT_FALSE(AppendFile::Open(path, false, file));
    std::uint64_t size = 0;
    ASSERT_FALSE(file.Size(size));
    EXPECT_EQ(4u, size);
    ASSERT_FALSE(file.WriteAll("two\n", 4));
    ASSERT_FALSE(file.Size(size));
    EXPECT_EQ(8u, size);
    ASSERT_FALSE(file.Close());
  }
  EXPECT_EQ("one\ntwo\n", Read(path));
  {
    AppendFile file;
    ASSERT_FALSE(AppendFile::Open(path, true, file));
    ASSERT_FALSE(file.WriteAll("new\n", 4));
  }
  EXPECT_EQ("new\n", Read(path));
}

TEST_F(TraceFileTest, LinksAndOtherObjectsAreNeverOpened) {
  const std::string victim = folder_ + "/victim";
  Write(victim, "keep");
  const std::string link = folder_ + "/link";
  ASSERT_EQ(0, ::symlink(victim.c_str(), link.c_str()));
  // Its target does not exist, so an open that followed the link would create it; the last check
  // looks for that file.
  const std::string danglingLink = folder_ + "/dangling";
  ASSERT_EQ(0, ::symlink((folder_ + "/created-through-link").c_str(), danglingLink.c_str()));
  const std::string fifo = folder_ + "/fifo";
  // Nothing reads this FIFO, so a write-only open without O_NONBLOCK would hang the test.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string directory = folder_ + "/directory";
  ASSERT_EQ(0, ::mkdir(directory.c_str(), 0700));

  for (const std::string& path : {link, danglingLink, fifo, directory}) {
    SCOPED_TRACE(path);
    // Truncation is tried as well, because it could empty the victim before the refusal.
    for (bool truncate : {false, true}) {
      AppendFile file;
      EXPECT_TRUE(AppendFile::Open(path, truncate, file));
      EXPECT_FALSE(file.IsOpen());
    }
    std::unique_ptr<MappedFile> mapped;
    EXPECT_TRUE(MappedFile::Create(path, 64, mapped));
    EXPECT_EQ(nullptr, mapped);
  }
  EXPECT_EQ("keep", Read(victim));
  EXPECT_FALSE(std::ifstream(folder_ + "/created-through-link").good());
}

TEST_F(TraceFileTest, WhatIsWrittenIntoTheMappingReachesTheFile) {
  const std::string path = folder_ + "/ring.bin";
  // Longer than the 100 bytes mapped later and not zero, so leftovers in content or length would
  // show.
  Write(path, std::string(300, 'o'));
  {
    std::unique_ptr<MappedFile> mapped;
    ASSERT_FALSE(MappedFile::Create(path, 100, mapped));
    ASSERT_NE(nullptr, mapped);
    EXPECT_EQ(100u, mapped->Size());
    // An existing file is emptied: the mapping starts as zero bytes.
    EXPECT_EQ(std::string(100, '\0'), std::string(mapped->Data(), 100));
    std::memcpy(mapped->Data(), "ring", 4);
    // Seen by a reader while the mapping still exists.
    EXPECT_EQ("ring" + std::string(96, '\0'), Read(path));
  }
  EXPECT_EQ("ring" + std::string(96, '\0'), Read(path));
  std::unique_ptr<MappedFile> none;
  // A mapping cannot have length zero, so size 0 is refused before any file is opened.
  EXPECT_TRUE(MappedFile::Create(folder_ + "/empty.bin", 0, none));
}

}  // namespace
}  // namespace platform
