/*
 * Checks the parsing and the reading of the status block separately. The first test feeds texts
 * straight to ParseLauncherState from a table. The second publishes a real block in a temporary
 * runtime folder and then changes its mode, its owner and finally its life, reading the state
 * again after each step.
 */
#include "systray/launcher_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/shared_memory.h"
#include "platform/temp_dir.h"

namespace systray {
namespace {

TEST(LauncherStateTest, BlockTextsGiveTheirFields) {
  struct Case {
    std::string block;
    int httpPort;
    int httpsPort;
    std::string version;
    std::string host;
  };
  // The NUL case passes its length, 20, because a string built from the bare literal would end at
  // the NUL and the parser would never see the bytes behind it. In the last case the cut at 512
  // bytes drops the separators too, so one field is left and both ports stay -1.
  const Case cases[] = {
      {"1.2.3||-1||h||8080", 8080, -1, "1.2.3", "h"},
      {"1.2.3||443||h||0", 0, 443, "1.2.3", "h"},
      {"1.2.3", -1, -1, "1.2.3", ""},
      {"1.2.3||x||h||8080", 8080, -1, "1.2.3", "h"},
      {"1.2.3||8443", -1, 8443, "1.2.3", ""},
      {"1.2.3||8443||h", -1, 8443, "1.2.3", "h"},
      // Empty fields keep their places: a daemon without a version.
      {"||-1||h||8080", 8080, -1, "", "h"},
      {"1.2.3||-1||||8080", 8080, -1, "1.2.3", ""},
      // Ports are read as strtol reads them.
      {"v|| 12abc||h||\t-7x", -7, 12, "v", "h"},
      {"v||99999999999||h||2147483647", 2147483647, -1, "v", "h"},
      {"v||-2147483648||h||-2147483649", -1, INT_MIN, "v", "h"},
      {"v||+5||h||abc", -1, 5, "v", "h"},
      // Five fields, or none: the defaults.
      {"a||b||c||d||e", -1, -1, "", ""},
      {"", -1, -1, "", ""},
      {std::string(512, '\0'), -1, -1, "", ""},
      // The text ends at the first NUL.
      {std::string("1.2.3||-1||h||80\0||9", 20), 80, -1, "1.2.3", "h"},
      // 512 bytes without a NUL: the whole block is the text, nothing beyond.
      {std::string(512, 'v') + "||-1||h||80", -1, -1, std::string(512, 'v'), ""},
  };
  for (const Case& c : cases) {
    // Names the failing case, shortened because some blocks are 512 bytes or longer.
    SCOPED_TRACE(c.block.substr(0, 40));
    const LauncherState state = ParseLauncherState(c.block);
    EXPECT_EQ(state.httpPort, c.httpPort);
    EXPECT_EQ(state.httpsPort, c.httpsPort);
    EXPECT_EQ(state.version, c.version);
    EXPECT_EQ(state.httpsHost, c.host);
  }
}

class ReadLauncherStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::MakePrivateTemporaryFolder("state", root_));
    setenv("ZYLLD_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZYLLD_RUNTIME_DIR");
    std::filesystem::remove_all(root_);
  }
  // Plays the daemon: fills the block with zeros, copies at most 512 bytes of text and only then
  // marks it live. The caller must hold the returned pointer, since releasing it ends the block's
  // life.
  std::unique_ptr<platform::SharedMemoryBlock> Publish(const std::string& text) {
    platform::Error error;
    auto block = platform::SharedMemoryBlock::CreateOrOpen(kStatusBlockName, kStatusBlockSize, error);
    EXPECT_TRUE(block);
    if (!block) return nullptr;
    std::memset(block->Data(), 0, kStatusBlockSize);
    std::memcpy(block->Data(), text.data(), std::min(text.size(), kStatusBlockSize));
    EXPECT_TRUE(block->MarkLive(error));
    return block;
  }
  std::string root_;
};

TEST_F(ReadLauncherStateTest, ReadsOnlyALiveBlockOfTheRightOwnerThatNobodyElseCanWrite) {
  // Nothing is published yet, so the defaults come back.
  EXPECT_EQ(ReadLauncherState().version, "");
  auto block = Publish("1.2.3||-1||h||8080");
  ASSERT_TRUE(block);
  LauncherState state = ReadLauncherState();
  EXPECT_EQ(state.version, "1.2.3");
  EXPECT_EQ(state.httpPort, 8080);
  const std::string path = block->Path();
  // The text and the live mark stay as they were, so only the write permission for others can
  // cause the refusal; going back to 0644 makes the same block readable again.
  chmod(path.c_str(), 0666);
  EXPECT_EQ(ReadLauncherState().version, "");
  chmod(path.c_str(), 0644);
  EXPECT_EQ(ReadLauncherState().version, "1.2.3");
  // Giving a file to another account needs root, so other users skip this step. The owner is put
  // back afterwards so that the last check depends on the release alone.
  if (geteuid() == 0) {
    // Another account's block is nobody's status.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ReadLauncherState().version, "");
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  }
  block.reset();  // the daemon is gone
  state = ReadLauncherState();
  EXPECT_EQ(state.version, "");
  EXPECT_EQ(state.httpPort, -1);
}

}  // namespace
}  // namespace systray
