// The daemon's entry: the crash and termination handlers, the start-up
// sequence and the choice of mode (console run, crash test, service).
#pragma once

namespace platform {
struct CrashInfo;
class SignalSafeText;
}  // namespace platform

// Process exit codes of the daemon. Its unit keeps only 10 from a restart:
// a restart cannot mend a configuration, while another daemon may be gone
// and a failed run may pass by the next start.
inline constexpr int kDaemonExitOk = 0;
// Missing or invalid configuration: no HTTP port (or an invalid one), or a
// start outside the service manager without the console mode.
inline constexpr int kDaemonExitNoConfiguration = 10;
// Another daemon runs with the same runtime folder: this start ended
// before it touched anything.
inline constexpr int kDaemonExitAnotherDaemon = 11;
// The run failed otherwise (its server, its shared data, its worker).
inline constexpr int kDaemonExitRunFailed = 12;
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
