/*
 * Sends status messages to the tray's window and starts the tray program, over one of three
 * routes: through the request a caller came with, inside a given user session, or in the current
 * session. The route is fixed when the object is set up, and both Dispatch and StartSystray choose
 * by it. The message methods differ only in the message they hand to Post, which passes it to
 * Dispatch. On top of this, SystrayOperation keeps the running state of a lasting display, and
 * Spinner supplies the messages that start and stop it.
 */
#include "launcher/process/systray_coms.h"

#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/process/executor.h"
#include "launcher/web/operations_as_user.h"
#include "launcher/web/operations_local.h"
#include "launcher/foundation/toolbox_text.h"

namespace {

using ToolBox::Quoted;

// The helper's test mode (configuration option 1).
constexpr int kTestModeOption = 1;

// A failed run: the launch itself or the program's answer.
bool RunFailed(const Process::ExecutionInfoPtr& info) {
  // A null info counts as failure and is tested first, because the callers leave it null when the
  // launch throws. Otherwise both return codes must be 0.
  return !info || info->GetRc() != 0 || info->GetAurc() != 0;
}

}  // namespace

// Takes the request route with the program's own folder as repository. The test mode option is not
// read here, only in the Direct factories.
SystrayComs::SystrayComs(const RosetteRequestInfo& request) { Indirect(request, ToolBox::GetModuleDirectory()); }

SystrayComs::SystrayComs(const std::string& repository) : repository_(repository) {}

// Setting inSession_ is what selects the session route; the stored session alone would not.
SystrayComs::SystrayComs(const std::string& repository, const UserSession& session)
    : session_(session), inSession_(true), repository_(repository) {}

SystrayComs SystrayComs::Direct() { return Direct(ToolBox::GetModuleDirectory()); }

// Gives an object for the current session, with the test mode read once at this point. A later
// change of the option does not reach an object that already exists.
SystrayComs SystrayComs::Direct(const std::string& repository) {
  Logger::Debug("[SystrayComs::Direct] Instantiating DIRECT SystrayComs with this: [repository:" + repository + "]");
  SystrayComs comms(repository);
  comms.testMode_ = Config::IsActivated(kTestModeOption);
  return comms;
}

SystrayComs SystrayComs::Direct(const UserSession& session, const std::string& repository) {
  Logger::Debug("[SystrayComs::Direct] Instantiating DIRECT SystrayComs with this: [repository:" + repository +
                "//session:" + session.ToJSONString() + "]");
  SystrayComs comms(repository, session);
  comms.testMode_ = Config::IsActivated(kTestModeOption);
  return comms;
}

void SystrayComs::SetExecutableRepository(const std::string& folder) {
  Logger::Debug("[SystrayComs::SetExecutableRepository] Setting repository: " + Quoted(folder));
  repository_ = folder;
}

// Switches the object to the request route. Any session set before is dropped, so that the object
// stands for one route only.
void SystrayComs::Indirect(const RosetteRequestInfo& request, const std::string& repository) {
  Logger::Debug("[SystrayComs::Indirect] Instantiating INDIRECT SystrayComs with this : [repository:" + repository +
                "//RosetteRequestInfo:" + request.ToString() + "]");
  repository_ = repository;
  requestInfo_ = request;
  indirect_ = true;
  session_ = UserSession();
  inSession_ = false;
}

bool SystrayComs::Post(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) const {
  return Dispatch(message, kTrayWindowClass, wParam, lParam);
}

// The request route is tested first, then the session, and the current session is what remains.
// True means that the chosen route reported success.
bool SystrayComs::Dispatch(std::uint32_t message, const std::string& window, std::uint64_t wParam,
                           std::int64_t lParam) const {
  Logger::Internal("[SystrayComs::Dispatch] windowsName:" + window + "/label:" + std::to_string(message) +
                   "/wdata:" + std::to_string(wParam) + "/ldata:" + std::to_string(lParam));
  if (indirect_) {
    Logger::Internal("[SystrayComs::Dispatch] Dispatch through UserExtention behind the rosetteID [" +
                     requestInfo_.rosetteId + "].");
    // This call answers with a code where 0 is success, unlike the local one at the end, which
    // already gives the result as returned here.
    return Operations::AsUser::PostMessageToWindow(requestInfo_, window, message, wParam, lParam) == 0;
  }
  if (inSession_) {
    Logger::Internal("[SystrayComs::Dispatch] Dispatch inside this Session [" + session_.ToString() + "].");
    const std::string argument =
        Operations::AsUser::PostStatusArgument(window, message, wParam, lParam)->ToString();
    // The window, message and both parameters travel as a single argument of the helper's
    // postStatus command, and the helper is looked for in the repository folder.
    const std::vector<std::string> argv = {repository_ + "/" + kHelperProgram, "postStatus", argument};
    // Each post waits for its helper run: runs left to themselves deliver in
    // whatever order they happen to end (a progress bar's stop before its
    // last value), and only the helper's exit code tells a post that found
    // no tray from one that was delivered.
    Process::ExecutionInfoPtr info;
    try {
      info = Process::Executor::NewImpersonifiedExecution(session_).SetSecureExecution().SetAwaitCompletion().Run(argv);
    } catch (const std::exception& error) {
      // Only logged here: info is still null after an exception, and the check below turns that
      // into a failed post.
      Logger::Error("[SystrayComs::Dispatch] " + std::string(error.what()));
    }
    if (RunFailed(info)) {
      Logger::Error("[SystrayComs::Dispatch] Failed to run the command to post msg session.");
      return false;
    }
    return true;
  }
  Logger::Internal("[SystrayComs::Dispatch] Dispatch in the current session.");
  return Operations::Local::PostMessageToWindow(window, message, wParam, lParam);
}

bool SystrayComs::LaunchingApplication() const {
  Logger::Internal("[SystrayComs::LaunchingApplication] Posting LaunchingApplication message");
  return Post(WM_TRAY_LAUNCHING_APPLICATION, 0, 0);
}

bool SystrayComs::Unzipping() const {
  Logger::Internal("[SystrayComs::Unzipping] Posting Unzipping message");
  return Post(WM_TRAY_UNZIPPING, 0, 0);
}

// One method serves both ends of a script run: false posts the start message, true the end
// message.
bool SystrayComs::RunScript(bool end) const {
  Logger::Internal(std::string("[SystrayComs::RunScript] Posting Runscript <") + (end ? "end" : "start") +
                   "> message");
  return Post(end ? WM_TRAY_RUNSCRIPT_END : WM_TRAY_RUNSCRIPT_START, 0, 0);
}

bool SystrayComs::ShutdownSystray() const {
  Logger::Debug("[SystrayComs::ShutdownSystray] Stopping the Systray");
  return Post(WM_TRAY_CLOSE, 0, 0);
}

// The spinner is handed back even when its start message could not be posted; it is then simply
// not running, and Start can be called again. With startNow false the caller has to start it. It
// stops by itself when the last shared pointer to it goes, through its destructor.
std::shared_ptr<Spinner> SystrayComs::Processing(bool startNow) const {
  Logger::Internal("[SystrayComs::Processing] Instanciating <Processing> spinner...");
  auto spinner = std::make_shared<Spinner>(*this);
  if (startNow) spinner->Start();
  return spinner;
}

std::string SystrayComs::GetSystrayExePath() const { return repository_ + "/" + kTrayProgram; }

// Launches the tray over the same three routes, tested in the same order as in Dispatch. True
// means that the launch and its return codes reported no error, or that the test mode skipped it.
bool SystrayComs::StartSystray() const {
  Logger::Debug("[SystrayComs::StartSystray] Starting the Systray");
  // Comes before the file check, so a test setup needs no tray program in its repository.
  if (testMode_) {
    Logger::Debug("[SystrayComs::StartSystray] ##TVX MODE## this is skipped");
    return true;
  }
  const std::string path = GetSystrayExePath();
  // Checked up front so that a missing program gets a log line with its path instead of a general
  // launch failure.
  if (!ToolBox::File::IsExisting(path)) {
    Logger::Error("[SystrayComs::StartSystray] The Systray executable does not exist here: " + Quoted(path));
    return false;
  }
  Logger::Debug("[SystrayComs::StartSystray] Using Systray executable path: " + Quoted(path));
  Process::ExecutionInfoPtr info;
  try {
    if (indirect_) {
      Logger::Internal("[SystrayComs::StartSystray] Starting Systray through UserExtention behind the rosetteID [" +
                       requestInfo_.rosetteId + "].");
      info = Process::Executor::NewIndirectExecution(requestInfo_).Run({path});
    } else if (inSession_) {
      Logger::Internal("[SystrayComs::StartSystray] Starting Systray inside this Session [" + session_.ToString() +
                       "].");
      // Unlike the helper run in Dispatch, this one does not ask to await completion: the tray is
      // meant to go on running, while the helper ends after its post.
      info = Process::Executor::NewImpersonifiedExecution(session_).Run({path});
    } else {
      Logger::Internal("[SystrayComs::StartSystray] Starting Systray in the current session.");
      info = Process::Executor::NewExecution().Run({path});
    }
  } catch (const std::exception& error) {
    Logger::Error("[SystrayComs::StartSystray] " + std::string(error.what()));
  }
  if (RunFailed(info)) {
    // The info may be null here, after an exception, so its text is added only when there is one.
    Logger::Error("[SystrayComs::StartSystray] Failed to start the Systray! [" + (info ? info->ToString() : "") + "]");
    return false;
  }
  return true;
}

std::string SystrayOperation::TypeName() const {
  switch (operationType_) {
    case kSpinner: return "SPINNER";
    case kProgress: return "PROGRESS";
    default: return "UNKNOWN";
  }
}

// Starting twice posts nothing the second time. The result is the running state: if DoStart fails
// it stays false, and the next call tries again.
bool SystrayOperation::Start() {
  Logger::Debug("[SystrayOperation::Start] Starting operation: " + TypeName());
  if (running_) {
    Logger::Internal("[SystrayOperation::Start] This operation [" + TypeName() + "] is already running.");
  } else {
    running_ = DoStart();
  }
  return running_;
}

// Returns the running state and not success, so false means that the operation is stopped. When
// DoStop returns true, running_ becomes false and so does the result.
bool SystrayOperation::Stop() {
  Logger::Internal("[SystrayOperation::Stop] Stopping operation: [" + TypeName() + "]");
  if (running_) {
    // A stop message that could not be delivered leaves the operation marked as running, so a
    // later Stop, such as the one in the spinner's destructor, posts it again.
    running_ = !DoStop();
  } else {
    Logger::Internal("[SystrayOperation::Stop] This operation [" + TypeName() + "] is not running.");
  }
  return running_;
}

Spinner::~Spinner() {
  Logger::Internal("[Spinner::~Spinner] It's time to say goodbye.");
  // Stop has to be called in this destructor and not left to the base class: once the Spinner part
  // is destroyed, a virtual call no longer reaches Spinner's DoStop. For a spinner that is not
  // running it posts nothing.
  Stop();
}

// The result of the post becomes the running state in Start, so a spinner whose message reached no
// tray does not count as started.
bool Spinner::DoStart() { return Comms().Post(WM_TRAY_SPINNER_START, 0, 0); }

bool Spinner::DoStop() { return Comms().Post(WM_TRAY_SPINNER_STOP, 0, 0); }
