// Test support: a runtime folder of the test's own, and a fake per-user
// helper that serves its pipe there: it answers each connection's message
// with the next canned reply and keeps what it received.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/core_test_support.h"
#include "launcher/process/user_extension.h"
#include "platform/program_link_test_support.h"
#include "platform/session.h"
#include "launcher/web/rosette_request_info.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace process_test {

// Points ZYLLD_RUNTIME_DIR at a fresh folder (mode 0755, so that test users
// can reach the sockets in it) for the life of the object.
class ScopedRuntimeFolder {
 public:
  ScopedRuntimeFolder() {
    folder_ = std::filesystem::temp_directory_path() / ("qvrt" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    setenv("ZYLLD_RUNTIME_DIR", folder_.c_str(), 1);
  }
  ~ScopedRuntimeFolder() {
    unsetenv("ZYLLD_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::filesystem::path& Path() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

class FakeHelper {
 public:
  // Serves one connection per reply, in order; a reply of kHangUp closes the
  // connection without answering.
  static constexpr const char* kHangUp = "\x01hang-up";

  FakeHelper(const std::string& pipeName, std::vector<std::string> replies) : replies_(std::move(replies)) {
    platform::Error error;
    platform::PipePeerPolicy policy{false, {0, static_cast<std::uint32_t>(geteuid())}};
    listener_ = platform::PipeListener::Listen(platform::PipePath(pipeName), policy, error);
    if (!listener_) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHelper() {
    stop_.Signal();
    if (thread_.joinable()) thread_.join();
  }
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  bool Listening() const { return listener_ != nullptr; }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Serve() {
    for (const auto& reply : replies_) {
      platform::PipeConnection connection;
      std::uint32_t refused = 0;
      if (listener_->Accept(connection, &stop_, -1, refused)) return;
      std::string message;
      if (connection.Read(message)) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(message);
      }
      if (reply != kHangUp) connection.Write(reply);
    }
  }

  std::vector<std::string> replies_;
  std::shared_ptr<platform::PipeListener> listener_;
  platform::StopEvent stop_;
  std::mutex mutex_;  // guards received_
  std::vector<std::string> received_;
  std::thread thread_;
};

// A valid request record of the web session `rosetteId`.
inline RosetteRequestInfo ValidRequest(const std::string& rosetteId) {
  RosetteRequestInfo request(rosetteId);
  request.casTgc = "TGT-1-abcdefghijklmnopqrstuvwxyz-cas";
  request.encryptionWsUrl = "https://platform.example/crypt";
  request.casTransientUrl = "https://platform.example/transient";
  request.rosetteUrl = "https://platform.example/rosette";
  request.protocolVersion = DaemonVersion(3, 1);
  request.valid = true;
  return request;
}

// Binds `rosetteId` to a session of the user `userName` whose helper serves
// `pipeName`. The session id is one logind does not know, so the session's
// account is found by the user's name. The helper's process is a sleeper of
// the test's own (the pipe is served by a FakeHelper); the registry forgets
// it on ClearTables and the session's job ends it when the test exits.
inline void BindHelper(const std::string& rosetteId, const std::string& pipeName, const std::string& userName) {
  platform::StartRequest request;
  request.argv = {"/bin/sleep", "1000"};
  platform::StartedProcess started;
  if (platform::StartProcess(request, started)) return;
  static std::mutex sleepersMutex;
  static std::vector<platform::ProcessHandle> sleepers;
  const std::uint32_t pid = started.handle.Pid();
  {
    std::lock_guard<std::mutex> lock(sleepersMutex);
    sleepers.push_back(std::move(started.handle));
  }
  UserExtension::Bind(rosetteId, std::make_shared<UserExtension>(UserSession(4000000u, userName),
                                                                 UserExtension::HelperProgram(), pipeName, pid));
}

#ifdef FAKE_HELPER_BINARY
// A daemon's folders, configuration and log file in a private tree, a
// runtime folder every test user may make its pipes in, and the fake helper
// program copied there as the helper program (with the runtime folder noted
// beside it, since helpers start with a clean environment).
class HelperTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    PointTo(base_);
    std::filesystem::create_directories(MainData());
    core_testing::WriteFile(MainData() + "/launcher.conf", "LOGLEVEL=internal\n");
    ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
    ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
    ASSERT_TRUE(Logger::Init("ue_test", "", ""));
    std::filesystem::permissions(runtime_.Path(), std::filesystem::perms(01777));
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    helperDir_ = root_ + "/helper";
    std::filesystem::create_directories(helperDir_);
    std::filesystem::permissions(helperDir_, std::filesystem::perms(0755));
    helper_ = helperDir_ + "/Tessmire";
    platform::testing::LinkOrCopyProgram(FAKE_HELPER_BINARY, helper_);
    core_testing::WriteFile(helperDir_ + "/runtime_dir", runtime_.Path().string() + "\n");
    UserExtension::SetHelperProgramForTests(helper_);
    UserExtension::ClearTables();
  }
  void TearDown() override {
    UserExtension::ClearTables();
    UserExtension::SetHelperProgramForTests("");
    platform::SetSessionProvider(nullptr);
    core_testing::CoreTest::TearDown();
  }

  std::string LogText() { return core_testing::ReadFile(Logger::GetFilePath()); }

  // Login sessions of the fake provider, each active.
  static void UseSessions(const std::vector<std::pair<std::uint32_t, platform::UserAccount>>& sessions) {
    std::vector<platform::LoginSession> list;
    for (const auto& [id, account] : sessions) list.push_back({id, account.uid, account.name, "user", "active", "seat0"});
    platform::SetSessionProvider(std::make_shared<platform::FakeSessionProvider>(list));
  }

  // Starts the helper of the session 7 of `account` through the registry, as
  // the daemon does; null when it does not run.
  static std::shared_ptr<UserExtension> StartSessionHelper(const platform::UserAccount& account) {
    UseSessions({{7, account}});
    if (!UserExtension::Initialize()) return nullptr;
    auto extension = UserExtension::InitializeExtension(UserSession(7, account.name));
    return extension && extension->IsRunning() ? extension : nullptr;
  }

  // Starts the fake helper as `account` serving `pipe`.
  platform::ProcessHandle StartHelperAs(const platform::UserAccount& account, const std::string& pipe) {
    platform::StartRequest request;
    request.argv = {helper_, "run", pipe};
    request.user = account;
    platform::StartedProcess started;
    EXPECT_FALSE(platform::StartProcess(request, started));
    return std::move(started.handle);
  }

  ScopedRuntimeFolder runtime_;
  std::string helperDir_;
  std::string helper_;
};
#endif

}  // namespace process_test
