/*
 * Calls a web service through one HTTP client in at most two passes. An optional first request to
 * the transient URL prepares the login; pass 0 then calls the service itself. If that fails with
 * status 400 and the call is authenticated, the JSON body names a login URL, which is checked,
 * requested and expected to answer 302. The redirect target becomes the URL of pass 1, where
 * authentication is off, so a second 400 cannot start another login. Reply buffers belong to Reply
 * objects, and the caller's output is written only at the very end.
 */
#include "backbone/call_web_service.h"

#include <cstdlib>
#include <memory>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "backbone/web_request_support.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/web/certified_domain.h"

namespace Utils {

namespace {

constexpr const char* kAccept = "Accept: application/json,text/plain\r\n";
constexpr const char* kXhr = "X-Requested-with: XMLHttpRequest\r\n";
constexpr unsigned kHeaderFlag = 0x40000000u;
constexpr unsigned kCallFlags = 0x00400000u;
// Has the bit of kCallFlags and one more (0x00600000 = 0x00400000 + 0x00200000). Only the login
// request uses it, and that request must end in a 302 the code can read.
constexpr unsigned kLoginFlags = 0x00600000u;
constexpr int kTextPlain = 2;
// 1 << 20 is 1,048,576 bytes. A 400 body of exactly that length is still parsed; a longer one is
// not and ends as an answer without a login URL.
constexpr std::size_t kMaxLoginAnswer = 1u << 20;
constexpr const char* kNoBody = "N/A";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A reply buffer of the client, freed when it goes.
struct Reply {
  void* data = nullptr;
  int length = 0;
  ~Reply() { Reset(); }
  // Must run before the same object is handed to another request, because the client overwrites
  // the pointer and the old buffer would leak. Repeating it is harmless, as freeing null does
  // nothing.
  void Reset() {
    std::free(data);
    data = nullptr;
    length = 0;
  }
  // A length of zero or less counts as empty, so Text() never turns a negative int into a huge
  // string size.
  bool Empty() const { return data == nullptr || length <= 0; }
  // Copies by length, so the buffer needs no terminating zero and the text outlives Reset().
  std::string Text() const { return Empty() ? std::string() : std::string(static_cast<const char*>(data), length); }
  std::string Shown() const { return Empty() ? std::string(kNoBody) : LogLimits::Excerpt(Text()); }
};

// Without this option set first, the code could not count on a body for a failed request, and the
// login URL is read from the body of a 400.
void KeepErrorBody(QALHttpClient& client) {
  const std::int32_t on = 1;
  client.SetOptions(kQALHttpOptionKeepErrorBody, &on, sizeof(on));
}

// Drops the result of StatusText; callers take an empty text as "no status known".
std::string Status(QALHttpClient& client) {
  std::string text;
  WebRequest::StatusText(client, text);
  return text;
}

// The ticket may only go to a login URL the service's own platform serves:
// https (http only on this computer), on the service's host or in the
// certified domain.
bool LoginUrlAllowed(const std::string& loginUrl, const std::string& serviceUrl) {
  WebRequest::UrlParts login;
  WebRequest::UrlParts service;
  if (!WebRequest::SplitUrl(loginUrl, login) || !WebRequest::SplitUrl(serviceUrl, service)) return false;
  // For example, an http login on a loopback host passes this line but must still pass the host
  // check below.
  if (login.scheme != "https" && !WebRequest::IsLoopbackHost(login.host)) return false;
  return login.host == service.host || WebRequest::HostInDomain(login.host, CertifiedDomain());
}

// The redirect of the login may not leave https for http.
bool RedirectAllowed(const std::string& redirect, const std::string& current) {
  WebRequest::UrlParts to;
  WebRequest::UrlParts from;
  if (!WebRequest::SplitUrl(redirect, to) || !WebRequest::SplitUrl(current, from)) return false;
  return !(from.scheme == "https" && to.scheme != "https");
}

}  // namespace

// Every failure path ends in false without touching `out`. An empty `arg` means GET, anything else
// POST, and the same method and argument are used again for the redirect target.
bool CallWebService(const RosetteRequestInfo& request, const std::string& url, const std::string& arg,
                    std::string& out, bool authenticated) {
  Logger::Debug("[Utils::CallWebService] Trying to use this Web service: " + Quoted(url) +
                " with this arg: " + LogLimits::Excerpt(arg));
  // The transient call, both passes and the login share this client, so what one answer leaves in
  // it is there for the next request.
  std::unique_ptr<QALHttpClient> client = WebRequest::MakeClient();
  bool auth = authenticated;
  // Set once the transient call worked; the login then needs neither a ticket in the request nor a
  // cookie set here.
  bool transientDone = false;
  // Runs before the service is contacted at all. If it fails the function returns at once, even
  // when the request also carries a ticket.
  if (auth && request.HasCasTransientUrl()) {
    const std::string& transient = request.GetCasTransientUrl();
    Logger::Internal("[Utils::CallWebService] CAS transient URL detected! Use it: [" + transient + "]");
    client->AddRequestHeaders(kAccept, kHeaderFlag);
    client->AddRequestHeaders(kXhr, kHeaderFlag);
    KeepErrorBody(*client);
    Reply reply;
    const ZYLSysResult result = client->Get(transient.c_str(), kCallFlags, &reply.data, &reply.length, nullptr);
    if (result != 0) {
      std::string status;
      if (!WebRequest::StatusText(*client, status)) {
        Logger::Warn("[Utils::CallWebService] Failed to retrieve request status code or the transient call. [" +
                     std::to_string(result) + "]");
        status.clear();
      }
      Logger::Error("[Utils::CallWebService] Failed to retrieve the CAS-TGC from the transient URL " +
                    Quoted(transient) + " [HTTP return code: " + status + "][qalhttpclient return code = " +
                    std::to_string(result) + "](body=" + reply.Shown() + ").");
      return false;
    }
    Logger::Internal("[Utils::CallWebService] CAS transient URL call OK. [" + reply.Shown() + "]");
    transientDone = true;
  }

  // Holds `url` in pass 0 and the login's redirect target in pass 1, while `url` stays as it was
  // for the log lines.
  std::string current = url;
  std::string content;
  Reply reply;
  bool success = false;
  for (int pass = 0; pass < 2; ++pass) {
    Logger::Debug("[Utils::CallWebService]{" + std::to_string(pass) + "} Trying to access " + Quoted(current) +
                  " (initially " + Quoted(url) + ") with argument [" + LogLimits::Excerpt(arg) + "]");
    // Checked in each pass, so a stop ordered during the login also prevents the second call.
    // Although `success` is set, the emptied reply leaves `content` empty and the function still
    // returns false.
    if (LauncherCore::IsStopRequested()) {
      Logger::Internal("[Utils::CallWebService] GLOBAL STOP ORDER! Emergency break!");
      reply.Reset();
      success = true;
      break;
    }
    reply.Reset();
    // Only pass 0 of an authenticated call gets here, since `auth` is cleared before pass 1.
    if (auth) {
      KeepErrorBody(*client);
      for (const char* header : {kAccept, kXhr}) {
        const ZYLSysResult rc = client->AddRequestHeaders(header, kHeaderFlag);
        Logger::Internal(std::string("[Utils::CallWebService] Set header <") + header + ">, rc=[" +
                         std::to_string(rc) + "].");
      }
    }
    ZYLSysResult result = 0;
    if (arg.empty()) {
      Logger::Internal("[Utils::CallWebService] Try number [" + std::to_string(pass) +
                       "] to call the Web service with GET request to: " + url);
      result = client->Get(current.c_str(), kCallFlags, &reply.data, &reply.length, nullptr);
    } else {
      Logger::Internal("[Utils::CallWebService] Try number [" + std::to_string(pass) +
                       "] to call the Web service with POST request to: " + url);
      result = client->PostData(current.c_str(), kCallFlags, arg.data(), arg.size(), kTextPlain, nullptr, &reply.data,
                                &reply.length);
    }
    Logger::Internal("[Utils::CallWebService] Operation return code = " + std::to_string(result));
    if (result == 0) {
      success = true;
      break;
    }
    const std::string status = Status(*client);
    if (status.empty()) {
      Logger::Error("[Utils::CallWebService] Failed to retrieve request status code.");
      break;
    }
    // Only a 400 in an authenticated pass goes on to the login. In pass 1 `auth` is false, so any
    // failure there is final.
    if (!auth || status != "400") {
      Logger::Error("[Utils::CallWebService] HTTP request failed! (rc = " + status + ")");
      break;
    }
    if (reply.Empty()) {
      Logger::Error("[Utils::CallWebService] The URL <" + url + "> did not return data in XHR mode! <" +
                    std::to_string(reply.length) + ">");
      break;
    }
    std::string loginUrl;
    // The size is checked before the text is copied and parsed. Too long, unparsable or lacking
    // the field, the answer leaves `loginUrl` empty and is rejected below.
    if (static_cast<std::size_t>(reply.length) <= kMaxLoginAnswer) {
      JSON::Driver driver;
      if (driver.ParseUntrusted(reply.Text())) ToolBox::GetJSONValue(driver.GetRoot(), "xqvn_auth_url", loginUrl);
    }
    if (loginUrl.empty()) {
      Logger::Error("[Utils::CallWebService] Invalid JSON <" + reply.Shown() + ">! No 'xqvn_auth_url' field.");
      break;
    }
    reply.Reset();
    Logger::Internal("[Utils::CallWebService] Login URL in xqvn_auth_url is [" + LogLimits::Excerpt(loginUrl) + "]");
    // Has to come before the cookie is set and the login requested, because the URL was chosen by
    // the server's answer.
    if (!LoginUrlAllowed(loginUrl, current)) {
      Logger::Error("[Utils::CallWebService] The login URL <" + LogLimits::Excerpt(loginUrl) +
                    "> is neither an https URL of the service's host nor of the certified domain; the ticket is "
                    "not sent.");
      break;
    }
    if (!transientDone) {
      if (!request.HasCasTgc()) {
        Logger::Error("[Utils::CallWebService] There is no CAS-TGC, while no transient CAS URL has been specified! No "
                      "authentication context, cannot process any further.");
        break;
      }
      const std::string cookieUrl = loginUrl.substr(0, loginUrl.find('?'));
      Logger::Internal("[Utils::CallWebService] Trying to setup the cookie on the URL " + Quoted(cookieUrl));
      const std::string cookie = "CASTGC=" + request.GetCasTgc();
      if (QALSysSetCookie(cookieUrl.c_str(), cookie.c_str(), 0) < 0) {
        Logger::Error("[Utils::CallWebService]{QALAPI} Failed to set CASTGC cookie for URL " + Quoted(cookieUrl) +
                      ": " + cookie);
        break;
      }
      Logger::Internal("[Utils::CallWebService] Set cookie " + Quoted(cookieUrl) + ": " + cookie);
    }
    // A buffer of its own, freed at the end of the pass, so the login's body can never be taken
    // for the service's content.
    Reply login;
    const ZYLSysResult loginResult = client->Get(loginUrl.c_str(), kLoginFlags, &login.data, &login.length, nullptr);
    if (loginResult != 0) {
      Logger::Error("[Utils::CallWebService] Call to the given authentication url <" + loginUrl + "> failed! (rc = " +
                    std::to_string(loginResult) + ").");
      break;
    }
    const std::string loginStatus = Status(*client);
    if (loginStatus.empty()) {
      Logger::Error("[Utils::CallWebService] Failed to retrieve login request status code.");
      break;
    }
    Logger::Internal("[Utils::CallWebService] Login request replied [" + login.Shown() + "]");
    // The pointer may be null, from which a std::string must not be built; the copy also stays
    // valid once the client makes its next request.
    const char* kept = client->GetRedirectUrl();
    const std::string redirect = kept != nullptr ? kept : "";
    // A login that succeeds with another status, such as 200, gives no address to call, so the
    // loop ends without success.
    if (loginStatus != "302") {
      Logger::Error("[Utils::CallWebService] Call to the given authentication url <" + loginUrl +
                    "> did not redirect anywhere! we will try the initial call anyway...");
      break;
    }
    if (redirect.empty()) {
      Logger::Error("[Utils::CallWebService] Call to the given authentication url <" + loginUrl +
                    "> did not redirect us! somethings went wrong in the server, we will try the initial call "
                    "anyway...");
      break;
    }
    if (redirect == loginUrl) {
      Logger::Error("[Utils::CallWebService] Call to the given authentication url <" + loginUrl +
                    "> did loop to itself! we will try the initial call anyway...");
      break;
    }
    // Compared with the service URL of pass 0, not with the login URL: an https service is never
    // followed to an http target.
    if (!RedirectAllowed(redirect, current)) {
      Logger::Error("[Utils::CallWebService] The login redirects from https to <" + LogLimits::Excerpt(redirect) +
                    ">; the call is not made.");
      break;
    }
    current = redirect;
    // Makes pass 1 a plain call: no headers are added again and no second login is possible.
    auth = false;
    Logger::Internal("[Utils::CallWebService] Real url to call: [" + current + "]");
  }
  if (success) {
    // A stop ordered while the last request was running discards its answer, so the call reports
    // failure.
    if (!LauncherCore::IsStopRequested()) {
      content = reply.Text();
      Logger::Debug("[Utils::CallWebService] Call successful: " + LogLimits::Excerpt(content, 256));
    }
  }
  reply.Reset();
  // An empty body counts as failure even when the request itself succeeded; `out` then keeps its
  // old value.
  if (!content.empty()) {
    out = std::move(content);
    return true;
  }
  Logger::Error("[Utils::CallWebService] Failed to access Web service behind " + Quoted(url) + "!");
  return false;
}

}  // namespace Utils
