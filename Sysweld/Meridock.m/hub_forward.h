// The hub's forwarding: every request that is not one of the hub's commands
// is replayed to the platform over the hub's own HTTP stack
// (ZYLSysHTTPCommunication, which carries the session's cookies) and the
// answer is relayed on the same connection.
//
// On the way in: local addresses (the pseudo-domain suffix, plain http)
// become the platform's HTTPS addresses, Origin and Referer follow, the
// dashboard is marked as reached through the loopback, and a transient
// (single-use re-authentication) URL that the platform refuses runs the login
// panel and is sent again. On the way out: Strict-Transport-Security is
// dropped, the allowed origin is rewritten back to the local form, and a
// chunked answer is chunked again as the stack hands out its pieces.
//
// Choices of this system beyond that road:
// - Hop-by-hop request headers (Content-Length, Transfer-Encoding,
//   Connection and the names it lists, Proxy-Connection, Keep-Alive, TE,
//   Trailer, Upgrade) and Proxy-Authorization are never forwarded: the stack
//   frames the body itself, and the hub's credentials stay with the hub.
// - "ZYL_ALLOW_HTTP_IN_HUB" keeps plain http only for loopback upstreams.
// - Inside a CONNECT tunnel an origin-form target is joined with the
//   tunnel's authority as "https://host:port".
// - With "ZYLCommunicationHubAutoDecode" the relay drops Content-Encoding and
//   Content-Length and chunks the decoded body.
// - A transient URL runs at most kHubMaxForwardPasses passes; the last pass
//   relays what the platform answered. When discovery has published the
//   identity service, a transient URL on another base is refused.
// - The relay never announces a complete body it did not get: a failed read
//   closes the connection (no last chunk); an answer without length or
//   chunking, an error answer and an unread request body close it too. HEAD,
//   1xx, 204 and 304 answers carry no body.
// - Nor does it pass on a request body it did not get whole: when the
//   client's body breaks off (a close, a malformed chunk, a read deadline),
//   the platform's request is abandoned without its end and the client's
//   connection closes.
// - Repeated answer headers are joined, except Set-Cookie lines, which cannot
//   be (RFC 6265): each is relayed as a line of its own.
// - Traces pass URLs and headers through the stack's trace mask.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QALSockets;
class QALSysHTTPRequest;

// The local pseudo-domain: platform hosts addressed as "<host>.localhost"
// (which browsers resolve to the loopback by themselves) reach the hub.
inline constexpr std::string_view kHubLocalDomainSuffix = ".localhost";
static_assert(kHubLocalDomainSuffix.size() == 10);
inline constexpr std::string_view kHubLoopbackParameter = "page=index-loopback";
inline constexpr std::string_view kHubTransientMarker = "/transient?tgt=";
inline constexpr int kHubMaxForwardPasses = 3;

// Header name -> value, names compared exactly. A line splits at its first
// ":"; the value keeps what follows (its leading blank too). A name seen
// again gets ", " and the new value appended, except Set-Cookie (any case),
// whose every line stays an entry of its own. Iteration in first-seen order.
class HubHeaderMap {
 public:
  // Adds one "name:value" line; a line without ":" is ignored.
  void AddLine(std::string_view line);
  void Add(std::string_view name, std::string_view value);
  std::string* Find(std::string_view name);
  // Ignoring the case of the name.
  std::string* FindNoCase(std::string_view name);
  bool Remove(std::string_view name);
  // Every entry whose name equals `name` ignoring case; the count removed.
  int RemoveNoCase(std::string_view name);
  bool Empty() const { return index_.empty(); }
  void Clear();
  // Every entry as name, ": ", value and CRLF.
  std::string Text() const;

 private:
  struct Entry {
    std::string name;
    std::string value;
    bool live;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // name -> live entry
};

// Splits a header text at CR and LF (runs count as one break) and calls
// `line` for each non-empty line.
template <class Function>
void HubForEachLine(std::string_view text, Function line) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > at) line(text.substr(at, stop - at));
    at = stop + 1;
  }
}

// Text helpers of the hub: ASCII case-insensitive equality, and the text
// without its leading (and trailing) blanks and tabs.
bool HubEqualsNoCase(std::string_view a, std::string_view b);
std::string_view HubTrimLeft(std::string_view text);
std::string_view HubTrim(std::string_view text);

// Forwards the request and relays the answer (see above). The result is the
// last body read's, or E_FAIL after an error answer. `stop` is never raised.
int ForwardRequest(const char* target, QALSysHTTPRequest* message, QALSockets* socket, int* stop);

// Traces the text and answers 502 with it as body, without keep-alive.
void HubReplyError(const char* text, QALSockets* socket);

// The dashboard bypass from "ZYLHUB_DASHBOARD_BYPASS_OVERRIDE" (read once).
int HubGetDashboardBypassMode(int* mode, std::optional<std::string>* url);
// The same for a given value (null: unset).
int HubDashboardBypassModeOf(const char* value, int* mode, std::optional<std::string>* url);

// Removes every `suffix`; with `upgrade`, "http://" becomes "https://" and
// "service=http%3A" "service=https%3A". False when a suffix was removed.
bool HubStripLocalDomain(std::string_view suffix, bool upgrade, std::string& text);
// Adds the query parameter unless present. False when the URL was changed.
bool HubAddQueryParam(std::string_view parameter, std::string& url);
// The URL's path, one trailing "/" removed, is "/Panorel" ignoring case.
bool HubIsDashboardPath(const std::string& url);
// Whether the "&service=" of a transient URL names the dashboard.
bool IsDashboardUrlInTransientService(const std::string& url, int mode, const std::optional<std::string>& bypassUrl,
                                      int* result);
// The answer's allowed origin back to its local form. 0 or E_FAIL.
int HubRewriteAllowOrigin(std::string_view suffix, bool suffixFlag, std::string& value, bool* changed);

// The host of an absolute URL is a loopback name or address ("localhost",
// 127.0.0.0/8, [::1]).
bool HubIsLoopbackUrl(std::string_view url);
// The URL a request in a tunnel names: an origin-form target joined with the
// tunnel's authority; other targets as they are.
std::string HubTunnelUrl(std::string_view authority, std::string_view target);
// What a transient answer asks for: relay it, run the login, or check the
// session first (then log in when no user is signed in).
enum class HubTransientAction { kRelay, kLogin, kCheckSession };
HubTransientAction HubTransientDecision(bool hasService, int status, bool identityAnswer);
// A transient URL's identity base is acceptable: nothing published, or the
// same base as the published one (trailing "/" aside).
bool HubIdentityBaseAllowed(std::string_view base, std::string_view published);
