// Operations the daemon has the requesting user's helper run as that user:
// each becomes one request {"op", "cinfo", "args"} on the helper's pipe and
// one reply {"rc", "content"}.
//
// This holds the common sender, the start of a program, the creation of a
// folder and a web-service call; the other operations come with the local web
// service.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

namespace Operations {
namespace AsUser {

// Sends the action "Execute" with `parameters` (in key order) and gives the
// helper's content, which must be an Object. 0 on success; 2 when no helper
// serves the request or the exchange failed; 3 for an answer not understood;
// the helper's own non-zero code otherwise.
std::int32_t ExecuteCmd(const RosetteRequestInfo& request, const std::map<std::string, JSON::ValuePtr>& parameters,
                        JSON::ValuePtr& answer);

// Sends the operation `op` with `args` (none: "args" is Null) to the helper
// bound to the request, and gives the reply's "content" when its "rc" is 0.
std::int32_t RunOperationByUserExtension(const RosetteRequestInfo& request, const std::string& op,
                                         const JSON::ValuePtr& args, JSON::ValuePtr& content);

// Has the helper create the folder `path` (with its missing parents) as the
// user. 0 with `created` set from the helper's Boolean answer; the sender's
// code unchanged (created untouched) when the exchange failed; 3 for an answer
// that is not a Boolean. An empty path gives 0 with created false.
std::int32_t MakeFolder(const RosetteRequestInfo& request, const std::string& path, bool& created);

// Has the helper call the web service `url` in the user's session with
// `argument` (empty: Null), with the user's credentials when `authenticate`.
// 0 with `response` set from the helper's String answer; the sender's code
// unchanged when the exchange failed; 3 for an answer that is not a String.
std::int32_t CallWebService(const RosetteRequestInfo& request, const std::string& url, const std::string& argument,
                            std::string& response, bool authenticate);

}  // namespace AsUser
}  // namespace Operations
