// The decryption of a "function" call's argument: the platform's security
// web service named by the request ("cryptws") turns the encrypted "arg" into
// the function request's JSON text.
#pragma once

#include <string>

#include "launcher/web/rosette_request_info.h"

namespace Operations {

// True with the plain text in `plain`; false when nothing may or could be
// decrypted (`plain` is emptied when the request cannot authenticate).
bool DecryptArgument(const RosetteRequestInfo& request, const std::string& argument, std::string& plain);

// The restricted option NO_NEED_SEC lets a request that cannot authenticate
// hand its argument unencrypted. It is honoured only in the console test
// mode; `consoleTestMode` tells whether the daemon runs in it. Called once at
// start, it warns when the option is set.
void AnnounceUnencryptedArguments(bool consoleTestMode);

}  // namespace Operations
