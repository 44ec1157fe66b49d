// The daemon's entry: the crash and termination handlers, the start-up
// sequence and the choice of mode (console run, crash test, service).
#pragma once

namespace platform {
struct CrashInfo;
class SignalSafeText;
}  // namespace platform

// Process exit codes of the daemon.
inline constexpr int kDaemonExitOk = 0;
inline constexpr int kDaemonExitRunFailed = 10;
inline constexpr int kDaemonExitException = 13;
inline constexpr int kDaemonExitInitFailed = 17;

// The whole of the daemon's main; returns the process exit code.
int DaemonMain();

// Installs the crash handler of the launcher programs, whose dump file is
// `dumpFileName` (a text that lives as long as the process): the report is
// shown on standard error and appended to the log file.
void InstallLauncherCrashHandler(const char* dumpFileName);
// The crash handler cannot ask the folder table in signal context: it is
// told the dump folder and the log file once they are known.
void TellCrashHandlerItsFolders();

// The crash report's lines for a fault (async-signal-safe).
void DaemonCrashFilter(const platform::CrashInfo& info, platform::SignalSafeText& report);

// Installed with std::set_terminate: tells what ended the process on standard
// error and aborts.
[[noreturn]] void DaemonTerminateHandler();
