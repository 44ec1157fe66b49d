#include "launcher/functions/tray_start.h"

#include "launcher/process/systray_coms.h"

namespace FunctionalCore {

// The messenger starts the tray through the request's user extension and logs
// its own failures (no tray program beside the daemon, a helper that cannot
// start it); the function goes on either way, so the outcome is not kept.
void StartTrayForRequest(const RosetteRequestInfo& request) { SystrayComs(request).StartSystray(); }

}  // namespace FunctionalCore
