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

#include "launcher/process/user_extension.h"
#include "launcher/web/rosette_request_info.h"
#include "platform/pipe.h"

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

// Binds `rosetteId` to a session of the running process's user whose helper
// serves `pipeName`. The session id is one logind does not know, so the
// session's account is found by the user's name.
inline void BindHelper(const std::string& rosetteId, const std::string& pipeName, const std::string& userName) {
  UserExtension::Bind(rosetteId, std::make_shared<UserExtension>(UserSession(4000000u, userName), pipeName));
}

}  // namespace process_test
