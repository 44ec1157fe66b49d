/*
 * Carries out one uninstall request from the page's JSON to a result code. The request is resolved
 * to exactly one registered installation, which is locked by its id, and its script must pass the
 * trust check before anything runs. The silent form runs the script from the daemon with a spinner
 * shown; the interactive form first starts a pipe server, runs the script through the user's
 * helper and, after a success, runs a cleanup from the daemon. The pipe name and the variables
 * travel to the script in one environment variable. Failures before the script's run return at
 * once, later ones are mapped to a code.
 */
#include "launcher/functions/uninstall_worker.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/functions/lock_table.h"
#include "launcher/functions/timestamped_name.h"
#include "launcher/functions/uninstall_arguments.h"
#include "launcher/install/registry.h"
#include "launcher/process/executor.h"
#include "launcher/process/systray_coms.h"
#include "platform/trusted_program.h"

namespace FunctionalCore {
namespace {

// The codes that UninstallInt2 returns beside 0 for success.
constexpr int kConflict = 109;
constexpr int kIncorrectArgument = 220;
constexpr int kRegistryFailure = 221;
constexpr int kTooManyInstalls = 222;
constexpr int kNoInstall = 223;
constexpr int kLaunchFailure = 224;
constexpr int kUninstallFailed = 225;
constexpr int kScriptMissing = 226;
constexpr int kCanceled = 227;

constexpr int kKeptLogs = 20;
// The script's own exit code for a cancel by the user; the caller gets kCanceled for it.
constexpr std::uint32_t kCanceledExitCode = 4;
// Atomic, since a test may set it from another thread than the one that runs an uninstall.
std::atomic<std::uint32_t> gCleanupDelayMs{5000};

std::string Excerpt(const std::string& text) { return LogLimits::Excerpt(text); }

// The installation that the page names. A target path from the page is taken
// only when the registry store has an installation there (and, with an id as
// well, that same installation): otherwise any page could have the daemon run
// any folder's script as root.
int ResolveInstallation(const std::string& tag, const std::string& id, const std::string& targetPath,
                        CygnetInstall& install) {
  std::vector<CygnetInstall> found;
  std::string what;
  if (!targetPath.empty()) {
    // With an empty id the path alone selects; with both given, both go into the search.
    Registry::FindInstall(found, "", "", targetPath, id);
    what = "installTargetPath [" + Excerpt(targetPath) + "]" + (id.empty() ? "" : " and installId [" + Excerpt(id) + "]");
  } else {
    if (!Registry::ResolveInstallIdFromTargetPath(id, found)) {
      Logger::Error(tag + "Failed to list installs within the registry.");
      return kRegistryFailure;
    }
    what = "installId [" + Excerpt(id) + "]";
  }
  if (found.empty()) {
    Logger::Error(tag + "No install found with this " + what);
    return kNoInstall;
  }
  // Several matches are an error rather than a choice: taking the first could uninstall the wrong
  // installation. The log lists them all, so that the request can be narrowed.
  if (found.size() > 1) {
    std::string list;
    for (const auto& record : found) list += (list.empty() ? "" : "\n") + record.ToString();
    Logger::Error(tag + "Too many installs selected with this " + what + ". Install list: " + list);
    return kTooManyInstalls;
  }
  install = found.front();
  Logger::Internal(tag + "Resolved InstallCygnet object: [" + install.ToString() + "]");
  return 0;
}

// Whether root may run `path`; otherwise the error line says why.
bool IsTrustedProgram(const std::string& tag, const std::string& path, const std::string& what) {
  std::string reason;
  const platform::Error error = platform::CheckTrustedProgram(path, reason);
  // A platform::Error tests false when there is no error, so this is the accepted case.
  if (!error) return true;
  if (error.code == platform::kFileNotFound) {
    Logger::Error(tag + "The " + what + " \"" + path + "\" does not exist.");
  } else {
    // `reason` is empty when the check itself failed; the error code is then logged in its place.
    Logger::Error(tag + "The " + what + " \"" + path + "\" is refused: " +
                  (reason.empty() ? "it cannot be examined (error " + std::to_string(error.code) + ")" : reason) +
                  ". A program that the daemon runs must belong to root and be writable by nobody else.");
  }
  return false;
}

// The pipe server of the interactive form, ended however the call ends.
class PipeServer {
 public:
  explicit PipeServer(Process::ExecutionInfoPtr record) : record_(std::move(record)) {}
  ~PipeServer() { Stop(); }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  bool IsRunning() const { return record_ && record_->IsRunning(); }
  // May be called again: the record is dropped after the kill, so the destructor does nothing
  // after an explicit Stop.
  void Stop() {
    if (record_) record_->Kill();
    record_.reset();
  }

 private:
  Process::ExecutionInfoPtr record_;
};

// A run of the script; a record whose start failed when the executor refuses.
Process::ExecutionInfoPtr Run(const std::string& tag, const Process::Executor& executor,
                              const std::vector<std::string>& command) {
  try {
    return executor.Run(command);
  } catch (const Process::Exception& e) {
    Logger::Error(tag + e.what());
    // Callers get a record here as well, never null, and can read GetAurc without a check of the
    // pointer.
    return std::make_shared<Process::ExecutionInfo>(&executor, Process::LaunchCode{Process::Executor::kLaunchFailed});
  }
}

}  // namespace

void SetUninstallCleanupDelayForTests(std::uint32_t milliseconds) { gCleanupDelayMs = milliseconds; }

// Checks the input first, then takes the lock, and only then starts processes. An uninstall that
// succeeded returns 0 even when the cleanup after it failed.
int UninstallInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params) {
  const std::string tag = "[UninstallInt2-(" + request.protocolVersion.ToString() + ")] ";
  if (!params || !params->IsObject()) {
    Logger::Error(tag + "No argument JSON Object was given!");
    return kIncorrectArgument;
  }
  // Fields newer than the request's protocol are neither read nor logged: below 2.3 there are no
  // variables, and below 2.8 each run is silent, whatever the page sent.
  const bool since23 = request.protocolVersion.Compare(2, 3) >= 0;
  const bool since28 = request.protocolVersion.Compare(2, 8) >= 0;
  std::string id;
  std::string targetPath;
  JSON::ValuePtr variables;
  bool interactive = false;
  ToolBox::GetJSONValue(params, "installId", id);
  ToolBox::GetJSONValue(params, "installTargetPath", targetPath);
  if (since23) ToolBox::GetJSONValue(params, "uninstVarData", variables);
  if (since28) ToolBox::GetJSONValue(params, "isInteractive", interactive);

  std::string record = tag + "Trying to uninstall local installation with these parameters:\n\t-installId: [" +
                       Excerpt(id) + "]\n\t-installPath: [" + Excerpt(targetPath) + "]";
  if (since23) record += "\n\t-instVarList: " + (variables ? Excerpt(variables->ToString()) : std::string("null"));
  if (since28) record += std::string("\n\t-interactive: ") + (interactive ? "true" : "false");
  Logger::Debug(record);

  if (id.empty() && targetPath.empty()) {
    Logger::Error(tag + "At least one of these parameters must be present [installId,installTargetPath]!");
    return kIncorrectArgument;
  }
  std::string variableList;
  // A value of another kind is logged and then ignored, so the uninstall goes on without
  // variables; a refused member of an Object ends the request instead.
  if (variables && !variables->IsObject()) {
    Logger::Error(tag + "The [uninstVarData] field is not a JSON Object: " + Excerpt(variables->ToString()));
  } else {
    std::string refused;
    if (!AppendUninstallVariables(variables, variableList, refused)) {
      Logger::Error(tag + "The [uninstVarData] member [" + refused +
                    "] is refused: a name is made of letters, digits and '_' and does not begin with a digit, a "
                    "value holds no control character.");
      return kIncorrectArgument;
    }
  }

  CygnetInstall install;
  if (const int code = ResolveInstallation(tag, id, targetPath, install)) return code;
  // From here on the registry's id counts, not the page's: a request that gave only a path takes
  // the same lock as one that gave the id.
  id = install.GetId();
  const std::string installPath = install.GetTargetPath();
  const std::string where = "] located in \"" + installPath + "\"";

  // Held until the function returns, so it covers the cleanup too.
  ScopedLock lock(id);
  if (!lock.Taken()) return kConflict;

  const std::string script = UninstallScriptPath(installPath);
  if (!IsTrustedProgram(tag, script, "uninstallation batch file")) return kScriptMissing;

  // Declared after the lock and so destroyed before it: on an early return the pipe server is
  // ended while the installation is still locked.
  std::unique_ptr<PipeServer> pipeServer;
  std::shared_ptr<Spinner> spinner;
  if (interactive) {
    Logger::Debug(tag + "Trying to run installer in 'NO UAC' mode...");
    const std::string pipe = NewInstallerPipeName();
    const std::string server = InstallerPipeServerPath(installPath);
    if (pipe.empty() || !IsTrustedProgram(tag, server, "installer pipe server")) {
      Logger::Error(tag + "Failed to start the pipeserver!");
      return kLaunchFailure;
    }
    // The script learns the pipe's name through the variable list, the server through its
    // arguments; both must get the same `pipe`.
    variableList += InstallerPipeSettings(pipe);
    auto executor = Process::Executor::NewExecution();
    executor.SetSecureExecution();
    pipeServer = std::make_unique<PipeServer>(Run(tag, executor, PipeServerCommand(server, pipe)));
    // A failed start also ends here, since the script would find nobody at the other end of the
    // pipe.
    if (!pipeServer->IsRunning()) {
      Logger::Error(tag + "Failed to start the pipeserver!");
      return kLaunchFailure;
    }
  } else {
    spinner = SystrayComs(request).Processing(true);
  }

  std::string onlineLog;
  std::string cleanupLog;
  std::string logFolder;
  // The daemon's own folder, made by the daemon: its log files are never
  // written into a folder that a user made.
  if (FileAndFoldersManager::GetFolder(FOLDER_UNINSTALL_LOGS_PATH, logFolder, true, nullptr)) {
    ToolBox::File::CleanOldFilesInFolder(logFolder, kKeptLogs, 0);
    // NewTimestampedName returns a name without its folder, so the folder is put in front; an
    // empty name stays empty instead of becoming a path to the folder itself.
    onlineLog = NewTimestampedName(logFolder, "online_", ".txt");
    if (!onlineLog.empty()) onlineLog = logFolder + "/" + onlineLog;
  }

  // Built only now, after the pipe settings were added to the list; the cleanup gets the same
  // environment.
  const std::map<std::string, std::string> environment = {{"ZYLInsUninstallArguments", variableList}};
  // Stays null when the helper's executor cannot be made; the test of the outcome below counts
  // that as a launch failure.
  Process::ExecutionInfoPtr result;
  if (interactive) {
    // The user's helper runs the script in the user's session; its output
    // stays with the helper, which cannot write into the daemon's log folder.
    try {
      auto executor = Process::Executor::NewIndirectExecution(request);
      // Waits for the script's end: its exit code is read below, and the cleanup must not overlap
      // it.
      executor.SetEnv(environment).SetAwaitCompletion();
      result = Run(tag, executor, UninstallCommand(script, "ONLINE"));
    } catch (const Process::Exception& e) {
      Logger::Error(tag + e.what());
    }
  } else {
    auto executor = Process::Executor::NewExecution();
    executor.SetEnv(environment).SetAwaitCompletion().SetOutputFile(onlineLog);
    result = Run(tag, executor, UninstallCommand(script, "-quiet"));
  }

  int code = 0;
  // The order matters: the exit code is looked at only when the start succeeded, and the cancel
  // code is tested before the general failure because it is not zero either. So a failed start
  // gives 224, exit code 4 gives 227 and exit code 3 gives 225.
  if (!result || result->GetAurc() != 0) {
    Logger::Error(tag + "Failed to start the uninstallation of the installation [" + id + where);
    code = kLaunchFailure;
  } else if (result->GetRc() == kCanceledExitCode) {
    Logger::Info(tag + "The uninstallation of the installation [" + id + where + " has been canceled by the user.");
    code = kCanceled;
  } else if (result->GetRc() != 0) {
    Logger::Error(tag + "The uninstallation of the installation [" + id + where + " failed with rc [" +
                  std::to_string(result->GetRc()) + "]");
    code = kUninstallFailed;
  }
  // Both are ended before the cleanup, which starts a spinner of its own and needs no pipe server.
  if (pipeServer) pipeServer->Stop();
  if (spinner) spinner->Stop();
  spinner.reset();

  // Only the interactive form needs this second run, and only after a success: a canceled or
  // failed uninstall leaves the installation as the script left it.
  if (interactive && code == 0) {
    const auto cleanupSpinner = SystrayComs(request).Processing(true);
    // The script's first run has ended; the wait, 5000 ms unless a test changed it, comes before
    // the second check, so that the script is examined right before it runs as root.
    ToolBox::Sleep(gCleanupDelayMs.load());
    if (!logFolder.empty()) {
      cleanupLog = NewTimestampedName(logFolder, "cleanup_", ".txt");
      if (!cleanupLog.empty()) cleanupLog = logFolder + "/" + cleanupLog;
    }
    // The cleanup runs as root: the script is examined again, since the
    // user's run came in between.
    if (!IsTrustedProgram(tag, script, "uninstallation batch file")) {
      Logger::Warn(tag + "Failed to start the cleanup of the installation [" + id + where);
    } else {
      auto executor = Process::Executor::NewExecution();
      executor.SetEnv(environment).SetAwaitCompletion().SetOutputFile(cleanupLog);
      const auto cleanup = Run(tag, executor, UninstallCommand(script, "CLEANUP"));
      // Problems of the cleanup are warnings only and leave `code` at 0, since the uninstall
      // itself has succeeded.
      if (cleanup->GetAurc() != 0) {
        Logger::Warn(tag + "Failed to start the cleanup of the installation [" + id + where);
      } else if (cleanup->GetRc() != 0) {
        Logger::Warn(tag + "The cleanup of the installation [" + id + where + " failed with rc [" +
                     std::to_string(cleanup->GetRc()) + "]");
      }
    }
  }
  return code;
}

}  // namespace FunctionalCore
