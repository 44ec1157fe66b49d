// The helper program's entry: the command line, the framework's set-up for
// the user, the keywords, the hidden window that receives stop requests and
// the end of the user's session.
//
//   Tessmire run <pipe>           serves <pipe> as the user's helper
//   Tessmire bind [<identifier>]  tells the daemon which session, process and
//                                 pipe belong to a navigation identifier
//                                 (a UUID, bare or "vqlaunch://UUID/"), then
//                                 serves that pipe as "run" does
//   Tessmire crash                a test aid (test mode only)
//   Tessmire <operation> [...]    runs one operation; its code is the exit code
//
// The hidden window "Orvalon Backbone" is the window-message receiver of that
// class in the user's runtime folder (platform/window_message.h); it also
// serves as the main thread's message queue. SIGTERM and SIGHUP arrive as
// WM_ENDSESSION, the helper's own login session turning "closing" or
// vanishing as WM_QUERYENDSESSION.
#pragma once

#include <cstdint>
#include <string>

namespace BackboneEntry {

// The window class and title of the hidden window.
inline constexpr const char* kWindowClass = "Orvalon Backbone";
// The daemon's stop request when "STOP" cannot be written on the pipe.
inline constexpr std::uint32_t WM_STOP_UE = 0x419;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmEndSession = 0x0016;

// Exit codes of the entry (the run phase and the operations have their own).
inline constexpr int kExitBadCommand = 14;
inline constexpr int kExitEmptyCommandLine = 16;
inline constexpr int kExitException = 21;
inline constexpr int kExitNoUser = 22;
inline constexpr int kExitInvalidUuid = 100;
inline constexpr int kExitWriteFailed = 101;
inline constexpr int kExitOpenFailed = 102;
inline constexpr int kExitWindowFailed = 162;
inline constexpr int kExitClassFailed = 168;

// The whole program; returns its exit code.
int Main();

// The hidden window's procedure (runs on the main thread). Returns 1 when a
// stop it asked for succeeded, 0 otherwise.
std::int64_t WindowProc(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

// The process's terminate handler: tells on standard error what ended the
// process and aborts.
[[noreturn]] void BackboneTerminate();

}  // namespace BackboneEntry
