// Handler of "uninstall": one uninstall at a time; it holds
// UNINSTALL_LOCK_ID and shows the tray.
#include "launcher/functions/function_gate.h"
#include "launcher/functions/function_handlers.h"
#include "launcher/functions/uninstall_worker.h"

namespace FunctionalCore {

namespace {

// The call of the uninstall worker. Until the daemon has it, the call is
// refused with a comment; with it, this becomes
// `return UninstallInt2(request, params);`.
int RunUninstallInt2(const RosetteRequestInfo& /*request*/, const JSON::ValuePtr& /*params*/, std::string& comment) {
  return FunctionNotAvailable("uninstall", comment);
}

}  // namespace

int Uninstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& /*result*/,
              std::string& comment) {
  const GateRules rules{"UNINSTALL", BusyRule::kUninstallLocked, {UNINSTALL_LOCK_ID}, true, 2, 2};
  return RunGated(rules, request, [&] { return RunUninstallInt2(request, params, comment); });
}

}  // namespace FunctionalCore
