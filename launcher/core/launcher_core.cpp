#include "launcher/core/launcher_core.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/install/registry.h"
#include "launcher/process/shared_data.h"
#include "launcher/process/user_extension.h"

namespace {

// The flags are read by the service's threads and the pipe threads without
// a lock. `serverMutex` guards `server` and the moments `running` is set and
// read together with it, so a stop always reaches the server of the run it
// stops (the server keeps a stop that comes before its loop starts).
std::atomic<int> launcherContext{-1};
std::atomic<bool> initialized{false};
std::atomic<bool> running{false};
std::atomic<bool> stopRequested{false};
std::mutex serverMutex;
// A stop that came while no run was under way, for the next run (guarded by
// serverMutex).
bool stopPending = false;
std::shared_ptr<ZYLInsHttpServer> server;

}  // namespace

bool LauncherCore::Initialize(int context, const std::string& name, const std::string& subFolder,
                              const std::string& baseName) {
  if (initialized.load()) {
    return true;
  }
  launcherContext.store(context);
  if (!FileAndFoldersManager::Init(context)) {
    Logger::RawError("[LauncherCore::Initialize] FileAndFoldersManager init failed!");
    initialized.store(false);
    return false;
  }
  Logger::RawInternal("[LauncherCore::Initialize] FileAndFoldersManager successfully initialized");

  bool result = true;
  std::string configPath;
  std::string dataFolder;
  if (FileAndFoldersManager::GetFolder(FOLDER_DATA_PATH, dataFolder, false)) {
    configPath = dataFolder + "/launcher.conf";
  } else {
    Logger::RawError(
        "[LauncherCore::Initialize] Config init failed: cannot find base path [Folder::FOLDER_DATA_PATH]!");
    result = false;
  }
  if (Config::Init(configPath)) {
    Logger::RawInternal("[LauncherCore::Initialize] Config successfully initialized \"" + configPath + "\"");
  } else {
    Logger::RawError("[LauncherCore::Initialize] Config init failed!");
    result = false;
  }
  if (Logger::Init(name, subFolder, baseName.empty() ? "zyl_log_file" : baseName)) {
    Logger::RawInternal("[LauncherCore::Initialize] Logger successfully initialized");
  } else {
    Logger::RawWarn("[LauncherCore::Initialize] Logger init failed!");
  }
  if (context == FileAndFoldersManager::kContextTest) {
    Registry::SetVirtualMode();
  }
  if (Config::IsActivated(Config::PIPESERVER_DEBUG)) {
    // Inherited by the programs the process starts.
    ToolBox::SetEnv("ZYLInsShowPipeMessages", "1");
  }
  initialized.store(result);
  return result;
}

bool LauncherCore::Run() {
  if (!initialized.load()) {
    Logger::Error("[LauncherCore::Run] This object is not initialized!");
    return false;
  }
  std::shared_ptr<ZYLInsHttpServer> current;
  bool stoppedBeforeStart = false;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    // Only one run at a time. A second caller is refused as a failure: it
    // did not run the server.
    if (running.load()) {
      Logger::Error("[LauncherCore::Run] The Core is already running!");
      return false;
    }
    running.store(true);
    stoppedBeforeStart = stopPending;
    stopPending = false;
    try {
      server = std::make_shared<ZYLInsHttpServerWin>();
    } catch (const std::bad_alloc&) {
      server.reset();
    }
    current = server;
  }
  bool result = false;
  if (!current) {
    Logger::Error("[LauncherCore::Run] Failed to instantiate HTTP Server!");
  } else if (stoppedBeforeStart) {
    // A stop that came before the run (a service stop while starting) is
    // kept: nothing is started, and the run ends normally.
    Logger::Internal("[LauncherCore::Run] A stop was requested before the start: nothing to run.");
    result = true;
  } else {
    Logger::Info("[LauncherCore::Run] Starting Launcher's Core.");
    Logger::Debug("[LauncherCore::Run] Starting Launcher's threads...");
    try {
      if (!SharedData::Start()) {
        Logger::Error("[LauncherCore::Run] Failed to start SystemTray's SharedData thread!");
      } else if (current->Run()) {
        Logger::Internal("[LauncherCore::Run] HTTP Server terminated! Shutting down service...");
        result = true;
      } else {
        Logger::Error("[LauncherCore::Run] HTTP Server Crash!");
      }
    } catch (...) {
      ToolBox::LogExceptionPtr(std::current_exception(), "[LauncherCore::Run] Exception thrown: ", true);
      result = false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    running.store(false);
  }
  stopRequested.store(true);
  Logger::Internal("[LauncherCore::Run] Stopping UserExtentions...");
  if (UserExtension::CloseAll()) {
    Logger::Internal("[LauncherCore::Run] All UserExtentions stopped!");
  } else {
    Logger::Internal("[LauncherCore::Run] Failed to stop All UserExtentions!");
  }
  Logger::Internal("[LauncherCore::Run] Stopping SharedData's threads...");
  if (SharedData::Stop()) {
    Logger::Internal("[LauncherCore::Run] SharedData thread stopped!");
  } else {
    Logger::Internal("[LauncherCore::Run] Failed to stop SharedData thread!");
  }
  return result;
}

bool LauncherCore::ForcefullStop() {
  std::shared_ptr<ZYLInsHttpServer> current;
  bool wasRunning;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    wasRunning = running.load();
    current = server;
    // A stop before the run (a service stop while the service starts) is
    // kept for it, so that it ends at once instead of running for good.
    if (!wasRunning) stopPending = true;
  }
  stopRequested.store(true);
  // Workers waiting on a helper (a person's answer, a web service) would
  // hold the stop: their waits end now, as failed exchanges.
  if (wasRunning) UserExtension::AbortExchanges();
  if (wasRunning) {
    if (current && !current->Stop()) {
      Logger::Warn("[LauncherCore::ForcefullStop] Failed to stop HttpServer!");
      return false;
    }
    return true;
  }
  Logger::Internal("[LauncherCore::ForcefullStop] Nothing to Stop!");
  return true;
}

void LauncherCore::RequestStop() { stopRequested.store(true); }

int LauncherCore::GetContext() { return launcherContext.load(); }

bool LauncherCore::IsInitialized() { return initialized.load(); }

bool LauncherCore::IsRunning() { return running.load(); }

bool LauncherCore::IsStopRequested() { return stopRequested.load(); }

std::shared_ptr<ZYLInsHttpServer> LauncherCore::GetServer() {
  std::lock_guard<std::mutex> lock(serverMutex);
  return server;
}

void LauncherCore::ResetForTests() {
  launcherContext.store(-1);
  initialized.store(false);
  running.store(false);
  stopRequested.store(false);
  std::lock_guard<std::mutex> lock(serverMutex);
  stopPending = false;
  server.reset();
}
