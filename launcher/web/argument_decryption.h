// The decryption of a "function" call's argument: the platform's security
// web service named by the request ("cryptws") turns the encrypted "arg" into
// the function request's JSON text. The daemon cannot decrypt by itself: the
// user's helper calls the service with the user's single-sign-on ticket.
//
// Because the service's URL comes from the calling page, the daemon trusts a
// server before the user's ticket goes to it:
// - URLs listed, one a line, in the allowlist file "whiteList_url" of the
//   program's folder (compared whole and case-sensitively);
// - HTTPS URLs whose host lies in the platform's certified domain: trusted
//   without a question and appended to the allowlist;
// - any other URL only when the user, asked in his own session through the
//   helper (operation "url" with the server as scheme "://" host), answers 43
//   (trust it from now on: appended to the allowlist) or 42 (this time only).
//   A URL with user information ("https://name:x@host/"), or whose server
//   cannot be read, is refused without a question, in the certified domain
//   too: what the user would be shown could not be the server the ticket
//   goes to.
//
// The allowlist is loaded once per process; each addition replaces the file
// in one step (a temporary file renamed over it). It holds at most 100 URLs:
// beyond, the oldest URL of the certified domain goes first (it is trusted
// again at its next use), the oldest of all only when there is none.
#pragma once

#include <string>

#include "launcher/web/rosette_request_info.h"

namespace Operations {

// True with the plain text in `plain`; false when nothing may or could be
// decrypted (`plain` is emptied when the request cannot authenticate, left
// as it was on the other failures).
bool DecryptArgument(const RosetteRequestInfo& request, const std::string& argument, std::string& plain);

// Asks the user, through the helper bound to the request, whether `server`
// may be trusted: the helper's answer when it is a number (43, 42, 40), else
// 2.
int AskUrlValidation(const RosetteRequestInfo& request, const std::string& server);

// The server a URL is shown as when the user is asked about it: scheme,
// "://" and host (without port, path, query or fragment). False for a URL
// with user information, without a scheme or a host, or whose host is no
// plain host name, IPv4 or bracketed IPv6 address.
bool BaseServerOf(const std::string& url, std::string& server);

// Two restricted options remove the daemon's protection: NO_NEED_SEC hands
// the argument of a request that cannot authenticate unencrypted, and
// IGNORE_POPUP trusts any security server without asking. Both are test
// facilities honoured only in the console test mode; `consoleTestMode` tells
// whether the daemon runs in it. Called once at start, it warns about each
// option that is set.
void AnnounceUnencryptedArguments(bool consoleTestMode);

// Forgets the loaded allowlist, so that the next decryption reads the file
// again. Tests only.
void ForgetAllowlistForTests();

}  // namespace Operations
