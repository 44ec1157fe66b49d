#include "launcher/core/launcher_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "launcher/core/core_test_support.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/process/shared_data.h"
#include "platform/free_port_test_support.h"

namespace {

class LauncherCoreTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    LauncherCore::ResetForTests();
    core_testing::WriteFile(moduleDir_ + "/server.port.http", platform::testing::FreePortFileText());
  }
  void TearDown() override {
    LauncherCore::ResetForTests();
    core_testing::CoreTest::TearDown();
  }

  bool Initialize(int context = FileAndFoldersManager::kContextService) {
    return LauncherCore::Initialize(context, "core_test", "", "");
  }

  std::string LogText() { return core_testing::ReadFile(Logger::GetFilePath()); }

  // Runs the core on a thread of its own and waits until its server runs.
  std::future<bool> StartRun() {
    auto result = std::async(std::launch::async, [] { return LauncherCore::Run(); });
    for (int i = 0; i < 6000; ++i) {  // a bound against a hung test, not a timing check
      auto server = LauncherCore::GetServer();
      if (server && server->running.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result;
  }
};

TEST_F(LauncherCoreTest, InitializeBringsUpFoldersConfigurationAndLogger) {
  PointTo(base_);
  ASSERT_TRUE(Initialize());
  EXPECT_TRUE(LauncherCore::IsInitialized());
  EXPECT_EQ(LauncherCore::GetContext(), FileAndFoldersManager::kContextService);
  EXPECT_EQ(Logger::GetFilePath().rfind(MainData() + "/logs/core_test/zyl_log_file_", 0), 0u) << Logger::GetFilePath();
  // A second call changes nothing and logs nothing.
  size_t before = LogText().size();
  EXPECT_TRUE(LauncherCore::Initialize(FileAndFoldersManager::kContextTest, "other", "", ""));
  EXPECT_EQ(LauncherCore::GetContext(), FileAndFoldersManager::kContextService);
  EXPECT_EQ(LogText().size(), before);
}

TEST_F(LauncherCoreTest, InitializeLogsItsStepsInOrder) {
  PointTo(base_);
  std::filesystem::create_directories(MainData());
  core_testing::WriteFile(MainData() + "/launcher.conf", "LOGLEVEL=internal\nPIPESERVER_DEBUG\n");
  ToolBox::SetEnv("ZYLInsShowPipeMessages", "");
  ASSERT_TRUE(Initialize());
  std::string log = LogText();
  size_t folders = log.find("[LauncherCore::Initialize] FileAndFoldersManager successfully initialized");
  size_t config = log.find("[LauncherCore::Initialize] Config successfully initialized \"" + MainData() + "/launcher.conf\"");
  size_t logger = log.find("[LauncherCore::Initialize] Logger successfully initialized");
  ASSERT_NE(folders, std::string::npos) << log;
  ASSERT_NE(config, std::string::npos) << log;
  EXPECT_LT(folders, config);
  // The logger's own line comes through the raw path after the file opened.
  EXPECT_NE(logger, std::string::npos) << log;
  // The programs the daemon starts see the pipe debugging switch.
  EXPECT_EQ(ToolBox::GetEnv("ZYLInsShowPipeMessages"), "1");
  ToolBox::SetEnv("ZYLInsShowPipeMessages", "");
}

TEST_F(LauncherCoreTest, InitializeFailsWithoutFolders) {
  core_testing::WriteFile(moduleDir_ + "/data.dir", "one\ntwo\n");
  EXPECT_FALSE(Initialize());
  EXPECT_FALSE(LauncherCore::IsInitialized());
  EXPECT_TRUE(BacklogHas("[LauncherCore::Initialize] FileAndFoldersManager init failed!"));
  EXPECT_FALSE(LauncherCore::Run());
}

TEST_F(LauncherCoreTest, TheTestContextSwitchesTheRegistryToItsVirtualMode) {
  ToolBox::SetEnv("QMB_TVX_TMP", root_);
  ASSERT_TRUE(Initialize(FileAndFoldersManager::kContextTest));
  ToolBox::SetEnv("QMB_TVX_TMP", "");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/LauncherData/Quorvane/Orvalon/launcher_reg"));
}

TEST_F(LauncherCoreTest, RunBlocksUntilForcefullStop) {
  PointTo(base_);
  ASSERT_TRUE(Initialize());
  auto result = StartRun();
  EXPECT_TRUE(LauncherCore::IsRunning());
  EXPECT_TRUE(SharedData::IsStarted());
  // A second run while one runs is refused.
  EXPECT_FALSE(LauncherCore::Run());
  EXPECT_TRUE(LauncherCore::ForcefullStop());
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(LauncherCore::IsRunning());
  EXPECT_TRUE(LauncherCore::IsStopRequested());
  EXPECT_FALSE(SharedData::IsStarted());
  EXPECT_NE(LauncherCore::GetServer(), nullptr);  // kept after the run

  std::string log = LogText();
  const char* expected[] = {
      "[LauncherCore::Run] Starting Launcher's Core.",
      "[LauncherCore::Run] Starting Launcher's threads...",
      "[LauncherCore::Run] The Core is already running!",
  };
  size_t at = 0;
  for (const char* line : expected) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }

  // The core can run again, with a new server.
  auto first = LauncherCore::GetServer();
  auto again = StartRun();
  EXPECT_NE(LauncherCore::GetServer(), first);
  EXPECT_TRUE(LauncherCore::ForcefullStop());
  EXPECT_TRUE(again.get());
}

// A service stop while the service starts comes before the run: it is kept,
// and the run then ends at once, normally, without starting anything.
TEST_F(LauncherCoreTest, AStopBeforeTheRunIsKeptForIt) {
  PointTo(base_);
  ASSERT_TRUE(Initialize());
  EXPECT_TRUE(LauncherCore::ForcefullStop());
  EXPECT_TRUE(LauncherCore::IsStopRequested());
  EXPECT_TRUE(LauncherCore::Run());
  EXPECT_FALSE(LauncherCore::IsRunning());
  EXPECT_FALSE(SharedData::IsStarted());
  EXPECT_EQ(LogText().find("[LauncherCore::Run] Starting Launcher's threads..."), std::string::npos);
}

TEST_F(LauncherCoreTest, RequestStopOnlyMarksTheStop) {
  LauncherCore::RequestStop();
  EXPECT_TRUE(LauncherCore::IsStopRequested());
  EXPECT_FALSE(LauncherCore::IsRunning());
}

}  // namespace
