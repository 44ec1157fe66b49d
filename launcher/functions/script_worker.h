// The worker behind "runScript": runs a customer script of the script
// repository (the folder CustomerScripts beside the daemon) as the user,
// through the user's helper, with "/bin/sh" and arguments built from the
// page's "params"; `comment` receives the script's message when it failed.
//
// The message file that the script may write (its path is in
// ZYLLauncherScriptOutputMessageFile) lies in a folder made for that one run
// with a random name, belonging to the user; the daemon reads it without
// following a link, only as a regular file of that user, and removes the
// folder after the run. Codes: 0, 240 to 246.
#pragma once

#include <string>
#include <vector>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

int RunScriptInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                  std::string& comment);

// One JSON value as one argument: missing or Null give an empty text, a
// Number its integer part in decimal, a String its text quoted when it holds
// a blank; true. Objects, Arrays, true and false: false, argument untouched.
// A Number whose integer part does not fit in 32 bits: false.
bool JsonValueToArgument(const JSON::ValuePtr& value, std::string& argument);

// The arguments after the script path that "params" gives (absent, Null,
// String, Array or Object; see the worker). False, after an error line per
// refused item with `tag` at its head, when something cannot become an
// argument.
bool ScriptArguments(const std::string& tag, const JSON::ValuePtr& params, std::vector<std::string>& arguments);

}  // namespace FunctionalCore
