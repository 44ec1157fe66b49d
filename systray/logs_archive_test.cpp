#include "systray/logs_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_test_support.h"
#include "platform/registry_test_support.h"
#include "systray/logs_archive_test_support.h"

namespace systray {
namespace {

namespace fs = std::filesystem;

using platform::testing::CommandOutput;

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The archive's bytes before compression, read with zlib.
std::string Decompressed(const std::string& path) {
  std::string data;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return data;
  char buffer[65536];
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  return data;
}

class LogsArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/logs-archive-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
    fs::create_directories(data_);
    archive_ = (root_ / "out.tar.gz").string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Writes the archive of the data folder and the registry's installations.
  void Make() {
    LogsArchive archive(data_.string());
    archive.Open(archive_);
    ASSERT_TRUE(archive.IsOpen());
    archive.Collect();
    ASSERT_TRUE(archive.Close());
  }
  // The peer's reading of the archive, entries sorted (the walk keeps the
  // file system's order within a folder).
  std::string Check() {
    int status = -1;
    const std::string out = CommandOutput("python3 " TEST_SOURCE_DIR "/systray/logs_archive_check.py " + archive_, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) sorted += line;
    return sorted;
  }
  // gzip, GNU tar and bsdtar all accept the archive.
  void ExpectToolsAccept() {
    int status = -1;
    CommandOutput("gzip -t " + archive_ + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "gzip -t";
    CommandOutput("tar -tvzf " + archive_ + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << "tar -tvzf";
    CommandOutput("bsdtar -tf " + archive_ + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << "bsdtar -tf";
  }

  platform::testing::ScopedRegistryStore registry_;
  fs::path root_;
  fs::path data_;
  std::string archive_;
};

TEST_F(LogsArchiveTest, TheFolderTableAndEachInstallationsLogs) {
  WriteFile(data_ / "logs/a.txt", "alpha");
  WriteFile(data_ / "logs/sub/b.txt", "bravo");
  WriteFile(data_ / "logs/empty.log", "");
  WriteFile(data_ / "logs/big.log", std::string(513, 'x'));
  fs::create_directories(data_ / "logs/nothing/here");
  WriteFile(data_ / "InternalData/InstallerInputFiles/in.json", "{}");
  WriteFile(data_ / "InternalData/ZYLSysTrace/t.trc", "trace");
  WriteFile(data_ / "InternalData/other/not.txt", "left out");
  WriteFile(root_ / "apps/P1/InstallData/log/x.log", "p1 log");
  WriteFile(root_ / "apps/P1/InstallData/other.txt", "left out");
  fs::create_directories(root_ / "apps/P2/InstallData");  // no log folder: nothing
  registry_.Hklm("SOFTWARE\\Quorvane\\Cygnet\\R1\\T\\k1", "Path", (root_ / "apps/P1").string());
  registry_.Hklm("SOFTWARE\\Quorvane\\Cygnet_Common\\C", "Path", (root_ / "apps/P2").string());
  // An installation without a path names no folder (not the working one).
  registry_.Hklm("SOFTWARE\\Quorvane\\Cygnet\\R1\\T\\k2", "SPlevel", "SP1");
  Make();
  EXPECT_EQ(Check(),
            "InstallerInputFiles|in.json|2|0000644|0/0|root/root|0|ok|{}\n"
            "P1/InstallData/log|x.log|6|0000644|0/0|root/root|0|ok|p1 log\n"
            "ZYLSysTrace|t.trc|5|0000644|0/0|root/root|0|ok|trace\n"
            "length=" + std::to_string((7 + 7) * 512 + 1024) + " end=zero\n"
            "logs/sub|b.txt|5|0000644|0/0|root/root|0|ok|bravo\n"
            "logs|a.txt|5|0000644|0/0|root/root|0|ok|alpha\n"
            "logs|big.log|513|0000644|0/0|root/root|0|ok|513\n"
            "logs|empty.log|0|0000644|0/0|root/root|0|ok|\n");
  ExpectToolsAccept();
  // The rows of the folder table come first, in order, then the installations.
  const std::string names = CommandOutput("tar -tzf " + archive_);
  EXPECT_LT(names.find("logs/"), names.find("InstallerInputFiles/"));
  EXPECT_LT(names.find("InstallerInputFiles/"), names.find("ZYLSysTrace/"));
  EXPECT_LT(names.find("ZYLSysTrace/"), names.find("P1/"));
  struct stat st {};
  ASSERT_EQ(stat(archive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LogsArchiveTest, HeaderBytesAndBlocks) {
  WriteFile(data_ / "logs/empty.log", "");
  Make();
  const std::string empty = Decompressed(archive_);
  ASSERT_EQ(empty.size(), 512u + 1024u);  // a header, no data block, the end
  const std::string header = empty.substr(0, 512);
  EXPECT_EQ(header.substr(0, 10), std::string("empty.log\0", 10));
  EXPECT_EQ(header.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(header.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(header.substr(124, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(header.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(header[154], '\0');
  EXPECT_EQ(header[155], ' ');
  EXPECT_EQ(header[156], '0');
  EXPECT_EQ(header.substr(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(header.substr(265, 5), std::string("root\0", 5));
  EXPECT_EQ(header.substr(297, 5), std::string("root\0", 5));
  EXPECT_EQ(header.substr(345, 5), std::string("logs\0", 5));
  EXPECT_EQ(header.substr(500), std::string(12, '\0'));
  EXPECT_EQ(empty.substr(512), std::string(1024, '\0'));

  fs::remove(data_ / "logs/empty.log");
  WriteFile(data_ / "logs/b", std::string(512, 'y') + "z");
  Make();
  const std::string big = Decompressed(archive_);
  ASSERT_EQ(big.size(), 512u + 1024u + 1024u);
  EXPECT_EQ(big.substr(124, 12), std::string("00000001001\0", 12));
  EXPECT_EQ(big.substr(512, 513), std::string(512, 'y') + "z");
  EXPECT_EQ(big.substr(1025, 511), std::string(511, '\0'));
}

TEST_F(LogsArchiveTest, NoFoldersGiveTheTwoZeroBlocksOnly) {
  Make();
  EXPECT_EQ(Decompressed(archive_), std::string(1024, '\0'));
  ExpectToolsAccept();
}

TEST_F(LogsArchiveTest, LongNamesSplitOrAreLeftOut) {
  const std::string n99(99, 'a'), n100(100, 'b'), n101(101, 'c');
  WriteFile(data_ / "logs" / n99, "1");
  WriteFile(data_ / "logs" / n100, "2");
  WriteFile(data_ / "logs" / n101, "3");
  // A relative folder of 200 bytes: stored with part of it in the name.
  const std::string f60(60, 'f');
  const fs::path deep = data_ / "logs" / f60 / f60 / f60;
  WriteFile(deep / "d.txt", "4");
  // 300 bytes in all: no split fits.
  const std::string g95(95, 'g');
  WriteFile(data_ / "logs" / g95 / g95 / g95 / "e.txt", "5");
  testing::internal::CaptureStderr();
  Make();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Left out of the archive (name too long): logs/" + g95 + "/" + g95 + "/" + g95 + "/e.txt\n"),
            std::string::npos);
  EXPECT_NE(errors.find("Left out of the archive (name too long): logs/" + n101 + "\n"), std::string::npos);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2);
  EXPECT_EQ(Check(),
            "length=" + std::to_string(6 * 512 + 1024) + " end=zero\n"
            "logs/" + f60 + "/" + f60 + "|" + f60 + "/d.txt|1|0000644|0/0|root/root|0|ok|4\n"
            "logs|" + n99 + "|1|0000644|0/0|root/root|0|ok|1\n"
            "logs|" + n100 + "|1|0000644|0/0|root/root|0|ok|2\n");
  ExpectToolsAccept();
  const std::string names = CommandOutput("bsdtar -tf " + archive_ + " | sort");
  EXPECT_NE(names.find("logs/" + f60 + "/" + f60 + "/" + f60 + "/d.txt\n"), std::string::npos);
  EXPECT_NE(names.find("logs/" + n100 + "\n"), std::string::npos);
}

// A folder below the depth bound is left out with one line, as every file
// left out is; the folders above it are packed.
TEST_F(LogsArchiveTest, FoldersDeeperThanTheBoundAreLeftOutWithALine) {
  fs::path folder = data_ / "logs";
  std::string relative = "logs";
  for (int depth = 1; depth < kMaxArchiveDepth; ++depth) {
    folder /= "d";
    relative += "/d";
  }
  WriteFile(folder / "last.txt", "in");          // the deepest folder walked
  WriteFile(folder / "d" / "d" / "lost.txt", "out");  // one folder deeper, and what it holds
  testing::internal::CaptureStderr();
  Make();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Left out of the archive (more than 64 folders deep): " + relative + "/d\n");
  EXPECT_EQ(Check(), "length=2048 end=zero\n" + relative + "|last.txt|2|0000644|0/0|root/root|0|ok|in\n");
  ExpectToolsAccept();
}

// A cancelled archive stops at its next chunk and leaves no file, whether it
// is cancelled while a long file is packed or before anything was walked.
TEST_F(LogsArchiveTest, ACancelledArchiveLeavesNoFile) {
  WriteFile(data_ / "logs/big.log", "");
  fs::resize_file(data_ / "logs/big.log", 4ULL << 30);  // sparse: long to pack, no disk
  {
    LogsArchive archive(data_.string());
    archive.Open(archive_);
    ASSERT_TRUE(archive.IsOpen());
    std::thread collector([&] { archive.Collect(); });
    // Cancelled once the packing has written something.
    for (int i = 0; i < 6000 && fs::file_size(archive_) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    archive.Cancel();
    collector.join();
    EXPECT_FALSE(archive.Close());
    EXPECT_FALSE(fs::exists(archive_));
  }
  LogsArchive archive(data_.string());
  archive.Cancel();
  archive.Open(archive_);
  archive.Collect();
  EXPECT_TRUE(archive.Close());  // nothing was open
  EXPECT_FALSE(fs::exists(archive_));
}

// The archive's target on a file system of 1 MiB, for logs of 3 MiB: the
// archive is not written, its result says so and why, and no broken file is
// left behind. A target that cannot be made fails the same way.
TEST_F(LogsArchiveTest, AnArchiveThatCannotBeWrittenIsRemovedAndSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  WriteFile(data_ / "logs/big.log", archive_testing::Incompressible(3 << 20));
  const fs::path small = root_ / "small";
  fs::create_directories(small);
  const archive_testing::ScopedTmpfs mount(small.string(), "1m");
  ASSERT_TRUE(mount.Mounted()) << errno;
  const std::string target = (small / "logs.tar.gz").string();
  LogsArchive archive(data_.string());
  archive.Open(target);
  ASSERT_TRUE(archive.IsOpen());
  archive.Collect();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(archive.Close());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot write " + target + "\n");
  EXPECT_EQ(archive.Failure(), "Cannot write " + target + ": No space left on device");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(small));

  const std::string nowhere = (root_ / "missing/logs.tar.gz").string();
  testing::internal::CaptureStderr();
  archive.Open(nowhere);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open " + nowhere + "\n");
  EXPECT_FALSE(archive.Close());
  EXPECT_EQ(archive.Failure(), "Cannot open " + nowhere + ": No such file or directory");
  // A later archive that is written says nothing failed.
  archive.Open(archive_);
  archive.Collect();
  EXPECT_TRUE(archive.Close());
  EXPECT_EQ(archive.Failure(), "");
}

TEST_F(LogsArchiveTest, SplitTable) {
  const struct {
    std::string folder, file;
    bool fits;
    std::string prefix, name;
  } cases[] = {
      {"logs", "a", true, "logs", "a"},
      {"", "a", true, "", "a"},
      {"", std::string(100, 'n'), true, "", std::string(100, 'n')},
      {"", std::string(101, 'n'), false, "", ""},
      {std::string(155, 'p'), "a", true, std::string(155, 'p'), "a"},
      {std::string(150, 'p') + "/qqqqqqqqqq", "a", true, std::string(150, 'p'), "qqqqqqqqqq/a"},
      {std::string(156, 'p'), "a", false, "", ""},
      // The name takes at most 100 bytes: "x/<154>/a" cannot move into it.
      {"x/" + std::string(154, 'p'), "a", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.size());
    const auto got = SplitTarName(c.folder, c.file);
    ASSERT_EQ(got.has_value(), c.fits);
    if (c.fits) {
      EXPECT_EQ(got->prefix, c.prefix);
      EXPECT_EQ(got->name, c.name);
    }
  }
}

TEST_F(LogsArchiveTest, LinksAreNeitherFollowedNorPacked) {
  WriteFile(data_ / "logs/a.txt", "alpha");
  WriteFile(root_ / "private/secret", "do not pack");
  fs::create_symlink(data_ / "logs", data_ / "logs/loop");
  fs::create_symlink(root_ / "private/secret", data_ / "logs/secret.log");
  fs::create_symlink(root_ / "private", data_ / "logs/outside");
  ASSERT_EQ(mkfifo((data_ / "logs/fifo").c_str(), 0600), 0);
  // An installation whose log folder is a link to a private folder.
  WriteFile(root_ / "apps/P1/InstallData/placeholder", "");
  fs::create_symlink(root_ / "private", root_ / "apps/P1/InstallData/log");
  registry_.Hklm("SOFTWARE\\Quorvane\\Cygnet_Common\\C", "Path", (root_ / "apps/P1").string());
  Make();
  EXPECT_EQ(Check(), "length=2048 end=zero\nlogs|a.txt|5|0000644|0/0|root/root|0|ok|alpha\n");
  ExpectToolsAccept();
}

TEST_F(LogsArchiveTest, FilesOf8GiBAreLeftOut) {
  WriteFile(data_ / "logs/a.txt", "alpha");
  WriteFile(data_ / "logs/huge.log", "");
  fs::resize_file(data_ / "logs/huge.log", 8ULL << 30);  // sparse: nothing is read
  testing::internal::CaptureStderr();
  Make();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Left out of the archive (8 GiB or more): logs/huge.log\n");
  EXPECT_EQ(Check(), "length=2048 end=zero\nlogs|a.txt|5|0000644|0/0|root/root|0|ok|alpha\n");
}

TEST_F(LogsArchiveTest, AFileGrowingMeanwhileStillGivesAReadableArchive) {
  for (int i = 0; i < 20; ++i) WriteFile(data_ / "logs" / ("f" + std::to_string(i)), std::string(100000, 'a' + i));
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  std::thread writer([&] {
    std::ofstream out(data_ / "logs/f7", std::ios::binary | std::ios::app);
    while (!stop) {
      out << std::string(777, 'w') << std::flush;
      ++appended;
    }
  });
  Make();
  stop = true;
  writer.join();
  EXPECT_GT(appended.load(), 0);
  ExpectToolsAccept();
  int status = -1;
  CommandOutput("python3 " TEST_SOURCE_DIR "/systray/logs_archive_check.py " + archive_ + " >/dev/null", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(LogsArchiveTest, TheArchivePathIsNeverFollowedAndAFailedOpenWritesNothing) {
  WriteFile(root_ / "target", "keep");
  fs::create_symlink(root_ / "target", archive_);
  LogsArchive archive(data_.string());
  testing::internal::CaptureStderr();
  archive.Open(archive_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open " + archive_ + "\n");
  EXPECT_FALSE(archive.IsOpen());
  archive.Collect();  // nothing happens on a closed archive
  EXPECT_EQ(CommandOutput("cat " + (root_ / "target").string()), "keep");
  archive.Open("");  // an empty path does nothing
  EXPECT_FALSE(archive.IsOpen());

  // An existing file of ours is written anew and closed to others.
  fs::remove(archive_);
  WriteFile(archive_, std::string(5000, 'o'));
  ASSERT_EQ(chmod(archive_.c_str(), 0644), 0);
  Make();
  EXPECT_EQ(Decompressed(archive_), std::string(1024, '\0'));
  struct stat st {};
  ASSERT_EQ(stat(archive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace systray
