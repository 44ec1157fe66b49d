// The registry of the helpers: which login session each rosetteId belongs
// to, which helper serves each login session, the cache of one rosetteId per
// user name (the file "ue_user_cache"), the three ways a helper is found,
// started or adopted, and the closing of sessions.
#include <map>
#include <mutex>

#include "launcher/core/log_limits.h"
#include "launcher/core/request_caller.h"
#include "platform/user.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/process/process_helpers.h"
#include "launcher/process/user_extension.h"
#include "launcher/process/user_extension_leftovers.h"
#include "platform/private_file.h"
#include "platform/session.h"

namespace {

// Log prefix shared by the three InitializeExtension overloads and the functions they rely on. The
// tests search the log for this exact text, so changing it breaks them.
const std::string kInit = "[UserExtension::InitializeExtension] ";

// Sessions by user name (bytes; a prefix first), then by id; the valid flag
// plays no part.
struct SessionLess {
  bool operator()(const UserSession& a, const UserSession& b) const {
    if (a.GetUserName() != b.GetUserName()) return a.GetUserName() < b.GetUserName();
    return a.GetSessionId() < b.GetSessionId();
  }
};

// Must agree with SessionLess: two sessions match here exactly when neither orders before the
// other there. CloseExtension finds the helper through the map's order but drops the rosetteIds
// through this test, so a difference between the two would leave ids bound to a closed session.
bool SameSession(const UserSession& a, const UserSession& b) {
  return a.GetUserName() == b.GetUserName() && a.GetSessionId() == b.GetSessionId();
}

// A rosetteId reaches its helper in two steps, rosetteSessions and then sessionExtensions, so
// several ids can share one helper. userCache runs the other way, from user name to id, and is the
// only table written to disk.
struct Registry {
  // Guards everything below. Not recursive: Load, Save and the unlocked
  // look-ups run with it held.
  std::mutex registryLock;
  // Set only once Initialize has succeeded completely; the InitializeExtension overloads and
  // CloseAll refuse to work before that.
  bool initialized = false;
  std::map<std::string, UserSession> rosetteSessions;
  // The pointer may be null; code that reads an entry has to allow for that.
  std::map<UserSession, std::shared_ptr<UserExtension>, SessionLess> sessionExtensions;
  std::map<std::string, std::string> userCache;
  // Empty until Initialize has found the folder, and again after ClearTables. While it is empty,
  // Load and Save do nothing and report success.
  std::string cacheFilePath;
};

// A function-local static is built on the first call, and the language makes that construction
// thread-safe, so the registry does not depend on the order in which globals are initialised.
Registry& State() {
  static Registry registry;
  return registry;
}

// Save files that a crash cut short before their rename, in the folders the
// daemon saves to; at start nothing is being saved yet.
void RemoveStaleSaves(const std::string& cacheFolder) {
  std::vector<std::string> folders{cacheFolder};
  for (const Folder id : {FOLDER_DATA_PATH, FOLDER_INTERNAL_DATA_TOKEN_PATH}) {
    std::string folder;
    // A folder that cannot be resolved is skipped; the clean-up goes on with the others and never
    // makes Initialize fail.
    if (FileAndFoldersManager::GetFolder(id, folder, false)) folders.push_back(folder);
  }
  for (const std::string& folder : folders) {
    if (const std::size_t removed = platform::RemoveStaleReplacements(folder)) {
      Logger::Internal("[UserExtension::Initialize] Removed " + std::to_string(removed) +
                       " unfinished save file(s) in [" + folder + "]");
    }
  }
}

// Fills userCache from lines of the form user@#id. Entries are added to what the map already
// holds; nothing is cleared first. It returns false only when the file exists but cannot be read,
// which makes Initialize fail.
bool Load(Registry& r) {
  if (r.cacheFilePath.empty()) {
    Logger::Debug("[UserExtension::Load] No repository file path set! Cannot fill Cache.");
    return true;
  }
  Logger::Deep("[UserExtension::Load] Loading cache content from: [" + r.cacheFilePath + "]");
  // A missing file is the normal state of a first start and counts as an empty cache.
  if (!ToolBox::File::IsFile(r.cacheFilePath)) return true;
  std::vector<std::string> lines;
  if (!ToolBox::File::ReadLines(r.cacheFilePath, lines)) {
    Logger::Warn("[UserExtension::Load] Failed to read the Cache repository file: [" + r.cacheFilePath + "]");
    return false;
  }
  for (const auto& line : lines) {
    std::vector<std::string> pieces;
    ToolBox::Split(line, "@#", pieces);
    // Exactly two pieces are required: "a@#b@#c" splits into three and is skipped with a warning,
    // while the remaining lines still load.
    if (pieces.size() == 2) {
      // Assignment lets the last line of a user win: after "bob@#1234" and "bob@#5678" the map
      // holds only bob with 5678, and 1234 is no longer found.
      r.userCache[pieces[0]] = pieces[1];
      Logger::Deep("[UserExtension::Load] New Cache entry: [" + pieces[0] + ">" + pieces[1] + "]");
    } else {
      Logger::Warn("[UserExtension::Load] Unsupported line syntax, require [2] item not [" +
                   std::to_string(pieces.size()) + "]. concerned line: [" + line + "]");
    }
  }
  return true;
}

// Writes the whole cache, not just the changed entry. When the write fails, the map in memory
// keeps its content, so a binding just made still works until the daemon ends.
bool Save(Registry& r) {
  if (r.cacheFilePath.empty()) {
    Logger::Debug("[UserExtension::Save] No repository file path set! Cannot save the current Cache.");
    return true;
  }
  Logger::Internal("[UserExtension::Save] Saving the current Cache: [" + ToolBox::JoinKeyValues(r.userCache, ", ") +
                   "]");
  // Replaced in one step and readable by the daemon's account only: the
  // cache ties user names to platform identities.
  std::string text;
  // Lines come out sorted by user name because the map is ordered. The separator has to match the
  // one Load splits on.
  for (const auto& [user, id] : r.userCache) text += user + "@#" + id + "\n";
  if (const platform::Error error = platform::ReplacePrivateFile(r.cacheFilePath, text)) {
    Logger::Warn("[UserExtension::Save] Failed to write the Cache repository file: [" + r.cacheFilePath + "] (" +
                 platform::ErrorText(error) + ")");
    return false;
  }
  return true;
}

// The cache is keyed by user name, so finding an id means walking all of it. If two names carry
// the same id, the first in name order is returned. `user` is left untouched when nothing matches.
bool UserInCache(Registry& r, const std::string& rosetteId, std::string& user) {
  Logger::Internal("[UserExtension::GetUserInCache] Trying to find user in cache from the rosetteId: [" + rosetteId +
                   "]");
  Logger::Internal("[UserExtension::GetUserInCache] Current cache content: [" +
                   ToolBox::JoinKeyValues(r.userCache, ", ") + "]");
  for (const auto& [name, id] : r.userCache) {
    if (id == rosetteId) {
      user = name;
      Logger::Internal("[UserExtension::GetUserInCache] User found: [" + rosetteId + ">" + name + "]");
      return true;
    }
  }
  return false;
}

// Both steps must succeed. An id can be bound to a session that has no helper, for example after a
// failed start, and the result is then null, just as for an unknown id. The lock must already be
// held.
std::shared_ptr<UserExtension> FindLocked(Registry& r, const std::string& rosetteId) {
  const auto bound = r.rosetteSessions.find(rosetteId);
  if (bound == r.rosetteSessions.end()) return nullptr;
  const auto extension = r.sessionExtensions.find(bound->second);
  return extension == r.sessionExtensions.end() ? nullptr : extension->second;
}

bool NotInitialized(const Registry& r, const std::string& prefix) {
  if (r.initialized) return false;
  Logger::Error(prefix + "UserExtension global initialization not done!");
  return true;
}

// The registry is initialised and the id can be bound: neither empty nor
// the parked one. Otherwise logs why not (`refusal`).
bool ReadyForId(const Registry& r, const std::string& rosetteId, const char* refusal) {
  if (NotInitialized(r, kInit)) return false;
  // The parked id is the registry's own placeholder for a session whose user has no known
  // rosetteId. Accepting it from outside would let a caller ask for whichever session is parked at
  // the moment.
  if (rosetteId.empty() || rosetteId == UserExtension::kParkedRosetteId) {
    Logger::Error(kInit + refusal);
    return false;
  }
  return true;
}

// Step 4 of the request path: the login session of a rosetteId.
// A request acts in a user's session only when it comes from that user or
// from root: any other local account (or a peer whose owner is unknown)
// would otherwise make that user's helper ask questions and call services
// with a ticket of its choosing. Only requests look sessions up by
// rosetteId, so a thread with no caller recorded is refused as well: an
// account the daemon cannot name is never taken for root.
bool CallerMayUse(const UserSession& session, const std::string& rosetteId) {
  // The value 0 set here is also root's uid, so `caller` may only be read after Current() has
  // returned true; the early return below keeps a missing caller from passing as root.
  std::uint32_t caller = 0;
  if (!RequestCaller::Current(caller)) {
    Logger::Warn(kInit + "No caller is known for this request: no session for the rosetteID [" +
                 LogLimits::Excerpt(rosetteId, 64) + "].");
    return false;
  }
  if (caller == 0) return true;
  // The session holds a user name and the caller is a uid, so the name is resolved to an account
  // before comparing. With a session user of uid 1000, caller 1000 passes and caller 1001 is
  // refused. A name that has no account is refused to everyone but root.
  const auto account = platform::FindUserByName(session.GetUserName());
  if (account && account->uid == caller) return true;
  Logger::Warn(kInit + "The session [" + session.ToString() + "] is not the caller's own (uid [" +
               std::to_string(caller) + "]): no session for the rosetteID [" + LogLimits::Excerpt(rosetteId, 64) +
               "].");
  return false;
}

// Tries three sources in order: the session already bound to the id, the active session of the
// user the cache names for it, and finally the current active session. Each one found is checked
// with CallerMayUse before anything is recorded, and a refusal ends the search instead of moving
// on to the next source. After a false result `session` may have been overwritten and must not be
// used.
bool ResolveSession(Registry& r, const std::string& rosetteId, UserSession& session) {
  const auto bound = r.rosetteSessions.find(rosetteId);
  // A binding whose session is no longer valid is treated as absent, and the later steps may
  // replace it.
  if (bound != r.rosetteSessions.end() && bound->second.IsValid()) {
    if (!CallerMayUse(bound->second, rosetteId)) return false;
    session = bound->second;
    Logger::Internal(kInit + "RosetteID already seen and associated with the session: [" + session.ToString() + "]");
    return true;
  }
  std::string user;
  if (!UserInCache(r, rosetteId, user)) {
    Logger::Debug(kInit + "This rosetteID [" + rosetteId + "] is not in our cache!");
  } else if (UserSession::GetActiveSession(session, user)) {
    if (!CallerMayUse(session, rosetteId)) return false;
    Logger::Debug(kInit + "This rosetteID [" + rosetteId + "] found in the cache and we found the according session: [" +
                  session.ToString() + "]");
    // Only the binding in memory is new here; the cache already holds this pair, so nothing is
    // saved.
    r.rosetteSessions[rosetteId] = session;
    return true;
  } else {
    Logger::Warn(kInit + "This rosetteID [" + rosetteId + "] found in the cache but the user [" + user +
                 "] does not have any active/recorded session.");
  }
  // An empty name asks for the active session without naming a user. With two users active at once
  // the look-up fails, as the tests show, and the request gets no session rather than an arbitrary
  // one.
  if (UserSession::GetActiveSession(session, "")) {
    if (!CallerMayUse(session, rosetteId)) return false;
    Logger::Debug(kInit + "No session associated to this rosetteID [" + rosetteId +
                  "] found. Using the current active one: [" + session.ToString() + "]");
    r.rosetteSessions[rosetteId] = session;
    // Replaces whatever id the user had: if bob was cached with 1234 and the new id is 5678, only
    // 5678 stays in the cache. An existing binding of 1234 in rosetteSessions is not affected.
    r.userCache[session.GetUserName()] = rosetteId;
    Save(r);
    return true;
  }
  Logger::Error("[UserExtension::InitializeExtension]{CRITICAL} Cannot find a valid session to start the UserExtension "
                "for this rosetteId [" +
                rosetteId + "].");
  return false;
}

// True when the announced process runs our helper program as the session's
// user; `exePath` receives the program it runs, when it can be read.
bool IsOurAnnouncedHelper(const UserSession& session, std::uint32_t pid, std::string& exePath) {
  const std::string pidText = std::to_string(pid);
  const auto executable = platform::ExecutableOfProcess(pid);
  if (!executable) {
    Logger::ErrorWithWinErr(kInit + "GetModuleFileName failed.");
    return false;
  }
  exePath = *executable;
  const std::string folder = ToolBox::File::GetParentPath(exePath);
  Logger::Internal(kInit + "Resolved info on process [" + pidText + "]: ExePath[" + exePath + "]//ExeDirPath[" +
                   folder + "]");
  const std::string ours = ToolBox::File::GetParentPath(UserExtension::HelperProgram());
  // The folders are compared as exact text, and this comes first because it needs only the path.
  // Being in the right folder is not enough by itself: the program and its user are still checked
  // below.
  if (folder != ours) {
    Logger::Error(kInit + "The targeted process [" + pidText + "] does not come from our folder [" + ours +
                  "] but for here [" + folder + "]. Cannot use it.");
    return false;
  }
  // Anyone may announce a process on the global pipe: it is taken only when
  // it is the helper program running as the session's own user.
  platform::Error error;
  const platform::ProcessHandle process = platform::ProcessHandle::Open(pid, error);
  if (!UserExtension::IsHelperOfSession(process, session)) {
    Logger::Error(kInit + "The targeted process [" + pidText + "] is not our helper running as the user of the session [" +
                  session.ToString() + "]. Cannot use it.");
    return false;
  }
  Logger::Debug(kInit + "The targeted process [" + pidText + "] does come from our folder [" + ours +
                "]. We will bind it to this rosetteID/session [" + session.ToString() + "]");
  return true;
}

// Step 6 of the announced path: stops a process that will not be used.
// Anyone can announce any process id, so only a process confirmed to run our
// own helper program as the session's user is stopped, with our own helper
// program; any other process is left alone. Runs without the registry's
// lock: the stop can wait for the helper's pipe.
void DiscardAnnounced(const UserSession& session, const std::string& pipe, std::uint32_t pid) {
  const std::string pidText = std::to_string(pid);
  const std::string helper = UserExtension::HelperProgram();
  platform::Error error;
  // The handle is opened before the stop and kept, so that the later check and the hard kill refer
  // to the process examined here instead of looking the pid up again.
  const platform::ProcessHandle process = platform::ProcessHandle::Open(pid, error);
  if (!UserExtension::IsHelperOfSession(process, session)) {
    Logger::Warn(kInit + "The targeted process [" + pidText + "] is not our helper running as the user of the "
                 "session [" + session.ToString() + "]; it is left alone.");
    return;
  }
  Logger::Warn(kInit + "The targeted process [" + pidText + "] cannot be used. Stopping it...");
  const bool stopped = UserExtension::GracefulStop(session, pipe, helper);
  // A successful stop request does not prove that the process has ended, so both conditions are
  // needed. If either fails, the code goes on towards the hard kill.
  if (stopped && Process::IsThisProcessRunning(pid) != 1) return;
  // Checked again: the id may have passed to another program meanwhile.
  if (!UserExtension::IsHelperOfSession(process, session)) return;
  Logger::Error(kInit + "Graceful stop trigger failed or it did not manage to stop the process! Hard killing the "
                "process behind the pid [" + pidText + "]");
  Process::HardKill(process);
}

}  // namespace

// Runs once: after a success further calls return true at once, while after a failure the flag
// stays false and a later call repeats all the steps. Stale helpers and unfinished save files are
// dealt with before the cache is read and before any helper can be started.
bool UserExtension::Initialize() {
  Registry& r = State();
  std::lock_guard<std::mutex> lock(r.registryLock);
  if (r.initialized) return true;
  // Has to come before `initialized` is set: from then on helpers may be started, and this step is
  // meant for those of an earlier run.
  UserExtensionLeftovers::KillAll(HelperProgram());
  // The cache lives in the daemon's state folder (/var/lib for the service),
  // not beside the program: the program's folder belongs to the package.
  std::string folder;
  if (!FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_PATH, folder, true)) {
    Logger::Warn("[UserExtension::Initialize] Cannot access to the Folder's [FOLDER_INTERNAL_DATA_PATH] value... "
                 "Cannot load the Cache.");
    return false;
  }
  RemoveStaleSaves(folder);
  r.cacheFilePath = folder + "/ue_user_cache";
  if (!Load(r)) {
    Logger::Warn("[UserExtension::Initialize] Failed to load the Cache from the file [" + r.cacheFilePath + "].");
    return false;
  }
  r.initialized = true;
  return true;
}

// The path of a request: id to session through ResolveSession, then session to helper, which is
// started if needed. The lock is held throughout, including Start, so two requests for the same
// session cannot start two helpers. If the start fails, the id stays bound to the session but no
// new helper is recorded, and a later request tries again.
std::shared_ptr<UserExtension> UserExtension::InitializeExtension(const std::string& rosetteId) {
  Registry& r = State();
  std::lock_guard<std::mutex> lock(r.registryLock);
  if (!ReadyForId(r, rosetteId, "Empty/invalid rosetteID!")) return nullptr;
  Logger::Internal(kInit + "Trying to resolve the session associated to this rosetteID: [" + rosetteId + "]");
  UserSession session;
  if (!ResolveSession(r, rosetteId, session)) return nullptr;
  Logger::Internal(kInit + "Trying to resolve UserExtension associated to this session: " + session.ToString());
  std::shared_ptr<UserExtension> extension;
  const auto entry = r.sessionExtensions.find(session);
  if (entry == r.sessionExtensions.end()) {
    Logger::Internal(kInit + "No UserExtension object associated to this session [" + session.ToString() +
                     "]. Creating new UserExtension...");
  } else if (entry->second) {
    extension = entry->second;
    Logger::Internal(kInit + "Session already seen. Current UserExtension object: [" + extension->ToString() + "]");
  } else {
    Logger::Warn(kInit + "The session [" + session.ToString() + "] is already associated to 'null'. Cleaning up...");
  }
  if (!extension) extension = std::make_shared<UserExtension>(session);
  // A recorded helper that has ended is started again through the same object, so holders of that
  // pointer keep a usable one. Start is not called when the helper is already running.
  if (!extension->IsRunning() && !extension->Start()) {
    Logger::Error("[UserExtension::InitializeExtension]{CRITICAL} Cannot start the new UserExtension.");
    return nullptr;
  }
  r.sessionExtensions[session] = extension;
  Logger::Internal(kInit + "This rosetteID [" + rosetteId + "] is associated to the current active sessionID: " +
                   session.ToString());
  return extension;
}

// The path of a helper that was started elsewhere and announces itself. A helper already running
// in the session wins and the announced process is discarded; otherwise the process is checked and
// adopted. The decision is made under the lock, while the discarding waits until the lock is
// released, which is why this overload uses a unique_lock.
std::shared_ptr<UserExtension> UserExtension::InitializeExtension(const std::string& rosetteId,
                                                                  const UserSession& session, const std::string& pipe,
                                                                  std::uint32_t& pid) {
  Registry& r = State();
  std::unique_lock<std::mutex> lock(r.registryLock);
  if (!ReadyForId(r, rosetteId, "Missing the rosetteId to bind to.")) return nullptr;
  const std::string pidText = std::to_string(pid);
  std::shared_ptr<UserExtension> candidate;
  std::shared_ptr<UserExtension> adopted;
  std::string exePath;
  bool discard = false;
  const auto entry = r.sessionExtensions.find(session);
  if (entry != r.sessionExtensions.end()) {
    Logger::Internal(kInit + "The session [" + session.ToString() + "] is already associated to this UserExtension [" +
                     (entry->second ? entry->second->ToString() : std::string("null")) + "].");
    candidate = entry->second;
  }
  if (candidate && candidate->IsRunning()) {
    Logger::Warn(kInit + "A UserExtension already exists and runs in the session [" + session.ToString() +
                 "]! This rosette id [" + rosetteId + "] will use the existing UserExtension while the new one (the "
                 "process [" + pidText + "]) will be discarded.");
    discard = true;
  } else if (!IsOurAnnouncedHelper(session, pid, exePath)) {
    discard = true;
  } else {
    // The object is built around the existing process and its pipe, and Start is not called. It
    // enters the registry only after IsRunning has confirmed it.
    adopted = std::make_shared<UserExtension>(session, exePath, pipe, pid);
    if (adopted->IsRunning()) {
      candidate = adopted;
    } else {
      Logger::Debug(kInit + "Failed to bind this external extension [" + pidText + "]!");
      // The failed object is detached before it is dropped, and the candidate is cleared too, so
      // the caller gets null and nothing is bound to this id.
      adopted->Detach();
      adopted.reset();
      candidate.reset();
      discard = true;
    }
  }
  if (!candidate) {
    // Without a candidate no table has been changed. The lock is released first because a stop can
    // take many seconds and would otherwise block every other registry call.
    lock.unlock();
    if (discard) DiscardAnnounced(session, pipe, pid);
    return nullptr;
  }
  if (adopted) {
    r.sessionExtensions[session] = adopted;
    Logger::Internal(kInit + "New UserExtention[" + adopted->ToString() + "] indexed.");
  }
  // An id that is already bound keeps its session; an announcement never moves it.
  if (r.rosetteSessions.find(rosetteId) == r.rosetteSessions.end()) {
    r.rosetteSessions[rosetteId] = session;
    Logger::Internal(kInit + "This rosetteId [" + rosetteId + "] is now associated to this session [" +
                     session.ToString() + "]");
  }
  // The first id of a user stays in the cache, unlike in ResolveSession, which replaces it. If
  // rid-a is cached for the user and rid-b is announced, rid-b is bound in memory while the file
  // keeps rid-a and is not rewritten.
  if (r.userCache.find(session.GetUserName()) == r.userCache.end()) {
    r.userCache[session.GetUserName()] = rosetteId;
    Logger::Internal(kInit + "This rosetteId [" + rosetteId + "] is now associated to this user [" +
                     session.GetUserName() + "] in the Cache.");
    Save(r);
  }
  lock.unlock();
  if (discard) DiscardAnnounced(session, pipe, pid);
  return candidate;
}

// Starts a helper for a session before any request has named a rosetteId. The id comes from the
// cache when the user is known there; otherwise the session is parked until ResolveSession binds a
// real id to it.
std::shared_ptr<UserExtension> UserExtension::InitializeExtension(const UserSession& session) {
  Registry& r = State();
  std::lock_guard<std::mutex> lock(r.registryLock);
  if (NotInitialized(r, kInit)) return nullptr;
  Logger::Debug(kInit + "Initialize Extension in the UserSession <" + session.ToString() + ">");
  if (!session.IsValid()) {
    Logger::Warn(kInit + "The given UserSession is invalid.");
    return nullptr;
  }
  const auto entry = r.sessionExtensions.find(session);
  if (entry != r.sessionExtensions.end()) {
    Logger::Debug(kInit + "The UserSession <" + session.ToString() + "> has been already indexed and contains the "
                  "UserExtention <" + (entry->second ? entry->second->ToString() : std::string("null")) + ">.");
    // The recorded entry is returned as it is, without a check that it runs and even when it is
    // null.
    return entry->second;
  }
  auto extension = std::make_shared<UserExtension>(session);
  if (!extension->Start()) {
    Logger::Warn(kInit + "Cannot start a new UserExtension.");
    return nullptr;
  }
  r.sessionExtensions[session] = extension;
  const auto cached = r.userCache.find(session.GetUserName());
  if (cached != r.userCache.end()) {
    // Binding the cached id now lets a later request with that id find its session in the first
    // step of ResolveSession.
    r.rosetteSessions[cached->second] = session;
    Logger::Internal(kInit + "Successfully started UserExtension in session [" + session.ToString() +
                     "] for the rosetteId [" + cached->second + "]");
  } else {
    // There is a single parked key, so parking a second session takes the binding over from the
    // first. The first helper remains in sessionExtensions and is still found through its session.
    r.rosetteSessions[kParkedRosetteId] = session;
    Logger::Internal(kInit + "Successfully parked UserExtension in session [" + session.ToString() + "]");
  }
  return extension;
}

// Forgets the helper and all rosetteIds of the session but leaves userCache alone, so the user's
// id is known again at the next start. With `stop` false the helper process is not stopped, only
// detached. Returns false, changing nothing, when the session has no entry.
bool UserExtension::CloseExtension(const UserSession& session, bool stop) {
  const std::string prefix = "[UserExtension::CloseExtension] ";
  Registry& r = State();
  std::lock_guard<std::mutex> lock(r.registryLock);
  Logger::Internal(prefix + "Removing UserExtension of the session: <" + session.ToJSONString() + "> (" +
                   (stop ? "true" : "false") + ")");
  const auto entry = r.sessionExtensions.find(session);
  if (entry == r.sessionExtensions.end()) {
    Logger::Internal(prefix + "No UserExtension found for the session: [" + session.ToString() + "]");
    return false;
  }
  for (auto it = r.rosetteSessions.begin(); it != r.rosetteSessions.end();) {
    if (SameSession(it->second, session)) {
      Logger::Internal(prefix + "Removing rosetteId/Session association: [" + it->first + "//" +
                       it->second.ToJSONString() + "]");
      // erase returns the iterator after the removed element; incrementing the erased one would be
      // undefined. This loop changes only rosetteSessions, so `entry`, which points into
      // sessionExtensions, stays valid.
      it = r.rosetteSessions.erase(it);
    } else {
      ++it;
    }
  }
  const std::shared_ptr<UserExtension> extension = entry->second;
  Logger::Internal(prefix + "Selected UserExtension: [" + (extension ? extension->ToString() : std::string("null")) +
                   "]");
  if (!extension) {
    if (stop) Logger::Warn(prefix + "{CRITICAL} Null extension mapped to the session [" + session.ToString() + "].");
  } else {
    if (stop) extension->Stop();
    // Other code may still hold this pointer. After the detach, IsRunning reports false for those
    // holders, even if the process itself was left running.
    extension->Detach();
  }
  r.sessionExtensions.erase(entry);
  return true;
}

// Works on a copy of the session list, because CloseExtension takes the same non-recursive lock
// and erases from the map that would be iterated. A session added after the copy is not closed,
// and one closed meanwhile by another thread is passed over.
bool UserExtension::CloseAll() {
  Registry& r = State();
  std::vector<UserSession> sessions;
  {
    std::lock_guard<std::mutex> lock(r.registryLock);
    if (NotInitialized(r, "[UserExtension::CloseAll] ")) return false;
    Logger::Internal("[UserExtension::CloseAll] Closing all recorded UserExtentions, there are [" +
                     std::to_string(r.sessionExtensions.size()) + "] extensions to close.");
    std::string list;
    for (const auto& [session, extension] : r.sessionExtensions) {
      sessions.push_back(session);
      list += session.ToString() + ",";
    }
    Logger::Internal("[UserExtension::CloseAll] Concerned session: [" + list + "]");
  }
  for (const auto& session : sessions) CloseExtension(session, true);
  return true;
}

// A pure look-up: unlike InitializeExtension it never starts a helper and does not check the
// caller. The shared pointer keeps the object alive after the lock is released, even if the
// session is closed meanwhile.
std::shared_ptr<UserExtension> UserExtension::Find(const std::string& rosetteId) {
  Registry& r = State();
  std::lock_guard<std::mutex> lock(r.registryLock);
  return FindLocked(r, rosetteId);
}

std::shared_ptr<UserExtension> UserExtension::FindByRosetteId(const RosetteRequestInfo& request) {
  return Find(request.rosetteId);
}

// Answers from the bindings alone, so a session is returned even when it has no helper. The parked
// id can be looked up too. `session` is unchanged on false.
bool UserExtension::GetSessionOfRosetteId(const std::string& rosetteId, UserSession& session) {
  Registry& r = State();
  std::lock_guard<std::mutex> lock(r.registryLock);
  const auto found = r.rosetteSessions.find(rosetteId);
  if (found == r.rosetteSessions.end()) return false;
  session = found->second;
  return true;
}

bool UserExtension::GetUserInCache(const std::string& rosetteId, std::string& user) {
  Registry& r = State();
  std::lock_guard<std::mutex> lock(r.registryLock);
  return UserInCache(r, rosetteId, user);
}

// Adds to `ids` without clearing it. The parked id is included when it is bound to this session,
// so a helper first parked and then used by rid-new yields both.
void UserExtension::GetBoundRosetteIds(const UserExtension& extension, std::set<std::string>& ids) {
  Registry& r = State();
  std::lock_guard<std::mutex> lock(r.registryLock);
  for (const auto& [id, session] : r.rosetteSessions) {
    if (SameSession(session, extension.session_)) ids.insert(id);
  }
}

// Builds userExt_<hash>_<timestamp>. The hash is 64-bit FNV-1a over the bytes of the user name,
// which gives a name of bounded length made of plain digits whatever characters the user name has.
// The timestamp sets apart names computed for the same user at different times; the session id
// plays no part.
void UserExtension::ComputePipeName(const UserSession& session, std::string& pipe) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : session.GetUserName()) {
    // Without the cast, a byte above 127 would be negative where char is signed and would flip the
    // upper bits of the hash as well. The multiplication wraps modulo 2^64, which is well defined
    // for unsigned values.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  Logger::RawInternal("[UserExtension::ComputePipeName] The username [" + session.GetUserName() + "] is hashed into [" +
                      std::to_string(hash) + "]");
  pipe = "userExt_" + std::to_string(hash) + "_" + std::to_string(ToolBox::GetTimestamp());
}

// Writes both tables directly, replacing existing entries, with no check of the id or of
// `initialized` and without touching the cache. `extension` must not be null, since its session is
// read here.
void UserExtension::Bind(const std::string& rosetteId, const std::shared_ptr<UserExtension>& extension) {
  Registry& r = State();
  std::lock_guard<std::mutex> lock(r.registryLock);
  r.sessionExtensions[extension->session_] = extension;
  r.rosetteSessions[rosetteId] = extension->session_;
}

// Returns the registry to its state before Initialize, which can then run again and reload the
// cache. The cache file is kept, and helpers are detached, not stopped.
void UserExtension::ClearTables() {
  RenewExchangeAbort();
  Registry& r = State();
  std::map<UserSession, std::shared_ptr<UserExtension>, SessionLess> dropped;
  {
    std::lock_guard<std::mutex> lock(r.registryLock);
    // The helpers are moved out so that Detach, and the destruction of objects nobody else holds,
    // happen after the lock is released.
    dropped.swap(r.sessionExtensions);
    r.rosetteSessions.clear();
    r.userCache.clear();
    r.cacheFilePath.clear();
    r.initialized = false;
  }
  for (auto& [session, extension] : dropped) {
    if (extension) extension->Detach();
  }
}
