#include "launcher/process/user_session.h"

#include "launcher/core/logger.h"
#include "launcher/process/execution_info.h"

UserSession::UserSession(std::uint32_t sessionId, std::string userName)
    : sessionId_(sessionId), userName_(std::move(userName)), valid_(true) {}

std::string UserSession::ToString() const {
  if (!valid_) return "session<N/A>";
  return "session<" + std::to_string(sessionId_) + "|" + userName_ + ">";
}

std::optional<platform::UserAccount> UserSession::GetAccount() const {
  if (!valid_) return std::nullopt;
  if (const auto uid = platform::SessionUserId(sessionId_)) return platform::FindUserById(*uid);
  return platform::FindUserByName(userName_);
}

void UserSession::GetProcessSession(UserSession& session) {
  const std::uint32_t pid = Process::GetCurrentProcessID();
  const auto sessionId = platform::SessionIdOfProcess(pid);
  const std::string userName = Process::GetCurrentUserName();
  if (!sessionId || userName.empty()) {
    Logger::Error("[UserSession::GetProcessSession] Failed to retrieve username of the session ID of the process [" +
                  std::to_string(pid) + "]");
    return;
  }
  session = UserSession(*sessionId, userName);
}
