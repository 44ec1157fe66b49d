// The per-user helper (Tessmire) that serves one user session, seen from the
// daemon: the registry that ties a web session's rosetteId to a login
// session and a login session to its helper, the user cache that survives
// restarts, and each helper's process and pipe.
//
// The registry's state exists once per process; every static operation works
// on it. Lock order: the registry's lock before a helper's own lock; code
// that holds a helper's lock never takes the registry's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/process/execution_info.h"
#include "launcher/process/named_pipe.h"
#include "launcher/process/user_session.h"
#include "launcher/web/rosette_request_info.h"
#include "platform/process.h"

class UserExtension {
 public:
  // The rosetteId under which a helper started before any web session was
  // known for its login session is recorded.
  static constexpr const char* kParkedRosetteId = "PARKED_ROSETTE_ID";

  // A helper the daemon will start for `session`.
  explicit UserExtension(const UserSession& session);
  // A helper that already runs (it announced itself): its process is opened
  // by id and put into its session's job.
  UserExtension(const UserSession& session, const std::string& exePath, const std::string& pipe, std::uint32_t pid);
  // Stops a helper whose process still runs.
  ~UserExtension();
  UserExtension(const UserExtension&) = delete;
  UserExtension& operator=(const UserExtension&) = delete;

  // --- Registry and binding ----------------------------------------------

  // Once per process: kills the helpers a previous run left behind, then
  // loads the user cache. Every binding refuses until this succeeded.
  static bool Initialize();
  // The helper serving the web session `rosetteId`, found or started.
  static std::shared_ptr<UserExtension> InitializeExtension(const std::string& rosetteId);
  // Binds a helper that announced itself (process `pid`, serving `pipe`) to
  // `session`, or keeps the session's running helper and stops the newcomer.
  static std::shared_ptr<UserExtension> InitializeExtension(const std::string& rosetteId, const UserSession& session,
                                                            const std::string& pipe, std::uint32_t& pid);
  // The session's helper, started (and parked when no rosetteId is known
  // for its user) when it has none.
  static std::shared_ptr<UserExtension> InitializeExtension(const UserSession& session);
  // Forgets the session's helper and its rosetteIds; with `stop` the helper
  // is stopped first.
  static bool CloseExtension(const UserSession& session, bool stop);
  // Closes (and stops) every recorded helper.
  static bool CloseAll();
  // The daemon stops: every exchange with a helper that waits for its reply
  // ends at once as a failed exchange, and none starts any more (until
  // ClearTables).
  static void AbortExchanges();

  static std::shared_ptr<UserExtension> Find(const std::string& rosetteId);
  static std::shared_ptr<UserExtension> FindByRosetteId(const RosetteRequestInfo& request);
  static bool GetSessionOfRosetteId(const std::string& rosetteId, UserSession& session);
  static bool GetUserInCache(const std::string& rosetteId, std::string& user);
  static void GetBoundRosetteIds(const UserExtension& extension, std::set<std::string>& ids);
  // "userExt_" + FNV-1a 64 of the user name + "_" + the current second.
  static void ComputePipeName(const UserSession& session, std::string& pipe);

  // --- Identity of a helper ----------------------------------------------

  // The account a helper of `session` runs as: the session's user, and
  // never another account (root included) in its place. None when the
  // session's user has no account.
  static std::optional<std::uint32_t> HelperAccount(const UserSession& session);
  // Whether `process` is our helper of `session`: it runs the helper program
  // as HelperAccount(session), real and effective ids. Every check of an
  // announced, recorded or replying helper asks this; the pipe to a helper
  // is opened for HelperAccount(session) alone.
  static bool IsHelperOfSession(const platform::ProcessHandle& process, const UserSession& session);

  // --- Process and pipe --------------------------------------------------

  // Launches the helper in its session as the session's user; true when it
  // runs.
  bool Start();
  bool IsRunning();
  // Kills a started helper and resets the object.
  void Stop();
  // Stops the helper: "STOP" on its pipe, else the window-message run, else
  // a forced end. False only when a forced end failed.
  bool Kill();
  // Forgets the process and takes a new pipe name.
  void Reset();
  // Asks the helper of `session` serving `pipe` to stop: "STOP" on its pipe,
  // else a short run of `exePath` that posts the stop message to it.
  static bool GracefulStop(const UserSession& session, const std::string& pipe, const std::string& exePath);
  // Writes the operation on the helper's pipe and reads the reply. The pipe
  // is used only when it is the helper account's own (HelperAccount) and its
  // server runs as that account, so the user's ticket in the operation
  // reaches nobody else.
  // With `keep`, the connection is not closed after the reply but handed
  // over, for a message the helper writes later on it (process_end_report.h).
  //
  // A stalled helper (stopped, hung in a bug) must not hold the daemon: the
  // reply is awaited for `wait`'s deadline, and no longer once the caller
  // the thread works for has left (RequestCaller::Leaving); and at most
  // kExchangesPerHelper exchanges with one helper run at once, one more is
  // refused at once. An operation holding text that is not UTF-8 is refused
  // before anything is sent: JSON cannot carry those bytes, and a rewritten
  // path is not the one the daemon checked.
  enum class ReplyWait {
    kHandOver,   // the helper only takes something on (a start it does not
                 // wait for, a shortcut, a file test): seconds
    kAfterWork,  // the helper answers once its work is done (a download, a
                 // web call, a program it waits for, a question to the user)
  };
  static constexpr int kExchangesPerHelper = 16;
  bool RunOperation(const JSON::ValuePtr& operation, JSON::ValuePtr& reply, std::shared_ptr<Pipe>* keep = nullptr,
                    ReplyWait wait = ReplyWait::kAfterWork);
  std::string ToString();

  const UserSession& GetSession() const { return session_; }
  std::string GetPipe();
  std::uint32_t GetPid();

  // --- Test support ------------------------------------------------------

  // Records the extension as its session's helper and binds `rosetteId` to
  // that session, without starting anything.
  static void Bind(const std::string& rosetteId, const std::shared_ptr<UserExtension>& extension);
  // Forgets every binding and helper (without stopping them), the cache and
  // the initialisation.
  static void ClearTables();
  // The helper program to start instead of Tessmire beside the daemon; empty
  // restores it.
  static void SetHelperProgramForTests(const std::string& path);
  // The helper program's path.
  static std::string HelperProgram();
  // How long RunOperation waits for a reply; 0 restores the default.
  static void SetReplyDeadlineForTests(int milliseconds);

 private:
  // Gives the exchanges a fresh stop signal (ClearTables).
  static void RenewExchangeAbort();
  // Marks the object as released by the registry: it forgets its process
  // without stopping it.
  void Detach();
  // The process record, when there is one (under stateMutex_).
  Process::ExecutionInfoPtr ProcessRecord();
  std::string TextOf();

  std::string exePath_;
  UserSession session_;
  // Serialises launching and killing this helper.
  std::mutex extensionLock_;
  // Guards pipe_, processInfo_, setUp_ and detached_; held only for short
  // reads and updates, never across a launch, a wait or a pipe exchange.
  std::mutex stateMutex_;
  std::string pipe_;
  Process::ExecutionInfoPtr processInfo_;
  bool setUp_ = false;
  bool detached_ = false;
  // Exchanges under way (RunOperation), bounded by kExchangesPerHelper.
  std::atomic<int> exchanges_{0};
};
