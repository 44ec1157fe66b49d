/*
 * Runs the rotating trace file against real files in temporary folders. Rotation is driven only
 * through Write, with a limit of 10 bytes so that short lines soon pass it; the active file and
 * the backups are then read back from disk. Backups that must exist beforehand, and their times,
 * are put in place before the object is built, because its constructor alone derives the starting
 * number from them. The remaining tests cover names, an overlong line, a backup that cannot be
 * replaced and a link at the active path.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_trace_rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_trace_test_support.h"
#include "platform/file_system.h"

namespace {

using zyl_trace_testing::ReadFile;
using zyl_trace_testing::TemporaryFolder;
using zyl_trace_testing::WriteFile;

// Looks at the entry itself and not through a link, so a dangling link counts as present.
bool Exists(const std::string& path) {
  return std::filesystem::symlink_status(path).type() != std::filesystem::file_type::not_found;
}

class ZYLSysTraceRotatingFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_.Path() + "/" + name; }
  TemporaryFolder folder_;
};

TEST_F(ZYLSysTraceRotatingFileTest, BackupNamesCarryAsManyDigitsAsTheCountNeeds) {
  struct Case {
    std::string path;
    int count;
    int number;
    std::string name;
  };
  // The width is the number of powers of ten below the count: 100 gives two digits (1 and 10), 101
  // gives three. It is only a minimum, so backup 10 of 10 still prints whole. The later paths
  // check that the split is at the first dot of the last component.
  const std::vector<Case> cases = {
      {"/t/trace.txt", 1, 1, "/t/trace.1.txt"},     {"/t/trace.txt", 2, 2, "/t/trace.2.txt"},
      {"/t/trace.txt", 10, 1, "/t/trace.1.txt"},    {"/t/trace.txt", 10, 10, "/t/trace.10.txt"},
      {"/t/trace.txt", 11, 1, "/t/trace.01.txt"},   {"/t/trace.txt", 11, 11, "/t/trace.11.txt"},
      {"/t/trace.txt", 20, 1, "/t/trace.01.txt"},   {"/t/trace.txt", 100, 7, "/t/trace.07.txt"},
      {"/t/trace.txt", 101, 7, "/t/trace.007.txt"}, {"/t/archive.tar.gz", 3, 2, "/t/archive.2.tar.gz"},
      {"/t/trace", 3, 3, "/t/trace.3"},             {"/a.b/trace", 3, 1, "/a.b/trace.1"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path + " count " + std::to_string(test.count));
    const ZYLSysTraceRotatingFile file(test.path, 100, test.count);
    EXPECT_EQ(test.name, file.BackupName(test.number));
  }
}

TEST_F(ZYLSysTraceRotatingFileTest, NumbersGoOnFromTheOldestBackup) {
  struct Case {
    const char* label;
    std::vector<std::int64_t> times;  // of backups 1..3; 0: missing
    std::vector<int> replaced;        // backups the next three rotations fill
  };
  // Trace of times 2, 1, 3: numbering starts at 2, all three names are taken, so 2 is replaced,
  // then 3, and then the overwrite number wraps round to 1.
  const std::vector<Case> cases = {
      {"no backups", {0, 0, 0}, {1, 2, 3}},
      {"times 2, 1, 3", {2000, 1000, 3000}, {2, 3, 1}},
      {"equal times: the lowest number", {1000, 1000, 1000}, {1, 2, 3}},
      {"times 3, 2, 1", {3000, 2000, 1000}, {3, 1, 2}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    TemporaryFolder folder;
    const std::string active = folder.Path() + "/trace.txt";
    for (int number = 1; number <= 3; ++number) {
      const std::int64_t time = test.times[static_cast<std::size_t>(number) - 1];
      if (time == 0) continue;
      const std::string backup = folder.Path() + "/trace." + std::to_string(number) + ".txt";
      WriteFile(backup, "old" + std::to_string(number));
      ASSERT_FALSE(platform::SetFileTimes(backup, time, 0, time, 0));
    }
    ZYLSysTraceRotatingFile file(active, 10, 3);
    ASSERT_EQ(0, file.Open());
    // Every write of 6 bytes after the first passes the 10-byte limit.
    const std::vector<std::string> texts = {"line0\n", "line1\n", "line2\n", "line3\n"};
    for (const std::string& text : texts) ASSERT_EQ(6, file.Write(text.data(), text.size()));
    // The write of line i + 1 is what moves line i away, so four writes give three rotations.
    for (std::size_t i = 0; i < test.replaced.size(); ++i) {
      const std::string backup = folder.Path() + "/trace." + std::to_string(test.replaced[i]) + ".txt";
      EXPECT_EQ(texts[i], ReadFile(backup)) << "rotation " << i;
    }
    EXPECT_EQ("line3\n", ReadFile(active));
  }
}

TEST_F(ZYLSysTraceRotatingFileTest, ALineLongerThanTheLimitStandsAloneInTheActiveFile) {
  const std::string active = Path("trace.txt");
  ZYLSysTraceRotatingFile file(active, 10, 2);
  ASSERT_EQ(0, file.Open());
  const std::string longLine(25, 'L');
  // Rotate still runs here, but with no active file the move fails and the next number stays at 1.
  ASSERT_EQ(25, file.Write(longLine.data(), longLine.size()));
  // The empty active file was dropped; nothing to move, no backup.
  EXPECT_EQ(longLine, ReadFile(active));
  EXPECT_FALSE(Exists(Path("trace.1.txt")));
  // 25 + 3 bytes pass the limit, and now there is a file to move.
  ASSERT_EQ(3, file.Write("ab\n", 3));
  EXPECT_EQ(longLine, ReadFile(Path("trace.1.txt")));
  EXPECT_EQ("ab\n", ReadFile(active));
}

TEST_F(ZYLSysTraceRotatingFileTest, AFailedRotationKeepsAppending) {
  // The only backup cannot be removed (a folder with content in its place),
  // so the active file cannot be moved: its lines stay and new ones follow.
  ASSERT_EQ(0, ::mkdir(Path("trace.1.txt").c_str(), 0700));
  WriteFile(Path("trace.1.txt/inside"), "x");
  const std::string active = Path("trace.txt");
  ZYLSysTraceRotatingFile file(active, 10, 1);
  ASSERT_EQ(0, file.Open());
  ASSERT_EQ(8, file.Write("first-8\n", 8));
  // 8 + 9 = 17 passes the limit, but Rotate returns when the removal fails and the reopened file
  // is appended to.
  ASSERT_EQ(9, file.Write("second-9\n", 9));
  ASSERT_EQ(8, file.Write("third-8\n", 8));
  EXPECT_EQ("first-8\nsecond-9\nthird-8\n", ReadFile(active));
}

TEST_F(ZYLSysTraceRotatingFileTest, ALinkInTheActiveFilesPlaceIsNotFollowed) {
  WriteFile(Path("victim"), "keep");
  ASSERT_EQ(0, ::symlink(Path("victim").c_str(), Path("trace.txt").c_str()));
  ZYLSysTraceRotatingFile file(Path("trace.txt"), 100, 2);
  EXPECT_EQ(-1, file.Open());
  // Write opens a closed file by itself, so the refusal has to hold on this path too.
  EXPECT_EQ(-1, file.Write("x\n", 2));
  EXPECT_EQ("keep", ReadFile(Path("victim")));
}

}  // namespace
