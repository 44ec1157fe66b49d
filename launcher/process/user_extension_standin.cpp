/*
 * Both calls report success at once, with no state and no required order.
 */
#include "launcher/process/user_extension_standin.h"

bool UserExtensionStandIn::Initialize() { return true; }

bool UserExtensionStandIn::CloseAll() { return true; }
