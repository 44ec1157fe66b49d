#include "launcher/core/logger.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <ctime>

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"
#include "platform/journal.h"
#include "platform/thread_identity.h"
#include "platform/user.h"
#include "platform/private_tmpfs_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using core_testing::CoreTest;
using core_testing::ReadFile;
using core_testing::ReadLines;
using core_testing::WriteFile;

const std::string kRule(74, '#');

// 2026-03-04 23:59:58.250 UTC.
const system_clock::time_point kEvening =
    sys_days{year{2026} / March / 4} + hours{23} + minutes{59} + seconds{58} + milliseconds{250};

class LoggerTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC0", 1);
    tzset();
    now_ = kEvening;
    Logger::SetClock([this] { return now_.load(); });
  }
  void TearDown() override {
    platform::SetJournalSink(nullptr);
    CoreTest::TearDown();
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::string LogFolder() const { return MainData() + "/logs/Orvalon"; }
  std::string FileOf(const std::string& date) const { return LogFolder() + "/zyl_log_file_" + date + ".txt"; }

  void StartLogger(const std::string& normalConfig = "") {
    fs::create_directories(MainData());
    if (!normalConfig.empty()) WriteFile(MainData() + "/launcher.conf", normalConfig);
    InitFoldersAndConfig();
    ASSERT_TRUE(Logger::Init("Orvalon", "", "zyl_log_file"));
  }

  static bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::optional<std::string> savedTz_;
  std::atomic<system_clock::time_point> now_;
};

TEST(LoggerLevels, TagsAndNames) {
  const struct {
    int level;
    std::string tag;
    std::string name;
  } cases[] = {
      {0, "DEE", "deep"},  {10, "INT", "internal"}, {20, "DBG", "debug"}, {30, "INF", "info"},
      {40, "WRN", "warn"}, {50, "ERR", "error"},    {-1, "ERR", "all"},   {35, "ERR", "35"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger::LevelTag(c.level), c.tag) << c.level;
    EXPECT_EQ(Logger::LevelName(c.level), c.name) << c.level;
  }
  EXPECT_EQ(Logger::LevelFromName("all"), -1);
  EXPECT_EQ(Logger::LevelFromName("warn"), 40);
  EXPECT_EQ(Logger::LevelFromName("Debug"), 1000);
}

TEST_F(LoggerTest, LineLayout) {
  const std::string ids =
      "{" + std::to_string(platform::CurrentProcessId()) + "|" + std::to_string(platform::CurrentThreadId()) + "}";
  EXPECT_EQ(Logger::FormatLine(30, "[A::B] hello"), "<2026_03_04-235958.250+0000s>" + ids + "{INF}:[A::B] hello");
  const std::string line = Logger::FormatLine(50, std::string(50000, 'a'));
  EXPECT_EQ(line.size() - line.find("}:") - 2, 40960u);
}

TEST_F(LoggerTest, BacklogThenHeaderThenLinesInOrder) {
  for (int i = 0; i < 250; ++i) Logger::RawDebug("[Test::Raw] raw " + std::to_string(i));
  EXPECT_EQ(Logger::GetBacklogForTests().size(), 199u);
  StartLogger();
  Logger::Info("[Test::Normal] first normal line");

  const std::vector<std::string> lines = ReadLines(FileOf("2026_03_04"));
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[0], kRule);
  EXPECT_EQ(lines[1], "#### Orvalon [2026_03_04-235958+0000s]");
  EXPECT_EQ(lines[2], kRule);
  // The newest 199 backlog lines (an entry may span several lines), the
  // oldest dropped; the raw lines among them in order.
  int entries = 0;
  int firstRaw = -1;
  int lastRaw = -1;
  std::size_t i = 3;
  for (; i < lines.size() && lines[i].find("[Logger::Init] Logger name: [Orvalon]") == std::string::npos; ++i) {
    if (lines[i].rfind("|#LNI#|:", 0) != 0) continue;  // continuation of a multi-line entry
    ++entries;
    if (const auto at = lines[i].find("[Test::Raw] raw "); at != std::string::npos) {
      const int n = std::stoi(lines[i].substr(at + 16));
      EXPECT_EQ(n, lastRaw == -1 ? n : lastRaw + 1);
      if (firstRaw == -1) firstRaw = n;
      lastRaw = n;
    }
  }
  EXPECT_EQ(lines[3].rfind("|#LNI#|:", 0), 0u);
  EXPECT_EQ(entries, 199);
  EXPECT_GT(firstRaw, 50);
  EXPECT_EQ(lastRaw, 249);
  // Then the logger's own report, through the raw path, and the normal line.
  ASSERT_LT(i, lines.size());
  EXPECT_EQ(lines[i].front(), '<');
  EXPECT_NE(lines.back().find("{INF}:[Test::Normal] first normal line"), std::string::npos);
  EXPECT_TRUE(Logger::GetBacklogForTests().empty());
}

TEST_F(LoggerTest, RawLinesReachTheOpenFile) {
  StartLogger();
  Logger::RawWarn("[Test::Raw] after the file opened");
  const std::vector<std::string> lines = ReadLines(FileOf("2026_03_04"));
  EXPECT_NE(lines.back().find("{WRN}:[Test::Raw] after the file opened"), std::string::npos);
  EXPECT_EQ(lines.back().front(), '<');
  EXPECT_TRUE(Logger::GetBacklogForTests().empty());
}

TEST_F(LoggerTest, DayChangeOpensTheNextDaysFile) {
  StartLogger();
  Logger::Info("[Test::Day] before midnight");
  now_ = kEvening + seconds{3};
  Logger::Info("[Test::Day] after midnight");

  const std::vector<std::string> before = ReadLines(FileOf("2026_03_04"));
  const std::vector<std::string> after = ReadLines(FileOf("2026_03_05"));
  EXPECT_TRUE(Contains(before, "before midnight"));
  EXPECT_FALSE(Contains(before, "after midnight"));
  // Header, what the logger showed while opening the file, then the line.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0], kRule);
  EXPECT_EQ(after[1], "#### Orvalon [2026_03_05-000001+0000s]");
  EXPECT_EQ(after[2], kRule);
  EXPECT_EQ(after[3], "|!LCS!|:[Logger::PrepareLogFile] Logger output file: \"" + FileOf("2026_03_05") + "\"");
  EXPECT_NE(after[4].find("<2026_03_05-000001.250+0000s>"), std::string::npos);
  EXPECT_NE(after[4].find("{INF}:[Test::Day] after midnight"), std::string::npos);
  EXPECT_EQ(Logger::GetFilePath(), FileOf("2026_03_05"));
}

// Whoever must follow the file (the crash handler appends its report to it)
// is told each file the logger opens, also after a day change.
std::vector<std::string> openedFiles;

TEST_F(LoggerTest, EachOpenedFileIsAnnounced) {
  openedFiles.clear();
  Logger::SetFileOpenedHook([](const std::string& path) { openedFiles.push_back(path); });
  StartLogger();
  Logger::Info("[Test::Day] before midnight");
  now_ = kEvening + seconds{3};
  Logger::Info("[Test::Day] after midnight");
  Logger::SetFileOpenedHook(nullptr);
  EXPECT_EQ(openedFiles, (std::vector<std::string>{FileOf("2026_03_04"), FileOf("2026_03_05")}));
}

TEST_F(LoggerTest, ThreadsAcrossADayChangeLoseNoLine) {
  // With every level logged, the file work of a day change (making the
  // folder) logs through the raw path while other threads log on both paths.
  StartLogger("LOGLEVEL=all\n");
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &ready] {
      ++ready;
      for (int i = 0; i < 200; ++i) {
        const std::string text = "[Test::Threads] " + std::to_string(t) + "-" + std::to_string(i) + ";";
        if (i % 2) {
          Logger::Info(text);
        } else {
          Logger::RawInfo(text);
        }
      }
    });
  }
  while (ready < 4) std::this_thread::yield();
  now_ = kEvening + seconds{3};
  for (auto& thread : threads) thread.join();

  const std::string text = ReadFile(FileOf("2026_03_04")) + ReadFile(FileOf("2026_03_05"));
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 200; ++i) {
      const std::string needle = "[Test::Threads] " + std::to_string(t) + "-" + std::to_string(i) + ";";
      const auto first = text.find(needle);
      ASSERT_NE(first, std::string::npos) << needle;
      EXPECT_EQ(text.find(needle, first + 1), std::string::npos) << needle;
    }
  }
}

TEST_F(LoggerTest, TicketsAreMasked) {
  StartLogger();
  testing::internal::CaptureStdout();
  Logger::Info("[Test::Mask] masked TGT-12-abC-cas end");
  Logger::Info("[Test::Mask] kept TGT-34-xyz-CAS end", false);
  const std::string console = testing::internal::GetCapturedStdout();
  const std::vector<std::string> lines = ReadLines(FileOf("2026_03_04"));
  EXPECT_TRUE(Contains(lines, "}:[Test::Mask] masked * end"));
  EXPECT_TRUE(Contains(lines, "}:[Test::Mask] kept TGT-34-xyz-CAS end"));
  EXPECT_NE(console.find("[Test::Mask] masked * end"), std::string::npos);
  EXPECT_NE(console.find("[Test::Mask] kept * end"), std::string::npos);
  EXPECT_EQ(console.find("TGT-"), std::string::npos);
}

TEST_F(LoggerTest, LevelsFromTheConfiguration) {
  const struct {
    std::string config;
    int level;
    bool written;
  } cases[] = {
      {"", Logger::kInternal, false},
      {"", Logger::kDebug, true},
      {"LOGLEVEL=all\n", Logger::kDeep, true},
      {"LOGLEVEL=Debug\n", Logger::kInternal, false},  // names are case-sensitive: stays at debug
      {"LOGLEVEL=error\n", Logger::kWarn, false},
  };
  for (const auto& c : cases) {
    core_testing::ResetCore();
    Logger::SetClock([this] { return now_.load(); });
    fs::remove_all(base_);
    StartLogger(c.config.empty() ? "# nothing\n" : c.config);
    Logger::PrintMsg(c.level, "[Test::Level] probe");
    EXPECT_EQ(Contains(ReadLines(FileOf("2026_03_04")), "[Test::Level] probe"), c.written) << c.config << c.level;
  }
}

TEST_F(LoggerTest, ChangeFileAndLevels) {
  StartLogger();
  EXPECT_FALSE(Logger::ChangeFile("", ""));
  EXPECT_EQ(Logger::GetFilePath(), FileOf("2026_03_04"));

  ASSERT_TRUE(Logger::ChangeFile("session7", ""));
  const std::string moved = LogFolder() + "/session7/zyl_log_file_2026_03_04.txt";
  EXPECT_EQ(Logger::GetFilePath(), moved);
  Logger::Info("[Test::Change] in the sub-folder");
  EXPECT_TRUE(Contains(ReadLines(moved), "[Test::Change] in the sub-folder"));
  EXPECT_TRUE(Contains(ReadLines(moved), "[Logger::ChangeFile] New Logger folder path: \"" + LogFolder() + "/session7\""));
  EXPECT_FALSE(Contains(ReadLines(FileOf("2026_03_04")), "[Test::Change] in the sub-folder"));

  ASSERT_TRUE(Logger::ChangeFile("", "helper"));
  const std::string renamed = LogFolder() + "/session7/helper_2026_03_04.txt";
  EXPECT_EQ(Logger::GetFilePath(), renamed);
  EXPECT_TRUE(Contains(ReadLines(renamed), "[Logger::ChangeFile] New Logger base file name: \"helper\""));

  Logger::SetLevel(Logger::kError);
  Logger::Warn("[Test::Level] below the threshold");
  Logger::Error("[Test::Level] at the threshold");
  Logger::SetLevel(Logger::kDeep);
  Logger::Deep("[Test::Level] everything passes");
  const auto lines = ReadLines(renamed);
  EXPECT_FALSE(Contains(lines, "[Test::Level] below the threshold"));
  EXPECT_TRUE(Contains(lines, "[Test::Level] at the threshold"));
  EXPECT_TRUE(Contains(lines, "[Test::Level] everything passes"));
  EXPECT_TRUE(Contains(lines, "[Logger::SetLevel] New logger's log level: [0]"));

  // The display threshold decides what reaches the console.
  Logger::SetStdOutLevel(Logger::kError);
  testing::internal::CaptureStdout();
  Logger::Warn("[Test::Display] quiet");
  Logger::Error("[Test::Display] shown");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.find("[Test::Display] quiet"), std::string::npos);
  EXPECT_NE(console.find("[Test::Display] shown"), std::string::npos);
}

TEST_F(LoggerTest, LargeFileIsMovedAsideAtStart) {
  const auto secondsNow = duration_cast<seconds>(kEvening.time_since_epoch()).count();
  const struct {
    std::uintmax_t size;
    bool moved;
  } cases[] = {{10485761, true}, {10485760, false}};
  for (const auto& c : cases) {
    core_testing::ResetCore();
    Logger::SetClock([this] { return now_.load(); });
    fs::remove_all(base_);
    fs::create_directories(LogFolder());
    fs::resize_file((WriteFile(FileOf("2026_03_04"), "x"), FileOf("2026_03_04")), c.size);
    StartLogger();
    const std::string aside = FileOf("2026_03_04") + "." + std::to_string(secondsNow);
    EXPECT_EQ(fs::exists(aside), c.moved) << c.size;
    const auto size = fs::file_size(FileOf("2026_03_04"));
    if (c.moved) {
      EXPECT_EQ(fs::file_size(aside), c.size);
      EXPECT_LT(size, 100000u);
    } else {
      EXPECT_GT(size, c.size);
    }
  }
}

// A file that grows past its bound while it is written is moved aside at
// once, not only at the next day's start: a flood of lines cannot fill the
// disk. The new file is readable by the daemon's group only.
// Batches: threads log many times the buffer's size while full buffers are
// written outside the file lock (and, when the writes fall behind, inside
// it). After a stop every line is in the file once, each thread's in order.
TEST_F(LoggerTest, BatchedLinesOfManyThreadsAllReachTheFileInOrder) {
  StartLogger("DISPLAYLEVEL=error\n");
  Logger::SetBatching(true);
  constexpr int kThreads = 6;
  constexpr int kLines = 3000;
  const std::string padding(180, 'p');
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ready, &padding] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "[Test::Batch] " + std::to_string(t) + "-" + std::to_string(i) + ";" + padding;
        if (i % 7 == 0) {
          Logger::RawDebug(text);
        } else {
          Logger::Debug(text);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Logger::Stop();

  const std::vector<std::string> lines = ReadLines(FileOf("2026_03_04"));
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("[Test::Batch] ");
    if (at == std::string::npos) continue;
    const std::string id = line.substr(at + 14, line.find(';', at) - at - 14);
    const int t = std::stoi(id.substr(0, id.find('-')));
    const int i = std::stoi(id.substr(id.find('-') + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t << " line out of order or lost: " << line;
    ASSERT_EQ(line.substr(line.size() - padding.size()), padding) << "line cut or mixed: " << line;
    ++next[t];
    ++seen;
  }
  EXPECT_EQ(seen, kThreads * kLines) << "lines in the file: " << lines.size();
}

// The crash handler's write takes the lines still in the buffer.
TEST_F(LoggerTest, TheCrashWriteTakesTheBufferedLines) {
  StartLogger("DISPLAYLEVEL=error\n");
  Logger::SetBatching(true);
  Logger::Debug("[Test::Crash] first buffered line");
  Logger::Debug("[Test::Crash] second buffered line");
  // The handler appends to the log file, which exists: so does this one.
  const std::string crashFile = MainData() + "/crash-copy.txt";
  WriteFile(crashFile, "");
  Logger::WriteBufferedLinesForCrash(crashFile.c_str());
  Logger::Stop();
  // Whatever the flusher had written already is in the log file; the rest,
  // and nothing twice, in the crash copy.
  const std::string both = ReadFile(FileOf("2026_03_04")) + ReadFile(crashFile);
  const std::size_t first = both.find("[Test::Crash] first buffered line");
  const std::size_t second = both.find("[Test::Crash] second buffered line");
  ASSERT_NE(first, std::string::npos) << both;
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_LT(first, second) << both;
  EXPECT_EQ(both.find("[Test::Crash] second buffered line", second + 1), std::string::npos) << both;
}

TEST_F(LoggerTest, AFileThatGrowsTooLargeIsMovedAsideDuringTheDay) {
  StartLogger("DISPLAYLEVEL=error\n");  // the lines stay off the console
  const std::string line(40000, 'y');
  const int lines = static_cast<int>(Logger::kMaxFileBytesWhileOpen / line.size()) + 10;
  for (int i = 0; i < lines; ++i) Logger::Info(line);
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(LogFolder())) {
    if (entry.path() != FileOf("2026_03_04")) aside.push_back(entry.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_GT(fs::file_size(aside.front()), Logger::kMaxFileBytesWhileOpen);
  EXPECT_LT(fs::file_size(FileOf("2026_03_04")), 100u * line.size());
  EXPECT_EQ(fs::status(FileOf("2026_03_04")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Under a flood the file can outgrow its bound twice within one second (the
// moved file's name holds the second): the second file gets the next free
// number, and the lines go on to a fresh file instead of reopening the full
// one again and again.
TEST_F(LoggerTest, TwoFilesMovedAsideWithinOneSecondKeepTheirBound) {
  StartLogger("DISPLAYLEVEL=error\n");
  const std::string line(40000, 'y');
  const int lines = static_cast<int>(2 * Logger::kMaxFileBytesWhileOpen / line.size()) + 10;
  for (int i = 0; i < lines; ++i) Logger::Info(line);
  const auto secondsNow = duration_cast<seconds>(kEvening.time_since_epoch()).count();
  const std::string aside = FileOf("2026_03_04") + ".";
  for (const auto number : {secondsNow, secondsNow + 1}) {
    const std::string moved = aside + std::to_string(number);
    ASSERT_TRUE(fs::exists(moved)) << moved;
    EXPECT_LT(fs::file_size(moved), Logger::kMaxFileBytesWhileOpen + 2 * line.size()) << moved;
  }
  EXPECT_LT(fs::file_size(FileOf("2026_03_04")), 100u * line.size());
}

// A full file that cannot be moved aside (every free name taken here) is
// written on, and tried again only after another file's worth of lines: it
// used to be reopened at every line, and the clean-up after each reopening
// logged lines that reopened it again, until the stack overflowed.
TEST_F(LoggerTest, AFullFileThatCannotBeMovedIsWrittenOn) {
  StartLogger("DISPLAYLEVEL=error\n");
  const auto secondsNow = duration_cast<seconds>(kEvening.time_since_epoch()).count();
  for (int i = 0; i < 100; ++i) WriteFile(FileOf("2026_03_04") + "." + std::to_string(secondsNow + i), "taken");
  const std::string line(40000, 'y');
  const int lines = static_cast<int>(Logger::kMaxFileBytesWhileOpen / line.size()) + 10;
  for (int i = 0; i < lines; ++i) Logger::Info(line);
  Logger::Info("[Test::Full] last line");
  EXPECT_GT(fs::file_size(FileOf("2026_03_04")), Logger::kMaxFileBytesWhileOpen);
  EXPECT_TRUE(Contains(ReadLines(FileOf("2026_03_04")), "[Test::Full] last line"));
}

// The log folder lies on a small file system (a 1 MiB tmpfs, in a private
// mount namespace of a child process): while it is full, the lines logged
// are lost, and what a failed write put in the file in part is cut off
// again; once it is freed, the next line is in the file, after a line that
// says how many lines were lost.
TEST_F(LoggerTest, AfterAFullDiskTheNextLineIsWrittenWithTheCountOfLostLines) {
  if (!platform::testing::CanMountPrivateTmpfs()) {
    GTEST_SKIP() << "needs the right to mount a tmpfs in a private mount namespace";
  }
  fs::create_directories(LogFolder());
  const std::string copy = MainData() + "/log_copy.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    if (!platform::testing::MountPrivateTmpfs(LogFolder(), "size=1m,mode=0755")) {
      ::_exit(4);
    }
    StartLogger("DISPLAYLEVEL=error\n");
    Logger::Info("[Test::Full] before the disk is full");
    Logger::Flush();
    {
      std::ofstream filler(LogFolder() + "/filler", std::ios::binary);
      const std::string block(65536, 'f');
      for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size()).flush();
    }
    for (int i = 1; i <= 3; ++i) {
      Logger::Info("[Test::Full] LOST-LINE " + std::to_string(i) + " " + std::string(6000, 'x'));
      Logger::Flush();
    }
    fs::remove(LogFolder() + "/filler");
    Logger::Info("[Test::Full] after the disk was freed");
    Logger::Flush();
    std::error_code error;
    fs::copy_file(FileOf("2026_03_04"), copy, error);
    ::_exit(error ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> lines = ReadLines(copy);
  std::size_t before = lines.size();
  std::size_t note = lines.size();
  std::size_t after = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Not even the start of a lost line.
    EXPECT_EQ(lines[i].find("LOST-LINE"), std::string::npos) << lines[i].substr(0, 200);
    if (lines[i].find("[Test::Full] before the disk is full") != std::string::npos) before = i;
    if (lines[i].find("{WRN}:[Logger::WriteToFile] 3 lines could not be written to the log file") !=
        std::string::npos) {
      note = i;
    }
    if (lines[i].find("[Test::Full] after the disk was freed") != std::string::npos) after = i;
  }
  ASSERT_LT(before, lines.size()) << ReadFile(copy);
  ASSERT_LT(note, lines.size()) << ReadFile(copy);
  ASSERT_LT(after, lines.size()) << ReadFile(copy);
  EXPECT_LT(before, note);
  EXPECT_EQ(note + 1, after);
  EXPECT_NE(lines[note].find("No space left on device"), std::string::npos) << lines[note];
}

// The log folder on a 1 MiB tmpfs in a private mount namespace of a forked
// child, which runs `body` there and exits with its result; the parent
// waits for it. A filler file takes what is left of the tmpfs.
class LoggerFullDiskTest : public LoggerTest {
 protected:
  void RunOnSmallDisk(const std::function<int()>& body) {
    if (!platform::testing::CanMountPrivateTmpfs()) {
      GTEST_SKIP() << "needs the right to mount a tmpfs in a private mount namespace";
    }
    fs::create_directories(LogFolder());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(60);
      if (!platform::testing::MountPrivateTmpfs(LogFolder(), "size=1m,mode=0755")) ::_exit(4);
      ::_exit(body());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  void FillDisk() const {
    std::ofstream filler(LogFolder() + "/filler", std::ios::binary);
    const std::string block(65536, 'f');
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size()).flush();
  }
  void FreeDisk() const { fs::remove(LogFolder() + "/filler"); }
  std::string CopyOut() const { return MainData() + "/log_copy.txt"; }
  int CopyLogOut() const {
    std::error_code error;
    fs::copy_file(FileOf("2026_03_04"), CopyOut(), fs::copy_options::overwrite_existing, error);
    return error ? 2 : 0;
  }
  void LoseLines() const {
    for (int i = 1; i <= 3; ++i) {
      Logger::Info("[Test::Full] LOST-LINE " + std::to_string(i) + " " + std::string(6000, 'x'));
      Logger::Flush();
    }
  }
};

// An administrator deletes the log that filled the disk: the log made again
// is the daemon's as the first one was (0640, its group), and another
// account reads none of it.
TEST_F(LoggerFullDiskTest, TheLogMadeAgainAfterAFullDiskKeepsItsMode) {
  const std::string modeFile = MainData() + "/mode.txt";
  RunOnSmallDisk([&] {
    ::umask(022);
    StartLogger("DISPLAYLEVEL=error\n");
    Logger::Info("[Test::Full] before the disk is full");
    Logger::Flush();
    FillDisk();
    LoseLines();
    fs::remove(FileOf("2026_03_04"));
    FreeDisk();
    Logger::Info("[Test::Full] after the log was deleted");
    Logger::Flush();
    struct stat st {};
    if (::stat(FileOf("2026_03_04").c_str(), &st) != 0) return 5;
    std::ofstream(modeFile) << (st.st_mode & 07777) << " " << st.st_gid;
    // Another account (nobody) tries to read it, from the log folder (the
    // tmpfs, 0755) on: only the file's own mode stands in its way.
    const pid_t reader = ::fork();
    if (reader == 0) {
      const int folder = ::open(LogFolder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(6);
      const int fd = ::openat(folder, fs::path(FileOf("2026_03_04")).filename().c_str(), O_RDONLY);
      ::_exit(fd < 0 && errno == EACCES ? 0 : 7);
    }
    int status = 0;
    if (::waitpid(reader, &status, 0) != reader || !WIFEXITED(status)) return 8;
    if (WEXITSTATUS(status) != 0) return 10 + WEXITSTATUS(status);
    return CopyLogOut();
  });
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_EQ(ReadFile(modeFile), std::to_string(0640) + " " + std::to_string(::getegid()));
  const std::vector<std::string> lines = ReadLines(CopyOut());
  EXPECT_TRUE(Contains(lines, "{WRN}:[Logger::WriteToFile] 3 lines could not be written to the log file"))
      << ReadFile(CopyOut());
  EXPECT_TRUE(Contains(lines, "[Test::Full] after the log was deleted"));
}

// The log is cut from outside while the daemon writes it (truncate -s 0, as
// logrotate's copytruncate does), then the disk fills: the failed write is
// undone to the file's real end, and no hole of NUL bytes appears.
TEST_F(LoggerFullDiskTest, ALogCutFromOutsideGetsNoHoleAfterAFullDisk) {
  RunOnSmallDisk([&] {
    StartLogger("DISPLAYLEVEL=error\n");
    for (int i = 0; i < 20; ++i) Logger::Info("[Test::Full] before the cut " + std::string(4000, 'b'));
    Logger::Flush();
    if (::truncate(FileOf("2026_03_04").c_str(), 0) != 0) return 5;
    FillDisk();
    LoseLines();
    FreeDisk();
    Logger::Info("[Test::Full] after the disk was freed");
    Logger::Flush();
    return CopyLogOut();
  });
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string text = ReadFile(CopyOut());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), 0) << text.size() << " bytes";
  EXPECT_NE(text.find("[Test::Full] after the disk was freed"), std::string::npos);
  EXPECT_EQ(text.find("before the cut"), std::string::npos);
}

TEST_F(LoggerTest, WithoutAFileTheJournalGetsWarningsAndErrors) {
  std::vector<platform::JournalEvent> events;
  platform::SetJournalSink([&](const platform::JournalEvent& e) {
    events.push_back(e);
    return true;
  });
  fs::create_directories(MainData() + "/logs");
  WriteFile(LogFolder(), "a file where the log folder should be");
  StartLogger();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].source, "Vantorix Launcher");
  EXPECT_EQ(events[0].eventId, 0x40000101u);
  EXPECT_EQ(events[0].category, 1);
  EXPECT_EQ(events[0].priority, platform::JournalPriority::kError);
  EXPECT_NE(events[0].message.find("[Logger::Init] Preparation of log file failed!"), std::string::npos);

  events.clear();
  Logger::Info("[Test::Fallback] below the fallback level");
  Logger::Warn("[Test::Fallback] TGT-1-a-cas warned");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].priority, platform::JournalPriority::kWarning);
  EXPECT_NE(events[0].message.find("{WRN}:[Test::Fallback] * warned"), std::string::npos);
}

TEST_F(LoggerTest, EventTypesByLevel) {
  std::vector<platform::JournalEvent> events;
  platform::SetJournalSink([&](const platform::JournalEvent& e) {
    events.push_back(e);
    return e.category != 9;
  });
  const struct {
    int level;
    platform::JournalPriority priority;
  } cases[] = {
      {0, platform::JournalPriority::kError},        {10, platform::JournalPriority::kInformation},
      {20, platform::JournalPriority::kInformation}, {30, platform::JournalPriority::kInformation},
      {40, platform::JournalPriority::kWarning},     {50, platform::JournalPriority::kError},
  };
  for (const auto& c : cases) {
    events.clear();
    Logger::ThrowEvent(c.level, std::string(50000, 'e'), 2, true);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].priority, c.priority) << c.level;
    EXPECT_EQ(events[0].category, 2);
    EXPECT_EQ(events[0].message.size(), 40960u);
  }
  // A refused event is shown, never reported to the journal again.
  events.clear();
  testing::internal::CaptureStdout();
  Logger::ThrowEvent(50, "lost", 9, false);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_NE(console.find("[Logger::ThrowEvent] Failed to report Windows event: [50]: (lost)"), std::string::npos);
}

TEST_F(LoggerTest, TemporaryFolderFallbackOnlyWhenPrivate) {
  // The log folder cannot be made (a file stands in its way): the logger
  // falls back to $TMPDIR/Vtrx_Launcher_logs.
  fs::create_directories(MainData());
  WriteFile(MainData() + "/logs", "not a folder");
  const std::string temp = root_ + "/tmp";
  fs::create_directories(temp);
  const char* savedTmp = std::getenv("TMPDIR");
  const std::string saved = savedTmp ? savedTmp : "";
  setenv("TMPDIR", temp.c_str(), 1);

  StartLogger();
  EXPECT_EQ(Logger::GetFilePath(), temp + "/Vtrx_Launcher_logs/Orvalon/zyl_log_file_2026_03_04.txt");
  EXPECT_TRUE(fs::exists(Logger::GetFilePath()));

  // Somebody else's folder of that name (any user may make it first) is refused.
  core_testing::ResetCore();
  Logger::SetClock([this] { return now_.load(); });
  fs::remove_all(temp + "/Vtrx_Launcher_logs");
  fs::create_directories(temp + "/Vtrx_Launcher_logs");
  ::chmod((temp + "/Vtrx_Launcher_logs").c_str(), 0777);
  std::string reported;
  platform::SetJournalSink([&](const platform::JournalEvent& e) {
    reported += e.message;
    return true;
  });
  StartLogger();
  EXPECT_NE(reported.find("is not a folder of this user that only this user can write to. No log file is written."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(temp + "/Vtrx_Launcher_logs/Orvalon"));

  if (savedTmp) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(LoggerTest, InitNeedsFoldersAndAName) {
  EXPECT_FALSE(Logger::Init("Orvalon", "", "zyl_log_file"));
  EXPECT_TRUE(BacklogHas("[Logger::Init] --||FileAndFoldersManager NOT INITIALIZED > LOGGER CANNOT START||--"));
  InitFoldersAndConfig();
  EXPECT_FALSE(Logger::Init("", "", "zyl_log_file"));
  EXPECT_TRUE(BacklogHas("[Logger::Init] LOGGER'S NAME CANNOT BE EMPTY!"));
  EXPECT_TRUE(Logger::Init("Orvalon", "sub", "base"));
  EXPECT_EQ(Logger::GetFilePath(), LogFolder() + "/sub/base_2026_03_04.txt");
  EXPECT_TRUE(Logger::Init("Other", "", ""));  // already initialised: nothing changes
  EXPECT_EQ(Logger::GetFilePath(), LogFolder() + "/sub/base_2026_03_04.txt");
}

}  // namespace
