/*
 * Builds records of login sessions from three sources: the JSON form, the platform's session
 * provider and the running process. GetActiveSession narrows the provider's sessions to one,
 * naming each through FindUserNameFromSessionId, and GetProcessSession pairs the process's session
 * with the process's user name. A record keeps only id, name and a valid flag, so GetAccount asks
 * the provider again at each call and its answer can change once the session has ended. The
 * look-ups returning bool log the reason when they fail.
 */
#include "launcher/process/user_session.h"

#include <algorithm>

#include <cctype>
#include <mutex>

#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/process/execution_info.h"
#include "platform/session.h"

namespace {

// The leading decimal digits of `text` (blanks before them skipped), as a
// session id; none without a digit or beyond 32 bits.
std::optional<std::uint32_t> ReadSessionId(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  // One plus sign is accepted but a minus is not, so "-1" stops here with no digit read and is
  // refused.
  if (at < text.size() && text[at] == '+') ++at;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    // Testing after every digit keeps the 64-bit value from overflowing however long the text is:
    // before a multiplication it is at most 4294967295. The text "4294967296" is refused at its
    // last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  // The digit count tells a real "0" from a text with no number, since value is 0 in both cases.
  // Whatever follows the digits is ignored.
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Serialises GetProcessSession calls; the other methods here do not take it.
std::mutex processSessionMutex;

}  // namespace

// A record built this way is valid even with an empty name; only the default constructor leaves it
// invalid.
UserSession::UserSession(std::uint32_t sessionId, std::string userName)
    : sessionId_(sessionId), userName_(std::move(userName)), valid_(true) {}

std::string UserSession::ToString() const {
  if (!valid_) return "session<N/A>";
  return "session<" + std::to_string(sessionId_) + "|" + userName_ + ">";
}

JSON::ObjectPtr UserSession::ToJSON() const {
  auto object = JSON::MakeObject();
  // The true argument writes an empty name as null, which FromJSON then refuses because it is not
  // a String. An empty name therefore does not survive a round trip.
  object->Set("user_name", JSON::MakeString(userName_, true));
  object->Set("session_id", JSON::MakeString(std::to_string(sessionId_), true));
  return object;
}

std::string UserSession::ToJSONString() const { return ToJSON()->ToString(); }

bool UserSession::FromJSON(const JSON::ValuePtr& value, UserSession& session) {
  if (!value) {
    Logger::Error("[UserSession::FromJSON] Invalid UserSession Object: NULL JSON value!");
    return false;
  }
  if (!value->IsObject()) {
    Logger::Error("[UserSession::FromJSON] Invalid UserSession Object: Incorrect JSON value type!");
    return false;
  }
  // Both members are checked before returning, so a value lacking both gets a log line for each.
  bool result = true;
  const auto userName = value->GetMember("user_name");
  if (!userName || !userName->IsString()) {
    Logger::Internal("[UserSession::FromJSON] Invalid UserSession Object: missing attribute [user_name]");
    result = false;
  }
  const auto sessionId = value->GetMember("session_id");
  if (!sessionId || !sessionId->IsString()) {
    Logger::Internal("[UserSession::FromJSON] Invalid UserSession Object: missing attribute [session_id]");
    result = false;
  }
  if (!result) return false;
  // A text without a leading number, or one beyond 32 bits, is refused
  // rather than read as some other session.
  const std::string idText = sessionId->GetString();
  const auto id = ReadSessionId(idText);
  if (!id) {
    Logger::Error("[UserSession::FromJSON] Invalid UserSession Object: invalid attribute [session_id] [" + idText +
                  "]");
    return false;
  }
  // The caller's record is assigned only here, after every check has passed, which is what leaves
  // it unchanged on a refusal.
  session = UserSession(*id, userName->GetString());
  return true;
}

bool UserSession::FindUserNameFromSessionId(std::uint32_t sessionId, std::string& userName) {
  Logger::Internal("[UserSession::FindUserNameFromSessionId] Trying to find the username of this session [" +
                   std::to_string(sessionId) + "]...");
  const std::string label = sessionId == kNoSession ? "CURRENT" : std::to_string(sessionId);
  const auto provider = platform::CurrentSessionProvider();
  std::uint32_t id = sessionId;
  if (sessionId == kNoSession) {
    // When the provider maps the process to no session, id stays kNoSession, and the look-up below
    // decides the outcome.
    id = provider->SessionOfProcess(platform::CurrentProcessId()).value_or(kNoSession);
  }
  const auto found = platform::FindSession(*provider, id);
  // A session that exists but has no user name counts as a failure too, and userName keeps its old
  // content.
  if (!found || found->userName.empty()) {
    Logger::Warn("[UserSession::FindUserNameFromSessionId] Failed to retrieve the username for session id: [" +
                 label + "]");
    return false;
  }
  userName = found->userName;
  Logger::Debug("[UserSession::FindUserNameFromSessionId] The retrieved user name for session id [" + label +
                "] is [" + userName + "]");
  return true;
}

bool UserSession::GetActiveSession(UserSession& session, const std::string& userNameFilter) {
  Logger::Internal("[UserSession::GetActiveSession] Trying to find the current active session. (filter by name:" +
                   userNameFilter + ")");
  const auto sessions = platform::CurrentSessionProvider()->Sessions();
  if (!sessions) {
    Logger::Error("[UserSession::GetActiveSession] Failed to iterate on Session objects!");
    return false;
  }
  Logger::Internal("[UserSession::GetActiveSession] Sessions total count: " + std::to_string(sessions->size()));
  std::vector<UserSession> candidates;
  // Runs parallel to candidates: the seat at an index belongs to the candidate at the same index,
  // so both must be appended to together.
  std::vector<std::string> candidateSeats;
  for (const auto& entry : *sessions) {
    Logger::Internal("[UserSession::GetActiveSession] Session object: id: [" + std::to_string(entry.id) +
                     "] name: [" + (entry.sessionClass.empty() ? "NULL" : entry.sessionClass) + "] status: [" +
                     entry.state + "]");
    // Only a session at a seat is someone's session in front of the
    // machine; a remote login is active too but has no screen of its own.
    if (!entry.IsActiveSeatSession()) continue;
    std::string name;
    const bool named = FindUserNameFromSessionId(entry.id, name);
    // Without a filter a session is taken even if its name was not found, and its record then
    // carries an empty name. With a filter the name must match exactly, including case.
    if (userNameFilter.empty() || (named && name == userNameFilter)) {
      candidates.emplace_back(entry.id, name);
      candidateSeats.push_back(entry.seat);
    } else {
      Logger::Internal("[UserSession::GetActiveSession] Active session <" + std::to_string(entry.id) +
                       "> not selected as it belongs to the user <" + name + "> while searching for the user <" +
                       userNameFilter + ">");
    }
  }
  if (candidates.empty()) {
    Logger::Error("[UserSession::GetActiveSession] No active session found!");
    return false;
  }
  if (candidates.size() > 1) {
    // Each seat has one active session; the machine's own seat comes first.
    const auto first = std::find(candidateSeats.begin(), candidateSeats.end(), "seat0");
    // Several candidates are acceptable only if exactly one sits at "seat0". With session 2 at
    // seat1 and session 5 at seat0, first points at index 1 and session 5 is chosen; two at seat0,
    // or none, is an error.
    if (first == candidateSeats.end() || std::count(candidateSeats.begin(), candidateSeats.end(), "seat0") > 1) {
      Logger::Error("[UserSession::GetActiveSession] Multiple active sessions found! Unsupported execution context.");
      return false;
    }
    // This has to be a copy: assign must not be given a reference to an element of the vector it
    // is overwriting.
    const UserSession chosen = candidates[static_cast<std::size_t>(first - candidateSeats.begin())];
    candidates.assign(1, chosen);
  }
  session = candidates.front();
  Logger::Internal("[UserSession::GetActiveSession] Successfully found a unique active session on id: [" +
                   session.ToString() + "]!");
  return true;
}

std::optional<platform::UserAccount> UserSession::GetAccount() const {
  if (!valid_) return std::nullopt;
  // For a known session the account comes from its uid and the recorded name is ignored. If that
  // uid has no account the result is empty, with no second try by name.
  if (const auto found = platform::FindSession(*platform::CurrentSessionProvider(), sessionId_)) {
    return platform::FindUserById(found->uid);
  }
  return platform::FindUserByName(userName_);
}

bool UserSession::GetProcessSession(UserSession& session) {
  std::lock_guard<std::mutex> lock(processSessionMutex);
  Logger::Internal("[UserSession::GetProcessSession] Building my session object...");
  const std::uint32_t pid = Process::GetCurrentProcessID();
  const auto sessionId = platform::SessionOfThisProcess(*platform::CurrentSessionProvider());
  if (!sessionId) {
    // Failure clears only the valid flag; the id and name already in the record stay. ToString
    // then gives "session<N/A>", but the getters still return the old values.
    session.valid_ = false;
    Logger::Error("[UserSession::GetProcessSession] Failed to retrieve username of the session ID of the process [" +
                  std::to_string(pid) + "]!");
    return false;
  }
  // The name is that of the user the process runs as, not the one the provider lists for the
  // session, so the two can differ.
  const std::string userName = Process::GetCurrentUserName();
  if (userName.empty()) {
    session.valid_ = false;
    Logger::Error("[UserSession::GetProcessSession] Failed to retrieve username of the current session [" +
                  std::to_string(*sessionId) + "]!");
    return false;
  }
  session = UserSession(*sessionId, userName);
  Logger::Internal("[UserSession::GetProcessSession] Current session object: " + session.ToJSONString());
  return true;
}

void DisplaySessionInfos(std::uint32_t sessionId) {
  const auto found = platform::FindSession(*platform::CurrentSessionProvider(), sessionId);
  const std::string id = std::to_string(sessionId);
  if (!found) {
    Logger::Error("[SharedData::LocalSharedMemory/WTSGetString] |" + id + "|WTSSessionId| FAILED!");
    return;
  }
  // The session's class is logged under the WTSWinStationName label and its state under
  // WTSConnectState.
  const std::pair<const char*, std::string> items[] = {
      {"WTSSessionId", id},
      {"WTSUserName", found->userName},
      {"WTSWinStationName", found->sessionClass},
      {"WTSConnectState", found->state},
  };
  for (const auto& [name, text] : items) {
    Logger::Internal("[SharedData::LocalSharedMemory/WTSGetString] Session |" + id + "|" + name + "| returned: (" +
                     text + ")");
  }
}
