// A user's login session as the launcher records it: the session id, the
// user's name and whether the record was filled.
//
// This holds what program starts need of it (the record, its text form and
// the running process's own session); its JSON form and the session look-ups
// come with the user extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/user.h"

class UserSession {
 public:
  static constexpr std::uint32_t kNoSession = 0xFFFFFFFFu;

  // The empty record: no session, no user, not valid.
  UserSession() = default;
  UserSession(std::uint32_t sessionId, std::string userName);
  UserSession(const UserSession&) = default;
  UserSession& operator=(const UserSession&) = default;

  // "session<N/A>" when not valid, else "session<" id "|" user ">".
  std::string ToString() const;

  // The session and user of the running process; valid when both are found.
  static void GetProcessSession(UserSession& session);

  // The account of the session's user: the one logind has logged on in the
  // session when logind knows it, else the account the record names.
  std::optional<platform::UserAccount> GetAccount() const;

  std::uint32_t GetSessionId() const { return sessionId_; }
  const std::string& GetUserName() const { return userName_; }
  bool IsValid() const { return valid_; }

 private:
  std::uint32_t sessionId_ = kNoSession;
  std::string userName_;
  bool valid_ = false;
};
