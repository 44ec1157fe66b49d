// The tray start of the long launcher functions: a tray messenger for the
// request starts the tray program in the user's session. Its outcome never
// changes the function's answer.
#pragma once

#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

void StartTrayForRequest(const RosetteRequestInfo& request);

}  // namespace FunctionalCore
