#include "launcher/functions/timestamped_name.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class TimestampedName : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = (fs::temp_directory_path() / ("qvstamp" + std::to_string(getpid()))).string();
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string folder_;
};

// Twelve requests of the same moment are each named at once: without any wait
// for the next second, their names share one or two seconds (one more on a
// machine that stalls), where one name per second would span twelve.
TEST_F(TimestampedName, AParallelBurstGetsDistinctNamesWithoutWaiting) {
  constexpr int kRequests = 12;
  std::vector<std::string> names(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] { names[i] = FunctionalCore::NewTimestampedName(folder_, "custom_icon_", ".ico"); });
  }
  for (auto& thread : threads) thread.join();
  const std::regex form(R"(custom_icon_(\d{4}_\d{2}_\d{2}-\d{6}[+-]\d{4}[dsi])(_\d+)?\.ico)");
  std::set<std::string> distinct, seconds;
  for (const auto& name : names) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(name, match, form)) << name;
    distinct.insert(name);
    seconds.insert(match[1]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kRequests));
  EXPECT_LE(seconds.size(), 3u);
}

TEST_F(TimestampedName, AnExistingFileIsNeverNamedAgain) {
  const std::string first = FunctionalCore::NewTimestampedName(folder_, "image_", ".png");
  std::ofstream(folder_ + "/" + first) << "";
  // Another folder's history does not matter: the file does.
  const std::string other = (fs::path(folder_) / "other").string();
  fs::create_directories(other);
  const std::string named = FunctionalCore::NewTimestampedName(other, "image_", ".png");
  std::ofstream(other + "/" + named) << "";
  for (int i = 0; i < 5; ++i) {
    const std::string next = FunctionalCore::NewTimestampedName(other, "image_", ".png");
    EXPECT_FALSE(fs::exists(other + "/" + next)) << next;
    std::ofstream(other + "/" + next) << "";
  }
  EXPECT_NE(FunctionalCore::NewTimestampedName(folder_, "image_", ".png"), first);
}

}  // namespace
