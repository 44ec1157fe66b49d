// The helper starts the communication hub Meridock, when the environment asks
// for it, as its child on a loopback port, and points its own HTTP client at
// it.
//
// "ZYLCommunicationHub" decides (Sysweld/KX0HTTP.m/zyl_communication_hub.h):
//   unset, or below 1025 other than 1   no hub
//   1                                   a free loopback port; the hub is
//                                       watched and started again whenever
//                                       it ends, and ends with the helper
//   1025 and up                         that port; started once, not watched
// The command line is "<folder>/Meridock" -Port=<port> -LoginWithUI, to which
// the parent side appends "--pport <port> --ppid <own pid>"
// (backbone/zyl_sys_process_parent.h). Once started, the helper's HTTP stack
// is pointed at the hub (SetZYLCommunicationHubEnv). The hub makes its own
// token and publishes it in the user's runtime folder; the helper passes it
// nothing.
#pragma once

#include <memory>

class QALUnicodeString;
class ZYLSysTracer;
struct ZYLSysProcessRecord;

// The hub starter thread's body: nothing in test mode; else starts the hub
// from the program's own folder and logs whether it is activated.
void startHub();

// Starts the hub at most once per process (a later call, on any thread,
// waits for the first and starts nothing). `path` is the hub program (none:
// "Meridock" from PATH); `count` and `arguments` describe the caller as the
// hub's parent ("-HubParentExe="). Returns 0 in every case.
int StartZYLCommunicationHub(const QALUnicodeString* path, int count, const char* const* arguments);

// The one-time body: 0, or E_FAIL when the hub is off.
int StartZYLCommunicationHubLambda(const QALUnicodeString* path, ZYLSysTracer* tracer, int count,
                                   const char* const* arguments);

// The hub's record (empty until started), for tests.
const std::unique_ptr<ZYLSysProcessRecord>& ZYLCommunicationHubRecord();
