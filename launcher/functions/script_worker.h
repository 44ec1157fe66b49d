// The worker behind "runScript": runs a customer script of the script
// repository as the user; `comment` receives the script's message when it
// failed. Declared here, defined with the worker's own files.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

int RunScriptInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                  std::string& comment);

}  // namespace FunctionalCore
