// The worker behind "uninstall" (and the first half of "reinstallMedia"):
// runs the installation's uninstall script and returns when it has ended.
// Declared here, defined with the worker's own files.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

int UninstallInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params);

}  // namespace FunctionalCore
