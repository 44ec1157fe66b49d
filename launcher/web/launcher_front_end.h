// The front end: turns one request that reached the daemon's loopback server
// into one answer. The server calls HandleRequest on the request's own thread
// and sends back the content type and body it returns.
//
// Routes: "" (93), "iframe" (the served page, GET and HEAD), and, by POST
// only, "isDaemonBusy", "getIdStat", "getVersion", "getVersionEx" and
// "function" (function_route.h); any other path answers 90.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "launcher/web/rosette_request_info.h"

struct FrontEndResponse {
  std::string contentType;
  std::string body;
};

// The answer of the given content type carrying `body`.
FrontEndResponse MakeTypedContent(const char* contentType, std::string body);

// The form fields of a POST body: key to percent-decoded value.
using RequestParameters = std::map<std::string, std::string>;

// Copies the value of `key` into `value` when it is present (true);
// `value` is untouched otherwise.
bool FindQueryParameter(const RequestParameters& parameters, const std::string& key, std::string& value);

// Reads a form body: pieces separated by "&", each split at its first "=";
// the key stays as written, the value is percent-decoded ("+" stays "+"); a
// piece without "=" is skipped; a later key replaces an earlier one.
RequestParameters ParseFormBody(const std::string& body);

class LauncherFrontEnd {
 public:
  // urlPath and urlOption are the URL after its leading "/", split at the
  // first "?"; verb is the server's verb text ("GET", "POST", ...). May throw:
  // the server then answers 500 with the code-13 body.
  static FrontEndResponse HandleRequest(const std::string& urlPath, const std::string& urlOption,
                                        const std::string& body, const std::string& verb);

  // Whether a request for `urlPath` with `body` may park its thread in a
  // long wait: a "function" call (it may wait on the user's helper or on a
  // person) and a "getIdStat" that asks to wait for a helper.
  static bool MayWait(const std::string& urlPath, const std::string& body);

  // True when a helper bound to `rosetteId` exists and runs. With `wait`,
  // up to 15 attempts one second apart; the wait ends early when the daemon
  // stops.
  static bool AwaitBinding(const std::string& rosetteId, bool wait);
};
