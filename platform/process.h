// Processes: starting programs (as the caller, as another user, elevated),
// and handles to processes that can be tested, waited on and killed.
//
// Programs are started with fork and execve, never through a shell: the
// caller gives the argument vector (see command_line.h for splitting a
// command line). Every descriptor of the starting process is closed in the
// program, standard input reads /dev/null (unless the request passes it on;
// a program started as another account writes its output there too), and
// the program leads a session of its own, so it shares no controlling
// terminal and no process group with its starter.
//
// Handles are pidfds: they name one process for as long as they are open,
// even after its id has been reused, so a handle never reaches another
// process. Process ids 0 and above 2^31-1 are refused wherever an id is
// given, because kill() would take them for a process group or for every
// process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/user.h"

namespace platform {

// What is known of a process's state.
enum class ProcessState {
  kRunning,
  kEnded,
  kUnknown,  // the state could not be read; `error` says why
};

struct ProcessStatus {
  ProcessState state = ProcessState::kUnknown;
  // The exit code once ended, when it can be known: only a process's parent
  // learns it. A program that ended by a signal has 128 + the signal number,
  // as a shell reports it.
  std::optional<std::uint32_t> exitCode;
  Error error;
};

// Ids and owners of a process as the kernel shows them.
struct ProcessIds {
  std::uint32_t realUid = 0;
  std::uint32_t effectiveUid = 0;
  std::uint32_t parentPid = 0;
};

struct StartRequest;
struct StartedProcess;
class StopEvent;

// An owned handle to one process.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Opens a handle to the process with that id. Fails with kInvalidParameter
  // for the ids that are refused (above) and for an id no process has.
  static ProcessHandle Open(std::uint32_t pid, Error& error);

  bool IsValid() const { return fd_ >= 0; }
  std::uint32_t Pid() const { return pid_; }
  // The descriptor's number, for log lines; 0 without a process.
  std::uint64_t PrintableValue() const { return fd_ >= 0 ? static_cast<std::uint64_t>(fd_) : 0; }

  // A second handle to the same process.
  ProcessHandle Duplicate(Error& error) const;

  // The state now, without waiting.
  ProcessStatus Status() const;

  // Waits without time-out for the process's end. On success `exitCode` holds
  // the exit code when it can be known (see ProcessStatus).
  Error Wait(std::optional<std::uint32_t>& exitCode) const;

  // Waits for the process's end for up to `timeoutMs` (-1: without limit),
  // or until `stop` (optional) is signalled. `ended` tells whether it ended;
  // then `exitCode` holds the exit code when it can be known.
  Error WaitEnd(const StopEvent* stop, int timeoutMs, bool& ended, std::optional<std::uint32_t>& exitCode) const;

  // Sends SIGKILL; does not wait for the end. A process that has already
  // ended gives kInvalidParameter.
  Error Kill() const;

  // The process's user ids and parent, read from /proc and checked against
  // the handle, so the answer is never that of a process that took over the
  // id. A process that ended meanwhile gives kInvalidParameter.
  Error Identity(ProcessIds& identity) const;

 private:
  friend Error StartProcess(const StartRequest& request, StartedProcess& started);
  ProcessHandle(int fd, std::uint32_t pid, bool ownChild) : fd_(fd), pid_(pid), ownChild_(ownChild) {}
  void Release();

  int fd_ = -1;
  std::uint32_t pid_ = 0;
  // This process started it: when the handle goes, the ended program is
  // reaped (at once, or once it ends) so that it never stays a zombie.
  bool ownChild_ = false;
};

// One program start.
struct StartRequest {
  // The program and its arguments. A program without "/" is searched in the
  // PATH of the program's environment (or /usr/local/bin:/usr/bin:/bin).
  std::vector<std::string> argv;
  // The file to run when it is not argv[0] (argv[0] is then only the name
  // the program sees). Searched like argv[0] when it has no "/". Not used
  // with `elevated`.
  std::optional<std::string> program;
  // The program's whole environment as name=value entries; none to pass on
  // the starting process's own environment.
  std::optional<std::vector<std::string>> environment;
  // Start as this account: its supplementary groups (as initgroups sets
  // them), its group and user ids (real, effective and saved), and its home
  // folder as the working folder. Needs root, unless the account is the
  // caller's own, which starts plainly.
  std::optional<UserAccount> user;
  // Start with administrator rights: as root directly when the caller is
  // root, otherwise through the elevator (pkexec).
  bool elevated = false;
  // Let the program read the starting process's standard input (when it has
  // one open) instead of /dev/null: for a console program that hands its
  // dialogue over to the program it starts.
  bool inheritStandardInput = false;
  // Write the program's standard output and standard error both to this
  // file: created (mode 0640) or emptied, opened without following a link and
  // without blocking, and checked to be a regular file before the start.
  std::optional<std::string> outputFile;
  // Send the program's standard output and standard error to /dev/null.
  bool discardOutput = false;
  // The program is killed (SIGKILL) as soon as this process ends, however it
  // ends, SIGKILL included: for the members of a session's job, which must
  // not outlive the daemon that holds the job. (The kernel's parent-death
  // signal fires when the thread that forked ends, so these programs are
  // forked by one thread that lasts as long as the process.)
  bool endsWithStarter = false;
};

struct StartedProcess {
  ProcessHandle handle;
  // The handle is the elevator's process, which becomes the program once
  // the elevation is granted and ends with ElevationFailure's codes when not.
  bool throughElevator = false;
};

// Starts the program. Failures to start (program missing or not executable,
// identity switch refused, resources) come back as the error of the step that
// failed, with no process left behind.
Error StartProcess(const StartRequest& request, StartedProcess& started);

// The program that grants elevation, prefixed to the argument vector of an
// elevated start: set by tests (a fake elevator); by default none for root
// and "pkexec" for other users. An empty vector means a direct start.
void SetElevatorCommand(std::optional<std::vector<std::string>> command);
std::vector<std::string> ElevatorCommand();

// The error an elevator's exit code stands for: 126 (the user dismissed the
// request) is kCancelled, 127 (not authorised) is kAccessDenied; other codes
// are the program's own and give none.
std::optional<Error> ElevationFailure(std::uint32_t exitCode);

// The starting process's own environment, as name=value entries.
std::vector<std::string> CurrentEnvironment();

// A clean environment for a program started as `account`: HOME, USER,
// LOGNAME, SHELL and PATH from the account database, then the session's
// display and bus variables (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// DISPLAY, WAYLAND_DISPLAY) where the session has them. Nothing comes from
// the starting process's own environment.
std::vector<std::string> UserEnvironment(const UserAccount& account, std::optional<std::uint32_t> sessionId);

}  // namespace platform
