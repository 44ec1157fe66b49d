// Handlers of the four launch functions: refused only during a self-update;
// the two start functions show the tray.
#include "launcher/functions/function_gate.h"
#include "launcher/functions/function_handlers.h"
#include "launcher/functions/launch_worker.h"

namespace FunctionalCore {

namespace {

// The lambda holds `request` and `params` by reference, so it is valid only until this call
// returns. The worker gets no function name: the four handlers differ only in the rules they pass
// here.
int RunLaunch(const GateRules& rules, const RosetteRequestInfo& request, const JSON::ValuePtr& params) {
  return RunGated(rules, request, [&] { return ExecInternalInt(request, params); });
}

// Both shortcut functions share these rules and differ only in the banner word.
GateRules ShortcutRules(const std::string& bannerWord) {
  return {bannerWord, BusyRule::kSelfUpdateLocked, {}, false, 0, 0};
}

// Besides the banner word, only the fourth value differs from ShortcutRules: true here, false
// there.
const GateRules kLaunchRules{"LAUNCH CYGNETINSTALL", BusyRule::kSelfUpdateLocked, {}, true, 0, 0};

}  // namespace

// Neither `result` nor `comment` is touched, so the outcome reaches the caller through the return
// code alone.
int CreateShortcutCygnetInstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params,
                                JSON::ValuePtr& /*result*/, std::string& /*comment*/) {
  return RunLaunch(ShortcutRules("CREATE SHORTCUT CYGNETINSTALL"), request, params);
}

int CreateShortcut(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& /*result*/,
                   std::string& /*comment*/) {
  return RunLaunch(ShortcutRules("CREATE SHORTCUT"), request, params);
}

// Forwards everything unchanged, so both start functions run under the same rules and banner word.
int StartCygnet(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                std::string& comment) {
  return LaunchCygnetInstall(request, params, result, comment);
}

int LaunchCygnetInstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& /*result*/,
                        std::string& /*comment*/) {
  return RunLaunch(kLaunchRules, request, params);
}

}  // namespace FunctionalCore
