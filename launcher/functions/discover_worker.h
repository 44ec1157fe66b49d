// The worker behind "discoverAllInstall": the installed products matching
// the params, as the answer's content. Declared here, defined with the
// worker's own files.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

int DiscoverAllInstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result);

}  // namespace FunctionalCore
