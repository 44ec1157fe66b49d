// The operations of the helper's pipe that serve the daemon in the user's
// session: the trust question ("url"), window messages on the user's
// desktop ("postStatus") and the three messages to the daemon's global pipe
// ("setpath", "isrunning", "fupdate").
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "backbone/backbone.h"
#include "launcher/process/daemon_pipe.h"
#include "backbone/trust_prompt.h"
#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/process/user_session.h"
#include "launcher/web/operations_local.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/message_box.h"
#include "platform/pipe.h"
#include "platform/trace_file.h"

namespace {

constexpr int kTestModeOption = 1;
constexpr int kDaemonPipeTimeoutMs = 5000;

constexpr int kArgsNotArray = 15;
constexpr int kArgsEmpty = 16;
constexpr int kPostFailed = 70;
constexpr int kPostUnusable = 71;
constexpr int kSetPathUnknownFolder = 200;
constexpr int kSetPathEmptyPath = 201;
constexpr int kSetPathMissing = 202;
constexpr int kSetPathNoPipe = 203;
constexpr int kSetPathWriteFailed = 204;
constexpr int kPingNoPipe = 250;
constexpr int kPingWriteFailed = 251;
constexpr int kFinalizeNoPipe = 301;
constexpr int kFinalizeWriteFailed = 302;
constexpr int kFinalizeLingerMs = 2000;

// The daemon's global pipe's message types.
constexpr int kMsgSetPath = 3;
constexpr int kMsgPing = 6;
constexpr int kMsgFinalizeUpdate = 7;

// One question at a time: a second "url" waits for the first one's answer
// rather than putting two boxes on the desktop at once.
std::timed_mutex promptTurn;

std::string Shown(const std::string& text) { return LogLimits::Excerpt(text); }

bool IsArray(const JSON::ValuePtr& args) { return args && args->IsArray(); }

// The text of a String member or element. The JSON reader reads an empty
// String as Null, so Null is the empty text here (an empty "label" is a
// number that cannot be read, an empty path is an empty path).
bool TextOf(const JSON::ValuePtr& value, std::string& text) {
  if (!value || !(value->IsString() || value->IsNull())) return false;
  text = value->IsString() ? value->GetString() : std::string();
  return true;
}

JSON::ValuePtr Element(const JSON::ValuePtr& args, int index) {
  return static_cast<int>(args->Size()) > index ? args->GetElement(index) : nullptr;
}

std::string Envelope(int type, const JSON::ValuePtr& payload) {
  auto message = JSON::MakeObject();
  message->Set("msgType", JSON::MakeNumber(std::to_string(type)));
  message->Set("payload", payload);
  return message->ToString();
}

// Writes one message to the daemon's global pipe, as the three operations
// do, with their log lines (`who` names the operation). Returns 0, or
// `noPipe` / `writeFailed`. With `lingerMs`, the connection is kept until the
// daemon closes it, for that long at most.
int WriteToDaemon(const std::string& who, const std::string& text, int noPipe, int writeFailed, int lingerMs = 0) {
  platform::PipeConnection client;
  if (!DaemonPipe::Connect(client, kDaemonPipeTimeoutMs)) {
    Logger::Error("[Backbone::" + who + "] Could not open service's global pipe!");
    return noPipe;
  }
  Logger::Debug("[Backbone::" + who + "] Writing data into Named pipe: [" + Shown(text) + "]");
  if (const platform::Error error = client.Write(text)) {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[Backbone::" + who + "] Failed to write this content into the service's Named pipe: [" +
                            Shown(text) + "]");
    return writeFailed;
  }
  if (lingerMs > 0) {
    std::string nothing;
    client.Read(nothing, 1, lingerMs);
  }
  return 0;
}

#ifdef ORVALON_TEST_HOOKS
// The answer file of the tests (ZYLLD_PROMPT_ANSWERS): its first line is the
// answer, given without a window; each question is appended to the file's
// name + ".asked". None when the variable is not set.
std::optional<int> AnswerFromFile(const std::string& message) {
  const std::string file = ToolBox::GetEnv("ZYLLD_PROMPT_ANSWERS");
  if (file.empty()) return std::nullopt;
  platform::AppendFile asked;
  if (!platform::AppendFile::Open(file + ".asked", false, asked)) {
    const std::string entry = message + "\n";
    asked.WriteAll(entry.data(), entry.size());
  }
  std::string content;
  if (platform::ReadRegularFile(file, 4096, content)) return TrustPrompt::kFailed;
  try {
    return std::stoi(content.substr(0, content.find('\n')));
  } catch (const std::exception&) {
    return TrustPrompt::kFailed;
  }
}
#endif

// Asks the person at the desktop; the button's answer, or none with the
// reason logged.
std::optional<int> Ask(const std::string& message, std::chrono::steady_clock::time_point deadline) {
#ifdef ORVALON_TEST_HOOKS
  if (const auto answer = AnswerFromFile(message)) return answer;
#endif
  if (Config::IsActivated(kTestModeOption)) {
    Logger::Internal("[Backbone::CBTProc] TVX: click on 'yes' automatically");
    return TrustPrompt::kOnlyOnce;
  }
  const auto environment = platform::PromptEnvironment();
  if (!environment) {
    Logger::Error("[Backbone::MakePopup] No display of the user's session is known: the question cannot be shown.");
    return std::nullopt;
  }
  platform::MessageBoxRequest request;
  request.caption = TrustPrompt::kCaption;
  request.text = message;
  request.buttons = {{"_Only once", TrustPrompt::kOnlyOnce}, {"_Always", TrustPrompt::kAlways},
                     {"_No", TrustPrompt::kNo}};
  // The question appears unbidden: an Enter typed for another window must
  // not grant trust, so "No" is the default button.
  request.defaultAnswer = TrustPrompt::kNo;
  request.cancelAnswer = TrustPrompt::kNo;
  request.icon = 101;
  int answer = 0;
  if (const platform::Error error = platform::ShowMessageBox(request, "", *environment, deadline, answer)) {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[Backbone::MakePopup] The question could not be shown or answered.");
    return std::nullopt;
  }
  return answer;
}

}  // namespace

int Backbone::Validate(const JSON::ValuePtr& args, JSON::ValuePtr& content) {
  if (!IsArray(args)) {
    Logger::Error("[Backbone::Validate] No arguments or it's not an array!");
    return kArgsNotArray;
  }
  if (args->Size() == 0) {
    Logger::Error("[Backbone::Validate] Empty argument array!");
    return kArgsEmpty;
  }
  const std::string url = Element(args, 0)->GetString();
  Logger::Debug("[Backbone::Validate] Asking user to validate the use of external URL for encryption: " + Shown(url));
  content = JSON::MakeNumber(std::to_string(MakePopup(TrustPrompt::Text(url))));
  return kOk;
}

int Backbone::MakePopup(const std::string& message) {
  Logger::Debug("[Backbone::MakePopup] Trying to display a messageBox with this message: " + Shown(message));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TrustPrompt::kAnswerDeadlineSeconds);
  std::unique_lock<std::timed_mutex> turn(promptTurn, deadline);
  if (!turn.owns_lock()) {
    Logger::Error("[Backbone::MakePopup] Another question was still open when the time to answer ran out.");
    return TrustPrompt::kFailed;
  }
  const std::optional<int> answer = Ask(message, deadline);
  if (!answer) return TrustPrompt::kFailed;
  switch (*answer) {
    case TrustPrompt::kOnlyOnce:
      Logger::Debug("[Backbone::MakePopup] IDYES");
      return TrustPrompt::kOnlyOnce;
    case TrustPrompt::kAlways:
      Logger::Debug("[Backbone::MakePopup] IDNO");
      return TrustPrompt::kAlways;
    case TrustPrompt::kNo:
      Logger::Debug("[Backbone::MakePopup] IDCANCEL");
      return TrustPrompt::kNo;
    default:
      Logger::Debug("[Backbone::MakePopup] Unknown id: " + std::to_string(*answer));
      return TrustPrompt::kFailed;
  }
}

int Backbone::PostMsg(const JSON::ValuePtr& args, JSON::ValuePtr& /*content*/) {
  if (!IsArray(args)) {
    Logger::Error("[Backbone::PostMsg] No arguments or it's not an array!");
    return kArgsNotArray;
  }
  if (args->Size() == 0) {
    Logger::Error("[Backbone::PostMsg] Empty arguments array!");
    return kArgsEmpty;
  }
  bool success = true;
  std::string window;
  std::uint32_t message = 0;
  std::int64_t wParam = 0;
  std::int64_t lParam = 0;
  const JSON::ValuePtr element = Element(args, 0);
  JSON::ValuePtr description;
  if (element->IsObject()) {
    description = element;
  } else if (element->IsString()) {
    const std::string text = element->GetString();
    JSON::Driver driver;
    if (driver.ParseUntrusted(text) && driver.GetRoot() && driver.GetRoot()->IsObject()) {
      description = driver.GetRoot()->Clone();
    } else {
      Logger::Error("[Backbone::PostMsg] Failed to parse raw JSON string: " + Shown(text));
      success = false;
    }
  }
  if (description) {
    // Every missing member is reported; the numbers are read by the
    // standard text-to-integer rules (a text that is no number throws).
    for (const char* name : {"wnd", "label", "lparam", "wparam"}) {
      std::string text;
      if (!TextOf(description->GetMember(name), text)) {
        Logger::Error(std::string("[Backbone::PostMsg] JSON field [") + name + "] is missing!");
        success = false;
        continue;
      }
      const std::string_view which = name;
      if (which == "wnd") {
        window = text;
      } else if (which == "label") {
        message = static_cast<std::uint32_t>(std::stoll(text, nullptr, 10));
      } else if (which == "lparam") {
        lParam = std::stoll(text, nullptr, 10);
      } else {
        wParam = std::stoll(text, nullptr, 10);
      }
    }
  }
  if (!success) return kPostUnusable;
  Logger::Debug("[Backbone::PostMsg] Posting message to the window [" + Shown(window) + "]: msg[" +
                std::to_string(message) + "] // w[" + std::to_string(wParam) + "] // l[" + std::to_string(lParam) +
                "]");
  if (Operations::Local::PostMessageToWindow(window, message, static_cast<std::uint64_t>(wParam), lParam)) {
    Logger::Debug("[Backbone::PostMsg] PostMessageToSysTray succeeded!");
    return kOk;
  }
  Logger::Error("[Backbone::PostMsg] PostMessageToSysTray failed!");
  return kPostFailed;
}

int Backbone::SetPath(const JSON::ValuePtr& args, JSON::ValuePtr& /*content*/) {
  if (!IsArray(args)) {
    Logger::Error("[Backbone::SetPath] No arguments or it's not an array!");
    return kArgsNotArray;
  }
  std::string name;
  if (!TextOf(Element(args, 0), name)) {
    Logger::Error("[Backbone::SetPath] Invalid SETPATH argument! No Folder ID.");
    return kSetPathMissing;
  }
  if (!FileAndFoldersManager::IsKnownFolderName(name)) {
    Logger::Error("[Backbone::SetPath] Invalid SETPATH argument! The folder name [" + Shown(name) + "] is not valid.");
    return kSetPathUnknownFolder;
  }
  std::string path;
  if (!TextOf(Element(args, 1), path)) {
    Logger::Error("[Backbone::SetPath] Invalid SETPATH argument! No path.");
    return kSetPathMissing;
  }
  if (path.empty()) {
    Logger::Error("[Backbone::SetPath] Invalid SETPATH argument! The given path is empty.");
    return kSetPathEmptyPath;
  }
  // The path is passed on as given: the daemon takes a folder change only
  // from root or its own account, never from a user's helper.
  auto payload = JSON::MakeObject();
  payload->Set("targetItem", JSON::MakeString(name, false));
  payload->Set("path", JSON::MakeString(path, false));
  return WriteToDaemon("SetPath", Envelope(kMsgSetPath, payload), kSetPathNoPipe, kSetPathWriteFailed);
}

int Backbone::IsServiceRunning(const JSON::ValuePtr& /*args*/, JSON::ValuePtr& /*content*/) {
  return WriteToDaemon("IsServiceRunning", Envelope(kMsgPing, JSON::MakeObject()), kPingNoPipe, kPingWriteFailed);
}

int Backbone::FinalizeUpdate(const JSON::ValuePtr& args, JSON::ValuePtr& /*content*/) {
  if (!IsArray(args)) {
    Logger::Error("[Backbone::FinalizeUpdate] No arguments or it's not an array!");
    return kArgsNotArray;
  }
  // Without a process to watch the message would mean nothing to the
  // daemon: it is refused instead of sent without "pid".
  if (args->Size() == 0) {
    Logger::Error("[Backbone::FinalizeUpdate] Empty argument array!");
    return kArgsEmpty;
  }
  UserSession session;
  if (Config::IsActivated(kTestModeOption)) {
    JSON::Driver driver;
    if (!driver.Parse(R"({"user_name": "foo", "session_id": "1337"})") ||
        !UserSession::FromJSON(driver.GetRoot(), session)) {
      session = UserSession();
    }
  } else if (!UserSession::GetProcessSession(session)) {
    Logger::Warn("[Backbone::FinalizeUpdate] Failed to retrieve the current session!");
    session = UserSession();
  }
  const JSON::ValuePtr pid = Element(args, 0);
  Logger::Debug("[Backbone::FinalizeUpdate] Process to monitor : [" + Shown(pid->ToString()) + "]");
  auto payload = JSON::MakeObject();
  payload->Set("pid", pid->Clone());
  payload->Set("session", session.ToJSON());
  // The daemon takes the message only from a process it can still see as
  // the update program's child running the installed helper: this process
  // stays until the daemon has read it (it closes the connection then).
  return WriteToDaemon("FinalizeUpdate", Envelope(kMsgFinalizeUpdate, payload), kFinalizeNoPipe,
                       kFinalizeWriteFailed, kFinalizeLingerMs);
}
