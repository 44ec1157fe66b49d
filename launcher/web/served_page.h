// The daemon's built-in communication page, served on "iframe".
//
// The platform's pages load it into a hidden frame at the daemon's own
// address ("…/iframe?id=ID#x:ORIGIN", ORIGIN being the embedding page's
// origin) and talk to the daemon only through it, by window messages:
// - on load it gives the browser a lasting identity (a UUID in the cookie
//   "OrvalonBrowserID", replaced by a valid "rosetteId" of its query), asks
//   the daemon's "getVersionEx" and posts the version object, with "uuid"
//   and without "needBind", to the embedding page under the message id ID;
//   when the daemon says the identity needs binding it opens the link
//   "vqlaunch://" + UUID, which the helper's scheme handler binds;
// - a message {"id", "data": the full URL of a daemon route} is sent as a
//   form POST to that route from the daemon's own origin, with "rosette" and
//   the identity as "rosetteId", and the answer is posted back under "id";
//   -1 for a message without id or data, -2 for a URL that is not one of the
//   daemon's routes on a five-digit port; an answer 18 opens the binding
//   link and repeats the call once with "awaitBinding=1"; "BIND" only binds.
//
// The page answers only its embedding page, and only when ORIGIN is an HTTPS
// origin in the platform's certified domain (the server's Origin rule) and
// the embedding page is of that origin as the browser tells it (its list of
// ancestor origins; a browser without one gets nothing): embedded elsewhere,
// whatever its fragment says, it does nothing at all (no cookie, no request,
// no binding link), so a foreign page learns neither the identity nor an
// answer, and cannot make it bind an identity of its choice. Messages from
// other windows than the embedding page (and the page itself) are ignored.
#pragma once

#include <string>

namespace ServedPage {

// The page, for the certified domain ("quorvane.com") and the daemon's HTTPS
// host name allowed as a target when the page was not itself loaded over
// HTTPS (over HTTPS, its own host is). A value that is not a plain host name
// is left out: no origin, or no HTTPS target, is then allowed.
std::string Text(const std::string& certifiedDomain, const std::string& httpsHost);

}  // namespace ServedPage
