// The hub program Meridock: a local HTTP server on 127.0.0.1 that serves the
// programs of this user's session.
//
//   Meridock -Port=<port> [-MaxTime=<s>] [-TLS=1] [-CertPath=<pem> -KeyPath=<pem>]
//
// The main thread runs a loop until the server thread asks it to quit (the
// login panel posts its work to it); the server thread reads the options,
// makes the server, publishes the hub's credentials and serves until a stop
// command, SIGTERM/SIGINT, the idle limit, or, as a watched child
// ("ZYLCommunicationHub" is "1"), the end of its parent.
//
// Exit codes: 0 after a normal end, 1 after the usage, 2 when the server or
// its credentials cannot be made, the login status in the test mode. Every
// other code than 0 comes with its reason on standard error (the usage, or a
// line "Meridock: ...").
//
// Choices of this system:
// - With "TLS" the server listens on 127.0.0.1 like the plain one, never on
//   every interface: any host of the network would use the user's session.
// - Every request, CONNECT included, must carry the hub's credentials
//   (Proxy-Authorization: Basic base64("hub:" token)); the token is
//   published in "meridock-<port>.cred" of the user's runtime folder (0600)
//   once the port is bound, and the file is removed at every end.
#pragma once

#include <functional>

class QALSysSHServer;

// The whole program: main's body.
int HubMain(int argc, char** argv);

// Option handling, server creation, credentials and the accept loop; also
// the main function run under the watched-process support. 0 after the loop.
int HubServerMain(int argc, char** argv, void* reserved1, void* reserved2);

// Prints the usage lines on standard error and exits with code 1.
[[noreturn]] void HubUsage(const char* program);

// Prints "Meridock: " and `reason` (or `text` without one) on standard error,
// traces `text` and the exit code (and a socket error when not 0) on
// "HUBTRACE", destroys `server` when given, releases the tracer and exits
// with `code`.
[[noreturn]] void HubFatal(int code, const char* text, unsigned lastSocketError, QALSysSHServer* server,
                           const char* reason = nullptr);

// The exit callback of the watched child: with 0 the process ends at once
// with code 0 (its credentials file removed first); otherwise nothing.
void HubExitCallback(int flag, int, int);

// "name=value" into the process environment (through its lock); 0 or -1.
int HubPutEnv(const char* text);
// Removes the variable; 0 or -1.
int HubUnsetEnv(const char* name);

// The main thread's loop: runs posted work until HubQuit.
void HubRunUntilQuit();
void HubQuit();
// Runs `work` on the main thread (the login panel's window work); false once
// the loop has ended.
bool HubPostToMainThread(std::function<void()> work);

// A line on "HUBTRACE" (nothing when that trace is off).
void HubTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether HubTrace writes anywhere: a trace argument that is costly to make is
// made only then.
bool HubTracing();
