/*
 * Routes a web session's rosetteId to the helper of its login session, and carries one JSON
 * operation to that helper over its pipe. The lookup takes two steps, rosetteId to UserSession,
 * then user name and session id to the UserExtension, through two process-wide maps under one
 * lock. Bind fills both maps and ClearTables empties them. RunOperation takes no part in this: it
 * works on an object the caller already holds and never takes the registry's lock, so a slow
 * exchange does not hold up a lookup.
 */
#include "launcher/process/user_extension.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/process/named_pipe.h"

namespace {

constexpr std::uint32_t kOpenTimeoutMs = 5000;

// Sessions are the same key when user name and id are equal.
using SessionKey = std::pair<std::string, std::uint32_t>;

SessionKey KeyOf(const UserSession& session) { return {session.GetUserName(), session.GetSessionId()}; }

// Web sessions of one login share a helper: with "a" and "b" both bound to ("ann", 3),
// rosetteSessions has two entries and sessionExtensions one.
struct Registry {
  std::mutex lock;  // guards both maps
  std::map<std::string, UserSession> rosetteSessions;
  std::map<SessionKey, std::shared_ptr<UserExtension>> sessionExtensions;
};

Registry& Tables() {
  static Registry registry;
  return registry;
}

}  // namespace

UserExtension::UserExtension(const UserSession& session, std::string pipe) : session_(session), pipe_(std::move(pipe)) {}

void UserExtension::Bind(const std::string& rosetteId, const std::shared_ptr<UserExtension>& extension) {
  Registry& tables = Tables();
  // Both entries change under one lock, so a reader never meets the new rosetteId before its
  // session has a helper. The helper is replaced for the whole session: binding "b" with another
  // extension of ("ann", 3) also redirects an earlier "a". `extension` must not be null.
  std::lock_guard<std::mutex> lock(tables.lock);
  tables.sessionExtensions[KeyOf(extension->session_)] = extension;
  tables.rosetteSessions[rosetteId] = extension->session_;
}

void UserExtension::ClearTables() {
  Registry& tables = Tables();
  std::lock_guard<std::mutex> lock(tables.lock);
  tables.rosetteSessions.clear();
  tables.sessionExtensions.clear();
}

std::shared_ptr<UserExtension> UserExtension::FindByRosetteId(const RosetteRequestInfo& request) {
  Registry& tables = Tables();
  std::lock_guard<std::mutex> lock(tables.lock);
  const auto session = tables.rosetteSessions.find(request.rosetteId);
  if (session == tables.rosetteSessions.end()) return nullptr;
  const auto extension = tables.sessionExtensions.find(KeyOf(session->second));
  // The shared pointer is copied under the lock, so the helper object outlives a ClearTables that
  // follows at once.
  return extension == tables.sessionExtensions.end() ? nullptr : extension->second;
}

bool UserExtension::GetSessionOfRosetteId(const std::string& rosetteId, UserSession& session) {
  Registry& tables = Tables();
  std::lock_guard<std::mutex> lock(tables.lock);
  const auto found = tables.rosetteSessions.find(rosetteId);
  if (found == tables.rosetteSessions.end()) return false;
  session = found->second;
  return true;
}

bool UserExtension::RunOperation(const JSON::ValuePtr& operation, JSON::ValuePtr& reply) {
  const std::string text = operation ? operation->ToString() : std::string();
  Logger::Debug("[UserExtension::RunOperation] Trying to run the operation <" + text + "> in the UserExtension [" +
                session_.ToString() + "]...");
  if (!operation) {
    Logger::Error("[UserExtension::RunOperation] No data to write!");
    return false;
  }
  try {
    // The helper serves its pipe in its user's runtime folder; only a server
    // of that account may answer for it.
    const auto account = session_.GetAccount();
    // A session without an account gets 0xFFFFFFFF as a filler; the test below then fails before
    // Open is reached, so no connection is tried with it.
    auto client = PipeClient::CreateOfUser(pipe_, account ? account->uid : 0xFFFFFFFFu, Pipe::kDuplex);
    if (!account || !client->Open(kOpenTimeoutMs)) {
      Logger::Error("[UserExtension::RunOperation] Failed to open the output pipe created by the UserExtension's sub-process!");
      return false;
    }
    Logger::Internal("[UserExtension::RunOperation] Pipe open : " + client->ToString());
    Logger::Internal("[UserExtension::RunOperation] Trying to run operation: " + text);
    if (!client->Write(text)) {
      Logger::Error("[UserExtension::RunOperation] Failed to write this content into the pipe: " + text);
      return false;
    }
    std::string answer;
    if (!client->Read(answer)) {
      Logger::Error("[UserExtension::RunOperation] Failed to read the pipe!");
      return false;
    }
    if (answer.empty()) {
      Logger::Internal("[UserExtension::RunOperation] No data.");
      return false;
    }
    Logger::Internal("[UserExtension::RunOperation] Data received: " + answer);
    JSON::Driver driver;
    if (!driver.Parse(answer) || !driver.GetRoot()) {
      Logger::Internal("[UserExtension::RunOperation] The operation did not return any data!");
      return false;
    }
    // `reply` is assigned only here, so every failed exchange leaves the caller's value as it was.
    reply = driver.GetRoot();
    Logger::Internal("[UserExtension::RunOperation] Operation result content: " + reply->ToString());
    return true;
  } catch (const std::exception& exception) {
    Logger::Error(std::string("[UserExtension::RunOperation] Failed to run the operation due to this exception: ") +
                  exception.what());
    return false;
  }
}
