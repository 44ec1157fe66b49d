// Handler of "discoverAllInstall": refused only during a self-update.
#include "launcher/functions/discover_worker.h"
#include "launcher/functions/function_gate.h"
#include "launcher/functions/function_handlers.h"

namespace FunctionalCore {

// The worker goes to RunGated as a callable that captures the request, params and result by
// reference, so the answer is written straight into the caller's `result`. The comment parameter
// is left untouched.
int DiscoverAllInstalls(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                        std::string& /*comment*/) {
  const GateRules rules{"DISCOVER ALL INSTALLS", BusyRule::kSelfUpdateLocked, {}, false, 0, 0};
  return RunGated(rules, request, [&] { return DiscoverAllInstall(request, params, result); });
}

}  // namespace FunctionalCore
