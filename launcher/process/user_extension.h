// The per-user helper that serves a user session, and its pipe.
//
// This holds what the operations run as the user need: the tables that tie
// a request's rosetteId to a session and a session to its helper, the
// look-ups, and the exchange of one operation over the helper's pipe. The
// helper's process (start, stop, the leftover clean-up), the binding entry
// points and the user cache come with the user-extension registry.
#pragma once

#include <memory>
#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/process/user_session.h"
#include "launcher/web/rosette_request_info.h"

class UserExtension {
 public:
  // A helper serving `session` on the pipe `pipe` (a name in the runtime
  // folder of the session's user).
  UserExtension(const UserSession& session, std::string pipe);
  UserExtension(const UserExtension&) = delete;
  UserExtension& operator=(const UserExtension&) = delete;

  // Records the extension as its session's helper and binds `rosetteId` to
  // that session.
  static void Bind(const std::string& rosetteId, const std::shared_ptr<UserExtension>& extension);
  // Forgets every binding and helper.
  static void ClearTables();

  // The helper bound to the request's rosetteId, or none.
  static std::shared_ptr<UserExtension> FindByRosetteId(const RosetteRequestInfo& request);
  // True, with a copy of the bound session, when the rosetteId is bound.
  static bool GetSessionOfRosetteId(const std::string& rosetteId, UserSession& session);

  // Writes the operation's compact text as one message on the helper's pipe
  // and reads one reply, parsed. The pipe is accepted only when its server
  // runs as the session's user (or root).
  bool RunOperation(const JSON::ValuePtr& operation, JSON::ValuePtr& reply);

  const UserSession& GetSession() const { return session_; }
  const std::string& GetPipe() const { return pipe_; }

 private:
  UserSession session_;
  std::string pipe_;
};
