// A user's login session as the launcher records it: the session id, the
// user's name and whether the record was filled; its JSON form (carried in
// the global pipe's messages and on the self-update's command line), its
// text form for log lines, and the look-ups that fill it from the machine's
// login sessions (platform/session.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher/foundation/json_value.h"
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

  // {"user_name": name (null when empty), "session_id": id in decimal}.
  JSON::ObjectPtr ToJSON() const;
  std::string ToJSONString() const;

  // Fills `session` from its JSON form; false, with the session unchanged,
  // for anything else: no value, not an Object, a member missing or not a
  // String, or a session id that is not a number of 32 bits.
  static bool FromJSON(const JSON::ValuePtr& value, UserSession& session);

  // The name of the user logged on in the session (kNoSession: the calling
  // process's own session).
  static bool FindUserNameFromSessionId(std::uint32_t sessionId, std::string& userName);

  // The one active user session, of the user `userNameFilter` when that is
  // not empty; false (session untouched) when there is none or more than one.
  static bool GetActiveSession(UserSession& session, const std::string& userNameFilter);

  // The session and user of the running process; valid when both are found.
  static bool GetProcessSession(UserSession& session);

  // The account of the session's user: the one logged on in the session
  // when the session is known, else the account the record names.
  std::optional<platform::UserAccount> GetAccount() const;

  std::uint32_t GetSessionId() const { return sessionId_; }
  const std::string& GetUserName() const { return userName_; }
  bool IsValid() const { return valid_; }

 private:
  std::uint32_t sessionId_ = kNoSession;
  std::string userName_;
  bool valid_ = false;
};

// Logs what is known of a login session, one line per item.
void DisplaySessionInfos(std::uint32_t sessionId);
