/*
 * Pins down which texts parse, how versions order, and how the configuration changes the reported
 * levels. The first two tests need no set-up, while the level test runs on the core fixture
 * because it writes and loads a configuration file.
 */
#include "launcher/web/daemon_version.h"

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"

namespace {

TEST(DaemonVersion, Parse) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t major;
    std::int32_t minor;
  };
  // strtol skips leading blanks, so " 2.5" passes, but "2 .5" leaves a blank behind its digits and
  // fails.
  const Case cases[] = {
      {"3.1", true, 3, 1},    {"3", true, 3, -1},     {" 2.5", true, 2, 5},   {"+2.5", true, 2, 5},
      {"2.10", true, 2, 10},  {"", false, 0, 0},      {"3.1.2", false, 0, 0}, {"3.", false, 0, 0},
      {".5", false, 0, 0},    {"-1.0", false, 0, 0},  {"2.x", false, 0, 0},   {"2 .5", false, 0, 0},
      {"1.-2", false, 0, 0},  {"99999999999.1", false, 0, 0},
  };
  for (const auto& c : cases) {
    // No row expects 7.7, so a refused text that still wrote to the output would show.
    DaemonVersion out(7, 7);
    EXPECT_EQ(DaemonVersion::Parse(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out.major, c.major) << c.text;
      EXPECT_EQ(out.minor, c.minor) << c.text;
    } else {
      EXPECT_EQ(out.ToString(), "7.7") << c.text;  // untouched
    }
  }
  DaemonVersion single;
  ASSERT_TRUE(DaemonVersion::Parse("3", single));
  EXPECT_FALSE(single.IsValid());
  EXPECT_EQ(single.ToString(), "N/A");
  EXPECT_EQ(DaemonVersion().ToString(), "N/A");
}

TEST(DaemonVersion, Comparisons) {
  // 2.10 against 2.9 tells numeric order from text order, in which "10" would come before "9".
  const DaemonVersion v210(2, 10), v29(2, 9), v31(3, 1);
  EXPECT_TRUE(v210.IsGreater(v29));
  EXPECT_TRUE(v29.IsLower(v210));
  EXPECT_FALSE(v31.IsLower(DaemonVersion(3, 1)));
  EXPECT_FALSE(v31.IsGreater(DaemonVersion(3, 1)));
  EXPECT_TRUE(v29.IsLower(v31));
  EXPECT_EQ(v31.Compare(3, 0), 2);
  EXPECT_EQ(v29.Compare(3, 0), -1);
  EXPECT_EQ(v31.Compare(2, 9), 1);
  EXPECT_EQ(v29.Compare(2, 10), -2);
  EXPECT_EQ(v31.Compare(3, 1), 0);
}

class DaemonVersionLevels : public core_testing::CoreTest {};

TEST_F(DaemonVersionLevels, BuiltInAndForced) {
  EXPECT_EQ(DaemonVersion::GetCurrentLevel().ToString(), "3.1");
  EXPECT_EQ(DaemonVersion::GetCompatibilityLevel().ToString(), "0.1");
  EXPECT_EQ(DaemonVersion::GetBuildLevel().ToString(), "9.0");
  std::filesystem::create_directories(MainData());
  core_testing::WriteFile(MainData() + "/launcher.conf", "FORCE_VERSION_EXT=4\nFORCE_VERSION_INT=bad\n");
  // The getters look the variables up on each call, so the levels checked above as built-in can
  // change once this file is loaded.
  ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
  const DaemonVersion current = DaemonVersion::GetCurrentLevel();
  EXPECT_EQ(current.major, 4);
  EXPECT_EQ(current.minor, -1);
  EXPECT_EQ(current.ToString(), "N/A");
  EXPECT_EQ(DaemonVersion::GetBuildLevel().ToString(), "9.0");
}

}  // namespace
