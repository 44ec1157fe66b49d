// The install workers behind "installMedia", "installMultiMedia" and
// "reinstallMedia". `result` is the answer's content slot. Declared here,
// defined with the workers' own files.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

int InstallAsMultiMedia(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result);
int InstallMultiMediaInt(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result);
// The slice of the tray's progress bar that download `index` of `count`
// may use: each bound rounded up, so the last slice ends at exactly 100.
std::pair<int, int> DownloadProgressRange(std::size_t index, std::size_t count);
int ReinstallInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result);

}  // namespace FunctionalCore
