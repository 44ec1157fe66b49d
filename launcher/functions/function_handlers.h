// The launcher functions that the route "function" dispatches to. Each
// handler is a thin gate (function_gate.h) in front of one worker; its return
// value is the answer's return code, `result` becomes the answer's content
// and `comment`, when the handler fills it, its commentary.
//
// The handlers of one group live in one file with the call to their worker:
// launch_handlers.cpp, install_handlers.cpp, discover_handlers.cpp,
// uninstall_handlers.cpp, self_update_handlers.cpp, script_handlers.cpp.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

using Handler = int (*)(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                        std::string& comment);

int CreateShortcutCygnetInstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params,
                                JSON::ValuePtr& result, std::string& comment);
int CreateShortcut(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                   std::string& comment);
int StartCygnet(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                std::string& comment);
int LaunchCygnetInstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                        std::string& comment);
int Install(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
            std::string& comment);
int InstallMulti(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                 std::string& comment);
int Reinstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
              std::string& comment);
int DiscoverAllInstalls(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
                        std::string& comment);
int SelfUpdate(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
               std::string& comment);
int Uninstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
              std::string& comment);
int RunScript(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result,
              std::string& comment);

}  // namespace FunctionalCore
