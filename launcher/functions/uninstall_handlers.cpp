// Handler of "uninstall": one uninstall at a time; it holds
// UNINSTALL_LOCK_ID and shows the tray.
#include "launcher/functions/function_gate.h"
#include "launcher/functions/function_handlers.h"
#include "launcher/functions/uninstall_worker.h"

namespace FunctionalCore {

int Uninstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& /*result*/,
              std::string& /*comment*/) {
  const GateRules rules{"UNINSTALL", BusyRule::kUninstallLocked, {UNINSTALL_LOCK_ID}, true, 2, 2};
  return RunGated(rules, request, [&] { return UninstallInt2(request, params); });
}

}  // namespace FunctionalCore
