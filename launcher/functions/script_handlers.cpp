// Handler of "runScript": never refused as busy; its worker may fill the
// answer's commentary.
#include "launcher/functions/function_gate.h"
#include "launcher/functions/function_handlers.h"
#include "launcher/functions/script_worker.h"

namespace FunctionalCore {

int RunScript(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
              std::string& comment) {
  const GateRules rules{"SCRIPT EXECUTION", BusyRule::kNever, {}, false, 2, 9};
  return RunGated(rules, request, [&] { return RunScriptInt2(request, params, result, comment); });
}

}  // namespace FunctionalCore
