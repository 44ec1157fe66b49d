/*
 * Turns one action object of a request into work on files, a web call or a started program, and
 * builds the reply. Backbone::Run picks a handler by the action's name; the handler reads its
 * members, does the work and fills `content`, while its return value tells whether the action as
 * such went through. A failure of the work can therefore sit in `content` beside a return of 0, as
 * with a download or a refused mkdir. The file actions pass their paths through CheckUsersPath
 * before touching them. Downloads, web calls and shortcuts go through replaceable functions shared
 * under a mutex, and "Execute" may leave a follow-up that runs after the reply.
 */
#include "backbone/run_actions.h"

#include <mutex>

#include "backbone/backbone.h"
#include "backbone/call_web_service.h"
#include "backbone/download_media.h"
#include "backbone/make_shortcut.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/process/executor.h"
#include "launcher/process/process_end_report.h"
#include "launcher/web/operations_local.h"
#include "platform/file_system.h"
#include "platform/user.h"
#include "platform/user_path.h"

namespace RunActions {
namespace {

// The quotes keep an empty path visible in the log as "".
std::string Quoted(const std::string& text) { return "\"" + LogLimits::Excerpt(text) + "\""; }

// Guards `current`.
std::mutex utilitiesMutex;
// Holds overrides alone: an empty member stands for the default, so the initial state means all
// defaults.
Utilities current;

// The lambda exists to drop the request, which DownloadMedia does not take; the other two match
// their members' signatures as they are.
Utilities Defaults() {
  Utilities defaults;
  defaults.downloadMedia = [](const RosetteRequestInfo&, const std::string& output, const MediaInfo& media, int low,
                              int high) { return Utils::DownloadMedia(output, media, low, high); };
  defaults.callWebService = &Utils::CallWebService;
  defaults.makeShortcut = &Utils::MakeShortcut;
  return defaults;
}

// A String member, empty when absent or of another type.
std::string Text(const JSON::ValuePtr& action, const char* name) {
  std::string text;
  ToolBox::GetJSONValue(action, name, text);
  return text;
}

// A Number member that the action cannot do without; a missing one is
// logged under the action's name.
bool Number(const JSON::ValuePtr& action, const char* name, const char* function, int& value) {
  // The result of the lookup, not the value, decides: 0 is a valid number, while the String "0" is
  // refused.
  if (ToolBox::GetJSONValue(action, name, value)) return true;
  Logger::Error(std::string("[Backbone::") + function + "] The member [" + name +
                "] is missing or is not a Number!");
  return false;
}

// Makes the folder and its parents as the rule allows (the logging of
// Operations::Local::MakeFolder).
bool MakeUsersFolder(const std::string& path) {
  Logger::Internal("[Operations::Local::MakeFolder] Trying to create this folder: " + Quoted(path));
  if (path.empty()) {
    Logger::Warn("[Operations::Local::MakeFolder] Empty string was given");
    return false;
  }
  std::string reason;
  // An error converts to true. When errnoValue is 0 no system call failed, so the log gives the
  // reason without a system error text.
  if (const platform::Error error = platform::MakeFoldersOfUser(path, platform::CurrentUserId(), reason)) {
    Logger::Error("[Operations::Local::MakeFolder] Failed to create this folder " + Quoted(path) + " due to: (" +
                  reason + (error.errnoValue != 0 ? ": " + platform::ErrorText(error) : std::string()) + ")");
    return false;
  }
  return true;
}

// "rc" is set before "output", and replies are compared as text in that order: {"rc": 0, "output":
// "/w/out"}.
JSON::ValuePtr RcAndOutput(int rc, const std::string& output) {
  auto result = JSON::MakeObject();
  result->Set("rc", JSON::MakeNumber(std::to_string(rc)));
  result->Set("output", JSON::MakeString(output, true));
  return result;
}

}  // namespace

// The whole set is replaced, so an empty Utilities brings back all three defaults, including any
// that an earlier call had overridden.
void SetUtilities(Utilities utilities) {
  std::lock_guard<std::mutex> lock(utilitiesMutex);
  current = std::move(utilities);
}

// Returns a copy, so the caller runs the function without holding the lock and a long download
// does not block SetUtilities. Overrides are laid over the defaults member by member, which leaves
// no member empty.
Utilities GetUtilities() {
  Utilities defaults = Defaults();
  std::lock_guard<std::mutex> lock(utilitiesMutex);
  if (current.downloadMedia) defaults.downloadMedia = current.downloadMedia;
  if (current.callWebService) defaults.callWebService = current.callWebService;
  if (current.makeShortcut) defaults.makeShortcut = current.makeShortcut;
  return defaults;
}

// Paths and archive are checked before anything is deleted, so results 1 and a refused path leave
// the disk as it was. The old output is removed before unpacking starts; a later result 3 does not
// bring it back.
int UnzipAsUser(const std::string& archive, const std::string& output) {
  // Tested ahead of the path check so that a missing path keeps its own result, 1 and not 2.
  if (archive.empty()) {
    Logger::Warn("[Backbone::RunUnzip] Zip file path is empty.");
    return 1;
  }
  if (!Backbone::CheckUsersPath(archive, "target") || !Backbone::CheckUsersPath(output, "output")) return 2;
  if (!ToolBox::File::IsFile(archive)) {
    Logger::Error("[Backbone::RunUnzip] Zip file path is invalid. It doesn't point to an existing Zip file: " +
                  Quoted(archive));
    return 2;
  }
  platform::FileInfo existing;
  // The lookup returns an error, so the negation means that something exists at the output path.
  // If nothing is found there is nothing to remove.
  if (!platform::GetFileInfo(output, existing, false)) {
    // Only the user's own output is removed, and a link in its place is
    // never taken for the folder it points to.
    if (existing.isSymlink || existing.owner != platform::CurrentUserId()) {
      Logger::Error("[Backbone::RunUnzip] The existing output folder is not the user's own: " + Quoted(output));
      return 2;
    }
    if (!ToolBox::File::Delete(output)) {
      Logger::Error("[Backbone::RunUnzip] Failed to delete the output folder: " + Quoted(output));
      return 2;
    }
  }
  // The parent alone is made here; the output folder itself is left to the unpacking. An empty
  // parent is skipped because MakeUsersFolder would report it as a failure.
  const std::string parent = ToolBox::File::GetParentPath(output);
  if (!parent.empty() && !MakeUsersFolder(parent)) return 3;
  return Operations::Local::UnzipInt(archive, output) == Operations::Local::kUnzipDone ? 0 : 3;
}

}  // namespace RunActions

using namespace RunActions;

// Returns true when the path may be used. `member` serves the log alone, telling which of an
// action's paths was refused. A refusal by rule has no errno, so the system's text is added just
// when there is one.
bool Backbone::CheckUsersPath(const std::string& path, const std::string& member) {
  std::string reason;
  const platform::Error error = platform::CheckPathOfUser(path, platform::CurrentUserId(), reason);
  if (!error) return true;
  Logger::Error("[Backbone::CheckUsersPath] The path " + Quoted(path) + " given as [" + member + "] is refused: " +
                reason + (error.errnoValue != 0 ? " (" + platform::ErrorText(error) + ")" : std::string()));
  return false;
}

// Works on the first element of the array and ignores the rest. When the arguments or the name are
// refused, `content` stays as the caller passed it.
int Backbone::Run(const JSON::ValuePtr& args, JSON::ValuePtr& content, const RosetteRequestInfo& request) {
  if (!args || !args->IsArray()) {
    Logger::Error("[Backbone::Run] No arguments or it's not an array!");
    return kBadArguments;
  }
  // An empty array gives a null action, whose name reads as empty. It thus ends as an unknown
  // action, 149, and not as bad arguments, 15.
  const JSON::ValuePtr action = args->Size() > 0 ? args->GetElement(0) : nullptr;
  const std::string name = Text(action, "action");
  Logger::Debug("[Backbone::Run] Action to run: [" + LogLimits::Excerpt(name, 128) + "]");
  // The comparison is exact, case included: "unzip" finds no handler.
  if (name == "DownloadMedia") return RunDlMedia(action, content, request);
  if (name == "mkdir") return RunMkDir(action, content);
  if (name == "Unzip") return RunUnzip(action, content);
  if (name == "CallWS") return RunCallWs(action, content, request);
  if (name == "Execute") return RunExec(action, content);
  if (name == "mkshortcut") return RunShortcut(action, content);
  if (name == "checkFile") return RunCheckFile(action, content);
  if (name == "processFile") return RunProcessFile(action, content);
  Logger::Error("[Backbone::Run] Unknown [action] value: [" + LogLimits::Excerpt(name, 128) + "]");
  return kUnknownAction;
}

// Returns 0 once the download was attempted, whatever its outcome; the outcome is "rc" in
// `content`. The reply names the path really used, which differs from "dest" after a fallback.
int Backbone::RunDlMedia(const JSON::ValuePtr& action, JSON::ValuePtr& content, const RosetteRequestInfo& request) {
  std::string destination = Text(action, "dest");
  if (destination.empty()) {
    Logger::Error("[Backbone::RunDlMedia] No destination path was given!");
    return kNoDestination;
  }
  int progressLow = 0;
  int progressHigh = 0;
  // Both numbers are required before any folder is made, so a refused action leaves nothing
  // behind. If the first is missing the second is not looked at or logged.
  if (!Number(action, "proglow", "RunDlMedia", progressLow) || !Number(action, "proghigh", "RunDlMedia", progressHigh)) {
    return kBadArguments;
  }
  const std::string folder = ToolBox::File::GetParentPath(destination);
  bool usable = false;
  if (CheckUsersPath(destination, "dest")) {
    // A failure here is just logged, because the check below decides: the folder must exist as a
    // directory and be open for reading and writing.
    if (!MakeUsersFolder(folder)) {
      Logger::Error("[Backbone::RunDlMedia] Failed to create the custom download folder: " + Quoted(folder));
    }
    usable = Operations::Local::CheckFile(folder, Operations::Local::kCheckIsDir, Operations::Local::kAccessReadWrite);
  }
  if (!usable) {
    Logger::Warn("[Backbone::RunDlMedia] Cannot access the output path " + Quoted(folder) +
                 ". Creating an alternative one...");
    std::string temp;
    // "/w/dl/m.zip" gives "m.zip". Without a slash rfind returns npos, and npos + 1 wraps to 0, so
    // the whole text is the name.
    const std::string name = destination.substr(destination.rfind('/') + 1);
    // The file keeps its name in the fallback folder; a name that is no
    // plain file name would leave that folder.
    if (!FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TEMP_PATH, temp, true) ||
        name.empty() || name == "." || name == "..") {
      Logger::Error("[Backbone::RunDlMedia] Failed to create the default download folder: " + Quoted(temp));
      return kNoDownloadFolder;
    }
    destination = temp + "/" + name;
    Logger::Debug("[Backbone::RunDlMedia] New download output path in use: " + Quoted(destination));
  }
  JSON::ValuePtr mediaJson;
  // The description is read once the destination is settled, so an unreadable one ends the action
  // after the folder was made but before a download starts.
  ToolBox::GetJSONValue(action, "mi", mediaJson);
  const MediaInfo media(mediaJson);
  const int rc = GetUtilities().downloadMedia(request, destination, media, progressLow, progressHigh);
  content = RcAndOutput(rc, destination);
  return 0;
}

int Backbone::RunMkDir(const JSON::ValuePtr& action, JSON::ValuePtr& content) {
  const std::string path = Text(action, "path");
  // The order matters: the folder is made after the path has passed the check. Failures answer
  // false with a return of 0.
  content = JSON::MakeBool(!path.empty() && CheckUsersPath(path, "path") && MakeUsersFolder(path));
  return 0;
}

int Backbone::RunUnzip(const JSON::ValuePtr& action, JSON::ValuePtr& content) {
  const std::string target = Text(action, "target");
  const std::string output = Text(action, "output");
  std::vector<std::string> pieces;
  ToolBox::Split(target, "/", pieces);
  // The last part of the path serves the log alone: "/w/media.zip" gives "media". An empty target
  // may yield no pieces, and back() needs at least one.
  const std::string name = pieces.empty() ? std::string() : ToolBox::Replace(pieces.back(), ".zip", "", false);
  Logger::Debug("[Backbone::RunUnzip] Zip's filename in use: " + Quoted(name));
  Logger::Debug("[Backbone::RunUnzip] Zip's output path: " + Quoted(output));
  const int unzipped = UnzipAsUser(target, output);
  // Set ahead of the switch so that failures carry "rc" and "output" as well. The return value
  // then maps 1 to 171, 2 to 169 and 3 to 170.
  content = RcAndOutput(unzipped, output);
  switch (unzipped) {
    case 1:
      return kUnzipEmptyPath;
    case 2:
      return kUnzipNoArchive;
    case 3:
      return kUnzipFailed;
    default:
      return 0;
  }
}

int Backbone::RunCallWs(const JSON::ValuePtr& action, JSON::ValuePtr& content, const RosetteRequestInfo& request) {
  const std::string url = Text(action, "url");
  const std::string argument = Text(action, "arg");
  bool authenticated = false;
  ToolBox::GetJSONValue(action, "auth", authenticated);
  std::string reply;
  // On failure `content` stays unset, even if the utility has already written something into
  // `reply`.
  if (!GetUtilities().callWebService(request, url, argument, reply, authenticated)) return kCallFailed;
  // The reply travels as one String and is not parsed, so JSON text inside it arrives quoted.
  content = JSON::MakeString(reply, false);
  return 0;
}

// Starts the program and answers from its record, whose GetAurc gives the return value. The answer
// is built before any follow-up is set, so it describes the start and not the later end.
int Backbone::RunExec(const JSON::ValuePtr& action, JSON::ValuePtr& content) {
  const Process::ExecutionInfoPtr record = Process::Executor::NewExecutionFromJson(action);
  content = record->ToJSON();
  bool report = false;
  bool wait = false;
  ToolBox::GetJSONValue(action, ProcessEndReport::kRequestMember, report);
  ToolBox::GetJSONValue(action, "wait", wait);
  // A follow-up makes sense just for a program still running: with "wait", or once it has
  // finished, there is no later end to report, and without a valid handle nothing can be waited
  // for.
  if (report && !wait && !record->IsFinished() && record->GetHandle().IsValid()) {
    // Only the parent learns the exit code: the daemon hears it on this
    // connection once the program has ended.
    SetFollowUp([record]() -> std::string {
      std::optional<std::uint32_t> code;
      // Either an error from Wait or a missing code means that the end is unknown, and the
      // follow-up then returns an empty text.
      if (record->GetHandle().Wait(code) || !code) {
        Logger::Error("[Backbone::RunExec] The end of the process [" + std::to_string(record->GetPid()) +
                      "] cannot be known.");
        return {};
      }
      Logger::Debug("[Backbone::RunExec] The process [" + std::to_string(record->GetPid()) + "] ended (rc: " +
                    std::to_string(*code) + ")");
      return ProcessEndReport::Message(record->GetPid(), *code);
    });
  }
  return record->GetAurc();
}

int Backbone::RunShortcut(const JSON::ValuePtr& action, JSON::ValuePtr& content) {
  JSON::ValuePtr cmd;
  int iconIndex = 0;
  if (!ToolBox::GetJSONValue(action, "cmd", cmd) || !cmd->IsArray()) {
    Logger::Error("[Backbone::RunShortcut] The member [cmd] is missing or is not an Array!");
    return kBadArguments;
  }
  if (!Number(action, "iconIndex", "RunShortcut", iconIndex)) return kBadArguments;
  std::vector<std::string> command;
  for (const auto& item : cmd->GetArrayValues()) {
    // Numbers are passed as text and other types become empty arguments, so later arguments keep
    // their positions: ["/run", 7, null] gives "/run", "7" and "".
    command.push_back(item && (item->IsString() || item->IsNumber()) ? item->GetString() : std::string());
  }
  const int result = GetUtilities().makeShortcut(command, Text(action, "scName"), Text(action, "scDesc"),
                                                 Text(action, "iconPath"), iconIndex);
  // The utility's own number goes into `content`, while the return value folds all non-zero
  // results into 173.
  content = JSON::MakeNumber(std::to_string(result));
  return result == 0 ? 0 : kShortcutFailed;
}

int Backbone::RunCheckFile(const JSON::ValuePtr& action, JSON::ValuePtr& content) {
  int kind = 0;
  int access = 0;
  if (!Number(action, "kind", "RunCheckFile", kind) || !Number(action, "access", "RunCheckFile", access)) {
    return kBadArguments;
  }
  const std::string path = Text(action, "path");
  // A refused path answers false just as a failed check does; the log alone tells them apart.
  content = JSON::MakeBool(CheckUsersPath(path, "path") && Operations::Local::CheckFile(path, kind, access));
  return 0;
}

int Backbone::RunProcessFile(const JSON::ValuePtr& action, JSON::ValuePtr& content) {
  int type = 0;
  if (!Number(action, "type", "RunProcessFile", type)) return kBadArguments;
  const std::string source = Text(action, "src");
  const std::string destination = Text(action, "dest");
  bool done = false;
  switch (type) {
    case 0:
      // Both paths must pass before the copy begins, so a refused "dest" leaves the source and the
      // target untouched.
      done = CheckUsersPath(source, "src") && CheckUsersPath(destination, "dest") &&
             ToolBox::File::Copy(source, destination);
      break;
    case 1:
      // Deleting reads no "dest", so that member may be empty here.
      done = CheckUsersPath(source, "src") && ToolBox::File::Delete(source);
      break;
    case 2:
      done = CheckUsersPath(source, "src") && CheckUsersPath(destination, "dest") &&
             ToolBox::File::Move(source, destination);
      break;
    default:
      Logger::Error("[Backbone::RunProcessFile] Unsupported type of file operation: [" + std::to_string(type) + "]");
      // An unknown type answers false along with 15, whereas a missing one returned above without
      // setting `content`.
      content = JSON::MakeFalse();
      return kBadArguments;
  }
  content = JSON::MakeBool(done);
  return 0;
}
