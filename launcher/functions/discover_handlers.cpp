// Handler of "discoverAllInstall": refused only during a self-update.
#include "launcher/functions/discover_worker.h"
#include "launcher/functions/function_gate.h"
#include "launcher/functions/function_handlers.h"

namespace FunctionalCore {

namespace {

// The call of the discovery worker. Until the daemon has it, the call is
// refused with a comment; with it, this becomes
// `return DiscoverAllInstall(request, params, result);`.
int RunDiscoverAllInstall(const RosetteRequestInfo& /*request*/, const JSON::ValuePtr& /*params*/,
                          JSON::ValuePtr& /*result*/, std::string& comment) {
  return FunctionNotAvailable("discoverAllInstall", comment);
}

}  // namespace

int DiscoverAllInstalls(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                        std::string& comment) {
  const GateRules rules{"DISCOVER ALL INSTALLS", BusyRule::kSelfUpdateLocked, {}, false, 0, 0};
  return RunGated(rules, request, [&] { return RunDiscoverAllInstall(request, params, result, comment); });
}

}  // namespace FunctionalCore
