// Handler of "selfUpdate": refused while the lock table holds anything; it
// holds SELF_UPDATE_LOCK, probes the update marker and shows the tray.
#include "launcher/core/logger.h"
#include "launcher/functions/function_gate.h"
#include "launcher/functions/function_handlers.h"
#include "launcher/functions/self_update_worker.h"
#include "launcher/process/update_program.h"
#include "platform/named_lock.h"

namespace FunctionalCore {

namespace {

// The named object the update program holds while it runs.
constexpr const char* kUpdateMarker = UpdateProgram::kMarker;

// The marker is a lock that vanishes with its holder, so a marker left by an
// update that died is simply not held: when it is held, an update program is
// alive and a second one must not start, whether or not this daemon run
// started it.
int ProbeUpdateMarker() {
  // A restart of the unit removes the marker with the runtime folder while
  // the update program runs on: the program itself, known from the
  // strongbox's owner records, also counts.
  if (!platform::IsNamedObjectHeld(kUpdateMarker) && !UpdateProgram::Running()) {
    Logger::Debug("[FunctionalCore::SelfUpdate] The mutex does not exists! No update is running, we can do it");
    return 0;
  }
  Logger::Debug("[FunctionalCore::SelfUpdate] The mutex exists! An update is already running.");
  return 210;
}

}  // namespace

int SelfUpdate(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& /*result*/,
               std::string& /*comment*/) {
  const GateRules rules{"SELF UPDATE", BusyRule::kAnyEntry, {SELF_UPDATE_LOCK}, true, 2, 0};
  return RunGated(
      rules, request, [&] { return SelfUpdateInt2(request, params); }, ProbeUpdateMarker);
}

}  // namespace FunctionalCore
