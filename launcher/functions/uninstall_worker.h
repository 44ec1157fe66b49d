// The worker behind "uninstall" (and the first half of "reinstallMedia"):
// runs the installation's uninstall script and returns when it has ended.
//
// The installation is always one of the registry store: a page's target path
// is taken only when an installation of the store lies there. The script
// ("Uninstall.sh" at the installation's root, run by /bin/sh) and the
// installer's pipe server must be files that only root can change (see
// platform/trusted_program.h), since the daemon runs them as root. Silently,
// the daemon runs the script with "-quiet" and its output goes to a log file
// of the folder UNINSTALL_LOGS; interactively, the user's helper runs it with
// "ONLINE" while the daemon serves the installer's pipe, and after a success
// the daemon runs it with "CLEANUP". Codes: 0, 109, 220 to 227.
//
// Callable from any worker (reinstall): it takes only the installation's own
// lock id, not UNINSTALL_LOCK_ID, which belongs to the "uninstall" handler.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

int UninstallInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params);

// The pause before the interactive form's cleanup (5000 ms), changed by tests.
void SetUninstallCleanupDelayForTests(std::uint32_t milliseconds);

}  // namespace FunctionalCore
