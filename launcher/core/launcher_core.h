// The launcher core: brings up the launcher framework of a process (the
// well-known folders, then the configuration, then the logger) and runs the
// daemon's main work: the local HTTP server and the shared data, until the
// server stops.
#pragma once

#include <memory>
#include <string>

#include "launcher/web/zyl_ins_http_server.h"

class LauncherCore {
 public:
  // context: the launcher context (FileAndFoldersManager::kContext*: the
  // daemon, the per-user helper, its self-update run, the test context);
  // name: the logger's name; subFolder: an optional sub-folder of the log
  // folder; baseName: base name of the log files ("zyl_log_file" when empty).
  static bool Initialize(int context, const std::string& name, const std::string& subFolder,
                         const std::string& baseName);
  // Runs the HTTP server on the calling thread until it stops; true when it
  // ran and ended normally.
  static bool Run();
  // Stops a running core; false only when the running HTTP server refused to
  // stop.
  static bool ForcefullStop();
  // Marks that a stop is under way; the daemon's background loops end.
  static void RequestStop();

  // The context given to the last Initialize; -1 before.
  static int GetContext();
  static bool IsInitialized();
  static bool IsRunning();
  static bool IsStopRequested();
  // The HTTP server of the last Run (null before the first).
  static std::shared_ptr<ZYLInsHttpServer> GetServer();

  // Test support: forgets the state, as at process start.
  static void ResetForTests();
};
