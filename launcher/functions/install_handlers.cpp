// Handlers of the install functions: refused while any blocking operation
// or an update program runs (a reinstall also during an uninstall); they hold INSTALL_LOCK (a
// reinstall UNINSTALL_LOCK_ID first) and show the tray.
#include "launcher/functions/function_gate.h"
#include "launcher/functions/function_handlers.h"
#include "launcher/functions/install_worker.h"

namespace FunctionalCore {

namespace {

// The calls of the install workers.
int RunInstallAsMultiMedia(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                           std::string& /*comment*/) {
  return InstallAsMultiMedia(request, params, result);
}

int RunInstallMultiMediaInt(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                            std::string& /*comment*/) {
  return InstallMultiMediaInt(request, params, result);
}

int RunReinstallInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                     std::string& /*comment*/) {
  return ReinstallInt2(request, params, result);
}

}  // namespace

int Install(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
            std::string& comment) {
  const GateRules rules{"INSTALL", BusyRule::kInstalling, {INSTALL_LOCK}, true, 0, 0};
  return RunGated(rules, request, [&] { return RunInstallAsMultiMedia(request, params, result, comment); });
}

int InstallMulti(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                 std::string& comment) {
  const GateRules rules{"INSTALL MULTI", BusyRule::kInstalling, {INSTALL_LOCK}, true, 3, 1};
  return RunGated(rules, request, [&] { return RunInstallMultiMediaInt(request, params, result, comment); });
}

int Reinstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
              std::string& comment) {
  const GateRules rules{"RE-INSTALL", BusyRule::kReinstalling, {UNINSTALL_LOCK_ID, INSTALL_LOCK}, true, 2, 6};
  return RunGated(rules, request, [&] { return RunReinstallInt2(request, params, result, comment); });
}

}  // namespace FunctionalCore
