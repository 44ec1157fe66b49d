/*
 * Turns a URL path, verb and body into a typed response. HandleRequest serves the page on "iframe"
 * for GET and HEAD; other paths need POST, have their body parsed into parameters and go through
 * RoutePost, whose outcome Answer wraps as JSON. AwaitBinding serves both the getIdStat and the
 * function route and can hold the calling thread for seconds. MayWait tells from path and body
 * alone whether a request could do so.
 */
#include "launcher/web/launcher_front_end.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/core/log_limits.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/installer_version.h"
#include "launcher/foundation/json_value.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/functions/lock_table.h"
#include "launcher/process/shared_data.h"
#include "launcher/process/user_extension.h"
#include "launcher/process/user_session.h"
#include "launcher/web/daemon_version.h"
#include "launcher/web/function_route.h"
#include "launcher/web/iframe_page.h"
#include "launcher/web/return_code.h"

namespace {

constexpr const char* kPrefix = "[LauncherFrontEnd::HandleRequest] ";
constexpr const char* kJson = "application/json";
// With the pause below, a waiting request gives up after about 15 x 1000 ms, or 15 seconds.
constexpr int kBindingAttempts = 15;
constexpr std::uint32_t kBindingPauseMs = 1000;

// Sleeps `milliseconds` in short slices; false as soon as the daemon stops,
// so a waiting request does not hold up the server's stop.
bool PauseUnlessStopping(std::uint32_t milliseconds) {
  constexpr std::uint32_t kSlice = 50;
  // A pause of 1000 ms takes 20 slices, so a stop is noticed after about 50 ms. Other lengths
  // round up to whole slices: 120 would sleep 150 ms.
  for (std::uint32_t slept = 0; slept < milliseconds; slept += kSlice) {
    if (LauncherCore::IsStopRequested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSlice));
  }
  // Catches a stop requested during the last slice, which the loop no longer checks.
  return !LauncherCore::IsStopRequested();
}

FrontEndResponse Answer(const RouteOutcome& outcome) {
  return MakeTypedContent(kJson,
                          ReturnCode::BuildJSONReponseObjectFromValue(outcome.code, outcome.content, outcome.comment));
}

// Both version routes share the first three fields; rosetteId matters only for getVersionEx, which
// adds the rest.
JSON::ValuePtr VersionObject(const std::string& path, const std::string& rosetteId) {
  const JSON::ObjectPtr version = JSON::MakeObject();
  version->Set("daemon", JSON::MakeString(DaemonVersion::GetCurrentLevel().ToString(), true));
  version->Set("build", JSON::MakeString(DaemonVersion::GetBuildLevel().ToString(), true));
  const InstallerVersionInfo installed = ToolBox::GetLauncherInstallerVersion();
  version->Set("msi", JSON::MakeString(installed.version, true));
  if (path == "getVersionEx") {
    version->Set("type", JSON::MakeString(installed.type, true));
    version->Set("osds", JSON::MakeString(ToolBox::GetOsCode(), true));
    // The page must bind when nothing ties this id to a user: no helper, no
    // user remembered for it, and no single active session to fall back on.
    std::string user;
    UserSession session;
    // The tests run from left to right and end at the first hit: when a helper is found, needBind
    // is false and neither the cache nor the sessions are asked. The values written to user and
    // session are not used, only whether the lookups succeed.
    const bool needBind = !UserExtension::Find(rosetteId) && !UserExtension::GetUserInCache(rosetteId, user) &&
                          !UserSession::GetActiveSession(session, "");
    version->Set("needBind", JSON::MakeBool(needBind));
  }
  return version;
}

// The routes reached by POST, after the body was read.
RouteOutcome RoutePost(const std::string& path, const RequestParameters& parameters) {
  std::string rosetteId;
  FindQueryParameter(parameters, "rosetteId", rosetteId);
  if (path == "isDaemonBusy") {
    Logger::Debug(std::string(kPrefix) + "Inc isDaemonBusy section.");
    return {0, JSON::MakeBool(FunctionalCore::IsBlockingOperationsAreRunning()), ""};
  }
  if (path == "getIdStat") {
    Logger::Debug(std::string(kPrefix) + "Inc " + path + " section.");
    if (rosetteId.empty()) return {110, nullptr, ""};
    const bool wait = parameters.count("wait") != 0;
    // An id without a running helper is a normal answer, code 0 with false; only a missing id is
    // an error.
    return {0, JSON::MakeBool(LauncherFrontEnd::AwaitBinding(rosetteId, wait)), ""};
  }
  if (path == "getVersion" || path == "getVersionEx") {
    Logger::Debug(std::string(kPrefix) + "Inc " + path + " section.");
    return {0, VersionObject(path, rosetteId), ""};
  }
  if (path == "function") return FunctionRoute::Handle(parameters);
  return {90, nullptr, "Unknown main function name: " + path};
}

}  // namespace

FrontEndResponse MakeTypedContent(const char* contentType, std::string body) {
  return FrontEndResponse{contentType, std::move(body)};
}

// Leaves value untouched when the key is missing, so callers start with an empty string or their
// own default.
bool FindQueryParameter(const RequestParameters& parameters, const std::string& key, std::string& value) {
  const auto found = parameters.find(key);
  if (found == parameters.end()) return false;
  value = found->second;
  return true;
}

RequestParameters ParseFormBody(const std::string& body) {
  RequestParameters parameters;
  if (body.empty()) return parameters;
  std::vector<std::string> pieces;
  ToolBox::Split(body, "&", pieces);
  for (const std::string& piece : pieces) {
    const auto equals = piece.find('=');
    if (equals == std::string::npos) continue;
    // Splitting at the first "=" and decoding only afterwards keeps an encoded "&" or "=" inside
    // its value. For example, "a=1&b&c=x=y" gives a as "1" and c as "x=y", while b is dropped.
    // Keys stay undecoded, and the last of several equal keys wins.
    parameters[piece.substr(0, equals)] = ToolBox::UrlDecode(piece.substr(equals + 1));
  }
  return parameters;
}

FrontEndResponse LauncherFrontEnd::HandleRequest(const std::string& urlPath, const std::string& /*urlOption: in the server's line*/,
                                                 const std::string& body, const std::string& verb) {

  if (urlPath.empty()) return Answer({93, nullptr, ""});
  if (urlPath == "iframe") {
    if (verb == "GET" || verb == "HEAD") return MakeTypedContent("text/html", ToolBox::GetIframe());
    return Answer({105, nullptr, ""});
  }
  // Refuses other verbs before the body is parsed or any URL is saved.
  if (verb != "POST") return Answer({105, nullptr, "Invalid HTTP verb. POST required instead of: [" + verb + "]!"});

  const RequestParameters parameters = ParseFormBody(body);
  std::string rosetteId;
  std::string rosetteUrl;
  FindQueryParameter(parameters, "rosetteId", rosetteId);
  FindQueryParameter(parameters, "rosette", rosetteUrl);
  // Runs before routing, so the URL is already stored when a route works with this id. It applies
  // to each POST that carries both fields, whichever path it names.
  if (!rosetteId.empty() && !rosetteUrl.empty()) SharedData::SaveRosetteUrl(rosetteId, rosetteUrl);

  return Answer(RoutePost(urlPath, parameters));
}

// Has to stay in step with RoutePost: a route that gains a wait must be added here too. "function"
// counts as waiting whatever its body says, while getIdStat does so only with a "wait" field,
// whose value is not looked at.
bool LauncherFrontEnd::MayWait(const std::string& urlPath, const std::string& body) {
  if (urlPath == "function") return true;
  return urlPath == "getIdStat" && ParseFormBody(body).count("wait") != 0;
}

bool LauncherFrontEnd::AwaitBinding(const std::string& rosetteId, bool wait) {
  const std::string prefix = "[LauncherFrontEnd/AwaitBinding] ";
  Logger::Debug(prefix + "Check if a UserExtension exists for the rosetteID [" + rosetteId + "]...");
  for (int attempt = 0; attempt < kBindingAttempts; ++attempt) {
    // Looks the helper up anew on each attempt, since it may be registered or start running during
    // the pause. One that is found but not running counts as not bound yet.
    const std::shared_ptr<UserExtension> extension = UserExtension::Find(rosetteId);
    if (extension && extension->IsRunning()) {
      Logger::Internal(prefix + "A UserExtension for the rosetteID [" + rosetteId + "] exists: " +
                       extension->ToString());
      return true;
    }
    // Without wait there is just one look and no sleep.
    if (!wait) break;
    Logger::Internal(prefix + "Sleep for [" + std::to_string(kBindingPauseMs) + "] ms...");
    // A stop ends the wait early and takes the same way out as a timeout: the warning below and
    // false.
    if (!PauseUnlessStopping(kBindingPauseMs)) {
      Logger::Debug(prefix + "The daemon is stopping: no more waiting for the rosetteID [" + rosetteId + "].");
      break;
    }
  }
  Logger::Warn(prefix + "No UserExtension for the rosetteID [" + rosetteId + "] exists!");
  return false;
}
