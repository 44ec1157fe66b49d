// The worker behind "selfUpdate": fetches and checks the launcher's new
// package and starts the update program; sets gUpdateStarted (lock_table.h)
// once that program runs. Declared here, defined with the worker's own files.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

int SelfUpdateInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params);

}  // namespace FunctionalCore
