#include "launcher/core/daemon_entry.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/logger.h"
#include "launcher/core/service.h"
#include "launcher/core/service_report.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/process/shared_data.h"
#include "launcher/process/user_extension.h"
#include "launcher/web/argument_decryption.h"
#include "launcher/web/operations_local.h"
#include "platform/crash.h"
#include "platform/named_lock.h"
#include "platform/thread_identity.h"
#include "platform/user.h"
#include "platform/service.h"

namespace {

// The self-update marker: the per-user helper holds it while it installs an
// update of the system.
constexpr const char* kUpdateMarker = "Orvalon_UPDATE_MUTEX";
// The crash dump's file: the executable's name (without a suffix on Linux)
// and ".dmp".
constexpr const char* kDumpFileName = "Orvalon.dmp";

struct ExceptionName {
  std::uint32_t code;
  const char* name;
};

constexpr ExceptionName kExceptionNames[] = {
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0x80000004, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
};

const char* ExceptionCodeName(std::uint32_t code) {
  for (const ExceptionName& entry : kExceptionNames) {
    if (entry.code == code) return entry.name;
  }
  return "UNKNOWN EXCEPTION";
}

const char* AccessKindName(int kind) {
  switch (kind) {
    case 0: return "read";
    case 1: return "write";
    case 8: return "user-mode data execution prevention (DEP) violation";
    default: return "unknown";
  }
}

// Signal context from here to the end of the namespace: fixed buffers and
// plain writes only.
char logLineBuffer[8448];

// The report is logged at error level (appended to the day's log file as a
// log line) and shown on standard error, which the service manager keeps in
// the system journal.
void PublishCrashReport(const platform::SignalSafeText& report) {
  platform::SignalSafeWrite(2, report.Data(), report.Size());
  // The lines logged before the fault come first.
  Logger::WriteBufferedLinesForCrash(platform::CrashLogFile());
  platform::SignalSafeText line(logLineBuffer, sizeof(logLineBuffer));
  line.Append('<').AppendLocalTimestamp().Append(">{");
  line.AppendDecimal(platform::CurrentProcessId()).Append('|').AppendDecimal(platform::CurrentThreadId());
  line.Append("}{ERR}:").Append(report.Data(), report.Size());
  platform::SignalSafeAppendToFile(platform::CrashLogFile(), line.Data(), line.Size());
}

char outcomeBuffer[4352];

void ReportCrashOutcome(platform::CrashDumpOutcome outcome, const char* path) {
  platform::SignalSafeText text(outcomeBuffer, sizeof(outcomeBuffer));
  switch (outcome) {
    case platform::CrashDumpOutcome::kCreateFailed: text.Append("Failed to create dump file '"); break;
    case platform::CrashDumpOutcome::kSaved: text.Append("Saved dump file to '"); break;
    case platform::CrashDumpOutcome::kSaveFailed: text.Append("Failed to save dump file to '"); break;
  }
  text.Append(path).Append("'\n");
  platform::SignalSafeWrite(2, text.Data(), text.Size());
}


void SleepForDebugger() {
  std::string delay = ToolBox::GetEnv("ZYLLD_DEBUG");
  if (delay.empty()) {
    return;
  }
  int milliseconds = std::stoi(delay);  // throws without digits or out of range
  Logger::RawDebug("[MAIN] Sleeping for " + delay + " ms");
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<unsigned>(milliseconds)));
}

void ProbeSelfUpdate() {
  try {
    if (platform::IsNamedObjectHeld(kUpdateMarker)) {
      Logger::Debug("[MAIN] We are inside a self-update process!");
      return;
    }
  } catch (...) {
  }
  ToolBox::Security::CleanupStrongBox();
}

void EmptyTemporaryFolder() {
  std::string folder;
  std::vector<std::string> names;
  if (!FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TEMP_PATH, folder, false) ||
      !ToolBox::File::List(folder, names)) {
    return;
  }
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    if (!ToolBox::File::Delete(path)) {
      Logger::RawInternal("[MAIN] Failed to delete this item: \"" + path + "\"");
    }
  }
}

// The exit code of a failed run: a run that had no HTTP port to serve
// failed for want of configuration, any other for a reason a later start
// may not meet.
int RunFailureExitCode() {
  const std::shared_ptr<ZYLInsHttpServer> server = LauncherCore::GetServer();
  return server && server->httpPort == -1 ? kDaemonExitNoConfiguration : kDaemonExitRunFailed;
}

std::string ExitStatusText(int exitCode) { return " (exit status " + std::to_string(exitCode) + ")"; }

// Claims the tray block for this daemon (SharedData::ClaimTrayBlock). False
// when another daemon publishes it: said on standard error, nothing else
// done. A block that cannot be made at all is left to the run, which then
// fails on it: no daemon can have published it either.
bool ClaimThisDaemon() {
  if (SharedData::ClaimTrayBlock() != SharedData::TrayBlockClaim::kAnotherDaemon) return true;
  ServiceReport::Fatal("[MAIN] Another daemon already runs (it publishes the status block for the trays): this "
                       "start ends and touches nothing of it" +
                       ExitStatusText(kDaemonExitAnotherDaemon));
  return false;
}

int RunInConsole() {
  // Ctrl-C and SIGTERM stop the console run the way a service stop does.
  platform::ConsoleStopWatcher stopWatcher([] { LauncherCore::ForcefullStop(); });
  if (LauncherCore::Run()) {
    return kDaemonExitOk;
  }
  const int exitCode = RunFailureExitCode();
  ServiceReport::Fatal("[MAIN] Failed to run the daemon in Ex mode!" + ExitStatusText(exitCode));
  return exitCode;
}

int RunAsService() {
  // Nobody reads a service's standard output.
  Logger::SetConsoleCopy(false);
  bool ran = ServiceWrapper::Run([] { return LauncherCore::Run(); }, [] { return LauncherCore::ForcefullStop(); });
  // The service manager learns a service's failure from its exit status, so
  // a service that stopped with a service-specific error ends the process
  // with the run failure's code. A start outside the service manager is a
  // mode the configuration did not choose.
  if (ran && ServiceWrapper::GetStatus().win32ExitCode == 0) {
    return kDaemonExitOk;
  }
  const int exitCode = ran ? RunFailureExitCode() : kDaemonExitNoConfiguration;
  ServiceReport::Fatal("[MAIN] Failed to run the daemon!" + ExitStatusText(exitCode));
  return exitCode;
}

// The start after the single-instance test: the clean-up of what an earlier
// run left, then the mode the configuration chooses.
int CleanUpAndRun() {
  if (Config::IsActivated(Config::WAIT_FOR_DEBUG)) {
    Logger::Debug("[MAIN] Waiting for debug!");
    platform::WaitForConsoleKey();
  }
  ProbeSelfUpdate();
  Operations::Local::RemoveUnpackLeftovers();
  UserExtension::Initialize();
  EmptyTemporaryFolder();

  std::string mode;
  if (!Config::GetConfigVariableValue(Config::TEST_MODE, mode)) {
    Logger::Internal("[MAIN] Test mode not activated!");
  }
  Operations::AnnounceUnencryptedArguments(mode == "raw");
  if (mode == "raw") return RunInConsole();
  if (mode == "crash") platform::WriteThroughNullPointer();
  return RunAsService();
}

std::string ExceptionText(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& standard) {
    return standard.what();
  } catch (...) {
    return "not a standard exception";
  }
}

}  // namespace

void InstallLauncherCrashHandler(const char* dumpFileName) {
  static platform::CrashHandlerSetup setup;
  setup.dumpFileName = dumpFileName;
  setup.buildReport = DaemonCrashFilter;
  setup.publishReport = PublishCrashReport;
  setup.reportOutcome = ReportCrashOutcome;
  platform::InstallCrashHandler(setup);
}

void TellCrashHandlerItsFolders() {
  std::string dumpFolder;
  if (FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_DUMP_PATH, dumpFolder, false)) {
    platform::SetCrashDumpFolder(dumpFolder);
  }
  // The report goes to the file the logger writes, also after a day change.
  Logger::SetFileOpenedHook([](const std::string& path) { platform::SetCrashLogFile(path); });
  platform::SetCrashLogFile(Logger::GetFilePath());
}

void DaemonCrashFilter(const platform::CrashInfo& info, platform::SignalSafeText& report) {
  report.Append("!EX![Main] SE [").Append(ExceptionCodeName(info.exceptionCode)).Append("] at address 0x");
  report.AppendHex(info.address, 16, true).Append(" inside ").Append(info.module);
  report.Append(" loaded at base address 0x").AppendHex(info.moduleBase, 16, true).Append('\n');
  if (info.exceptionCode == 0xC0000005 || info.exceptionCode == 0xC0000006) {
    report.Append("Invalid operation: ").Append(AccessKindName(info.accessKind)).Append(" at address 0x");
    report.AppendHex(info.faultAddress, 0, false).Append('\n');
  }
  if (info.exceptionCode == 0xC0000006) {
    // Linux has no NTSTATUS: the signal's own code stands in for it.
    report.Append("Underlying NTSTATUS code that resulted in the exception ").AppendDecimal(info.signalCode);
    report.Append('\n');
  }
}

void DaemonTerminateHandler() {
  std::exception_ptr current = std::current_exception();
  if (current) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& exception) {
      std::cerr << "Unhandled exception: " << exception.what() << std::endl;
    } catch (...) {
      std::cerr << "Unhandled exception: not a standard exception" << std::endl;
    }
  } else {
    std::cerr << "Something went terribly wrong here! The process has been terminated but no exception has been "
                 "reported."
              << std::endl;
  }
  std::abort();
}

int DaemonMain() {
  // Before anything else: a stop sent while the daemon starts ends it in
  // order (exit 0), never by the signal.
  platform::HoldStopSignals();
  std::set_terminate(DaemonTerminateHandler);
  InstallLauncherCrashHandler(kDumpFileName);
  Logger::SetBatching(true);
  // A service's standard output is the journal: the log lines stay in the
  // log file, and only what ends or cripples the service is written there
  // (on standard error, ServiceReport).
  if (platform::StartedByServiceManager()) Logger::SetConsoleCopy(false);

  int exitCode = kDaemonExitOk;
  try {
    SleepForDebugger();
    if (!LauncherCore::Initialize(FileAndFoldersManager::kContextService, "Orvalon_service", "", "")) {
      Logger::RawError("[MAIN] Failed to init MetaObject!");
      ServiceReport::WriteLine("[MAIN] Failed to init MetaObject!" + ExitStatusText(kDaemonExitInitFailed));
      exitCode = kDaemonExitInitFailed;
    } else {
      TellCrashHandlerItsFolders();
      Logger::Debug("[MAIN] Starting daemon's main!");
      // The single-instance test comes before anything that touches what a
      // running daemon owns: its strongbox, its unfinished unpacks, its
      // helpers, its temporary folder.
      exitCode = ClaimThisDaemon() ? CleanUpAndRun() : kDaemonExitAnotherDaemon;
    }
  } catch (...) {
    ToolBox::LogExceptionPtr(std::current_exception(), "{MAIN} Exception thrown: ", true);
    ServiceReport::WriteLine("{MAIN} Exception thrown: " + ExceptionText(std::current_exception()) +
                             ExitStatusText(kDaemonExitException));
    exitCode = kDaemonExitException;
  }
  Logger::Info("[MAIN] Execution finished!");
  Logger::Flush();
  return exitCode;
}
