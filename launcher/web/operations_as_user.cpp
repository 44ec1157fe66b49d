/*
 * Has the user's helper process carry out work on behalf of a request, and turns its reply into a
 * return code and a typed result. The public functions build a JSON action; most pass it through a
 * checked sender that also verifies the kind of the content, and that one rests on
 * RunOperationByUserExtension, which wraps the action, finds the helper, sends the message and
 * unpacks the reply. A window message skips the kind check and uses the lower sender directly.
 * Code 0 means that the exchange worked; whether the work itself succeeded is often told by a
 * separate output, so callers have to look at both. Nothing is remembered between calls.
 */
#include "launcher/web/operations_as_user.h"

#include <stdexcept>
#include <vector>

#include "launcher/core/logger.h"
#include "launcher/process/user_extension.h"
#include "launcher/foundation/toolbox_text.h"

namespace Operations {
namespace AsUser {
namespace {

// 2 covers both no helper for the request and an exchange that failed; 3 is a reply that cannot be
// used. The codes share one range with those the helper sends, which are passed on unchanged, so a
// caller cannot tell from the number alone which side produced it.
constexpr std::int32_t kNoExtension = 2;
constexpr std::int32_t kBadAnswer = 3;
constexpr std::int32_t kBadPath = 15;
constexpr std::int32_t kShortcutFailed = 128;

// Used for log lines, where a missing value must print as `none` instead of being dereferenced.
std::string TextOf(const JSON::ValuePtr& value, const char* none) {
  return value ? value->ToString() : std::string(none);
}

// How long the reply to an operation is awaited: the helper answers a
// hand-over (a window message, a start it does not wait for, a shortcut, a
// folder, a file test or deletion) as soon as it has taken it on; the rest
// (a web call, a download, a copy, a program it waits for, a question to
// the user) it answers once the work is done.
UserExtension::ReplyWait ReplyWaitOf(const std::string& op, const JSON::ValuePtr& args) {
  using Wait = UserExtension::ReplyWait;
  if (op == "postStatus") return Wait::kHandOver;
  // Whatever is not recognised gets the long wait: cutting off an operation that is still at work
  // would be reported as a failed one.
  if (op != "run" || !args || !args->IsObject()) return Wait::kAfterWork;
  const JSON::ValuePtr action = args->GetMember("action");
  // A missing or non-string action becomes an empty name, which matches none of the cases below
  // and so ends at the long wait.
  const std::string name = action && action->IsString() ? action->GetString() : std::string();
  if (name == "mkshortcut" || name == "mkdir" || name == "checkFile") return Wait::kHandOver;
  if (name == "Execute") {
    // Only a literal true counts. With "wait" absent, false or of another type, the program is
    // merely started and the reply is due at once.
    const JSON::ValuePtr wait = args->GetMember("wait");
    return wait && wait->IsTrue() ? Wait::kAfterWork : Wait::kHandOver;
  }
  if (name == "processFile") {
    // The number is compared as text, which works because ProcessFile writes it with
    // std::to_string too. The same value spelled in another way would not match and would get the
    // long wait.
    const JSON::ValuePtr type = args->GetMember("type");
    return type && type->IsNumber() && type->GetString() == std::to_string(kProcessDelete) ? Wait::kHandOver
                                                                                            : Wait::kAfterWork;
  }
  return Wait::kAfterWork;
}

}  // namespace

// Returns 0 with a copy of the reply's content, 2 or 3 for a failed exchange, or the helper's own
// non-zero code. `content` is overwritten on every return and is null after a failure. `keep`,
// when given, receives the pipe on success only; passing null means that the caller does not want
// it.
std::int32_t RunOperationByUserExtension(const RosetteRequestInfo& request, const std::string& op,
                                         const JSON::ValuePtr& args, JSON::ValuePtr& content,
                                         std::shared_ptr<Pipe>* keep) {
  const std::string prefix = "[Operations::AsUser::RunOperationByUserExtension] ";
  Logger::Internal(prefix + "Trying to execute operations with args:\n\tcInfo = " + request.ToString() + "\n\top = [" +
                   op + "]\n\targs_o = [" + TextOf(args, "null") + "]");
  // For a folder the message looks like {"op": "run", "cinfo": {...}, "args": [{"action": "mkdir",
  // "path": "/x"}]}: the arguments travel as the single element of a list, or as null when there
  // are none. They are cloned, so the message does not share the caller's object.
  auto message = JSON::MakeObject();
  message->Set("op", JSON::MakeString(op, false));
  message->Set("cinfo", request.ToJSON());
  if (args) {
    auto list = JSON::MakeArray();
    list->Append(args->Clone());
    message->Set("args", list);
  } else {
    message->Set("args", JSON::MakeNull());
  }

  std::int32_t result = kNoExtension;
  JSON::ValuePtr received;
  // The returns below all go through here, which keeps three things together: the final log line,
  // the code, and the rule that a non-zero code never comes with content.
  const auto finish = [&](std::int32_t code) {
    result = code;
    if (code != 0) received.reset();
    Logger::Internal(prefix + "Final result: [" + std::to_string(result) + "|" + TextOf(received, "N/A") + "]");
    content = received;
    return result;
  };

  const auto extension = UserExtension::FindByRosetteId(request);
  if (!extension) {
    Logger::Error(prefix + "Failed to retrieve User Extension.");
    return finish(kNoExtension);
  }
  JSON::ValuePtr reply;
  // The pipe is held locally until the reply has passed its checks, so a failure leaves the
  // caller's `keep` as it was.
  std::shared_ptr<Pipe> kept;
  if (!extension->RunOperation(message, reply, keep != nullptr ? &kept : nullptr, ReplyWaitOf(op, args))) {
    Logger::Error(prefix + "Failed to run the requested operation.");
    return finish(kNoExtension);
  }
  if (!reply || !reply->IsObject()) {
    Logger::Error(prefix + "Invalid JSON structure returned by the sub-process! Current structure: " +
                  TextOf(reply, "NULL"));
    return finish(kBadAnswer);
  }
  Logger::Internal(prefix + "Result object: " + reply->ToString());
  const JSON::ValuePtr rcValue = reply->GetMember("rc");
  std::int32_t rc = 0;
  try {
    // Throwing here joins a missing or non-numeric "rc" with a number that GetInt rejects: the
    // three end in the same handler and answer 3.
    if (!rcValue || !rcValue->IsNumber()) throw std::invalid_argument("rc");
    rc = rcValue->GetInt();
  } catch (const std::exception&) {
    Logger::Error(prefix + "JSON field [rc] is missing!");
    return finish(kBadAnswer);
  }
  // The helper's code is handed on before "content" is looked at, so a failing reply need not
  // carry one.
  if (rc != 0) {
    Logger::Error(prefix + "Execute failed! Sub-process return code: [" + std::to_string(rc) + "]");
    return finish(rc);
  }
  // Required even where the caller has no use for it: a reply with "rc" 0 but no "content" is
  // answered with 3.
  const JSON::ValuePtr answer = reply->GetMember("content");
  if (!answer) {
    Logger::Error(prefix + "JSON field [content] is missing!");
    return finish(kBadAnswer);
  }
  received = answer->Clone();
  if (keep != nullptr) *keep = kept;
  return finish(0);
}

namespace {

// Sends the operation "run" with `action` and checks the kind of the helper's
// content: 0 with the content when it is of the kind `accepts` asks for, 3
// with the caller's error line when it is not, the sender's code otherwise.
std::int32_t RunOperationByUserExtensionChecked(const RosetteRequestInfo& request, const JSON::ValuePtr& action,
                                                bool (JSON::Value::*accepts)() const, const std::string& caller,
                                                JSON::ValuePtr& content, std::shared_ptr<Pipe>* keep = nullptr) {
  // A local value receives the reply because the inner call resets its output on failure; the
  // caller's `content` is written only once the kind has been confirmed.
  JSON::ValuePtr received;
  const std::int32_t code = RunOperationByUserExtension(request, "run", action, received, keep);
  if (code != 0) return code;
  if (!received || !((*received).*accepts)()) {
    Logger::Error("[Operations::AsUser::" + caller +
                  "] Invalid JSON structure returned by the sub-process! Current structure: " + TextOf(received, "NULL"));
    return kBadAnswer;
  }
  content = received;
  return 0;
}

}  // namespace

// The entries of `parameters` become members of the action beside "action" itself. One of them,
// "wait", also decides how long the reply is awaited: with true it comes after the program has
// finished, otherwise as soon as the start has been taken on. On success `answer` is a JSON
// object.
std::int32_t ExecuteCmd(const RosetteRequestInfo& request, const std::map<std::string, JSON::ValuePtr>& parameters,
                        JSON::ValuePtr& answer, std::shared_ptr<Pipe>* keep) {
  Logger::Debug("[Operations::AsUser::ExecuteCmd] Trying to launch this command line AsUser!");
  auto action = JSON::MakeObject();
  action->Set("action", JSON::MakeString("Execute", false));
  for (const auto& [name, value] : parameters) action->Set(name, value);
  return RunOperationByUserExtensionChecked(request, action, &JSON::Value::IsObject, "ExecuteCmd", answer, keep);
}

// Code 0 alone does not mean that the folder was made. An empty path returns 0 with `created`
// false and never reaches the helper, and a helper that answers false gives the same pair. After a
// non-zero code `created` still has its old value.
std::int32_t MakeFolder(const RosetteRequestInfo& request, const std::string& path, bool& created) {
  if (path.empty()) {
    created = false;
    Logger::Error("[Operations::AsUser::MakeFolder] Empty string was given");
    return 0;
  }
  Logger::Debug("[Operations::AsUser::MakeFolder] Trying to create this folder: \"" + path + "\"");
  auto args = JSON::MakeObject();
  args->Set("action", JSON::MakeString("mkdir", false));
  args->Set("path", JSON::MakeString(path, false));
  JSON::ValuePtr content;
  const std::int32_t code = RunOperationByUserExtensionChecked(request, args, &JSON::Value::IsBool, "MakeFolder", content);
  if (code != 0) return code;
  created = content->IsTrue();
  if (created) Logger::Debug("[Operations::AsUser::MakeFolder] Call successful!");
  return 0;
}

// `response` is replaced only when 0 is returned. A content that is not a string counts as an
// unusable reply and gives 3.
std::int32_t CallWebService(const RosetteRequestInfo& request, const std::string& url, const std::string& argument,
                            std::string& response, bool authenticate) {
  Logger::Internal("[Operations::AsUser::CallWebService] Trying to use the Web service \"" + url + "\" with this arg: [" +
                   argument + "]");
  auto args = JSON::MakeObject();
  args->Set("action", JSON::MakeString("CallWS", false));
  args->Set("arg", JSON::MakeString(argument, true));
  args->Set("url", JSON::MakeString(url, false));
  // Without authentication the member is left out altogether, not sent as false.
  if (authenticate) args->Set("auth", JSON::MakeTrue());
  JSON::ValuePtr content;
  const std::int32_t code =
      RunOperationByUserExtensionChecked(request, args, &JSON::Value::IsString, "CallWebService", content);
  if (code != 0) return code;
  response = content->GetString();
  Logger::Internal("[Operations::AsUser::CallWebService] Call successful: " + response);
  return 0;
}

namespace {

using ToolBox::Quoted;

// The object of the action "run" `action`, to which the caller adds its
// members.
JSON::ObjectPtr Action(const char* action) {
  auto args = JSON::MakeObject();
  args->Set("action", JSON::MakeString(action, false));
  return args;
}

// Sends an action whose content is a Boolean and sets `flag` from it, with
// the caller's "Call successful!" line when it is true.
std::int32_t RunBooleanAction(const RosetteRequestInfo& request, const JSON::ValuePtr& action, const std::string& caller,
                              bool& flag) {
  // `flag` is set only after a usable reply, so callers must test the code before they read it.
  JSON::ValuePtr content;
  const std::int32_t code = RunOperationByUserExtensionChecked(request, action, &JSON::Value::IsBool, caller, content);
  if (code != 0) return code;
  flag = content->IsTrue();
  if (flag) Logger::Debug("[Operations::AsUser::" + caller + "] Call successful!");
  return 0;
}

}  // namespace

// `kind` and `access` are passed to the helper as plain numbers without being interpreted or
// range-checked here. As with MakeFolder, an empty path is a "no" with code 0, not a failure.
std::int32_t CheckFile(const RosetteRequestInfo& request, const std::string& path, int kind, int access, bool& result) {
  if (path.empty()) {
    result = false;
    Logger::Error("[Operations::AsUser::CheckFile] Empty string given");
    return 0;
  }
  Logger::Debug("[Operations::AsUser::CheckFile] Trying to check props [" + std::to_string(kind) + "/" +
                std::to_string(access) + "] for this file: " + Quoted(path));
  auto args = Action("checkFile");
  args->Set("path", JSON::MakeString(path, true));
  args->Set("kind", JSON::MakeNumber(std::to_string(kind)));
  args->Set("access", JSON::MakeNumber(std::to_string(access)));
  return RunBooleanAction(request, args, "CheckFile", result);
}

// Two codes come back. The return value tells whether the exchange worked and its fields could be
// read; `downloadRc` is what the helper reported about the download, so a return of 0 still
// requires a look at it. `output` goes in as the wanted destination and comes back as the path
// that the helper names.
std::int32_t DownloadMedia(const RosetteRequestInfo& request, std::string& output, const MediaInfo& media,
                           std::int32_t& downloadRc, int progressLowerBound, int progressHighBound) {
  const std::string prefix = "[Operations::AsUser::DownloadMedia] ";
  Logger::Debug(prefix + "Params:\n\t-output: [" + output + "]\n\t-fileToDl: [" + media.ToString() +
                "]\n\t-progressLowerBound: [" + std::to_string(progressLowerBound) + "]\n\t-progressHighBound: [" +
                std::to_string(progressHighBound) + "]");
  auto args = Action("DownloadMedia");
  args->Set("dest", JSON::MakeString(output, true));
  args->Set("mi", media.ToJSON());
  args->Set("proglow", JSON::MakeNumber(std::to_string(progressLowerBound)));
  args->Set("proghigh", JSON::MakeNumber(std::to_string(progressHighBound)));
  JSON::ValuePtr content;
  const std::int32_t code =
      RunOperationByUserExtensionChecked(request, args, &JSON::Value::IsObject, "DownloadMedia", content);
  if (code != 0) return code;
  std::int32_t result = 0;
  const JSON::ValuePtr rc = content->GetMember("rc");
  // Set after GetInt has returned, so a number that it rejects is treated like a missing field and
  // `downloadRc` keeps its old value.
  bool rcRead = false;
  if (rc && rc->IsNumber()) {
    try {
      downloadRc = rc->GetInt();
      rcRead = true;
    } catch (const std::exception&) {
    }
  }
  // No early return: "output" is still read after a missing "rc", so the path may be updated even
  // though the function answers 3.
  if (!rcRead) {
    Logger::Error(prefix + "JSON field [rc] is missing!");
    result = kBadAnswer;
  }
  const JSON::ValuePtr path = content->GetMember("output");
  if (path && path->IsString()) {
    output = path->GetString();
    Logger::Debug(prefix + "Output path: " + Quoted(output));
  } else {
    Logger::Error(prefix + "JSON field [output] is missing!");
    result = kBadAnswer;
  }
  return result;
}

// Returns 0 only when the helper reports status 0. Another status, say 5, becomes 128 and is
// itself visible only in the log; a failed exchange keeps its own code.
std::int32_t MakeShortcut(const RosetteRequestInfo& request, const std::vector<std::string>& cmd,
                          const std::string& scName, const std::string& scDesc, const std::string& iconPath,
                          int iconIndex) {
  // This text is for the log only. It joins the words with blanks and without quotes, so {"a b",
  // "c"} prints as "a b c"; the helper gets the array, in which the word boundaries survive.
  std::string commandLine;
  auto words = JSON::MakeArray();
  for (const auto& word : cmd) {
    commandLine += (commandLine.empty() ? "" : " ") + word;
    words->Append(JSON::MakeString(word, true));
  }
  Logger::Debug(
      "[Operations::AsUser::MakeShortcut] Trying to create a shortcut with these parameters through user's worker:"
      "\n\t-cmd: [" + commandLine + "]\n\t-scName: [" + scName + "]\n\t-scDesc: [" + scDesc + "]\n\t-iconPath: [" +
      iconPath + "]\n\t-iconIndex: [" + std::to_string(iconIndex) + "]");
  auto args = Action("mkshortcut");
  args->Set("cmd", words);
  args->Set("scName", JSON::MakeString(scName, true));
  args->Set("scDesc", JSON::MakeString(scDesc, true));
  args->Set("iconPath", JSON::MakeString(iconPath, true));
  args->Set("iconIndex", JSON::MakeNumber(std::to_string(iconIndex)));
  JSON::ValuePtr content;
  const std::int32_t code =
      RunOperationByUserExtensionChecked(request, args, &JSON::Value::IsNumber, "MakeShortcut", content);
  if (code != 0) return code;
  std::int64_t status = 0;
  try {
    status = content->GetInt64();
  } catch (const std::exception&) {
    status = -1;  // a fraction or a number beyond 64 bits is no success either
  }
  Logger::Debug("[Operations::AsUser::MakeShortcut] Shortcut creation stat: " + std::to_string(status));
  // The helper reports its failure as a non-zero status: it is the caller's
  // failure too, never a success.
  if (status != 0) {
    Logger::Error("[Operations::AsUser::MakeShortcut] The helper failed to create the shortcut: [" +
                  std::to_string(status) + "]");
    return kShortcutFailed;
  }
  return 0;
}

// Unlike CheckFile, empty paths are errors here: they answer 15 with `done` false before the
// helper is contacted. Once the request has been sent, `done` changes only with code 0, and 0 with
// `done` false means that the helper answered but did not do the work.
std::int32_t ProcessFile(const RosetteRequestInfo& request, int type, const std::string& src, const std::string& dest,
                         bool& done) {
  if (src.empty()) {
    done = false;
    Logger::Error("[Operations::AsUser::ProcessFile] Empty source given");
    return kBadPath;
  }
  // Deleting is the one type that needs no destination; for it an empty `dest` is sent along as it
  // is.
  if (type != kProcessDelete && dest.empty()) {
    done = false;
    Logger::Error("[Operations::AsUser::ProcessFile] Empty destination given");
    return kBadPath;
  }
  Logger::Debug("[Operations::AsUser::ProcessFile] Trying to do operation with these parameters:\n[ProcessingType]:[" +
                std::to_string(type) + "]\n[src]:[" + src + "]\n[dest]:[" + dest + "]\n");
  auto args = Action("processFile");
  args->Set("type", JSON::MakeNumber(std::to_string(type)));
  args->Set("src", JSON::MakeString(src, true));
  args->Set("dest", JSON::MakeString(dest, true));
  return RunBooleanAction(request, args, "ProcessFile", done);
}

// The numbers are sent as decimal strings. That keeps the 64-bit ones exact: 18446744073709551615
// would be rounded by a JSON reader that holds numbers as doubles. The receiver has to convert
// them back, `lparam` as a signed value.
JSON::ObjectPtr PostStatusArgument(const std::string& window, std::uint32_t label, std::uint64_t wparam,
                                   std::int64_t lparam) {
  auto args = JSON::MakeObject();
  args->Set("wnd", JSON::MakeString(window, true));
  args->Set("label", JSON::MakeString(std::to_string(label), true));
  args->Set("lparam", JSON::MakeString(std::to_string(lparam), true));
  args->Set("wparam", JSON::MakeString(std::to_string(wparam), true));
  return args;
}

// Uses the operation "postStatus" itself instead of an action under "run", which also selects the
// short wait. The content is dropped without a kind check, so 0 says that the helper took the
// message on, not what the window did with it.
std::int32_t PostMessageToWindow(const RosetteRequestInfo& request, const std::string& window, std::uint32_t label,
                                 std::uint64_t wparam, std::int64_t lparam) {
  Logger::Debug("[Operations::AsUser::PostMessageToWindow] Trying to post this message AsUser:\n\t-window: [" + window +
                "]\n\t-label: [" + std::to_string(label) + "]\n\t-wparam: [" + std::to_string(wparam) +
                "]\n\t-lparam: [" + std::to_string(lparam) + "]");
  JSON::ValuePtr content;
  return RunOperationByUserExtension(request, "postStatus", PostStatusArgument(window, label, wparam, lparam), content);
}

}  // namespace AsUser
}  // namespace Operations
