/*
 * Runs a script from the customer repository as the request's user and reports how it ended.
 * RunScriptInt2 checks the name, finds the file, and lets ScriptArguments turn the JSON parameters
 * into words after the shell and script path. It then makes a MessageFolder owned by the user,
 * passes the message file's path to the script in an environment variable, and waits for the end.
 * When the script returns a nonzero code, ReadMessage fetches the text it left as the answer's
 * commentary. Each failure has its own step's code, from 240 to 246.
 */
#include "launcher/functions/script_worker.h"

#include <map>
#include <memory>
#include <stdexcept>

#include "launcher/core/core_text.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/functions/uninstall_arguments.h"
#include "launcher/process/executor.h"
#include "launcher/process/systray_coms.h"
#include "launcher/process/user_extension.h"
#include "platform/command_line.h"
#include "platform/handoff_folder.h"

namespace FunctionalCore {
namespace {

constexpr int kNoScript = 240;
constexpr int kInvalidScript = 241;
constexpr int kScriptNotFound = 242;
// Also returned when the TEMP folder or the message folder inside it cannot be had, not only for
// the script repository.
constexpr int kNoRepository = 243;
// Covers a request without a known user session, an executor that throws, and a run whose record
// has a nonzero GetAurc().
constexpr int kStartFailed = 244;
constexpr int kScriptFailed = 245;
constexpr int kInvalidParameters = 246;

// The script's message becomes the answer's commentary: at most this much.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

std::string Excerpt(const std::string& text) { return LogLimits::Excerpt(text); }

std::string Joined(const std::vector<std::string>& items, const std::string& separator) {
  return core_text::Join(items, separator);
}

// "msgfile_" + the script name with "." as "_" + "." + the local time to the
// millisecond.
std::string MessageFileName(const std::string& name) {
  std::string flat = name;
  for (char& c : flat) {
    // Only the dot before the time remains: "setup.v2.sh" becomes "msgfile_setup_v2_sh." followed
    // by the time.
    if (c == '.') c = '_';
  }
  return "msgfile_" + flat + "." + ToolBox::FormatTime(std::nullopt, false, true, "%Y%m%dZ%H%M%S");
}

// The message the script left, CR LF read as LF; empty when there is none or
// it may not be read (a link, not the user's, too long).
std::string ReadMessage(const std::string& tag, const std::string& path, std::uint32_t uid) {
  const std::string quoted = "\"" + path + "\"";
  std::string content;
  const platform::Error error = platform::ReadHandoffFile(path, uid, kMaxMessageBytes, content);
  // A script need not leave a message, so a missing file is logged for debugging only, while one
  // that cannot be read gets a warning.
  if (error.code == platform::kFileNotFound) {
    Logger::Debug(tag + "The MessageFile " + quoted + " does not exist.");
    return "";
  }
  if (error) {
    Logger::Warn(tag + "The MessageFile " + quoted + " is not read: it is not a regular file of the user's of at most " +
                 std::to_string(kMaxMessageBytes) + " bytes (error " + std::to_string(error.code) + ").");
    return "";
  }
  Logger::Debug(tag + "The MessageFile " + quoted + " has been created. Trying to retrieve its content...");
  std::string text;
  text.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Drops a CR only when an LF follows, so "a\r\nb" becomes "a\nb", while a lone CR or one at
    // the very end is kept.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  if (text.empty()) {
    Logger::Warn(tag + "The MessageFile " + quoted + " was empty after all :(");
  } else {
    Logger::Debug(tag + "The MessageFile " + quoted + " content: [" + Excerpt(text) + "]");
  }
  return text;
}

// The folder of one run's message file, removed with what the script left.
class MessageFolder {
 public:
  MessageFolder() = default;
  ~MessageFolder() { Remove(); }
  MessageFolder(const MessageFolder&) = delete;
  MessageFolder& operator=(const MessageFolder&) = delete;
  bool Make(const std::string& parent, const platform::UserAccount& user) {
    // A platform::Error is true on failure, so the negation gives true when the folder was made
    // and path_ is filled.
    return !platform::MakeHandoffFolder(parent, "script_", user, path_);
  }
  const std::string& Path() const { return path_; }
  void Remove() {
    if (path_.empty()) return;
    if (const platform::Error error = platform::RemoveHandoffFolder(path_)) {
      Logger::Warn("[RunScriptInt2] Failed to remove the folder \"" + path_ + "\" of a script's message file (error " +
                   std::to_string(error.code) + ").");
    }
    // Cleared even after a failed removal, so the destructor does not try and warn a second time.
    path_.clear();
  }

 private:
  std::string path_;
};

}  // namespace

// Turns one JSON value into argument text: null or a missing value gives an empty text, a number
// its decimal form, a string itself. Booleans, arrays and objects give false and leave `argument`
// as it was.
bool JsonValueToArgument(const JSON::ValuePtr& value, std::string& argument) {
  if (!value || value->IsNull()) {
    argument.clear();
    return true;
  }
  if (value->IsNumber()) {
    try {
      argument = std::to_string(value->GetInt());
    } catch (const std::exception&) {
      // Beyond 32 bits: refused like any other value that cannot be an
      // argument, rather than ending the request in an internal error.
      return false;
    }
    return true;
  }
  if (value->IsString()) {
    argument = value->GetString();
    return true;
  }
  return false;
}

// Appends to `arguments` and never clears it, since the caller has already put the shell and the
// script there. On false an array may have added some of its elements, so the caller must drop the
// whole list.
bool ScriptArguments(const std::string& tag, const JSON::ValuePtr& params, std::vector<std::string>& arguments) {
  if (!params || params->IsNull()) {
    Logger::Debug(tag + "No parameters!");
    return true;
  }
  if (params->IsString()) {
    Logger::Debug(tag + "String parameters: [" + Excerpt(params->GetString()) + "]");
    // One text is the script's arguments as a command line: its words.
    const std::vector<std::string> words = platform::SplitCommandLine(params->GetString());
    arguments.insert(arguments.end(), words.begin(), words.end());
    return true;
  }
  bool accepted = true;
  if (params->IsArray()) {
    Logger::Debug(tag + "JSON Array parameters: <" + Excerpt(params->ToString()) + ">");
    for (const auto& element : params->GetArrayValues()) {
      std::string argument;
      if (!JsonValueToArgument(element, argument)) {
        // The element is not null here: JsonValueToArgument accepts a null pointer, so only a real
        // value gets this far. The loop goes on after an error, so every bad element is logged.
        Logger::Error(tag + "Unsupported JSON value [" + Excerpt(element->ToString()) +
                      "] type! Supported types: [String/Number/Null]");
        accepted = false;
      } else if (!argument.empty()) {
        // Empty values vanish instead of becoming empty arguments: ["a", null, "", 3] gives the
        // two words "a" and "3".
        arguments.push_back(argument);
      }
    }
    return accepted;
  }
  if (params->IsObject()) {
    Logger::Debug(tag + "JSON Object parameters: <" + Excerpt(params->ToString()) + ">");
    // The map sorts by key, so the arguments follow the keys and not the order in the request:
    // {"-b": 1, "-a": "x"} gives "-a", "x", "-b", "1".
    std::map<std::string, std::string> pairs;
    for (const auto& [key, value] : params->GetObjectValues()) {
      std::string argument;
      if (key.empty() || key.find(' ') != std::string::npos) {
        Logger::Error(tag + "Unsupported JSON object composition! The key [" + Excerpt(key) +
                      "] contains space(s) ' ' or it's empty.");
        accepted = false;
      } else if (!JsonValueToArgument(value, argument)) {
        Logger::Error(tag + "Unsupported JSON key-value <" + Excerpt(value->ToString()) +
                      ">! Supported types: [String/Number/Null]");
        accepted = false;
      } else {
        pairs[key] = argument;
      }
    }
    // Unlike the array branch, nothing has been appended yet when an object is refused.
    if (!accepted) return false;
    for (const auto& [key, argument] : pairs) {
      arguments.push_back(key);
      // A key with an empty or null value stands alone as a switch: {"-v": null} adds just "-v".
      if (!argument.empty()) arguments.push_back(argument);
    }
    return true;
  }
  Logger::Error(tag + "Unsupported parameter type: <" + Excerpt(params->ToString()) + ">");
  return false;
}

// Returns 0 or one of the codes above. The checks run from cheap to costly, and nothing is started
// or created for the script until its name, file, parameters and user are settled. `comment` is
// set only when the script ran and returned a nonzero code.
int RunScriptInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& /*result*/,
                  std::string& comment) {
  const std::string tag = "[RunScriptInt2-(" + request.protocolVersion.ToString() + ")] ";
  std::string name;
  ToolBox::GetJSONValue(params, "name", name);
  const JSON::ValuePtr scriptParams = JSON::GetMember(params, "params");
  if (name.empty()) {
    Logger::Error(tag + "No target script has been given!");
    return kNoScript;
  }
  // Must come before the name is joined to the repository path below, as the name is taken from
  // the request.
  if (!ToolBox::File::IsValidFileName(name)) {
    Logger::Error(tag + "Invalid target script [" + Excerpt(name) + "]! It contains invalid Windows characters.");
    return kInvalidScript;
  }
  std::string repository;
  // The daemon's own folders, made by the daemon itself.
  if (!FileAndFoldersManager::GetFolder(FOLDER_CUSTOMER_SCRIPTS_PATH, repository, true, nullptr)) {
    Logger::Error(tag + "Failed to retrieve customer script repository folder!");
    return kNoRepository;
  }
  const std::string script = repository + "/" + name;
  if (!ToolBox::File::IsFile(script)) {
    Logger::Error(tag + "Invalid target script [" + name + "]! It's not a file or it does not exist in the repository \"" +
                  repository + "\".");
    return kScriptNotFound;
  }
  Logger::Info(tag + "The target script [" + name + "] resolved to: \"" + script + "\"");

  // The executor gets this list as separate words; the joined texts further down serve only the
  // log.
  std::vector<std::string> command = {kShell, script};
  if (!ScriptArguments(tag, scriptParams, command)) return kInvalidParameters;

  std::string temporary;
  if (!FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TEMP_PATH, temporary, true, nullptr)) {
    Logger::Error(tag + "Failed to retrieve launcher's TEMP folder!");
    return kNoRepository;
  }
  UserSession session;
  std::optional<platform::UserAccount> user;
  // The account is needed twice: as the owner of the message folder, and for its uid when the
  // message is read back.
  if (UserExtension::GetSessionOfRosetteId(request.rosetteId, session)) user = session.GetAccount();
  if (!user) {
    Logger::Error(tag + "No user session is known for the request: the script cannot be run as its user.");
    return kStartFailed;
  }
  MessageFolder messageFolder;
  if (!messageFolder.Make(temporary, *user)) {
    Logger::Error(tag + "Failed to make the folder of the script's message file in the launcher's TEMP folder \"" +
                  temporary + "\"!");
    return kNoRepository;
  }
  const std::string messageFile = messageFolder.Path() + "/" + MessageFileName(name);

  const std::string commandLine = Joined(command, " ");
  // Skips only the shell, so the logged arguments begin with the script's own path.
  std::vector<std::string> arguments(command.begin() + 1, command.end());
  const std::string args = Joined(arguments, ", ");
  Logger::Info(tag + "Try to run the script [" + name + "] with this command line: [" + Excerpt(commandLine) + "]");

  SystrayComs tray(request);
  tray.RunScript(false);
  auto spinner = tray.Processing(true);
  ToolBox::Timer timer(true);

  // Stays null if the executor throws, which the check after the run treats as a failed start.
  Process::ExecutionInfoPtr record;
  try {
    auto executor = Process::Executor::NewIndirectExecution(request);
    // Waiting for completion matters: the return code and the message file are read right after
    // Run, and the folder is then removed.
    executor.PutEnv("ZYLLauncherScriptOutputMessageFile", messageFile).SetAwaitCompletion();
    record = executor.Run(command);
  } catch (const Process::Exception& e) {
    Logger::Error(tag + e.what());
  }

  timer.Stop();
  tray.RunScript(true);
  Logger::Debug(tag + "Execution took: [" + timer.ToString() + "]");

  int code = 0;
  const std::string found = "] found in \"" + script + "\"";
  // The order counts: the null test guards the record, and GetRc() is consulted only once
  // GetAurc() is 0.
  if (!record || record->GetAurc() != 0) {
    Logger::Error(tag + "Failed to run the script [" + name + found + " with this command-line: [" + Excerpt(args) + "]");
    code = kStartFailed;
  } else if (record->GetRc() != 0) {
    Logger::Error(tag + "The script [" + name + found + " with the command-line [" + Excerpt(args) +
                  "] failed with this return code: [" + std::to_string(record->GetRc()) + "]");
    // Has to happen before messageFolder.Remove(), which takes the message file away with its
    // folder.
    comment = ReadMessage(tag, messageFile, user->uid);
    code = kScriptFailed;
  } else {
    Logger::Info(tag + "Successfully ran the script [" + name + found + " with the command-line [" + Excerpt(args) + "]");
  }
  // Removed here, while the spinner is still held; the destructor then finds an empty path and
  // does nothing.
  messageFolder.Remove();
  spinner.reset();
  return code;
}

}  // namespace FunctionalCore
