// Handlers of the four launch functions: refused only during a self-update;
// the two start functions show the tray.
#include "launcher/functions/function_gate.h"
#include "launcher/functions/function_handlers.h"
#include "launcher/functions/launch_worker.h"

namespace FunctionalCore {

namespace {

// The one place the launch worker is called from. Until the daemon has the
// worker, the call is refused with a comment; with it, this becomes
// `return ExecInternalInt(request, params);`.
int RunLaunchWorker(const RosetteRequestInfo& /*request*/, const JSON::ValuePtr& /*params*/,
                    const std::string& functionName, std::string& comment) {
  return FunctionNotAvailable(functionName, comment);
}

int RunLaunch(const GateRules& rules, const std::string& functionName, const RosetteRequestInfo& request,
              const JSON::ValuePtr& params, std::string& comment) {
  return RunGated(rules, request, [&] { return RunLaunchWorker(request, params, functionName, comment); });
}

GateRules ShortcutRules(const std::string& bannerWord) {
  return {bannerWord, BusyRule::kSelfUpdateLocked, {}, false, 0, 0};
}

const GateRules kLaunchRules{"LAUNCH CYGNETINSTALL", BusyRule::kSelfUpdateLocked, {}, true, 0, 0};

}  // namespace

int CreateShortcutCygnetInstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params,
                                JSON::ValuePtr& /*result*/, std::string& comment) {
  return RunLaunch(ShortcutRules("CREATE SHORTCUT CYGNETINSTALL"), "createShortcutFromCygnetInstall", request, params,
                   comment);
}

int CreateShortcut(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& /*result*/,
                   std::string& comment) {
  return RunLaunch(ShortcutRules("CREATE SHORTCUT"), "createShortcut", request, params, comment);
}

int StartCygnet(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                std::string& comment) {
  return LaunchCygnetInstall(request, params, result, comment);
}

int LaunchCygnetInstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& /*result*/,
                        std::string& comment) {
  return RunLaunch(kLaunchRules, "startCygnetinstall", request, params, comment);
}

}  // namespace FunctionalCore
