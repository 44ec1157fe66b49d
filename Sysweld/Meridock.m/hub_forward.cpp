/*
 * Forwards one client request from the hub to the platform and relays the answer on the client's
 * socket. ForwardRequest creates a Forwarding object whose Run repeats Pass; a pass rebuilds
 * headers and URL from the client's message, sends them with the body, then either relays the
 * answer or logs in and asks for another pass. HubHeaderMap holds the header lines in both
 * directions, and the free functions below it do the URL rewriting and the yes-or-no decisions. An
 * error reply can only go out while no byte of an answer has been sent. Closing is left to Run:
 * the steps just set a flag, which it acts on after the last pass.
 */
#include "Sysweld/Meridock.m/hub_forward.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_http_url.h"
#include "Sysweld/KX0HTTP.m/qal_sys_url.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_tenant_data.h"
#include "Sysweld/KX0MT.m/qal_sys_http_request.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "Sysweld/Meridock.m/hub_program.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "platform/environment.h"
#include "platform/http_client.h"
#include "platform/tcp_socket.h"

namespace {

constexpr int kRowBadGateway = 13;
constexpr unsigned kOptionDecoding = 65;
constexpr unsigned kOptionUrlEncoding = 0x20000000u;
constexpr unsigned kQueryRawHeaders = 22;
constexpr unsigned kQuerySecondHeaders = 128;
constexpr unsigned kQueryStatusNumber = 0x20000013u;
constexpr unsigned kQueryCustom = 0xFFFF;
constexpr unsigned kReplace = 0x80000000u;
constexpr std::size_t kBodyPieceSize = 65536;
// The most of an answer gathered in memory to go out with its head in one write.
constexpr std::size_t kGatherLimit = 256 * 1024;
// The literal does not fit a signed int, so the cast yields the negative code with which the
// results of ZYLSysCASUrlCheck are compared.
constexpr int kSessionExpired = static_cast<int>(0x803D0022u);

// Handles ASCII letters alone and ignores the locale, which is what header names and host names
// need.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// substr clamps at the end of the text, so a text shorter than the prefix just compares unequal.
// The comparison is case-sensitive.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The value that was read is dropped: what the variable is set to plays no part in the answer.
bool EnvironmentSet(const char* name) {
  std::string value;
  return platform::GetEnvironmentVariable(name, value);
}

// A value as the trace shows it (secrets masked); made only when the hub traces.
std::string Masked(std::string_view text) { return HubTracing() ? QALHttpMaskForTrace(text) : std::string(); }

// Gives the communication object back through Release instead of delete, on whichever return path
// Pass takes.
struct Released {
  void operator()(ZYLSysHTTPCommunication* object) const { object->Release(); }
};
// For buffers handed over by the HTTP stack or by Receive, which are released with free; delete
// would not match.
struct Freed {
  void operator()(char* bytes) const { std::free(bytes); }
};
using FreedText = std::unique_ptr<char, Freed>;

// Process-wide switches, read once.
struct Switches {
  bool allowHttp = false;
  bool autoDecode = false;
  int bypassResult = 0;
  // Stays null when the variable is not set, which HubDashboardBypassModeOf takes as the default
  // mode 1.
  const char* bypassValue = nullptr;
  std::string bypassText;
};

// The static is filled on the first call, and C++ makes concurrent first calls wait for it. A
// change to these variables in the running process therefore has no effect.
const Switches& TheSwitches() {
  static const Switches switches = [] {
    Switches s;
    s.allowHttp = EnvironmentSet("ZYL_ALLOW_HTTP_IN_HUB");
    s.autoDecode = EnvironmentSet("ZYLCommunicationHubAutoDecode");
    if (platform::GetEnvironmentVariable("ZYLHUB_DASHBOARD_BYPASS_OVERRIDE", s.bypassText)) {
      s.bypassValue = s.bypassText.c_str();
    }
    return s;
  }();
  return switches;
}

// The hop-by-hop request headers and the hub's own credentials: none of them
// goes to the platform.
void DropHopByHop(HubHeaderMap& map) {
  // The headers named inside Connection have to go first, because the fixed list below removes
  // Connection itself. With "close, X-Foo" the loop removes "close" and then "X-Foo". The copy
  // keeps the names independent of the map that is being changed.
  if (const std::string* connection = map.FindNoCase("Connection")) {
    const std::string listed = *connection;
    std::size_t at = 0;
    // The bound is inclusive and the last name ends at the text's size, so at becomes size + 1 and
    // the loop stops. Empty names, as from ",,", are skipped.
    while (at <= listed.size()) {
      const std::size_t comma = std::min(listed.find(',', at), listed.size());
      const std::string_view name = HubTrim(std::string_view(listed).substr(at, comma - at));
      if (!name.empty()) map.RemoveNoCase(name);
      at = comma + 1;
    }
  }
  for (const char* name : {"Connection", "Content-Length", "Transfer-Encoding", "Proxy-Connection", "Keep-Alive",
                           "TE", "Trailer", "Upgrade", "Proxy-Authorization", "Proxy-Authenticate"}) {
    map.RemoveNoCase(name);
  }
}

// A response header's value through the custom query, lower-cased.
std::string AnswerHeaderLower(ZYLSysHTTPCommunication& com, const char* name) {
  char* value = nullptr;
  std::size_t length = 0;
  std::size_t index = 0;
  const int result = com.GetResponseHeaders(&value, &length, &index, kQueryCustom, name);
  FreedText owned(value);
  if (result < 0 || value == nullptr) return std::string();
  std::string text(value, std::strlen(value));
  std::string lowered = std::string(HubTrimLeft(text));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), Lower);
  return lowered;
}

// Hands the result code out separately, so that the caller can tell a failed query from headers
// that are empty. The text is taken by its length, not up to a zero byte.
std::string AnswerHeaders(ZYLSysHTTPCommunication& com, unsigned query, int* result) {
  char* value = nullptr;
  std::size_t length = 0;
  std::size_t index = 0;
  *result = com.GetResponseHeaders(&value, &length, &index, query, nullptr);
  FreedText owned(value);
  if (*result < 0 || value == nullptr) return std::string();
  return std::string(value, length);
}

// The last header block of the stack's raw headers (interim 1xx answers may
// come before it).
std::string_view FinalHeaderBlock(std::string_view text) {
  // start moves only when the text after a blank line begins with "HTTP/". For a 100 block
  // followed by a 200 block it ends at the 200 block; the blank line that closes the last block
  // has no such text behind it and leaves start alone.
  std::size_t start = 0;
  std::size_t at = 0;
  while ((at = text.find("\r\n\r\n", at)) != std::string_view::npos) {
    at += 4;
    if (at < text.size() && StartsWith(text.substr(at), "HTTP/")) start = at;
  }
  return text.substr(start);
}

// Takes the three characters after the first blank: "HTTP/1.1 200 OK" has its blank at 8, so
// characters 9 to 11 give 200. A line without a blank, or without digits there, gives 0.
int StatusOf(std::string_view statusLine) {
  const std::size_t blank = statusLine.find(' ');
  if (blank == std::string_view::npos) return 0;
  return std::atoi(std::string(statusLine.substr(blank + 1, 3)).c_str());
}

// When again is true, Run ignores result. The default is a failure, so a path that sets neither
// field does not pass for success.
struct PassResult {
  int result = kQALSysFail;
  bool again = false;  // a login succeeded: send the request again
};

// Serves exactly one client request. What has to survive from one pass to the next is kept here
// (whether the body was taken, whether to close); everything else is local to Pass and is made
// anew.
class Forwarding {
 public:
  Forwarding(const char* target, QALSysHTTPRequest* message, QALSockets* socket)
      : target_(target), message_(message), socket_(socket) {}

  // The loop ends because Pass asks for a repeat only while its number is below
  // kHubMaxForwardPasses. The socket is closed here alone, so an intermediate pass cannot close
  // the connection that the next one still needs.
  int Run() {
    for (int pass = 1;; ++pass) {
      const PassResult outcome = Pass(pass);
      if (!outcome.again) {
        if (mustClose_) socket_->Close();
        return outcome.result;
      }
    }
  }

 private:
  // Writes a complete reply at once, so it may be called only before Relay has sent anything; a
  // later call would put a second head into the middle of an answer. Callers store the returned
  // failure code and leave.
  int Error(const char* text) {
    HubReplyError(text, socket_);
    mustClose_ = true;
    return kQALSysFail;
  }

  // How the request's body went: whole, cut off on the client's side, or
  // refused by the platform's side.
  enum class BodyOutcome { kWhole, kCut, kUpstreamFailed };

  // While the platform keeps the request waiting (for its answer's head or
  // the rest of its body), a client that hangs up (closes its connection or
  // its sending side) ends it: the request does not hold its place in the
  // pools, nor its connection to the platform, until an answer nobody reads.
  platform::HttpAbandonWhen AbandonedWithTheClient() const {
    // The lambda keeps a pointer to this object, so the guard must not outlive it; both users hold
    // it in a local variable. A negative handle counts as "not hung up".
    return platform::HttpAbandonWhen([this] {
      const int fd = socket_->GetHandler();
      return fd >= 0 && platform::TcpPeerHungUp(fd);
    });
  }

  PassResult Pass(int pass);
  BodyOutcome SendBody(ZYLSysHTTPCommunication& com);
  int Relay(ZYLSysHTTPCommunication& com, const std::string& headers, bool suffixRemoved);

  // None of these three is owned. They have to stay valid until Run returns, and ForwardRequest
  // has already refused null ones.
  const char* target_;
  QALSysHTTPRequest* message_;
  QALSockets* socket_;
  bool bodyTaken_ = false;  // the request's body went out on an earlier pass
  // Once set, it is never cleared, so a reason to close found in an early pass still holds after
  // the last one.
  bool mustClose_ = false;
};

// Streams the body from the client to the platform piece by piece, so at most one piece is held at
// a time. The flag is set before the loop because the client's bytes can be read only once: a
// later pass must not call Receive again and finds the body reported as whole.
Forwarding::BodyOutcome Forwarding::SendBody(ZYLSysHTTPCommunication& com) {
  if (bodyTaken_) return BodyOutcome::kWhole;
  bodyTaken_ = true;
  while (true) {
    void* piece = nullptr;
    std::size_t length = 0;
    const int received = message_->Receive(socket_, &piece, kBodyPieceSize, &length);
    // Frees the piece at the end of each turn, after Write has returned, and on both early exits.
    FreedText owned(static_cast<char*>(piece));
    if (received != kQALSysOk) {
      // The client broke off, sent a malformed chunk or let the read time
      // out: the rest of the body is not on the connection any more.
      mustClose_ = true;
      return BodyOutcome::kCut;
    }
    // A successful Receive without data marks the end of the body; a request without a body gets
    // here on the first turn.
    if (piece == nullptr || length == 0) return BodyOutcome::kWhole;
    if (com.Write(piece, length) < 0) {
      // The platform's side failed: what is left of the body is not read,
      // and the connection closes after the answer.
      mustClose_ = true;
      return BodyOutcome::kUpstreamFailed;
    }
  }
}

// One full attempt. It starts again from target_ and message_ each time, so the URL and header
// changes of an earlier pass do not pile up. The order matters: the URL is rewritten before the
// transient and dashboard tests look at it, and the login decision needs the answer's status and
// headers, so it comes after EndRequest.
PassResult Forwarding::Pass(int pass) {
  PassResult outcome;
  const char* method = message_->GetMethod();
  const std::string methodName = method != nullptr ? method : "";
  std::unique_ptr<ZYLSysHTTPCommunication, Released> com(new ZYLSysHTTPCommunication(0));
  std::string url = target_;
  HubTrace("server: ForwardRequest <Url=%s> <Meth=%s>", Masked(url).c_str(), methodName.c_str());

  // Request headers.
  std::size_t length = 0;
  if (message_->GetHeaderLength(6, &length) != kQALSysOk) {
    outcome.result = Error("Error in GetRqHeaderSize QALSysSHRqHdAllWithoutVerb");
    return outcome;
  }
  // One byte more than the reported length leaves room for the closing zero. The resize below then
  // cuts the string to the text really written.
  std::string headerText(length + 1, '\0');
  if (message_->GetHeader(6, headerText.data(), headerText.size()) < 0) {
    outcome.result = Error("Error in GetRqHeaderSize QALSysSHRqHdAllWithoutVerb");
    return outcome;
  }
  headerText.resize(std::strlen(headerText.c_str()));
  HubHeaderMap map;
  HubForEachLine(headerText, [&](std::string_view line) {
    // The client's Host is left out because it can still carry the local suffix, which is later
    // removed from the URL that the request goes to.
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && HubEqualsNoCase(line.substr(0, colon), "Host")) return;
    map.AddLine(line);
  });
  DropHopByHop(map);

  // Plain-http marker: the platform is reached over HTTPS unless plain http
  // is allowed, and then only to a loopback upstream.
  const Switches& switches = TheSwitches();
  bool upgrade = true;
  if (map.Find("X-ZYL-HTTP") != nullptr) {
    HubTrace("server: ForwardRequest <Is HTTP>");
    map.Remove("X-ZYL-HTTP");
    upgrade = !(switches.allowHttp && HubIsLoopbackUrl(url));
  } else {
    map.Remove("Upgrade-Insecure-Requests");
  }

  // User agent.
  if (message_->GetHeaderLength(2, &length) < 0) {
    outcome.result = Error("Error in GetRqHeaderSize QALSysSHRqHdUserAgent");
    return outcome;
  }
  std::string agent(length + 1, '\0');
  if (message_->GetHeader(2, agent.data(), agent.size()) < 0) {
    outcome.result = Error("Error in GetRqHeader QALSysSHRqHdUserAgent");
    return outcome;
  }
  agent.resize(std::strlen(agent.c_str()));
  // The text may come with its header name in front. The 12 erased characters are exactly
  // "User-Agent: ", so the stack gets the bare value.
  if (const std::size_t at = agent.find("User-Agent: "); at != std::string::npos) agent.erase(at, 12);
  if (com->SetClientName(agent) < 0) {
    outcome.result = Error("Error in SetUserAgent");
    return outcome;
  }

  // URL.
  HubTrace("server: ForwardRequest <URL=%s> <looking for %s>", Masked(url).c_str(),
           std::string(kHubLocalDomainSuffix).c_str());
  // HubStripLocalDomain returns false when it removed something, hence the negation below. A
  // change of scheme alone does not count. Relay uses the flag to put the suffix back into the
  // answer's allowed origin.
  bool suffixRemoved = false;
  if (!HubStripLocalDomain(kHubLocalDomainSuffix, upgrade, url)) {
    HubTrace("server: ForwardRequest URL changed to %s", Masked(url).c_str());
    suffixRemoved = true;
  }

  // Dashboard bypass.
  int mode = 1;
  std::optional<std::string> bypassUrl;
  // A bad setting is only traced. The mode is set to 1 before anything can fail, so the request
  // goes on with the default behaviour.
  if (const int bypass = HubGetDashboardBypassMode(&mode, &bypassUrl); bypass < 0) {
    HubTrace("server: Error=<0x%x> Invalid ZYLHUB_DASHBOARD_BYPASS_OVERRIDE env setting!", static_cast<unsigned>(bypass));
  }
  // After this check modes 2 and 3 are sure to have a non-empty URL; the code below dereferences
  // bypassUrl on the strength of it.
  if ((mode == 2 || mode == 3) && (!bypassUrl || bypassUrl->empty())) {
    HubTrace("server: Strict[CustomUrl] mode but no URL! Fallbacking to Lax mode.");
    mode = 1;
  }
  HubTrace("server: QWZE Bypass Mode=<%d>/bypass url=<%s>", mode, bypassUrl ? Masked(*bypassUrl).c_str() : "");
  const bool transient = url.find(kHubTransientMarker) != std::string::npos;
  if (mode == 1) {
    // Mode 1 goes by the path alone, on whatever host. Modes 2 and 3 below compare the URL with
    // the configured one or its widget frame, after cutting the query and one closing slash:
    // ".../Panorel/?a=1" is compared as ".../Panorel".
    if (HubIsDashboardPath(url)) HubAddQueryParam(kHubLoopbackParameter, url);
  } else if (mode == 2 || mode == 3) {
    std::string bare = url.substr(0, url.find('?'));
    if (!bare.empty() && bare.back() == '/') bare.pop_back();
    const QALHttpUrl parsed(bare.data(), bare.size());
    const QALHttpUrl bypass(bypassUrl->data(), bypassUrl->size());
    const std::string frame = *bypassUrl + "/api/widget/frame";
    const QALHttpUrl bypassFrame(frame.data(), frame.size());
    if (parsed.IsSame(bypass) || parsed.IsSame(bypassFrame)) HubAddQueryParam(kHubLoopbackParameter, url);
  }
  bool dashboardInTransient = false;
  // With mode 0 the question is not asked, so a transient URL goes through the login handling
  // below. The same happens when the check fails, because the answer is then reset to false.
  if (transient && mode != 0) {
    int result = 0;
    dashboardInTransient = IsDashboardUrlInTransientService(url, mode, bypassUrl, &result);
    HubTrace("server: IsDashboardUrlInTransientService -> %s", dashboardInTransient ? "TRUE" : "FALSE");
    if (result < 0) {
      HubTrace("server: ERROR=<0x%x> IsDashboardUrlInTransientService", static_cast<unsigned>(result));
      dashboardInTransient = false;
    }
  }
  HubTrace("server: URL is now <%s>", Masked(url).c_str());

  // Origin and Referer follow the URL.
  for (const char* name : {"Origin", "Referer"}) {
    std::string* value = map.Find(name);
    if (value == nullptr) continue;
    const std::string before = *value;
    *value = std::string(HubTrimLeft(*value));
    if (!HubStripLocalDomain(kHubLocalDomainSuffix, upgrade, *value)) {
      HubTrace("server: %s header: local domain removed", name);
    }
    if (StartsWith(*value, "http://")) {
      value->replace(0, 7, "https://");
      HubTrace("%s header changed to https", name);
    }
    HubTrace("Server: %s modified from <%s> to <%s>", name, Masked(before).c_str(), Masked(*value).c_str());
  }

  // Read on every pass, unlike the values in Switches, so a change shows without a restart.
  if (EnvironmentSet("EnableBypassForKelvaultLower")) {
    for (const char* spelling : {"/KelVault", "/Kelvault", "/KELVAULT"}) {
      // Each spelling has 9 characters, the same as the replacement, so the rest of the URL keeps
      // its place. Only the first occurrence of a spelling is changed.
      if (const std::size_t at = url.find(spelling); at != std::string::npos) url.replace(at, 9, "/kelvault");
    }
  }

  if (com->SetUrl(url) < 0) {
    outcome.result = Error("Error in SetUrl");
    return outcome;
  }
  if (com->SetMethod(methodName) < 0) {
    outcome.result = Error("Error in SetMethod");
    return outcome;
  }
  if (com->BeginRequest() < 0) {
    outcome.result = Error("Error in BeginRequest");
    return outcome;
  }

  // Options of the request.
  if (!switches.autoDecode) {
    const std::int32_t off = 0;
    com->SetOptions(kOptionDecoding, &off, sizeof off);
  } else {
    HubTrace("server: ForwardRequest <Env ZYLCommunicationHubAutoDecode>");
  }
  // The platform's 401 and 407 go back to the client (and drive the
  // transient login): the stack asks for no credentials of its own, which on
  // this system would fail the request instead.
  const std::uint32_t requestFlags =
      ((transient && !dashboardInTransient) ? 0x400000u : 0x600000u) | kQALHttpFlagNoAuthentication;
  com->SetOptions(kZYLSysHttpComOptionRequestFlags, &requestFlags, sizeof requestFlags);
  const std::int32_t keep = 1;
  com->SetOptions(kZYLSysHttpComOptionKeepErrorBody, &keep, sizeof keep);
  const std::int32_t encoding = static_cast<std::int32_t>(kOptionUrlEncoding);
  com->SetOptions(kOptionUrlEncoding, &encoding, sizeof encoding);
  const std::int32_t skip = 1;
  com->SetOptions(kZYLSysHttpComOptionSkipChecks, &skip, sizeof skip);
  if (!map.Empty()) {
    const std::string text = map.Text();
    HubTrace("server: ForwardRequest <Headers=%s>", Masked(text).c_str());
    com->AddRequestHeaders(text.c_str(), kReplace);
  }

  // Only a cut body ends the pass here. After kUpstreamFailed the code still calls EndRequest: if
  // that succeeds, the platform's answer is relayed, otherwise the client gets the EndRequest
  // error.
  if (SendBody(*com) == BodyOutcome::kCut) {
    // A body the hub could not read whole never reaches the platform as a
    // whole request: the request is abandoned without its end (no last
    // chunk; the stack's connection closes), and the client's connection,
    // already answered 400 or broken, closes.
    HubTrace("server: ForwardRequest <Request body cut: request abandoned>");
    com->ReleaseClient();
    outcome.result = kQALSysFail;
    return outcome;
  }
  bool ended = false;
  {
    // The braces limit the guard to the wait for the answer's head; it is gone before an error
    // reply is written. Relay sets up its own for the body.
    const platform::HttpAbandonWhen abandon = AbandonedWithTheClient();
    ended = com->EndRequest() >= 0;
  }
  if (!ended) {
    outcome.result = Error("Error in EndRequest");
    return outcome;
  }
  int queried = 0;
  const std::string headers = AnswerHeaders(*com, kQueryRawHeaders, &queried);
  if (queried < 0) {
    outcome.result = Error("Error in server responce header");
    return outcome;
  }
  // A failure here is not fatal: the text is then empty, and the identity mark is looked for in
  // the final header block instead.
  const std::string second = AnswerHeaders(*com, kQuerySecondHeaders, &queried);

  // On the last permitted pass this block is skipped, so the answer is relayed as it came, even if
  // it would call for another login. That keeps a login that never takes effect from looping.
  if (transient && !dashboardInTransient && pass < kHubMaxForwardPasses) {
    HubTrace("server: ForwardRequest <Transient Management>");
    const std::size_t api = url.size() > 8 ? url.find("/api/", 8) : std::string::npos;
    if (api == std::string::npos) {
      outcome.result = Error("Wrong idrenna URL");
      return outcome;
    }
    const std::string base = url.substr(0, api);
    ZYLSysTenantData tenant;
    const std::string published =
        ZYLSysGetCurrentTenantDataNoCAS(&tenant) >= 0 ? tenant.urls[kZYLSysServiceIdentity] : std::string();
    // The base is cut out of the request's own URL. It has to be compared with the tenant's
    // published identity address before it reaches the environment and the login call below.
    if (!HubIdentityBaseAllowed(base, published)) {
      outcome.result = Error("Wrong idrenna URL");
      return outcome;
    }
    HubTrace("server: ForwardRequest <Transient Management> idrenna url is <%s>", Masked(base).c_str());
    HubPutEnv(("VIZOZIZAVARA_DUZ_IZI=" + base).c_str());
    const bool hasService = url.find("service=") != std::string::npos;
    int status = 0;
    {
      char* value = nullptr;
      std::size_t size = 0;
      std::size_t index = 0;
      const int result = com->GetResponseHeaders(&value, &size, &index, kQueryStatusNumber, nullptr);
      FreedText owned(value);
      // The stack returns this number as the raw bytes of an int, not as digits. The size has to
      // match exactly before memcpy fills status.
      if (result < 0 || value == nullptr || size != sizeof(int)) {
        outcome.result = Error("Wong or no status code");
        return outcome;
      }
      std::memcpy(&status, value, sizeof status);
    }
    // The stack's second header text may be empty: the answer's own header
    // lines are looked at too.
    bool identityAnswer =
        second.find("X-VQ-IAM-VERSION") != std::string::npos || second.find("x-vq-iam-version") != std::string::npos;
    HubForEachLine(FinalHeaderBlock(headers), [&](std::string_view line) {
      if (HubEqualsNoCase(HubTrim(line.substr(0, line.find(':'))), "X-VQ-IAM-VERSION")) identityAnswer = true;
    });
    HubTransientAction action = HubTransientDecision(hasService, status, identityAnswer);
    if (action == HubTransientAction::kCheckSession) {
      // The open case is settled by asking for the session: the expired code leads to a login, and
      // any other result, other errors included, relays the answer.
      QALUnicodeString user, email, answer;
      action = ZYLSysCASUrlCheck(&user, &email, &answer, 0) == kSessionExpired ? HubTransientAction::kLogin
                                                                               : HubTransientAction::kRelay;
    }
    if (action == HubTransientAction::kLogin) {
      {
        // The inner braces end the login object's life before the session is checked.
        ZYLSysLoginRequest login(1, nullptr);
        login.LoginCas(base.c_str(), nullptr, nullptr, nullptr);
      }
      QALUnicodeString user, email, answer;
      // Stricter than the check before the login: now every result other than 0 ends the request
      // with an error, since repeating it without a valid session would gain nothing.
      const int checked = ZYLSysCASUrlCheck(&user, &email, &answer, 0);
      if (checked == kSessionExpired) {
        outcome.result = Error("SECURITY_TOKEN_EXPIRED");
        return outcome;
      }
      if (checked != 0) {
        outcome.result = Error("Error in idrenna user validation");
        return outcome;
      }
      HubTrace("server: ForwardRequest <LOGIN OK> isLoginTried <%d> statuscode <%d> isIAMAnswer <%d> hasService <%d> "
               "cusLastUrl <%s>",
               1, status, identityAnswer ? 1 : 0, hasService ? 1 : 0, Masked(url).c_str());
      // Nothing of this pass's answer has gone to the client. It is dropped with com on return,
      // and Run sends the request anew.
      outcome.again = true;
      outcome.result = 0;
      return outcome;
    }
  }
  outcome.result = Relay(*com, headers, suffixRemoved);
  return outcome;
}

// Works in three steps: adjust the answer's head, settle how the client will recognise the end of
// the body, then send head and body. The framing has to be settled first, because the
// Transfer-Encoding and Content-Length lines go out with the head.
int Forwarding::Relay(ZYLSysHTTPCommunication& com, const std::string& headers, bool suffixRemoved) {
  const platform::HttpAbandonWhen abandon = AbandonedWithTheClient();
  const std::string_view block = FinalHeaderBlock(headers);
  std::string statusLine;
  HubHeaderMap map;
  bool first = true;
  HubForEachLine(block, [&](std::string_view line) {
    if (first) {
      statusLine = std::string(line);
      first = false;
      return;
    }
    const std::size_t colon = line.find(':');
    // That header is meant for the platform's host; passed on, it would ask a browser to insist on
    // HTTPS for the hub's local address.
    if (colon != std::string_view::npos && HubEqualsNoCase(line.substr(0, colon), "Strict-Transport-Security")) return;
    map.AddLine(line);
  });
  if (suffixRemoved) {
    if (std::string* origin = map.FindNoCase("access-control-allow-origin")) {
      HubTrace("Access-Control-Allow-Origin was : %s", origin->c_str());
      *origin = std::string(HubTrimLeft(*origin));
      bool changed = false;
      // The platform names the origin without the local suffix, since that was removed from the
      // request. A browser compares this header with the page's own origin, so the local form has
      // to be restored or the page may not read the answer.
      HubRewriteAllowOrigin(kHubLocalDomainSuffix, true, *origin, &changed);
      if (changed) HubTrace("Access-Control-Allow-Origin response header changed to %s", origin->c_str());
    }
  }
  if (map.Empty()) return Error("No Header from server");

  const int status = StatusOf(statusLine);
  // By the rules of HTTP these answers end with their head, even if a Content-Length is present.
  // Reading on or adding a closing chunk would put stray bytes in front of the next answer on the
  // connection.
  const bool noBody = HubEqualsNoCase(message_->GetMethod() != nullptr ? message_->GetMethod() : "", "HEAD") ||
                      (status >= 100 && status < 200) || status == 204 || status == 304;
  bool chunked = StartsWith(AnswerHeaderLower(com, "Transfer-Encoding: "), "chunked");
  HubTrace("server: ForwardRequest <Is Chunk answer = %s>", chunked ? "TRUE" : "FALSE");
  bool close = StartsWith(AnswerHeaderLower(com, "Connection: "), "close");
  HubTrace("server: ForwardRequest <Is Connection Close = %s>", close ? "TRUE" : "FALSE");
  if (TheSwitches().autoDecode) {
    // The stack decoded the body: its encoding and length are not the
    // platform's any more.
    map.RemoveNoCase("Content-Encoding");
    map.RemoveNoCase("Content-Length");
    if (!chunked && !noBody) {
      // The leading blank matches the values stored by AddLine, which keep the blank after the
      // colon.
      map.Add("Transfer-Encoding", " chunked");
      chunked = true;
    }
  }
  // A message must not carry both framings. If neither is left for an answer with a body, the
  // client can find the end only by the connection closing, so close is forced.
  if (chunked) map.RemoveNoCase("Content-Length");
  if (!noBody && !chunked && map.FindNoCase("Content-Length") == nullptr) close = true;  // ends with the connection

  // A body the stack already holds whole goes out with the head in one
  // write (a small answer reaches the client as one packet); a body still
  // arriving follows the head piece by piece as it comes.
  std::string out = statusLine + "\r\n" + map.Text() + "\r\n";
  bool gathering = !noBody && com.BodyHeld();
  const auto send = [this](std::string_view bytes) {
    return socket_->BasicSend(bytes.data(), bytes.size()) == kQALSockOk;
  };
  // When the body is still on its way the head goes out now, and clearing out keeps it from being
  // sent again at the end. If this send fails, the client has nothing usable and the body is not
  // read.
  if (!gathering) {
    if (!send(out)) {
      mustClose_ = true;
      return kQALSysFail;
    }
    out.clear();
  }
  int result = 0;
  bool complete = true;
  bool headLost = false;  // the head went with a gathered write that failed
  const auto sendGathered = [&] {
    if (send(out)) {
      out.clear();
      return true;
    }
    headLost = true;
    complete = false;
    return false;
  };
  if (!noBody) {
    std::string frame;
    while (true) {
      char* piece = nullptr;
      std::size_t length = 0;
      result = com.Read(&piece, &length);
      FreedText owned(piece);
      // No closing chunk is written after a failed read, so a client reading chunks can tell that
      // the body is incomplete. The connection then closes as well.
      if (result < 0) {
        complete = false;
        break;
      }
      // The end may be reported with an empty piece or, as result 1, together with the last data.
      // In the second case the data chunk and the closing chunk share one frame.
      const bool last = length == 0 || result == 1;
      std::string_view bytes;
      if (chunked) {
        // One write per chunk: its size line, its data and its CRLF, and
        // after the last one the closing chunk.
        frame.clear();
        if (piece != nullptr && length > 0) {
          QALHttpFrameChunk(frame, piece, length);
          HubTrace("server: ForwardRequest <Chunk Size = %d>", static_cast<int>(length));
        }
        if (last) {
          frame.append("0\r\n\r\n");
          HubTrace("server: ForwardRequest <Chunk Size = 0> last chunk");
        }
        bytes = frame;
      } else if (piece != nullptr) {
        bytes = std::string_view(piece, length);
      }
      if (!bytes.empty()) {
        if (gathering) {
          out.append(bytes);
          // Tested after appending, so the buffer can pass the limit by one piece: 250 KB held
          // plus a piece of 20 KB goes out as 270 KB. From then on the pieces are sent as they
          // arrive.
          if (out.size() >= kGatherLimit) {
            gathering = false;
            if (!sendGathered()) break;
          }
        } else if (!send(bytes)) {
          complete = false;
          break;
        }
      }
      if (last) break;
    }
  }
  // What was gathered goes out even when the body broke off: the client
  // sees the head and the part that came, then the connection closes.
  if (!out.empty()) sendGathered();
  if (close || !complete) mustClose_ = true;
  if (headLost) return kQALSysFail;  // as when the head alone cannot be sent
  HubTrace("server: ForwardRequest <hr=%d>", result);
  // The code of the last Read. A client send that fails after the head has gone does not change
  // it, but it does close the connection through complete.
  return result;
}

}  // namespace

// The sizes are compared first because std::equal takes no end for the second range and would
// otherwise read past a shorter b.
bool HubEqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Returns a view into the caller's text, so the text has to live on unchanged. Callers that assign
// the result back to the same string make a copy first.
std::string_view HubTrimLeft(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view HubTrim(std::string_view text) {
  text = HubTrimLeft(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// ---- HubHeaderMap ---------------------------------------------------------------

void HubHeaderMap::AddLine(std::string_view line) {
  // A line without a colon, such as a blank one, is skipped silently. The value is stored
  // untrimmed, usually with the blank after the colon, which is why readers call HubTrimLeft
  // before comparing its start.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  Add(line.substr(0, colon), line.substr(colon + 1));
}

void HubHeaderMap::Add(std::string_view name, std::string_view value) {
  const std::string key(name);
  if (HubEqualsNoCase(name, "Set-Cookie")) {
    // Never joined: a cookie's own text may hold ", " (Expires), so a client
    // could not split joined lines again. Find sees the first.
    index_.emplace(key, entries_.size());
    entries_.push_back({key, std::string(value), true});
    return;
  }
  if (const auto found = index_.find(key); found != index_.end()) {
    // Repeated names become one comma-separated list in the place of the first line, which HTTP
    // treats as equal to separate lines.
    std::string& stored = entries_[found->second].value;
    stored.append(", ");
    stored.append(value);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.push_back({key, std::string(value), true});
}

// The pointer leads into entries_, so it must not be kept across an Add, which may move the
// entries. Writing through it changes what Text returns.
std::string* HubHeaderMap::Find(std::string_view name) {
  const auto found = index_.find(std::string(name));
  return found == index_.end() ? nullptr : &entries_[found->second].value;
}

std::string* HubHeaderMap::FindNoCase(std::string_view name) {
  for (Entry& entry : entries_) {
    if (entry.live && HubEqualsNoCase(entry.name, name)) return &entry.value;
  }
  return nullptr;
}

bool HubHeaderMap::Remove(std::string_view name) {
  const auto found = index_.find(std::string(name));
  if (found == index_.end()) return false;
  // The entry is only marked dead, because index_ stores positions and erasing would shift all
  // later ones. If the name is added again it gets a new entry at the end.
  entries_[found->second].live = false;
  index_.erase(found);
  return true;
}

// Walks all entries, since several spellings of a name and several Set-Cookie lines can exist side
// by side. Marking them instead of erasing leaves the running loop intact.
int HubHeaderMap::RemoveNoCase(std::string_view name) {
  int removed = 0;
  for (Entry& entry : entries_) {
    if (entry.live && HubEqualsNoCase(entry.name, name)) {
      entry.live = false;
      index_.erase(entry.name);
      ++removed;
    }
  }
  return removed;
}

void HubHeaderMap::Clear() {
  entries_.clear();
  index_.clear();
}

// Keeps the order in which the names first came and ends each line with CRLF, but adds no closing
// blank line; Relay appends that itself. A stored leading blank gives two blanks after the colon,
// which HTTP allows.
std::string HubHeaderMap::Text() const {
  std::string text;
  for (const Entry& entry : entries_) {
    if (!entry.live) continue;
    text.append(entry.name).append(": ").append(entry.value).append("\r\n");
  }
  return text;
}

// ---- Forwarding -----------------------------------------------------------------

int ForwardRequest(const char* target, QALSysHTTPRequest* message, QALSockets* socket, int*) {
  // With a null argument it returns at once and sends no answer, since there may be no socket to
  // send it on.
  if (target == nullptr || message == nullptr || socket == nullptr) return kQALSysFail;
  return Forwarding(target, message, socket).Run();
}

// The length is taken with strlen, so text must not be null. The callee gets the address of the
// local parameter; if it changes the pointer, the caller's own stays as it was.
void HubReplyError(const char* text, QALSockets* socket) {
  HubTrace("server: Error <%s>\n", text);
  QALSysSHSendAnswer(kRowBadGateway, text, std::strlen(text), nullptr, kQALSysSHSendNow | kQALSysSHNoKeepAlive, &socket,
                     nullptr);
}

// Maps the setting to a mode: null gives 1, "NO" gives 0, "STRICT" gives 2 with the configured
// dashboard URL, and a text starting with "http" gives 3 with that text as the URL. Any other text
// fails. The words are matched exactly, so "strict" fails too. Mode 1 and an empty URL are set
// first and remain in force after every failure.
int HubDashboardBypassModeOf(const char* value, int* mode, std::optional<std::string>* url) {
  *mode = 1;
  url->reset();
  if (value == nullptr) return 0;
  const std::string_view text(value);
  if (text == "NO") {
    *mode = 0;
    return 0;
  }
  if (text == "STRICT") {
    std::string panorel;
    int count = 0;
    // If the argument cannot be read, its code is returned while the mode is still 1, so the
    // caller does not get mode 2 without a URL.
    if (const int result = ZYLSysTSGetArg("PanorelUrl", &count, &panorel); result != 0) return result;
    while (!panorel.empty() && panorel.back() == '/') panorel.pop_back();
    *mode = 2;
    *url = panorel;
    return 0;
  }
  if (StartsWith(text, "http")) {
    *mode = 3;
    *url = std::string(text);
    return 0;
  }
  return kQALSysFail;
}

int HubGetDashboardBypassMode(int* mode, std::optional<std::string>* url) {
  return HubDashboardBypassModeOf(TheSwitches().bypassValue, mode, url);
}

bool HubStripLocalDomain(std::string_view suffix, bool upgrade, std::string& text) {
  bool removed = false;
  if (!suffix.empty()) {
    std::size_t at = 0;
    // The search goes on from the place of the erasure, so a suffix that directly follows another
    // is removed as well.
    while ((at = text.find(suffix, at)) != std::string::npos) {
      text.erase(at, suffix.size());
      removed = true;
    }
  }
  if (upgrade) {
    // The second pair covers an address carried percent-encoded in the service parameter, where
    // "%3A" stands for the colon and the first pair would not match.
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"http://", "https://"},
                                   {"service=http%3A", "service=https%3A"}}) {
      std::size_t at = 0;
      while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
      }
    }
  }
  return !removed;
}

// Returns true if the parameter was already there and the URL is unchanged. Otherwise it goes in
// front of an existing query: with parameter p, "/a?x=1" becomes "/a?p&x=1", "/a" becomes "/a/?p"
// and "/a/" becomes "/a/?p".
bool HubAddQueryParam(std::string_view parameter, std::string& url) {
  const std::string withQuestion = "?" + std::string(parameter);
  const std::string withAmpersand = "&" + std::string(parameter);
  if (url.find(withQuestion) != std::string::npos || url.find(withAmpersand) != std::string::npos) return true;
  const std::size_t question = url.find('?');
  if (question == std::string::npos) {
    url.append(!url.empty() && url.back() == '/' ? "?" : "/?");
    url.append(parameter);
  } else {
    url.insert(question + 1, std::string(parameter) + "&");
  }
  return false;
}

// Compares the path alone, without regard to case and with one closing slash allowed:
// "/panorel/?a=1" matches, "/Panorel/x" does not. A URL that cannot be parsed counts as no match.
bool HubIsDashboardPath(const std::string& url) {
  const QALHttpUrl parsed(url.data(), url.size());
  if (parsed.status != 0) return false;
  std::string_view path(parsed.components.urlPath != nullptr ? parsed.components.urlPath : "",
                        parsed.components.urlPath != nullptr ? parsed.components.urlPathLength : 0);
  path = path.substr(0, path.find('?'));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return HubEqualsNoCase(path, "/Panorel");
}

bool IsDashboardUrlInTransientService(const std::string& url, int mode, const std::optional<std::string>& bypassUrl,
                                      int* result) {
  *result = 0;
  if (url.size() <= 8) return false;
  const std::size_t at = url.find("&service=");
  if (at == std::string::npos) return false;
  // 9 is the length of "&service=". The value runs to the next "&" or to the end of the URL, so
  // "&service=abc&b=2" yields "abc".
  const std::size_t start = at + 9;
  const std::size_t end = std::min(url.find('&', start), url.size());
  const std::string encoded = url.substr(start, end - start);
  HubTrace("server: Encoded service url is <%s>", Masked(encoded).c_str());
  std::string decoded;
  const int code = QALSysCodeUrl(encoded.c_str(), &decoded, kQALSysUrlDecode);
  HubTrace("server: parsing service url, decoding has rc=<0x%x>", static_cast<unsigned>(code));
  // A decoding that succeeds but leaves nothing is reported as an error too, with a code of its
  // own, so that the caller sees a negative result and not a plain "no".
  if (code < 0 || decoded.empty()) {
    HubTrace("server: Error=<0x%x> decoding service URL", static_cast<unsigned>(code));
    *result = code < 0 ? code : static_cast<int>(0x8000FFFFu);
    return false;
  }
  HubTrace("server: decoded service url is <%s>", Masked(decoded).c_str());
  if (mode == 1) return HubIsDashboardPath(decoded);
  // Pass has already replaced modes 2 and 3 without a URL by mode 1; this guards the dereference
  // below for any other caller.
  if (!bypassUrl) {
    *result = static_cast<int>(0x8000FFFFu);
    return false;
  }
  std::string bare = decoded.substr(0, decoded.find('?'));
  if (!bare.empty() && bare.back() == '/') bare.pop_back();
  HubTrace("server: service without query <%s> / ", Masked(bare).c_str());
  const QALHttpUrl service(bare.data(), bare.size());
  const QALHttpUrl bypass(bypassUrl->data(), bypassUrl->size());
  const bool same = service.IsSame(bypass);
  if (same) HubTrace("server: the service is the dashboard");
  return same;
}

int HubRewriteAllowOrigin(std::string_view suffix, bool suffixFlag, std::string& value, bool* changed) {
  *changed = false;
  if (StartsWith(value, "https://")) {
    value.erase(4, 1);
    *changed = true;
  } else if (value == "*") {
    return 0;
  }
  if (!StartsWith(value, "http://")) return kQALSysFail;
  if (!suffixFlag) return 0;
  const std::size_t hostEnd = value.find_first_of(":/ ", 7);
  if (hostEnd == std::string::npos) {
    // A host that already ends with the suffix is left alone, so a second run does not add it
    // twice.
    if (value.size() < suffix.size() || value.compare(value.size() - suffix.size(), suffix.size(), suffix) != 0) {
      value.append(suffix);
      *changed = true;
    }
    return 0;
  }
  const std::string_view host = std::string_view(value).substr(7, hostEnd - 7);
  if (host.size() < suffix.size() || host.substr(host.size() - suffix.size()) != suffix) {
    value.insert(hostEnd, suffix);
    *changed = true;
  }
  return 0;
}

bool HubIsLoopbackUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (StartsWith(authority, "[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    return host == "::1";
  }
  host = authority.substr(0, authority.find(':'));
  if (HubEqualsNoCase(host, "localhost")) return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (!StartsWith(host, "127.")) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= host.size()) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part = host.substr(at, dot - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::atoi(std::string(part).c_str()) > 255) {
      return false;
    }
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

std::string HubTunnelUrl(std::string_view authority, std::string_view target) {
  if (authority.empty() || !StartsWith(target, "/")) return std::string(target);
  return "https://" + std::string(authority) + std::string(target);
}

// Any status but 200 means a login. With 200 and no service parameter, an identity answer leads to
// a session check and any other answer to a login; with a service parameter, an identity answer
// leads to a login and any other answer is relayed.
HubTransientAction HubTransientDecision(bool hasService, int status, bool identityAnswer) {
  if (status != 200) return HubTransientAction::kLogin;
  if (!hasService) return identityAnswer ? HubTransientAction::kCheckSession : HubTransientAction::kLogin;
  return identityAnswer ? HubTransientAction::kLogin : HubTransientAction::kRelay;
}

// Closing slashes on either side are ignored; beyond that the two must be equal to the letter,
// case included. An empty published address leaves nothing to compare with, and every base passes.
bool HubIdentityBaseAllowed(std::string_view base, std::string_view published) {
  while (!published.empty() && published.back() == '/') published.remove_suffix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return published.empty() || base == published;
}
