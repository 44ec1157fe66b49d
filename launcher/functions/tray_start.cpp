#include "launcher/functions/tray_start.h"

#include "launcher/core/logger.h"

namespace FunctionalCore {

// The tray messenger is not part of this daemon yet; until it is, the start
// is only logged. Its replacement builds a SystrayComs for the request and
// calls StartSystray, discarding the messenger and the outcome.
void StartTrayForRequest(const RosetteRequestInfo& request) {
  Logger::Debug("[FunctionalCore::StartTrayForRequest] No tray messenger in this daemon: the tray is not started for " +
                request.rosetteId);
}

}  // namespace FunctionalCore
