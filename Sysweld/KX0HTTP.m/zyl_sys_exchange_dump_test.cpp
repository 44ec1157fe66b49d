/*
 * Checks names, numbering, file modes and refused links with real files in a scratch folder. The
 * fixture resets the process-wide folder and counter around each case and fixes the clock, so a
 * case can spell out a full path beforehand from the known time and its process id. Because that
 * state belongs to the process, these cases cannot run side by side in one process.
 */
#include "Sysweld/KX0HTTP.m/zyl_sys_exchange_dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "platform/file_system.h"

namespace {

using http_testing::ScratchFolder;

ZYLSysDateTime At(int year, int month, int day, int hour, int minute, int second) {
  ZYLSysDateTime time;
  EXPECT_EQ(time.Set(year, month, day, hour, minute, second, 0), S_OK);
  return time;
}

// A file that cannot be opened reads as an empty text, so comparing with expected bytes also
// proves that the file is there.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat looks at the entry itself, so a link in the file's place would show its own mode and not
// that of its target.
std::uint32_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Every test starts as a new process would: no folder, counter 0, a fixed
// clock.
class ExchangeDumpTest : public ::testing::Test {
 protected:
  ExchangeDumpTest() {
    ZYLSysExchangeDump::ResetProcessState();
    // With a real clock, two writes could fall into different seconds and so into two files.
    ZYLSysExchangeDump::SetClock([] { return At(2024, 5, 6, 7, 8, 9); });
  }
  ~ExchangeDumpTest() override {
    // The reset after the case keeps its folder and clock from reaching other tests of the
    // program; a null clock brings back the current time.
    ZYLSysExchangeDump::ResetProcessState();
    ZYLSysExchangeDump::SetClock(nullptr);
  }
  const std::string pid_ = std::to_string(getpid());
  ScratchFolder scratch_;
};

TEST_F(ExchangeDumpTest, NamesFolderAndFileAsTheTagsSay) {
  const ZYLSysDateTime time = At(2024, 5, 6, 7, 8, 9);
  EXPECT_EQ(ZYLSysExchangeDump::FolderFor("/d", time, 42), "/d/2024_05_06__07_08_09__42/");
  EXPECT_EQ(ZYLSysExchangeDump::FolderFor("/d/", time, 42), "/d/2024_05_06__07_08_09__42/");
  EXPECT_EQ(ZYLSysExchangeDump::FileTag(3, time), "0000000003__2024_05_06__07_08_09__");

  ZYLSysExchangeDump dump(kZYLSysExchangeDumpShared);
  // Neither "base" nor "deeper" exists yet, so this also covers making the parents.
  ASSERT_EQ(dump.SetFolder(scratch_.Path() + "/base/deeper"), S_OK);
  const std::string folder = scratch_.Path() + "/base/deeper/2024_05_06__07_08_09__" + pid_ + "/";
  EXPECT_EQ(dump.Folder(), folder);
  EXPECT_EQ(ZYLSysExchangeDump::ProcessFolder(), folder);
  // SetFolder gave the object number 1 but left the shared counter at 0, so the three Next calls
  // answer 1, 2 and 3.
  EXPECT_EQ(dump.Number(), 1u);
  dump.Next();
  dump.Next();
  EXPECT_EQ(dump.Next(), 3u);
  ASSERT_EQ(dump.Append("HTTP.txt", "a\nb", 3), S_OK);
  // The zero byte inside the data shows that the length counts and not the end of a C string; 3
  // and 4 bytes make the 7 compared below.
  ASSERT_EQ(dump.Append("HTTP.txt", "\r\n\0z", 4), S_OK);  // same second, same suffix: one file
  const std::string file = folder + "0000000003__2024_05_06__07_08_09__HTTP.txt";
  EXPECT_EQ(ReadAll(file), std::string("a\nb\r\n\0z", 7));  // bytes as given
  // Private: the missing folders 0700, the file 0600.
  EXPECT_EQ(ModeOf(scratch_.Path() + "/base"), 0700u);
  // Without the slash, lstat examines the last name itself and does not resolve it.
  EXPECT_EQ(ModeOf(folder.substr(0, folder.size() - 1)), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  // Zero bytes create the file; an empty suffix or one naming another
  // folder fails.
  EXPECT_EQ(dump.Append("Empty.txt", nullptr, 0), S_OK);
  EXPECT_TRUE(platform::PathExists(folder + "0000000003__2024_05_06__07_08_09__Empty.txt"));
  EXPECT_EQ(dump.Append("", "x", 1), E_FAIL);
  EXPECT_EQ(dump.Append("../x.txt", "x", 1), E_FAIL);
}

TEST_F(ExchangeDumpTest, FirstFolderWinsAndSharedNumbersFollowEachOther) {
  ZYLSysExchangeDump first(kZYLSysExchangeDumpShared);
  ZYLSysExchangeDump second(kZYLSysExchangeDumpShared);
  // The refused empty base must leave the process without a folder, or the next call could not set
  // one.
  EXPECT_EQ(second.SetFolder(""), E_FAIL);
  ASSERT_EQ(first.SetFolder(scratch_.Path() + "/one"), S_OK);
  // S_OK here means that the process has a folder, not that "/two" was made; the empty Folder()
  // tells the difference.
  EXPECT_EQ(second.SetFolder(scratch_.Path() + "/two"), S_OK);
  EXPECT_TRUE(second.Folder().empty());
  EXPECT_FALSE(platform::PathExists(scratch_.Path() + "/two"));
  const std::uint32_t a = first.Next();
  const std::uint32_t b = second.Next();
  EXPECT_EQ(b, a + 1);
  // The second object writes into the first one's folder.
  ASSERT_EQ(second.Append("HTTPAnswer.txt", "ok", 2), S_OK);
  char tag[16];
  std::snprintf(tag, sizeof tag, "%010u", b);
  EXPECT_EQ(ReadAll(first.Folder() + tag + "__2024_05_06__07_08_09__HTTPAnswer.txt"), "ok");
  // Numbering of an object alone starts from its own number.
  ZYLSysExchangeDump own(0);
  EXPECT_EQ(own.Number(), 0u);
  EXPECT_EQ(own.Next(), 1u);
  EXPECT_EQ(own.Next(), 2u);
  // A shared object made later starts at the counter.
  ZYLSysExchangeDump later(kZYLSysExchangeDumpShared);
  // The new object takes over the last number given out and moves past it with its first Next.
  EXPECT_EQ(later.Number(), b);
}

TEST_F(ExchangeDumpTest, SharedNumbersFromManyThreadsAreAllDifferent) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Every thread has its own dump object and its own vector, so the counter is the one thing
    // they share and no lock is needed here.
    threads.emplace_back([&seen, t] {
      ZYLSysExchangeDump dump(kZYLSysExchangeDumpShared);
      for (int i = 0; i < kEach; ++i) seen[t].push_back(dump.Next());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::uint32_t> all;
  for (const auto& numbers : seen) all.insert(all.end(), numbers.begin(), numbers.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // The 2000 sorted numbers must be exactly 1 to 2000, which rules out both duplicates and gaps.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
}

TEST_F(ExchangeDumpTest, PlantedLinksAreRefused) {
  // A link where the per-process folder goes: no folder is set.
  const std::string elsewhere = scratch_.Path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((scratch_.Path() + "/base").c_str(), 0700), 0);
  // The fixed clock and the process id make the folder's name known in advance, so something can
  // be put in its place first.
  const std::string planted = scratch_.Path() + "/base/2024_05_06__07_08_09__" + pid_;
  ASSERT_EQ(symlink(elsewhere.c_str(), planted.c_str()), 0);
  ZYLSysExchangeDump dump(kZYLSysExchangeDumpShared);
  EXPECT_LT(dump.SetFolder(scratch_.Path() + "/base"), 0);
  EXPECT_TRUE(ZYLSysExchangeDump::ProcessFolder().empty());
  EXPECT_EQ(dump.Append("HTTP.txt", "x", 1), E_FAIL);
  // A folder that others may write is refused too.
  ASSERT_EQ(unlink(planted.c_str()), 0);
  ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
  // The same object may try again, since the refusal before left the process without a folder.
  EXPECT_LT(dump.SetFolder(scratch_.Path() + "/base"), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0700), 0);
  // Once the folder is right, a link planted at a file's name is not
  // followed.
  ASSERT_EQ(dump.SetFolder(scratch_.Path() + "/base"), S_OK);
  const std::string target = elsewhere + "/target";
  // Every attempt sets the number to 1 again, so the file's tag starts with 0000000001.
  const std::string file = planted + "/" + ZYLSysExchangeDump::FileTag(dump.Number(), At(2024, 5, 6, 7, 8, 9)) + "HTTP.txt";
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  EXPECT_EQ(dump.Append("HTTP.txt", "secret", 6), E_FAIL);
  // An open that followed the link would have created the target, so its absence shows that
  // nothing went through.
  EXPECT_FALSE(platform::PathExists(target));
}

}  // namespace
