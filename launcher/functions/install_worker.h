// The install workers behind "installMedia", "installMultiMedia" and
// "reinstallMedia". `result` is the answer's content slot. Declared here,
// defined with the workers' own files.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

int InstallAsMultiMedia(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result);
int InstallMultiMediaInt(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result);
int ReinstallInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result);

}  // namespace FunctionalCore
