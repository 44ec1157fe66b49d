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

// The crash report's lines for a fault (async-signal-safe).
void DaemonCrashFilter(const platform::CrashInfo& info, platform::SignalSafeText& report);

// Installed with std::set_terminate: tells what ended the process on standard
// error and aborts.
[[noreturn]] void DaemonTerminateHandler();
