// The operation "update": the copy of the helper that the daemon starts as
// root installs the launcher's package with dpkg, shows the spinner and the
// result on the tray of the user's session and, once the package is in, has
// the new helper tell the daemon (as the session's user, "fupdate") that the
// update has ended.
//
// The update marker "Orvalon_UPDATE_MUTEX" is held for the whole run: taken
// create-only (a second update while one runs installs nothing), and removed
// by this holder alone when it lets go, however the run ends.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backbone/backbone.h"
#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/process/execution_info.h"
#include "launcher/process/executor.h"
#include "launcher/process/package_version.h"
#include "launcher/process/systray_coms.h"
#include "launcher/process/update_program.h"
#include "launcher/process/user_session.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/named_lock.h"
#include "platform/trusted_program.h"
#include "platform/user.h"

namespace {

constexpr int kTestModeOption = 1;

constexpr int kArgsNotArray = 15;
constexpr int kInstallFailed = 80;
constexpr int kInstallNotRun = 81;
constexpr int kBadPath = 166;
constexpr int kMissingArgument = 167;

// Tray results of 1037.
constexpr std::uint32_t kTrayInstalled = 0;
constexpr std::uint32_t kTrayNotRun = 1;
constexpr std::uint32_t kTrayRestartNeeded = 2;
constexpr std::uint32_t kTrayFailed = 3;

constexpr const char* kUpdateMarker = UpdateProgram::kMarker;
// What a package asks for when the machine must restart for it to take
// effect (Debian's reboot-required convention).
constexpr const char* kRebootFlag = "/run/reboot-required";

// The helper's own test mode, or the daemon's, which a test-mode daemon
// writes into the configuration beside this copy.
bool TestMode() { return Config::IsActivated(kTestModeOption) || Config::IsConsoleTestMode(); }

// The marker, held for the life of the object.
class UpdateMarker {
 public:
  // Throws std::runtime_error when another process holds the marker or it
  // cannot be made.
  UpdateMarker() {
    platform::Error error;
    holder_ = platform::NamedObjectHolder::Acquire(kUpdateMarker, error);
    if (!holder_) {
      throw std::runtime_error(error.code == platform::kAlreadyExists
                                   ? "the update marker is held by another process"
                                   : "the update marker cannot be made (" + std::to_string(error.code) + ")");
    }
  }
  ~UpdateMarker() {
    holder_.reset();
    Logger::Internal(std::string("[Backbone::mutex_remove] status of  named_mutex[") + kUpdateMarker +
                     "] removing: [" + ToolBox::ToString(!platform::PathExists(platform::NamedObjectPath(kUpdateMarker))) +
                     "]");
  }
  UpdateMarker(const UpdateMarker&) = delete;
  UpdateMarker& operator=(const UpdateMarker&) = delete;

 private:
  std::unique_ptr<platform::NamedObjectHolder> holder_;
};

// Element `index` of the arguments as text; none when absent or no String.
std::optional<std::string> Argument(const JSON::ValuePtr& args, std::size_t index) {
  if (args->Size() <= index) return std::nullopt;
  const JSON::ValuePtr value = args->GetElement(static_cast<int>(index));
  if (!value || !value->IsString()) return std::nullopt;
  return value->GetString();
}

// The session to notify, or the empty session when the text is none.
UserSession ReadSession(const std::string& text) {
  JSON::Driver driver;
  if (!driver.Parse(text) || !driver.GetRoot()) {
    Logger::Error("[Backbone::Update] Failed to parse the Session JSON<" + text + "> !");
    return UserSession();
  }
  UserSession session;
  if (!UserSession::FromJSON(driver.GetRoot(), session) || !session.IsValid()) {
    Logger::Error("[Backbone::Update] The given Session JSON<" + text + "> is invalid !");
    return UserSession();
  }
  Logger::Debug("[Backbone::Update] Session: " + session.ToString());
  return session;
}

// Root installs the package it is given: it must be the file the daemon
// checked, a regular file of root (no link) that nobody else could have
// written or swapped, in folders only root can change. Empty when it is;
// otherwise why not.
std::string WhyNotRootsPackage(const std::string& path) {
  if (platform::CurrentUserId() != 0) return {};
  platform::FileInfo info;
  if (platform::GetFileInfo(path, info, false) || info.isSymlink || !info.isRegular) return "it is no regular file";
  std::string reason;
  if (platform::CheckTrustedProgram(path, reason)) return reason;
  return {};
}

// The system's package installer, by its full path: root runs no program
// that a search of PATH picked.
constexpr const char* kDpkg = "/usr/bin/dpkg";

// The first regular file `name` in a folder of PATH (absolute folders only),
// or `name` itself when there is none (its start then fails).
std::string FoundInPath(const std::string& name) {
  const std::string path = ToolBox::GetEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(start, end - start);
    platform::FileInfo info;
    if (!folder.empty() && folder.front() == '/' && !platform::GetFileInfo(folder + "/" + name, info) &&
        info.isRegular) {
      return folder + "/" + name;
    }
    start = end + 1;
  }
  return name;
}

// dpkg's arguments: the package installed into the root (another root with
// the scripts run from the system, which honour $DPKG_ROOT), in test mode
// behind the test's installer stand-in "setupTVX", found in PATH, which is
// given the rest ("dpkg" first). Each item is one argument as it is.
std::vector<std::string> InstallerArguments(const std::string& package, const std::string& root) {
  std::vector<std::string> argv;
  if (TestMode()) {
    argv.push_back(FoundInPath("setupTVX"));
    argv.push_back("dpkg");
  } else {
    argv.push_back(kDpkg);
  }
  if (!root.empty()) {
    argv.push_back("--root=" + root);
    argv.push_back("--force-script-chrootless");
    // dpkg's own log stays in that root too.
    argv.push_back("--log=" + root + "/var/log/dpkg.log");
  }
  argv.push_back("-i");
  argv.push_back(package);
  return argv;
}

// Runs dpkg to its end, its output and errors into the log file; none when
// it could not be started.
Process::ExecutionInfoPtr RunInstaller(const std::vector<std::string>& argv, const std::string& logFile) {
  // Without the test mode the installer runs as root: directly when this
  // process is root, through the elevator otherwise.
  Process::Executor executor = TestMode() ? Process::Executor::NewExecution() : Process::Executor::NewExecutionAsAdmin();
  executor.SetAwaitCompletion().SetOutputFile(logFile).PutEnv("DEBIAN_FRONTEND", "noninteractive");
  // Windows Installer's NOINIT=TRUE has no counterpart: the package's
  // maintainer scripts restart the daemon, whose unit ends the daemon's own
  // process alone (KillMode=process), so this process lives on.
  try {
    return executor.Run(argv);
  } catch (const Process::Exception& error) {
    Logger::Error("[Backbone::Update] " + std::string(error.what()));
    return nullptr;
  }
}

// Runs the installed helper with "fupdate" and this process's id as the
// session's user, and waits for it: the daemon learns the update's end while
// this process still runs.
void FinalizeInSession(const std::string& launcherFolder, const UserSession& session) {
  const std::vector<std::string> argv = {
      launcherFolder + "/" + SystrayComs::kHelperProgram, "fupdate",
      std::to_string(Process::GetCurrentProcessID())};
  Process::ExecutionInfoPtr record;
  try {
    record = Process::Executor::NewImpersonifiedExecution(session).SetAwaitCompletion().Run(argv);
  } catch (const Process::Exception& error) {
    Logger::Error("[Backbone::Update] " + std::string(error.what()));
  }
  if (!record) {
    Logger::Error("[Backbone::Update] Failed to run the command to initialize the session. (nullptr)");
  } else if (record->GetAurc() != 0) {
    Logger::Warn("[Backbone::Update] Failed to run the command to initialize the session. (" +
                 std::to_string(record->GetAurc()) + ")");
  } else if (record->GetRc() != 0) {
    Logger::Warn("[Backbone::Update] The session initialization command failed. (" + std::to_string(record->GetRc()) +
                 ")");
  }
}

}  // namespace

int Backbone::Update(const JSON::ValuePtr& args, JSON::ValuePtr& /*content*/) {
  if (!args || !args->IsArray()) {
    Logger::Error("[Backbone::Update] No arguments or it's not an array! ");
    return kArgsNotArray;
  }
  // Until the installer's result is known an end by an exception is a
  // failure: the daemon reads nothing but this code.
  int rc = kOperationFailed;
  try {
    const UpdateMarker marker;
    const char* const missing[] = {"No Installer path.", "No Installer log path.", "No Launcher base install path.",
                                   "No target session ID."};
    std::string values[4];
    for (std::size_t i = 0; i < 4; ++i) {
      const std::optional<std::string> value = Argument(args, i);
      if (!value) {
        Logger::Error(std::string("[Backbone::Update] Invalid UPDATE argument! ") + missing[i]);
        return kMissingArgument;
      }
      values[i] = *value;
    }
    const std::string& package = values[0];
    const std::string& logFile = values[1];
    const std::string& launcherFolder = values[2];
    const UserSession session = ReadSession(values[3]);

    if (package.empty()) {
      Logger::Error("[Backbone::Update] Invalid UPDATE argument! Empty Installer path: \"\"");
      return kBadPath;
    }
    if (!ToolBox::File::IsExisting(package)) {
      Logger::Error("[Backbone::Update] Invalid UPDATE argument! Installer path \"" + package +
                    "\" does not exist or is not an file.");
      return kBadPath;
    }
    if (const std::string why = WhyNotRootsPackage(package); !why.empty()) {
      Logger::Error("[Backbone::Update] Invalid UPDATE argument! Installer path \"" + package +
                    "\" is not a file of root that nobody else can change: " + why);
      return kBadPath;
    }
    // The daemon checked the version already; the update program is the last
    // road to dpkg and keeps the same rule.
    const std::string root = PackageVersion::DpkgRoot();
    if (const std::string why = PackageVersion::WhyNotInstallable(package, root); !why.empty()) {
      Logger::Error("[Backbone::Update] Invalid UPDATE argument! The Installer \"" + package +
                    "\" cannot be installed: " + why + ".");
      return kBadPath;
    }
    Logger::Debug("[Backbone::Update] Installer path: " + package);
    if (logFile.empty()) {
      Logger::Error("[Backbone::Update] Invalid UPDATE argument! Empty Installer log path: \"\"");
      return kBadPath;
    }
    Logger::Debug("[Backbone::Update] Installer log path: \"" + logFile + "\"");
    // The log is made afresh (never through a link) when dpkg starts.
    if (ToolBox::File::IsExisting(logFile)) ToolBox::File::Delete(logFile);

    SystrayComs tray = SystrayComs::Direct(session, ToolBox::GetModuleDirectory());
    tray.StartSystray();
    const std::shared_ptr<Spinner> spinner = tray.Processing(true);

    const std::string rebootFlag = root + kRebootFlag;
    const bool rebootAsked = platform::PathExists(rebootFlag);
    const std::vector<std::string> argv = InstallerArguments(package, root);
    const Process::ExecutionInfoPtr record = RunInstaller(argv, logFile);

    std::uint32_t trayResult = kTrayInstalled;
    std::uint32_t exitCode = 0;
    if (!record || record->GetAurc() != 0) {
      Logger::Error("[Backbone::Update] Failed to run command: " + ToolBox::Join(argv, " "));
      rc = kInstallNotRun;
      trayResult = kTrayNotRun;
    } else if (record->GetRc() != 0) {
      exitCode = record->GetRc();
      Logger::Error("[Backbone::Update] The MSI installation has failed with return code [" +
                    std::to_string(exitCode) + "]");
      rc = kInstallFailed;
      trayResult = kTrayFailed;
    } else if (!rebootAsked && platform::PathExists(rebootFlag)) {
      Logger::Error("[Backbone::Update] The MSI installation has succeeded but a restart is needed.");
      rc = kOk;
      trayResult = kTrayRestartNeeded;
    } else {
      Logger::Info("[Backbone::Update] The MSI installation has succeeded!");
      rc = kOk;
    }
    spinner->Stop();

    if (rc != kOk) {
      tray.Updated(trayResult, exitCode);
      tray.ShutdownSystray();
      return rc;
    }
    tray.ShutdownSystray();
    tray.SetExecutableRepository(launcherFolder);
    tray.StartSystray();
    tray.Updated(trayResult, 0);
    if (!TestMode()) FinalizeInSession(launcherFolder, session);
    return rc;
  } catch (const std::exception& error) {
    Logger::Warn("[Backbone::Update] Updated process has failed due to an unknown exception :" +
                 std::string(error.what()));
    return rc;
  }
}
