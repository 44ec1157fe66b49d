// The function table: which handler serves each "functionName" of the route
// "function", in the front end's look-up order, and what the front end puts
// into the params before the call.
#pragma once

#include <string>

#include "launcher/functions/function_handlers.h"

namespace FunctionalCore {

struct FunctionEntry {
  const char* functionName;
  Handler handler;
  // The launch functions get a copy of the params with "createShortcut" set
  // to `createShortcut`; the others get the params themselves.
  bool setsCreateShortcut;
  bool createShortcut;
};

// The entry whose name equals `functionName` exactly, or null.
const FunctionEntry* FindFunction(const std::string& functionName);

}  // namespace FunctionalCore
