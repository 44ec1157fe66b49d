/*
 * Turns the form fields of one launcher-function call into an outcome. Handle checks the required
 * fields, the protocol version and the user extension before it decrypts and parses the argument,
 * looks up the named function and calls its handler. Each refusal returns at once with its code,
 * so later steps rely on what earlier ones established. The only state kept here between calls is
 * the decryptor override, which Decrypt reads under its mutex.
 */
#include "launcher/web/function_route.h"

#include <mutex>
#include <utility>

#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/functions/function_table.h"
#include "launcher/process/user_extension.h"
#include "launcher/web/argument_decryption.h"
#include "launcher/web/daemon_version.h"

namespace FunctionRoute {

namespace {

constexpr const char* kPrefix = "[LauncherFrontEnd::HandleRequest] ";

// Guards gDecryptor, which only tests change.
std::mutex gDecryptorMutex;
ArgumentDecryptor gDecryptor;

// Copies the override under the lock and calls the copy after releasing it, so a long decryption
// holds up no other request and a concurrent change cannot destroy the function while it runs.
bool Decrypt(const RosetteRequestInfo& request, const std::string& argument, std::string& plain) {
  ArgumentDecryptor decryptor;
  {
    std::lock_guard<std::mutex> lock(gDecryptorMutex);
    decryptor = gDecryptor;
  }
  if (decryptor) return decryptor(request, argument, plain);
  return Operations::DecryptArgument(request, argument, plain);
}

// An absent key and a key with an empty value both give "", so the emptiness checks in Handle
// cover both cases.
std::string Text(const RequestParameters& parameters, const char* key) {
  std::string value;
  FindQueryParameter(parameters, key, value);
  return value;
}

// Code 103 with its comment when the page's protocol version is outside the
// daemon's levels; 0 otherwise.
RouteOutcome CheckProtocol(const RosetteRequestInfo& request, const std::string& versionText) {
  const DaemonVersion version = request.GetDaemonVersion();
  // Must come first: the two comparisons below need a version that could be parsed.
  if (!version.IsValid()) return {103, nullptr, "Cannot parse the given Daemon level: " + versionText};
  const DaemonVersion current = DaemonVersion::GetCurrentLevel();
  if (version.IsGreater(current)) {
    return {103, nullptr, "Required daemon level is above the current daemon level: " + current.ToString()};
  }
  const DaemonVersion compatibility = DaemonVersion::GetCompatibilityLevel();
  if (version.IsLower(compatibility)) {
    return {103, nullptr,
            "Required daemon level is lower than compatibility daemon level: " + compatibility.ToString()};
  }
  return {0, nullptr, ""};
}

// The handler's params: the launch functions get a copy that says whether a
// shortcut is wanted; the others get the caller's Object itself.
JSON::ValuePtr ParamsFor(const FunctionalCore::FunctionEntry& entry, const JSON::ValuePtr& params) {
  if (!entry.setsCreateShortcut) return params;
  // The copy matters on failure: Handle puts the caller's call into the answer, and setting the
  // flag on the original would make it show a field the page never sent.
  JSON::ValuePtr copy = params->Clone();
  // The cast is unchecked; it relies on Handle having refused params that are not an Object.
  std::static_pointer_cast<JSON::Object>(copy)->Set("createShortcut", JSON::MakeBool(entry.createShortcut));
  return copy;
}

}  // namespace

void SetArgumentDecryptorForTests(ArgumentDecryptor decryptor) {
  std::lock_guard<std::mutex> lock(gDecryptorMutex);
  gDecryptor = std::move(decryptor);
}

RouteOutcome Handle(const RequestParameters& parameters) {
  Logger::Debug(std::string(kPrefix) + "Inc function section.");
  const std::string version = Text(parameters, "version");
  const std::string rosetteId = Text(parameters, "rosetteId");
  const std::string cryptws = Text(parameters, "cryptws");
  const std::string argument = Text(parameters, "arg");
  // The order decides which code the page sees: a request lacking both version and arg gets 91,
  // not 92.
  if (version.empty()) return {91, nullptr, ""};
  if (rosetteId.empty()) return {110, nullptr, ""};
  if (cryptws.empty()) return {107, nullptr, ""};
  if (argument.empty()) return {92, nullptr, "no argument string given!"};

  const RosetteRequestInfo request(rosetteId, Text(parameters, "castgc"), cryptws, Text(parameters, "rosette"),
                                   version, Text(parameters, "xqvn_transient_auth_url"));
  Logger::Info(std::string(kPrefix) + "Request info: " + request.ToString());
  if (RouteOutcome refused = CheckProtocol(request, version); refused.code != 0) return refused;

  // Only the field's presence counts, so "awaitBinding=0" waits too. The result is ignored because
  // InitializeExtension on the next line decides whether the call goes on.
  if (parameters.count("awaitBinding") != 0) LauncherFrontEnd::AwaitBinding(rosetteId, true);
  if (!UserExtension::InitializeExtension(rosetteId)) return {18, nullptr, ""};

  std::string text;
  // An empty plain text counts as a failed decryption, so it ends with 102 here rather than with a
  // parse error.
  if (!Decrypt(request, argument, text) || text.empty()) {
    return {102, nullptr, "Failed to decrypt operation arguments' string!"};
  }

  JSON::Driver document;
  if (!document.ParseUntrusted(text)) return {95, nullptr, "Failed to parse this string as a JSON Object: [" + text + "]"};
  const JSON::ValuePtr call = document.GetRoot();
  if (!call || !call->IsObject()) {
    return {95, nullptr, "Invalid JSON data (expecting a JSON object): [" + text + "]"};
  }
  const JSON::ValuePtr name = call->GetMember("functionName");
  if (!name || !name->IsString()) {
    return {96, nullptr, "Incorrect JSON string! Invalid type in this field [functionName]: [" + text + "]"};
  }
  const JSON::ValuePtr params = call->GetMember("params");
  if (!params || !params->IsObject()) {
    return {96, nullptr, "Incorrect JSON string! Invalid type in the field [params]: [" + text + "]"};
  }
  const FunctionalCore::FunctionEntry* entry = FunctionalCore::FindFunction(name->GetString());
  if (entry == nullptr) return {97, nullptr, "Unsupported function name: [" + name->GetString() + "]"};

  RouteOutcome outcome;
  // The handler returns the code and fills content and comment through its last two arguments.
  outcome.code = entry->handler(request, ParamsFor(*entry, params), outcome.content, outcome.comment);
  if (outcome.code != 0) {
    // A failure shows the whole call beside whatever the handler produced.
    const JSON::ObjectPtr failure = JSON::MakeObject();
    // "params" holds the whole call here, so the handler's own parameters sit one level deeper,
    // beside "functionName". With code 0 the handler's content goes out unwrapped.
    failure->Set("params", call);
    if (outcome.content) failure->Set("result", outcome.content);
    outcome.content = failure;
  }
  return outcome;
}

}  // namespace FunctionRoute
