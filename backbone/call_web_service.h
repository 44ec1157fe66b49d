// The helper's calls of the platform's web services, made as the session's
// user: what the run action "CallWS" executes.
//
// With `authenticated` the call can log in through the platform's single
// sign-on: a transient authentication URL of the request is called first
// (its answer gives the client the ticket cookie); a 400 answer naming a
// login URL ("xqvn_auth_url") makes the call hand the request's ticket to
// that URL as the cookie CASTGC and call the service again where the login
// redirects. The login URL comes from the server's answer, so the ticket is
// only sent to an https URL (http on loopback) on the service's own host or
// in the platform's certified domain, and the second call never drops from
// https to http.
#pragma once

#include <string>

#include "launcher/web/rosette_request_info.h"

namespace Utils {

// True when the service answered with success and a non-empty text, which
// is then in `out`; false with `out` unchanged otherwise.
bool CallWebService(const RosetteRequestInfo& request, const std::string& url, const std::string& arg,
                    std::string& out, bool authenticated);

}  // namespace Utils
