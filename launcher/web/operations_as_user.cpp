#include "launcher/web/operations_as_user.h"

#include <stdexcept>

#include "launcher/core/logger.h"
#include "launcher/process/user_extension.h"

namespace Operations {
namespace AsUser {
namespace {

constexpr std::int32_t kNoExtension = 2;
constexpr std::int32_t kBadAnswer = 3;

std::string TextOf(const JSON::ValuePtr& value, const char* none) {
  return value ? value->ToString() : std::string(none);
}

}  // namespace

std::int32_t RunOperationByUserExtension(const RosetteRequestInfo& request, const std::string& op,
                                         const JSON::ValuePtr& args, JSON::ValuePtr& content) {
  const std::string prefix = "[Operations::AsUser::RunOperationByUserExtension] ";
  Logger::Internal(prefix + "Trying to execute operations with args:\n\tcInfo = " + request.ToString() + "\n\top = [" +
                   op + "]\n\targs_o = [" + TextOf(args, "null") + "]");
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
  if (!extension->RunOperation(message, reply)) {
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
    if (!rcValue || !rcValue->IsNumber()) throw std::invalid_argument("rc");
    rc = rcValue->GetInt();
  } catch (const std::exception&) {
    Logger::Error(prefix + "JSON field [rc] is missing!");
    return finish(kBadAnswer);
  }
  if (rc != 0) {
    Logger::Error(prefix + "Execute failed! Sub-process return code: [" + std::to_string(rc) + "]");
    return finish(rc);
  }
  const JSON::ValuePtr answer = reply->GetMember("content");
  if (!answer) {
    Logger::Error(prefix + "JSON field [content] is missing!");
    return finish(kBadAnswer);
  }
  received = answer->Clone();
  return finish(0);
}

namespace {

// Sends the operation "run" with `action` and checks the kind of the helper's
// content: 0 with the content when it is of the kind `accepts` asks for, 3
// with the caller's error line when it is not, the sender's code otherwise.
std::int32_t RunOperationByUserExtensionChecked(const RosetteRequestInfo& request, const JSON::ValuePtr& action,
                                                bool (JSON::Value::*accepts)() const, const std::string& caller,
                                                JSON::ValuePtr& content) {
  JSON::ValuePtr received;
  const std::int32_t code = RunOperationByUserExtension(request, "run", action, received);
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

std::int32_t ExecuteCmd(const RosetteRequestInfo& request, const std::map<std::string, JSON::ValuePtr>& parameters,
                        JSON::ValuePtr& answer) {
  Logger::Debug("[Operations::AsUser::ExecuteCmd] Trying to launch this command line AsUser!");
  auto action = JSON::MakeObject();
  action->Set("action", JSON::MakeString("Execute", false));
  for (const auto& [name, value] : parameters) action->Set(name, value);
  return RunOperationByUserExtensionChecked(request, action, &JSON::Value::IsObject, "ExecuteCmd", answer);
}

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

std::int32_t CallWebService(const RosetteRequestInfo& request, const std::string& url, const std::string& argument,
                            std::string& response, bool authenticate) {
  Logger::Internal("[Operations::AsUser::CallWebService] Trying to use the Web service \"" + url + "\" with this arg: [" +
                   argument + "]");
  auto args = JSON::MakeObject();
  args->Set("action", JSON::MakeString("CallWS", false));
  args->Set("arg", JSON::MakeString(argument, true));
  args->Set("url", JSON::MakeString(url, false));
  if (authenticate) args->Set("auth", JSON::MakeTrue());
  JSON::ValuePtr content;
  const std::int32_t code =
      RunOperationByUserExtensionChecked(request, args, &JSON::Value::IsString, "CallWebService", content);
  if (code != 0) return code;
  response = content->GetString();
  Logger::Internal("[Operations::AsUser::CallWebService] Call successful: " + response);
  return 0;
}

}  // namespace AsUser
}  // namespace Operations
