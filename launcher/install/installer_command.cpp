#include "launcher/install/installer_command.h"

#include <chrono>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/xml_reader.h"
#include "launcher/functions/lock_table.h"
#include "launcher/process/executor.h"
#include "launcher/process/user_extension.h"
#include "platform/file_system.h"

namespace {

std::string JoinedBySpace(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

std::string Summary(const Process::ExecutionInfoPtr& record) { return record ? record->ToString() : "N/A"; }

// How long an installer whose end will not be reported is waited for before
// its owner records are looked at again.
constexpr int kOwnerCheckMs = 1000;

// Stops a pipe server that was started, however the installer's start ends:
// a pipe server is never left behind by an exception.
class PipeServerGuard {
 public:
  explicit PipeServerGuard(Process::ExecutionInfoPtr& record) : record_(record) {}
  ~PipeServerGuard() {
    if (armed_ && record_) record_->Kill();
  }
  PipeServerGuard(const PipeServerGuard&) = delete;
  PipeServerGuard& operator=(const PipeServerGuard&) = delete;
  void Disarm() { armed_ = false; }

 private:
  Process::ExecutionInfoPtr& record_;
  bool armed_ = true;
};

}  // namespace

InstallerCommand::InstallerCommand(const InstallationContext& ctx, const std::vector<InstallationContext>& list,
                                   std::string reportPath, std::vector<std::string> installer,
                                   std::vector<std::string> pipeServer)
    : silent(false),
      context(ctx),
      contexts(list),
      xmlReportPath(std::move(reportPath)),
      installerArguments(std::move(installer)),
      pipeServerArguments(std::move(pipeServer)) {}

InstallerCommand::InstallerCommand(const InstallationContext& ctx, const std::vector<InstallationContext>& list,
                                   std::string reportPath, std::vector<std::string> installer, bool silentRun)
    : silent(silentRun),
      context(ctx),
      contexts(list),
      xmlReportPath(std::move(reportPath)),
      installerArguments(std::move(installer)) {}

void InstallerCommand::RecordMediaOwner() const {
  // Only a process the record holds a handle to: one the daemon started, or
  // one it checked to be the session user's before it opened it. A pid that
  // the helper merely named is never recorded.
  if (!installerProcess || installerProcess->GetAurc() != 0 || !installerProcess->GetHandle().IsValid()) return;
  // The unpacked media belong to the running installer: they survive every
  // cleanup of the strongbox, a restarted daemon's included, until it ends.
  const platform::ProcessHandle& process = installerProcess->GetHandle();
  if (!context.unzipFolder.empty()) ToolBox::Security::RecordOwner(context.unzipFolder, process);
  for (const auto& other : contexts) {
    if (!other.unzipFolder.empty() && other.unzipFolder != context.unzipFolder) {
      ToolBox::Security::RecordOwner(other.unzipFolder, process);
    }
  }
}

bool InstallerCommand::InstallerOwnsItsMedia() const {
  if (!context.unzipFolder.empty() && ToolBox::Security::HasRunningOwner(context.unzipFolder)) return true;
  for (const auto& other : contexts) {
    if (!other.unzipFolder.empty() && ToolBox::Security::HasRunningOwner(other.unzipFolder)) return true;
  }
  return false;
}

void InstallerCommand::AwaitInstallerWithoutReport() const {
  const std::string prefix = "[InstallerCommand::AwaitInstallerWithoutReport] ";
  // The owner records are the test: the same that keeps the media through
  // every cleanup of the strongbox.
  const bool runs = InstallerOwnsItsMedia();
  if (runs) {
    Logger::Warn(prefix + "The installer still runs without the helper that started it; its media stay its own "
                 "until it ends: " + Summary(installerProcess));
  }
  while (runs && InstallerOwnsItsMedia()) {
    // The record's handle wakes the wait at the installer's end; without
    // one, the records are looked at again after the pause.
    bool ended = false;
    std::optional<std::uint32_t> exitCode;
    if (!installerProcess || !installerProcess->GetHandle().IsValid() ||
        installerProcess->GetHandle().WaitEnd(nullptr, kOwnerCheckMs, ended, exitCode)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kOwnerCheckMs));
    } else if (ended) {
      break;
    }
  }
  if (runs) Logger::Info(prefix + "The installer has ended: " + Summary(installerProcess));
  // The end is sent to the monitoring service through the session's helper:
  // the one that died is started again.
  if (!UserExtension::InitializeExtension(context.requestInfo.rosetteId)) {
    Logger::Warn(prefix + "No helper of the session runs to send the installer's end.");
  }
}

void InstallerCommand::Record(const std::string& key, const std::string& value) {
  if (context.dataSink) context.dataSink->Log(key, value);
}

void InstallerCommand::RecordTime(const std::string& key) {
  if (context.dataSink) context.dataSink->LogDatetime(key);
}

int InstallerCommand::Execute(bool async, JSON::ValuePtr& result) {
  const std::string prefix = "[InstallerCommand::Execute] ";
  Logger::Info(prefix + "Launching process [" + JoinedBySpace(installerArguments) + "]");
  if (async) {
    Logger::Debug(prefix + "[ASYNC MODE]");
    // Taken before anything starts, so that no other installation can begin
    // between this answer and the monitor's start.
    if (!FunctionalCore::Lock(FunctionalCore::INSTALL_THREAD_LOCK, "")) {
      Logger::Error(prefix + "Another installation is still being monitored.");
      return 100;
    }
  }
  struct ThreadLockGuard {
    bool held;
    ~ThreadLockGuard() {
      if (held) FunctionalCore::Release(FunctionalCore::INSTALL_THREAD_LOCK);
    }
  } threadLock{async};

  RecordTime("daemon-installer_time_start");
  const RosetteRequestInfo request = context.requestInfo;
  // Every installer is started without waiting, so that the media it works
  // from are recorded as its own first; then it is waited for here or by the
  // monitor. The helper that starts a user's installer is its parent: it
  // reports the installer's end over the pipe the start was asked on.
  if (IsSplit()) {
    Logger::Debug(prefix + "Trying to run installer in 'NO UAC' mode...");
    Process::ExecutionInfoPtr pipeServer =
        Process::Executor::NewExecution().SetSecureExecution().Run(pipeServerArguments);
    Logger::Info(prefix + "PipeServer process [" + Summary(pipeServer) + "]");
    PipeServerGuard guard(pipeServer);
    installerProcess = Process::Executor::NewIndirectExecution(request).SetEndReport().Run(installerArguments);
    // Stopped once the installer has ended.
    pipeServerProcess = pipeServer;
    guard.Disarm();
  } else if (silent) {
    spinner = SystrayComs(request).Processing(true);
    installerProcess = Process::Executor::NewExecutionAsAdmin().Run(installerArguments);
  } else {
    installerProcess = Process::Executor::NewIndirectExecution(request).SetEndReport().Run(installerArguments);
  }
  Logger::Info(prefix + "Process [" + Summary(installerProcess) + "]");
  RecordMediaOwner();
  if (!async) {
    if (installerProcess && installerProcess->GetAurc() == 0 && !installerProcess->Wait()) {
      Logger::Error(prefix + "Failed to wait for the process [" + Summary(installerProcess) + "]");
      AwaitInstallerWithoutReport();
    }
    return HandleFinishedInstallationProcess();
  }

  std::string key = context.mediaInfo.GetFileName();
  for (const auto& other : contexts) key += "_" + other.mediaInfo.GetFileName();
  auto answer = JSON::MakeObject();
  answer->Set(key, installerProcess ? installerProcess->ToJSON() : JSON::MakeObject());
  result = answer;
  std::thread monitor(&InstallerCommand::MonitoringFunction, *this);
  monitor.detach();
  threadLock.held = false;  // the monitor releases it
  return 0;
}

JSON::ValuePtr InstallerCommand::LastErrorDocument(const std::string& reportPath) {
  auto document = JSON::MakeObject();
  if (!platform::PathExists(reportPath)) {
    document->Set("error", JSON::MakeString("N/A", false));
    document->Set("content", JSON::MakeNull());
    return document;
  }
  try {
    // The report is written by the user's installer: it is read without
    // following a link, as a regular file, within a size bound.
    std::string text;
    if (const platform::Error error = platform::ReadRegularFile(reportPath, kMaxReportBytes, text)) {
      throw std::runtime_error("cannot read the report (" + std::to_string(error.code) + ")");
    }
    std::istringstream input(text);
    XML::Reader reader(input);
    const auto parsed = reader.Parse();
    XML::ElementPtr last;
    if (parsed && parsed->root) {
      for (const auto& child : parsed->root->GetChildElements()) {
        if (child->GetName() == "Message") last = child;
      }
    }
    if (!last) {
      document->Set("error", JSON::MakeString("Nothings", false));
      document->Set("content", JSON::MakeNull());
      return document;
    }
    auto content = JSON::MakeObject();
    for (const auto& attribute : last->GetAttributes()) {
      content->Set(attribute.first, JSON::MakeString(attribute.second, true));
    }
    document->Set("content", content);
    document->Set("error", JSON::MakeString("Success", false));
  } catch (const std::exception& exception) {
    Logger::Error("[InstallerCommand::HandleFinishedInstallationProcess] Failed to parse installer's error report file \"" +
                  reportPath + "\" due to: (" + exception.what() + ")");
  }
  return document;
}

int InstallerCommand::HandleFinishedInstallationProcess() {
  const std::string prefix = "[InstallerCommand::HandleFinishedInstallationProcess] ";
  Logger::Internal(prefix + "It's time to clean-up things concerning this process: " + Summary(installerProcess));
  RecordTime("daemon-installer_time_end");
  if (pipeServerProcess) pipeServerProcess->Kill();
  if (spinner) spinner->Stop();

  int result = 0;
  if (!installerProcess || installerProcess->GetAurc() != 0) {
    Logger::Error(prefix + "The installation launched as user failed (Summary: " + Summary(installerProcess) + ")");
    Record("daemon-installer_end_status", "FAIL");
    result = 5;
  } else if (!installerProcess->IsFinished()) {
    // Its end could not be learnt: no exit code is made up for it.
    Logger::Error(prefix + "The end of the installer is unknown (Summary: " + Summary(installerProcess) + ")");
    Record("daemon-installer_end_status", "FAIL");
    result = 160;
  } else if (installerProcess->GetRc() == 0) {
    Record("daemon-installer_end_status", "SUCCESS");
  } else {
    Logger::Debug(prefix + "Return code: " + Summary(installerProcess));
    const std::uint32_t rc = installerProcess->GetRc();
    if (rc == 5) {
      Record("daemon-installer_end_status", "CANCELED");
      result = 157;
    } else {
      Record("daemon-installer_end_status", "FAIL#" + std::to_string(rc));
      Record("daemon-installer_last_error", LastErrorDocument(xmlReportPath)->ToString());
      result = 158;
    }
  }
  if (context.dataSink) context.dataSink->Push();
  if (!Config::IsActivated(Config::KEEP_MEDIA_UNZIP) && !context.unzipFolder.empty() &&
      !ToolBox::File::Delete(context.unzipFolder)) {
    Logger::Warn(prefix + "Failed to delete this folder: \"" + context.unzipFolder + "\"!");
  }
  return result;
}

void InstallerCommand::MonitoringFunction(InstallerCommand command) {
  const std::string prefix = "[InstallerCommand::MonitoringFunction] ";
  int code = 160;
  try {
    Logger::Internal(prefix + "Fork: start [" + Summary(command.installerProcess) + "]");
    if (!command.installerProcess || command.installerProcess->GetAurc() != 0 || command.installerProcess->Wait()) {
      code = command.HandleFinishedInstallationProcess();
    } else {
      Logger::Error(prefix + "Failed to wait for the process [" + Summary(command.installerProcess) + "]");
      // The end status is sent all the same, as unknown, once the installer
      // has ended.
      command.AwaitInstallerWithoutReport();
      command.HandleFinishedInstallationProcess();
    }
  } catch (const std::exception& exception) {
    Logger::Error(prefix + "Fork: Failed with unknown exception!EXP!" + exception.what());
  } catch (...) {
    Logger::Error(prefix + "Fork: Failed with unknown exception");
  }
  // Whatever ended the wait, nothing started for this installer outlives
  // the monitor.
  if (command.pipeServerProcess) command.pipeServerProcess->Kill();
  if (command.spinner) command.spinner->Stop();
  FunctionalCore::Release(FunctionalCore::INSTALL_THREAD_LOCK);
  Logger::Internal(prefix + "Fork: end [" + Summary(command.installerProcess) + "]");
  if (code != 0) {
    Logger::Error(prefix + "The managed installation process failed! [rc=" + std::to_string(code) + "]");
  } else {
    Logger::Info(prefix + "The managed installation process was successful!");
  }
}
