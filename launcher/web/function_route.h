// The route "function": the checks of a launcher-function call, in order,
// the decryption of its argument, and the call of the named handler.
#pragma once

#include <functional>
#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/launcher_front_end.h"
#include "launcher/web/rosette_request_info.h"

// The outcome of one route: the answer's code, content and comment.
struct RouteOutcome {
  int code = 0;
  JSON::ValuePtr content;
  std::string comment;
};

namespace FunctionRoute {

// Runs the whole chain for the form fields of one request.
RouteOutcome Handle(const RequestParameters& parameters);

// The argument decryption the chain calls (Operations::DecryptArgument by
// default); an empty function restores it. Tests only.
using ArgumentDecryptor = std::function<bool(const RosetteRequestInfo&, const std::string&, std::string&)>;
void SetArgumentDecryptorForTests(ArgumentDecryptor decryptor);

}  // namespace FunctionRoute
