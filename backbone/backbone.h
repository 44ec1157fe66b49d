// The per-user helper's pipe server and request dispatch.
//
// The daemon does what must happen as the logged-on user through that user's
// helper: it writes one request to the helper's pipe and reads one reply. The
// helper's Start serves that pipe: it admits only root and the helper's own
// account, hands each connection to a thread of its own, reads one request
// within a size cap and a deadline, runs the operation it names and answers
// {"rc", "content"}. The text "STOP" ends the helper.
//
// A request is one JSON Object {"op": String, "cinfo": Object, "args": any};
// the reply is {"rc": Number, "content": any}.
//
// Every member is static: a process has one backbone. The running flag and
// the stop order (the launcher core's G_STOP) are process-wide atomics; every
// stop goes through Stop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

class PipeServer;

class Backbone {
 public:
  // Return codes of the server and the dispatch (the operations have their
  // own).
  static constexpr int kOk = 0;
  static constexpr int kNotEnoughParameters = 14;
  static constexpr int kNoArgs = 16;
  static constexpr int kUnknownOperation = 17;
  static constexpr int kNoRequest = 18;
  static constexpr int kOperationFailed = 21;
  static constexpr int kReadFailed = 160;
  static constexpr int kPipeOpenFailed = 164;
  static constexpr int kLoopFailed = 174;

  // The whole message that stops the helper, exactly these four bytes.
  static constexpr const char* UE_SHUTDOWN_KEYWORD = "STOP";
  static constexpr const char* kNoDataRead = "NO_DATA_READ";
  static constexpr const char* kFailedToReadData = "FAILED_TO_READ_DATA";

  // A request is refused above this size before anything is allocated, and
  // must arrive whole within the deadline; at most this many connections are
  // worked on at once (further clients wait in the listener's queue). When
  // Start ends, live connection threads are waited for this long.
  static constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
  static constexpr int kRequestDeadlineMs = 10000;
  static constexpr int kMaxConnections = 64;
  static constexpr int kEndWaitMs = 5000;

  // One operation: its arguments ("args" of the request), the result slot
  // and the web session of the request. Returns its return code; may throw.
  using Operation =
      std::function<int(const JSON::ValuePtr& args, JSON::ValuePtr& content, const RosetteRequestInfo& request)>;
  struct OperationEntry {
    std::string name;
    Operation run;
  };

  // Serves the pipe `pipeName` until a stop: writes the token file, accepts
  // connections and hands each to its own thread. Writes its return code
  // through `result` (0 after a stop, 164 when the pipe cannot be served,
  // 174 after an exception) and, when `window` names a window socket, posts
  // WM_QUIT to it at the end.
  static void Start(const std::string& pipeName, int* result, const std::string& window);
  // One connection's thread: reads one message, stops on "STOP", else
  // dispatches it and writes the reply; closes and frees the connection.
  static void ThreadFunc(std::unique_ptr<PipeServer> connection);
  // Runs the operation that `request` names; `content` is the result slot.
  static int Process(const JSON::ValuePtr& request, JSON::ValuePtr& content);
  // The command-line form: entry 0 the program, entry 1 the operation, the
  // rest its arguments (Strings; an empty text becomes Null).
  static int ProcessCmd(const std::vector<std::string>& arguments, JSON::ValuePtr& content);
  // Stops the helper: clears the running flag, sets G_STOP, tells the daemon
  // (SessionClosing on its global pipe) when asked, and ends the accept
  // loop. False only when the message to the daemon could not be written.
  static bool Stop(bool notifyDaemon);

  // The token file (one line, this process's id) in the TOKEN folder; empty
  // when it cannot be made there.
  static std::string MakeTokenFile();
  static void DeleteTokenFile(const std::string& path);

  static bool IsRunning();

  // The operation "run" and its actions (run_actions.h). Each action takes
  // the action object and the result slot and returns its return code.
  static int Run(const JSON::ValuePtr& args, JSON::ValuePtr& content, const RosetteRequestInfo& request);
  static int RunDlMedia(const JSON::ValuePtr& action, JSON::ValuePtr& content, const RosetteRequestInfo& request);
  static int RunMkDir(const JSON::ValuePtr& action, JSON::ValuePtr& content);
  static int RunUnzip(const JSON::ValuePtr& action, JSON::ValuePtr& content);
  static int RunCallWs(const JSON::ValuePtr& action, JSON::ValuePtr& content, const RosetteRequestInfo& request);
  static int RunExec(const JSON::ValuePtr& action, JSON::ValuePtr& content);
  static int RunShortcut(const JSON::ValuePtr& action, JSON::ValuePtr& content);
  static int RunCheckFile(const JSON::ValuePtr& action, JSON::ValuePtr& content);
  static int RunProcessFile(const JSON::ValuePtr& action, JSON::ValuePtr& content);
  // The one rule for every path the daemon sends (platform/user_path.h,
  // for this process's user); a refusal is logged once, naming the member.
  static bool CheckUsersPath(const std::string& path, const std::string& member);

  // A message the connection's thread writes on the same connection after
  // the reply, for the operation running on the calling thread (the report
  // of a started program's end): the call may block until it has the
  // message; an empty text writes nothing.
  static void SetFollowUp(std::function<std::string()> followUp);

  // The operations that serve the daemon (backbone/daemon_operations.cpp):
  // "url" asks the person at the desktop whether a web server may be
  // trusted, "postStatus" posts a window message on the user's desktop,
  // "setpath", "isrunning" and "fupdate" write one message each to the
  // daemon's global pipe.
  static int Validate(const JSON::ValuePtr& args, JSON::ValuePtr& content);
  static int MakePopup(const std::string& message);
  static int PostMsg(const JSON::ValuePtr& args, JSON::ValuePtr& content);
  static int SetPath(const JSON::ValuePtr& args, JSON::ValuePtr& content);
  static int IsServiceRunning(const JSON::ValuePtr& args, JSON::ValuePtr& content);
  static int FinalizeUpdate(const JSON::ValuePtr& args, JSON::ValuePtr& content);

  // "update" (backbone/self_update.cpp), run by the daemon's copy of the
  // helper as root: installs the launcher's package (args: the package, the
  // installer's log file, the launcher folder, the session's JSON text) with
  // dpkg under the update marker, shows it on the session's tray and has the
  // installed helper run "fupdate" as the session's user. Codes: 0
  // installed, 15 no Array, 21 ended by an exception (the marker held by
  // another update among them), 80 dpkg failed, 81 dpkg not run, 166 a bad
  // package or log path, 167 an argument absent or no String.
  static int Update(const JSON::ValuePtr& args, JSON::ValuePtr& content);

  // The operations in the order requests are matched against them.
  static std::vector<OperationEntry> DefaultOperations();
  // Replaces the table (tests and tools that stub the operations).
  static void SetOperations(std::vector<OperationEntry> operations);

  // Test support: the request deadline (0 restores kRequestDeadlineMs), and
  // a state as at process start (running flag and table).
  static void SetRequestDeadlineForTests(int milliseconds);
  static void ResetForTests();
};
