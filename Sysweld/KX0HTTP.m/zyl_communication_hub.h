// The client side of the communication hub: whether a hub serves this
// process, on which loopback port, how the process's HTTP stack is pointed at
// it, and the credentials a caller shows it. Also the free-port finder and a
// timer for short intervals.
//
// "ZYLCommunicationHub" is read once per process: unset means no hub; "1"
// picks a free loopback port now (the program that starts the hub passes it
// on); a number above 1024 is the hub's port; anything else is off.
//
// The hub serves only callers that hold its token: once bound it writes
// "meridock-<port>.cred" (port=, pid=, token= 64 hex digits; mode 0600,
// replaced in one step) into the user's runtime folder, and every request to
// it carries "Proxy-Authorization: Basic base64("hub:" token)".
#pragma once

#include <cstdint>
#include <string>

// The hub's port, 0 when no hub serves this process.
int GetZYLCommunicationHubPort();
bool IsZYLCommunicationHubOn();

// Once per process, when a hub is on: points the process's HTTP stack at the
// hub on 127.0.0.1 (`portText` when not empty, else the hub's port). Sets
// "QALHTTP_TYPE_PROXY", "DisableQalHttpClientFirstRequest", "QALHttpProxy"
// and "QALHttpProxyPort" through the locked environment, and never
// "http_proxy": the hub is this system's proxy, not that of every program the
// process starts. Later calls change nothing. Returns 0.
int SetZYLCommunicationHubEnv(const char* portText);

// The port a "ZYLCommunicationHub" value selects (the rule above), with
// `findFreePort` for "1".
int ZYLSysHubPortFromValue(const char* value, int (*findFreePort)());

// A loopback port that could be bound a moment ago, searched upwards from
// `*start` + 1 (the system's choice when `*start` is 0); gives up after 100
// declarations that fail. `*start` is left at the last port tried.
int ZYLSysFindFreeLocalPort(int* start);

// A monotonic timer for short intervals, in microseconds. 0, or -1 on
// failure.
int ZYLSysPerfCounterStart(std::int64_t* start);
int ZYLSysPerfCounterElapsed(std::int64_t start, std::int64_t* microseconds);

// --- Hub credentials ---------------------------------------------------------

// The credentials file of the hub on `port` in this user's runtime folder;
// empty when there is no runtime folder.
std::string ZYLSysHubCredentialsPath(int port);

// Writes the credentials of the hub bound to `port` (this process) with a
// fresh token, in the runtime folder made 0700 when missing and checked to be
// this user's. 0 and the token, or -1 (then the hub must not serve).
int ZYLSysWriteHubCredentials(int port, std::string& token);

// Removes the credentials file of `port` when it names this process.
int ZYLSysRemoveHubCredentials(int port);

// The token of the hub on `port`: the file must be a regular file of this
// user that nobody else may read (never through a link), at most 4 KiB,
// naming this port and a live process. A hub just started may not have
// written it yet: waits up to `waitMs` for a file that passes. 0 or -1.
int ZYLSysReadHubCredentials(int port, std::string& token, int waitMs);

// The same, waiting up to 5 s.
int GetZYLCommunicationHubCredentials(int port, std::string& token);
