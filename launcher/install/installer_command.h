// One run of a medium's installer program, as the command-line builder
// prepared it: the installer (and, in split mode, the pipe server started
// before it), waited for on the request's thread or on a detached monitoring
// thread, its end reported to the log and the monitoring service, the pipe
// server and the tray's spinner stopped, and the unpacked medium removed.
//
// Copies share the process records, the spinner, the monitoring sink and the
// extraction folder's owner; a copy moved to the monitoring thread keeps them
// alive until the installer has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher/foundation/json_value.h"
#include "launcher/install/installation_context.h"
#include "launcher/process/execution_info.h"
#include "launcher/process/systray_coms.h"

class InstallerCommand {
 public:
  // The largest installer report read back.
  static constexpr std::uint64_t kMaxReportBytes = 4u * 1024u * 1024u;

  InstallerCommand() = default;
  // Split form: the pipe server runs beside the installer.
  InstallerCommand(const InstallationContext& context, const std::vector<InstallationContext>& contexts,
                   std::string xmlReportPath, std::vector<std::string> installerArguments,
                   std::vector<std::string> pipeServerArguments);
  // Single form; silent: the daemon runs the installer itself, elevated.
  InstallerCommand(const InstallationContext& context, const std::vector<InstallationContext>& contexts,
                   std::string xmlReportPath, std::vector<std::string> installerArguments, bool silent);

  // Synchronous: runs the installer to its end and answers its result.
  // Asynchronous: takes INSTALL_THREAD_LOCK (100 when it is held), starts the
  // installer, puts {<file names joined by "_">: {"pid": ...}} into `result`,
  // hands a copy to a detached monitoring thread and answers 0.
  int Execute(bool async, JSON::ValuePtr& result);
  // 0 success, 5 the start through the user's helper failed, 157 cancelled
  // (exit 5), 158 any other exit code.
  int HandleFinishedInstallationProcess();
  // The monitoring thread's body; releases INSTALL_THREAD_LOCK at its end.
  static void MonitoringFunction(InstallerCommand command);
  // The "daemon-installer_last_error" document of an installer's XML report.
  static JSON::ValuePtr LastErrorDocument(const std::string& reportPath);

  bool IsSplit() const { return !pipeServerArguments.empty(); }

  bool silent = false;
  InstallationContext context;
  std::vector<InstallationContext> contexts;
  std::string xmlReportPath;
  Process::ExecutionInfoPtr installerProcess;
  std::vector<std::string> installerArguments;
  Process::ExecutionInfoPtr pipeServerProcess;
  std::vector<std::string> pipeServerArguments;
  std::shared_ptr<Spinner> spinner;

 private:
  // Records the running installer as the owner of the unpacked media.
  void RecordMediaOwner() const;
  // Whether the process the media's owner records name still runs.
  bool InstallerOwnsItsMedia() const;
  // When the installer's end could not be learnt (the helper that started
  // it, and would have reported it, is gone): waits while the installer
  // still runs, so that its media and the daemon's busy state last as long
  // as it does; then makes sure the session has a running helper to send
  // the end through.
  void AwaitInstallerWithoutReport() const;
  void Record(const std::string& key, const std::string& value);
  void RecordTime(const std::string& key);
};
