// The launch worker behind "createShortcutFromCygnetInstall", "createShortcut",
// "startCygnet" and "startCygnetinstall": starts an installed product's
// application through the user's helper, or makes its shortcut (params carry
// "createShortcut"). Declared here, defined with the worker's own files.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

int ExecInternalInt(const RosetteRequestInfo& request, const JSON::ValuePtr& params);

}  // namespace FunctionalCore
