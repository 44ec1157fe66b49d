// The driver base: opening requests, sending bodies, options and response
// header look-ups (see the header).
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

namespace {

constexpr const char* kSetOptionsLabel = "\tQALHttpDriverBase::SetOptions";
constexpr const char* kGetOptionsLabel = "\tQALHttpDriverBase::GetOptions";
constexpr const char* kHeadersLabel = "\tQALHttpDriverBase::GetResponseHeaders";
constexpr const char* kSendLabel = "QALHttpDriverBase::SendRequest";
// Both policy hives share this tail; ReadPreventIgnoreCertErrors puts "SOFTWARE\" or "Software\"
// in front of it.
constexpr const char* kPolicyKey = "Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The steady clock does not jump when the wall clock is set, so the difference between two values
// is a true duration; a single value is not a time of day.
std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The header a query id names (the known ids).
const char* QueryHeaderName(unsigned id) {
  // A null answer is not yet an error: GetResponseHeaders then tries the id as a part of the whole
  // block (19, 20, 22, 128) and refuses it when it is none of these.
  switch (id) {
    case 1: return "Content-Type";
    case 5: return "Content-Length";
    case 9: return "Date";
    case 11: return "Last-Modified";
    case 23: return "Connection";
    case 33: return "Location";
    case 37: return "Server";
    case 40: return "WWW-Authenticate";
    case 41: return "Proxy-Authenticate";
    case 42: return "Accept-Ranges";
    case 43: return "Set-Cookie";
    case 47: return "Content-Disposition";
    case 54: return "ETag";
    case 63: return "Transfer-Encoding";
    default: return nullptr;
  }
}

// The legacy panel's choice (any value, the empty one too; read once).
bool WebViewDisabled() { return ZYLSysUsesLegacyPanel(); }

// Removes "/../" segments before the query: "a/b/../c" becomes "a/c". A
// "/../" that starts within the first three characters empties the URL. One
// that follows the authority directly is dropped without touching the host.
std::string CleanDotDotSegments(std::string url) {
  // The search starts again after each removal, because joining the two sides can bring the next
  // "/../" behind a different segment. Each round shortens the URL, so the loop ends.
  for (;;) {
    const std::size_t query = url.find('?');
    const std::size_t at = url.find("/../");
    // Dots in the query belong to the caller's data and are left as they are.
    if (at == std::string::npos || (query != std::string::npos && at > query)) return url;
    // This test also keeps `at - 1` below from wrapping round when the URL starts with "/../".
    if (at < 3) return std::string();
    const std::size_t scheme = url.find("://");
    const std::size_t pathStart = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    const std::size_t slash = url.rfind('/', at - 1);
    if (slash == std::string::npos) return std::string();
    if (scheme != std::string::npos && (pathStart == std::string::npos || slash < pathStart)) {
      url.erase(at, 3);
    } else {
      url.erase(slash + 1, at + 4 - (slash + 1));
    }
  }
}

}  // namespace

// ---- Life ----------------------------------------------------------------------

bool QALHttpDriverBase::PreventIgnoreCertErrorsPolicy() {
  // The static is filled on the first call and kept for the life of the process; a policy changed
  // later has no effect until a restart.
  static const bool forbidden = ReadPreventIgnoreCertErrors();
  return forbidden;
}

// The machine's policy comes first. The user's key is read only when the machine's read fails, so
// a machine value of 0 that was read wins over a user value of 1.
bool QALHttpDriverBase::ReadPreventIgnoreCertErrors() {
    std::uint32_t value = 0;
    const std::string machine = std::string("SOFTWARE\\") + kPolicyKey;
    const std::string user = std::string("Software\\") + kPolicyKey;
    if (QALHttpTools::ReadRegKeys(nullptr, platform::RegistryHive::kLocalMachine, machine.c_str(),
                                  "PreventIgnoreCertErrors", &value) != 0) {
      QALHttpTools::ReadRegKeys(nullptr, platform::RegistryHive::kCurrentUser, user.c_str(), "PreventIgnoreCertErrors",
                                &value);
    }
    return value != 0;
}

QALHttpDriverBase::QALHttpDriverBase(const char* /*userAgent*/, short major, short minor) {
  ignoreCertErrorsForbidden_ = PreventIgnoreCertErrorsPolicy();
  QALHttpTools::Initialize(tracer_);
  // No window system here: the parent window is an opaque 0.
  parentWindow_ = 0;
  // Versions such as 2.5 fall back to 1.1, while 2.0 stays, and so does anything with major 1.
  if (major != 1 && minor > 1) {
    major = 1;
    minor = 1;
  }
  majorVersion_ = major;
  minorVersion_ = minor;
}

// ---- Headers ---------------------------------------------------------------------

ZYLSysResult QALHttpDriverBase::AddRequestHeaders(const char* text, unsigned mode) {
  // Null text counts as nothing to add and succeeds. The state test refuses lines that come too
  // late to go out, which is why OpenRequest clears requestState_ before it adds any.
  TraceLine("[%08u]\tQALHttpDriver::AddRequestHeaders", requestId_.load());
  if (text == nullptr) return 0;
  if ((requestState_ & kQALHttpStateHeadersSent) != 0) return E_INVALIDARG;
  return StoreRequestHeaders(text, mode);
}

ZYLSysResult QALHttpDriverBase::RequestCookies(const char* url, std::string* text) {
  // The process's own store: with the hub on it holds nothing (the hub adds
  // its cookies to what passes through it), and asking the hub here would
  // send a request for every request.
  return QALSysGetCookieLocal(url, nullptr, text, 1);
}

// ---- Opening -------------------------------------------------------------------

ZYLSysResult QALHttpDriverBase::OpenRequest(const char* verb, const char* url, unsigned flags,
                                            const char** acceptTypes) {
  // The order of the steps matters: the URL is prepared before it is split, the last request's
  // state is cleared before the new request is created, and the cookie line is settled last, once
  // the target is known. From the GetThreads call on, a failure must also release the workers.
  const std::uint32_t id = requestId_.load();
  // The verb goes into the request line as it is (null means GET).
  if (verb != nullptr && !QALHttpTools::IsToken(verb)) {
    return Report("QALHttpDriverBase::OpenRequest", "verb", E_INVALIDARG);
  }
  // With the hub on, the URL preparation turns https into http, so the secure flag would
  // contradict the URL. It has to go before the flags are stored and passed on below.
  if (HubOn()) flags &= ~kQALHttpFlagSecure;
  // requestFlags_ gathers the bits of successive opens, whereas analyseFlags_ holds just this
  // open's flags, which CloseAndAnalyse later hands to AfterSend.
  requestFlags_ |= flags;
  analyseFlags_ = flags;
  // A new request: nothing of it has gone out yet, so the URL preparation may
  // add its header lines.
  requestState_ = 0;
  TraceLine("[%08u]\tQALHttpDriverBase::OpenRequest", id);
  const std::string verbText = verb != nullptr ? verb : "";
  // Verbs are compared exactly, here and in the body choice below.
  directRead_ = verbText == "HEAD";
  std::string authorization;
  // The user information is taken off first, so neither requestUrl_ nor the currentUrl_ made from
  // it carries a password into traces or the cookie store. The line it yields waits in
  // `authorization` until the request exists.
  requestUrl_ = QALHttpStripUserInformation(url != nullptr ? url : "", &authorization);
  currentUrl_ = CleanDotDotSegments(requestUrl_);
  if (PreModificationOnUrl() < 0) return Report("QALHttpDriver::OpenRequest", "PreModificationOnUrl", E_INVALIDARG);
  // Stored even when no redirect takes place, so option 5000 answers with the URL last opened.
  SetRedirectUrl(currentUrl_.c_str());
  // Workers are taken on the first attempt only; a re-send (retryCount_ above 0) goes on with
  // those the call already has.
  if (retryCount_ == 0 && !asynchronousStarted_.load()) {
    resend_ = false;
    // A new request: the previous one's end of body must not keep this one
    // from taking a download worker (a caller's OpenRequest does not go
    // through the send path, which clears the flag first).
    endOfDownload_ = false;
    // No worker in time (the pool is held by other requests): the request
    // fails with the time-out code rather than waiting for ever.
    const ZYLSysResult threads = GetThreads();
    if (threads == kQALHttpQueueTimeout) return Report("QALHttpDriverBase::OpenRequest", "GetThreads", threads);
  }
  // Everything the last response left behind is cleared here. transferMode_ matters most:
  // GetResponseHeaders settles it only while it is unknown, so an old value would decide how the
  // next body is read.
  contentLength_ = 0;
  bytesReceived_ = 0;
  hasBody_ = 0;
  finalChunk_ = false;
  requestState_ = 0;
  transferMode_ = kQALHttpTransferUnknown;
  endOfDownload_ = false;
  headersAnalysed_ = false;
  // The old state is looked at before it is replaced, because the new object would lose the closed
  // mark and the dead connection would be used again.
  if (connectionState_ != nullptr && connectionState_->closed) CloseConnection();
  connectionState_.reset(new QALHttpConnectionState);
  responseHeaders_.clear();
  hasResponseHeaders_ = false;
  // The walk holds a position in the header block just cleared, so it cannot outlive it.
  headerWalk_ = HeaderWalk();
  secondHeaders_.clear();
  requestBuffer_.clear();

  static const char* kAllTypes[] = {"*/*", nullptr};
  static const char* kNoTypes[] = {nullptr};
  const char** accept = acceptTypes != nullptr ? acceptTypes : kAllTypes;
  // PUT goes out without accept types, even when the caller gave some; POST and PATCH keep theirs.
  // hasBody_ later lets SendRequest choose chunked sending and tells it whether more data may
  // follow.
  if (verbText == "PUT") {
    hasBody_ = 1;
    accept = kNoTypes;
  } else if (verbText == "POST" || verbText == "PATCH") {
    hasBody_ = 1;
  }

  std::string host, path, extra;
  int port = 80;
  ZYLSysResult result = AnalysePath(currentUrl_.c_str(), &host, &port, &path, &extra);
  TraceLine("[%08u]\tQALHttpDriverBase::OpenRequest (Host to connect : %s \nPort to connect : %d)", id,
            host.empty() ? "None" : host.c_str(), port);
  ZYLSysResult opened = 0;
  // RequestCreate may settle the opening itself: any answer but 0, a positive one too, is final,
  // and 0 leads on to VqHttpOpenRequest.
  if (result >= 0) {
    port_ = static_cast<std::uint16_t>(port);
    if (!extra.empty()) AddRequestHeaders(extra.c_str(), kQALHttpHeaderJoinComma);
    opened = RequestCreate(verb, path.c_str(), requestModifiers_.c_str(), flags, accept);
    if (opened == 0) opened = VqHttpOpenRequest(verb, path.c_str(), accept, flags);
    result = opened;
  }
  // The URL's user information, never sent in the URL itself.
  if (!authorization.empty()) AddRequestHeaders(authorization.c_str(), kQALHttpHeaderReplace);

  std::string urlArgument;
  ZYLSysTSGetArgEx("Url", nullptr, nullptr, &urlArgument);
  const std::size_t port443 = urlArgument.find(":443");
  if (port443 != std::string::npos) urlArgument.erase(port443, 4);
  const char kind = GetType();
  std::string cookie;
  if (kind == 'W') {
    if (!WebViewDisabled() && IsWebview2EnvAvailable() && QALHttpTools::IsCookieShareSession(tracer_) &&
        currentUrl_.find(urlArgument) == std::string::npos) {
      QALSysGetCookie(requestUrl_.c_str(), nullptr, &cookie, 1);
    }
  } else if (kind == 'D' || kind == 's') {
    // The line this driver added for an earlier request of the call goes
    // first: a re-send carries the cookies of its own target only.
    if (driverCookie_) headers_.Remove("Cookie", true);
    driverCookie_ = false;
    // The text comes as a whole header line, ready for AddRequestHeaders. An answer other than 0
    // means no cookies and is not an error.
    if (RequestCookies(requestUrl_.c_str(), &cookie) == 0) {
      const ZYLSysResult added = AddRequestHeaders(cookie.c_str(), kQALHttpHeaderJoinComma);
      if (added < 0) {
        // A cookie line that cannot be stored fails the whole opening, so the request does not go
        // out silently without its session.
        result = Report("QALHttpDriverBase::OpenRequest", "AddRequestHeaders", added);
      } else {
        driverCookie_ = true;
      }
    }
  }
  // `result` covers every step, so a failed URL split or cookie line also releases the workers
  // that GetThreads took.
  if (result < 0) {
    StartThreads(false, 0);
  } else if (CallbackIsAsynchronous()) {
    StartCBThread(true, 0);
  }
  // Only a failure of the creation step is reported here; one from AnalysePath or the cookie line
  // is returned as it stands.
  if (opened < 0) return Report("QALHttpDriverBase::OpenRequest", "VqHttpOpenRequest | RequestCreate", opened);
  return result;
}

// Answering 0 leaves the opening to VqHttpOpenRequest.
ZYLSysResult QALHttpDriverBase::RequestCreate(const char* /*verb*/, const char* /*path*/, const char* /*modifiers*/,
                                              unsigned /*flags*/, const char** /*acceptTypes*/) {
  TraceLine("[%08u]\tQALHttpDriverBase::RequestCreate", requestId_.load());
  return 0;
}

// No dialog is shown. The 0 passes through IsResendRequest as "send again", so for the errors that
// offer a dialog the loops in SendRequest are ended by their resend limit.
ZYLSysResult QALHttpDriverBase::DisplayDlg(std::uint32_t /*error*/) {
  TraceLine("[%08u]\tQALHttpDriverBase::DisplayDlg", requestId_.load());
  return 0;
}

// ---- Sending -------------------------------------------------------------------

ZYLSysResult QALHttpDriverBase::TimedWrite(const void* data, std::size_t length, std::size_t* written) {
  // AfterWrite is called for a failed write too, so an observer can rely on the calls coming in
  // pairs.
  if (perfCallback_ != nullptr) perfCallback_->BeforeWrite(NowMilliseconds());
  const ZYLSysResult result = VqHttpInternetWriteFile(data, length, written);
  if (perfCallback_ != nullptr) perfCallback_->AfterWrite(NowMilliseconds());
  return result;
}

// The request must be closed before its answer can be analysed. The location is freed here because
// the callers decide on the status alone. When closing fails, *status and *keepAlive keep the
// caller's values, so the result has to be tested first.
ZYLSysResult QALHttpDriverBase::CloseAndAnalyse(int* status, int* keepAlive) {
  ZYLSysResult result = CloseRequest();
  if (result < 0) return result;
  char* location = nullptr;
  result = AfterSend(requestUrl_.c_str(), nullptr, status, analyseFlags_, &location, nullptr, nullptr, keepAlive);
  std::free(location);
  return result;
}

// Sends the header lines and, when given, the body or its first part. sendLength 1 says that the
// body is complete with this call; any other value on a verb with a body leaves the request open
// for SendRawData, whose call without data ends it. A network failure worth repeating runs the
// whole round again.
ZYLSysResult QALHttpDriverBase::SendRequest(const void* data, std::size_t size, int sendLength) {
  const std::uint32_t id = requestId_.load();
  for (int resends = 0;; ++resends) {
    TraceLine("[%08u]\tQALHttpDriverBase::SendRequest", id);
    // Chunked sending is chosen when the verb has a body, its end is still open and no
    // Content-Length line promises a size. BeginSendRequest then gets 1 in place of the 0.
    const bool chunked = hasBody_ != 0 && sendLength == 0 && headers_.Find("Content-Length") == nullptr;
    ZYLSysResult result = BeginSendRequest(chunked ? 1 : sendLength, size, chunked ? 1 : 0);
    if (result < 0) {
      StartThreads(false, 0);
      return Report(kSendLabel, "BeginSendRequest", result);
    }
    TraceLine("[%08u]\tQALHttpDriverBase::SendRequest (iBuffer <0x%016llX> Size <%zd>, Verb <%d>)", id,
              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(data)), size, sendLength);
    if (data != nullptr && size != 0) {
      result = SendRawData(data, size);
      if (result < 0) {
        StartThreads(false, 0);
        // Over https, closing the request brings out the network layer's own
        // error (a certificate problem, for instance) for the re-send test.
        if (urlScheme_ != kQALHttpSchemeHttps) return Report(kSendLabel, "SendRawData", result);
      }
    }
    // Without a body, or with a complete one, nothing more will be written, so the answer can be
    // fetched now.
    if (hasBody_ == 0 || sendLength == 1) {
      int status = 0;
      result = CloseAndAnalyse(&status, nullptr);
      // A redirect, or a challenge the authentication step will answer: the
      // send path sends again, and no worker may read this answer's body
      // into the next request's queue.
      const bool challenge = (status == 401 || status == 407) && authenticationAskedResend_;
      if (result >= 0 && (QALHttpIsRedirectStatus(status) || challenge)) return result;
      if (result >= 0) {
        if (data != nullptr || hasBody_ == 0) {
          // With a callback both workers are started, otherwise only the one that downloads. A
          // failure to start falls through to the re-send test like a network error.
          result = callback_ != nullptr ? StartThreads(true, result) : StartDLThread(true, result);
          if (result >= 0) return result;
        }
      } else if (data != nullptr && size != 0) {
        StartThreads(false, result);
      }
    }
    if (result >= 0) return result;
    // Any answer but 0 is final, and IsResendRequest may have rewritten `result` by then.
    if (IsResendRequest(&result) != 0) return result;
    // The first attempt counts as 0, so a limit of n allows n + 1 attempts in all.
    if (resends >= kQALHttpMaxNetworkResends) {
      TraceLine("[%08u]\tQALHttpDriverBase::SendRequest (given up after %d attempts)", id, resends + 1);
      // The OR keeps the answer negative even when IsResendRequest has left 0 in `result`; without
      // it, giving up would look like success.
      return result | static_cast<ZYLSysResult>(0x80070000u);
    }
  }
}

// Unlike the buffer form, this one sends the complete body in one call: the streamer writes until
// it reports an end, then the answer is fetched. Whatever makes the body go out again must rewind
// the streamer first, or the next attempt would start where the last one stopped.
ZYLSysResult QALHttpDriverBase::SendRequest(QALHttpStreamer* streamer) {
  const std::uint32_t id = requestId_.load();
  for (int resends = 0;; ++resends) {
    TraceLine("[%08u]\tQALHttpDriverBase::SendRequest (Streamer: 0x%016llX)", id,
              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(streamer)));
    if (streamer == nullptr) return Report("QALHttpDriverBase::SendRequest (Streamer)", "iStreamer", E_INVALIDARG);
    // Set before the first use of the streamer, since its Write sends through a driver.
    streamer->driver = this;
    std::size_t size = 0;
    int chunked = 0;
    streamer->GetSize(&size, &chunked);
    ZYLSysResult result = BeginSendRequest(1, size, chunked);
    if (result < 0) return Report(kSendLabel, "BeginSendRequest", result);
    // State 0 asks for another Write, 2 gives up, and any other value ends the body.
    for (int state = 0; state == 0;) {
      std::size_t written = 0;
      result = streamer->Write(&written, &state);
      if (state == 2) {
        // Part of the body may already be on the wire, so the connection cannot serve another
        // request and is closed.
        CloseConnection();
        return Report(kSendLabel, "Stream", result);
      }
      // A network error leaves the loop with its code, which skips the analysis and reaches the
      // re-send test below.
      if (result < 0) break;
    }
    int status = 0;
    int keepAlive = 1;
    if (result >= 0) result = CloseAndAnalyse(&status, &keepAlive);
    if (result >= 0 && QALHttpIsRedirectStatus(status)) {
      // The send path opens the redirect's request and sends the body again.
      streamer->Rewind();
      return result;
    }
    if (result >= 0) {
      const ZYLSysResult started = StartDLThread(true, result);
      if (started >= 0) return started;
      result = started;
    } else {
      StartThreads(false, result);
    }
    // Only failures arrive here: a failed write or close, or a worker that did not start.
    if (IsResendRequest(&result) == 0) {
      if (resends >= kQALHttpMaxNetworkResends) return result | static_cast<ZYLSysResult>(0x80070000u);
      streamer->Rewind();
      continue;
    }
    if (result < 0) return Report(kSendLabel, "End", result);
    return result;
  }
}

// Data is written in pieces of at most kQALHttpPieceSize. A call with null data or length 0 ends
// the body instead: it writes the last chunk if the request is chunked, closes the request and
// analyses the answer.
ZYLSysResult QALHttpDriverBase::SendRawData(const void* data, std::size_t length) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::SendRawData (Buffer <0x%016llX> Len <%zd>)", id,
            static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(data)), length);
  ZYLSysResult result = 0;
  const bool chunked = (requestState_ & kQALHttpStateChunked) != 0;
  if (data != nullptr && length != 0) {
    const char* next = static_cast<const char*>(data);
    std::size_t left = length;
    std::string frame;
    while (left > 0) {
      const std::size_t piece = left < kQALHttpPieceSize ? left : kQALHttpPieceSize;
      std::size_t written = 0;
      if (chunked) {
        // The write count includes the framing, but the loop advances by body bytes. With 1000
        // bytes of data and 7 of framing, 1007 written gives an advance of 1000.
        const std::size_t framing = QALHttpFrameChunk(frame, next, piece);
        result = TimedWrite(frame.data(), frame.size(), &written);
        if (result < 0) return result;
        // What the network took, less the framing.
        written = written > framing ? written - framing : 0;
        if (written > piece) written = piece;
      } else {
        result = TimedWrite(next, piece, &written);
        if (result < 0) return result;
        // Clamped so that `left`, which is unsigned, cannot wrap below zero.
        if (written > piece) written = piece;
      }
      // A network that takes nothing would hold the loop for ever.
      if (written == 0) return Report("QALHttpDriverBase::SendRawData", "(nothing written)", E_FAIL);
      next += written;
      left -= written;
    }
  } else {
    if (chunked) {
      std::size_t written = 0;
      // A chunk of size zero ends a chunked body; the peer would otherwise go on waiting for more.
      result = TimedWrite("0\r\n\r\n", 5, &written);
      if (result < 0) return result;
      finalChunk_ = true;
    }
    int status = 0;
    int keepAlive = 1;
    result = CloseAndAnalyse(&status, &keepAlive);
    // Workers start only for the plain end call (null and 0). A non-null pointer with length 0
    // closes and analyses without starting them.
    if (result >= 0 && data == nullptr && length == 0) {
      result = callback_ != nullptr ? StartThreads(true, 0) : StartDLThread(true, 0);
    }
    if (result < 0) {
      if (data == nullptr) StartThreads(false, 0);
      return Report("QALHttpDriverBase::SendRawData", "CloseRequest", result);
    }
    // Without a callback the status reaches the caller through the result: 404 comes back as -404,
    // while 200 to 399 leave the result alone. With a callback the status does not change the
    // result.
    if (callback_ == nullptr && (status < 200 || status > 399)) result = -status;
  }
  TraceLine("[%08u]\tQALHttpDriverBase::SendRawData (OK)", id);
  return result;
}

// Pulls the body from the callback, which hands over each piece in std::malloc memory that is
// freed here whether or not the sending worked. A chunked upload is sent piece by piece until an
// empty one; otherwise a single piece is the whole of what is sent.
ZYLSysResult QALHttpDriverBase::ModeWrite(int sendLength) {
  TraceLine("[%08u]\tQALThreadHttpCallback::ModeWrite", requestId_.load());
  if (callback_ == nullptr) return E_INVALIDARG;
  ZYLSysResult result = 0;
  if (callback_->IsChunkedUpload()) {
    // Sends the header lines alone; the sendLength of 0 keeps the request open for the pieces.
    result = SendRequest(nullptr, 0, 0);
    std::uint64_t totalSent = 0;
    while (result >= 0) {
      QALHttpUploadPiece piece;
      piece.totalSent = totalSent;
      result = callback_->GetUploadData(0, &piece);
      if (result >= 0) {
        // An empty piece becomes a null pointer with length 0, which is the call that makes
        // SendRawData end the body and fetch the answer.
        result = SendRawData(piece.size != 0 ? piece.data : nullptr, static_cast<std::size_t>(piece.size));
        // Counted only after a successful send, so the callback is told what really went out.
        if (result >= 0) totalSent += piece.size;
      }
      std::free(piece.data);
      if (piece.size == 0) break;
    }
    return result;
  }
  QALHttpUploadPiece piece;
  result = callback_->GetUploadData(0, &piece);
  if (result >= 0) result = SendRequest(piece.data, static_cast<std::size_t>(piece.size), sendLength);
  std::free(piece.data);
  return result;
}

// The answer is 0 when the request should be sent again and anything else when it should not;
// *code is then the result to return.
ZYLSysResult QALHttpDriverBase::IsResendRequest(ZYLSysResult* code) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::IsResendRequest", id);
  if (*code == 0) return 1;
  // The network layer's own number sits in the low 16 bits: 0x80072F00 gives 0x2F00, which is
  // 12032, the retry code.
  const std::uint32_t error = static_cast<std::uint32_t>(*code) & 0xFFFFu;
  TraceLine("[%08u]\tQALHttpDriverBase::IsResendRequest %x", id, error);
  bool offerDialog = false;
  if (error == kQALHttpErrorRetry) return 0;
  if (urlScheme_ == kQALHttpSchemeHttps) {
    switch (error) {
      case 12014: case 12039: case 12041: case 12042: case 12044: case 12052: offerDialog = true; break;
      case 12037: case 12038: case 12045: case 12055: case 12057: case 12170:
        // The policy turns this group into a final error before any dialog can be offered.
        if (ignoreCertErrorsForbidden_) {
          *code = kQALHttpCertificateErrorsForbidden;
          return *code;
        }
        offerDialog = true;
        break;
      default: break;
    }
  } else {
    offerDialog = error == 12166 || error == 12167 || error == 12168;
  }
  // The number becomes a failure code of the Win32 family: 12029 (0x2EFD) gives 0x80072EFD. A code
  // that already has this form is unchanged.
  if (!offerDialog) {
    *code = static_cast<ZYLSysResult>(static_cast<std::uint32_t>(*code) | 0x80070000u);
    return *code;
  }
  *code = DisplayDlg(error);
  // The dialog's answer serves as both result and decision, so 0 means "send again".
  return *code;
}

// ---- Options -------------------------------------------------------------------

ZYLSysResult QALHttpDriverBase::SetOptions(unsigned option, const void* buffer, std::size_t length) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::SetOptions", id);
  // Null is a value for 10000 and 10006 alone, where it removes the callback; even then the length
  // must be 8.
  if ((buffer == nullptr && option != 10000 && option != 10006) || length == 0) {
    TraceLine("[%08u]\tQALHttpWDriver::SetOptions (E_INVALIDARG iBuffer <0x%016llX> iLen <%zd>)", id,
              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(buffer)), length);
    return E_INVALIDARG;
  }
  // Copied with memcpy, so the caller's buffer needs no alignment. A wrong length leaves the field
  // as it was.
  const auto integer = [&](std::int32_t* field, const char* wrongLength) {
    if (length != 4) return Report(kSetOptionsLabel, wrongLength, E_INVALIDARG);
    std::memcpy(field, buffer, 4);
    return ZYLSysResult{0};
  };
  // The options whose wrong length is only traced.
  const auto lengthIs = [&](std::size_t wanted, const char* name) {
    if (length == wanted) return true;
    TraceLine("[%08u]\tQALHttpDriverBase::SetOptions (E_INVALIDARG iLen for %s)", id, name);
    return false;
  };
  // Stops at the first NUL or at `length`: "bob" passed with its NUL and length 4 is stored as
  // three characters, and a buffer without a NUL is not read past its end.
  const auto text = [&](std::string* field) {
    field->assign(static_cast<const char*>(buffer), strnlen(static_cast<const char*>(buffer), length));
    return ZYLSysResult{0};
  };
  switch (option) {
    case 2: return integer(&connectTimeout_, "(E_INVALIDARG iLen for QALHTTP_OPTION_CONNECT_TIMEOUT)");
    case 5: return integer(&sendTimeout_, "(E_INVALIDARG iLen for QALHTTP_OPTION_SEND_TIMEOUT)");
    case 6: return integer(&receiveTimeout_, "(E_INVALIDARG iLen for QALHTTP_OPTION_RECEIVE_TIMEOUT)");
    case 28:
      // New credentials belong to no server yet; ServerCredentialsFor binds them to the first one
      // asked. Keeping the old origin would tie them to the previous server.
      credentialsOrigin_.clear();
      return text(&userName_);
    case 29:
      credentialsOrigin_.clear();
      return text(&password_);
    case 43: return text(&proxyUserName_);
    case 44: return text(&proxyPassword_);
    case 31: {
      std::int32_t flags = 0;
      const ZYLSysResult result = integer(&flags, "(E_INVALIDARG iLen for QALHTTP_OPTION_SECURITY)");
      // Bits are only added, so this option cannot take back a flag set earlier.
      if (result == 0) securityFlags_ |= static_cast<std::uint32_t>(flags);
      return result;
    }
    case 10000: {
      if (!lengthIs(8, "QALHTTP_OPTION_SET_CALLBACK")) return E_INVALIDARG;
      // The buffer is the callback pointer itself, not the address of one. Its reference is added
      // before the holder lets go of the old one, so setting the same callback twice does not
      // destroy it in between.
      auto* callback = static_cast<QALHttpCallback*>(const_cast<void*>(buffer));
      if (callback != nullptr) callback->AddRef();
      callback_.reset(callback);
      return 0;
    }
    case 10001: {
      const ZYLSysResult result = integer(&bodyMode_, "(E_INVALIDARG iLen for QALHTTP_OPTION_BODY_MODE)");
      if (result == 0) TraceLine("[%08u]\tQALHttpDriverBase::SetOptions (QALHTTP_OPTION_BODY_MODE <%d>)", id, bodyMode_);
      return result;
    }
    case 10002:
      if (!lengthIs(4, "QALHTTP_OPTION_SET_CALLBACK_AUTO_DELETE")) return E_INVALIDARG;
      std::memcpy(&callbackAutoDelete_, buffer, 4);
      return 0;
    case 10004: {
      if (!lengthIs(8, "QALHTTP_OPTION_SET_PERFO_CALLBACK")) return E_INVALIDARG;
      auto* observer = static_cast<QALHttpPerfCallback*>(const_cast<void*>(buffer));
      // No null test is needed: the check at the top has refused a null buffer for this option.
      observer->AddRef();
      perfCallback_.reset(observer);
      return 0;
    }
    case 10006: {
      if (!lengthIs(8, "QALHTTP_OPTION_SET_WS_CALLBACK")) return E_INVALIDARG;
      auto* callback = static_cast<QALHttpWSCallback*>(const_cast<void*>(buffer));
      if (callback != nullptr) callback->AddRef();
      webSocketCallback_.reset(callback);
      return 0;
    }
    case 10100:
    case 10101: {
      const bool download = option == 10100;
      const char* name = download ? "QALHTTP_OPTION_DOWNLOAD_LIMITATION" : "QALHTTP_OPTION_UPLOAD_LIMITATION";
      if (!lengthIs(8, name)) return E_INVALIDARG;
      std::uint64_t& field = download ? downloadLimit_ : uploadLimit_;
      std::memcpy(&field, buffer, 8);
      TraceLine("[%08u]\tQALHttpDriverBase::SetOptions (%s <%zd>)", id, name, static_cast<std::size_t>(field));
      return 0;
    }
    case 0x10000000u: {
      if (!lengthIs(8, "QALHTTP_OPTION_REQUEST_ID")) return E_INVALIDARG;
      std::uint32_t value = 0;
      // The caller passes 8 bytes, of which the first four become the id.
      std::memcpy(&value, buffer, 4);
      requestId_ = value;
      return 0;
    }
    case 0x20000000u: {
      std::int32_t mode = 0;
      const ZYLSysResult result = integer(&mode, "(E_INVALIDARG iLen for QALHTTP_OPTION_URL_ENCODE_MODE)");
      if (result == 0) urlEncodeMode_ = static_cast<std::uint32_t>(mode);
      return result;
    }
    case 0x40000000u:
      if (!lengthIs(8, "QALHTTP_PARENT_WINDOW_HANDLER")) return E_INVALIDARG;
      std::memcpy(&parentWindow_, buffer, 8);
      TraceLine("[%08u]\tQALHttpDriverBase::SetOptions (WINDOW_HANDLER <0x%016llX>)", id,
                static_cast<unsigned long long>(parentWindow_));
      return 0;
    case 0x80000000u: return integer(&keepErrorBody_, "(E_INVALIDARG iLen for QALHTTP_KEEP_ERROR_BODY)");
    default: return Report(kSetOptionsLabel, "(E_INVALIDARG 2)", E_INVALIDARG);
  }
}

// Works in two steps: a null buffer asks for the size, which comes back in *length, and a second
// call with a buffer of exactly that size gets the value. A longer buffer is refused too.
ZYLSysResult QALHttpDriverBase::GetOptions(unsigned option, void* buffer, std::size_t* length) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::GetOptions", id);
  if (length == nullptr) return Report(kGetOptionsLabel, "(E_INVALIDARG ioLen)", E_INVALIDARG);
  if (buffer == nullptr) {
    switch (option) {
      case 2: case 5: case 6: case 10001: case 0x20000000u: case 0x80000000u: *length = 4; break;
      case 5000: case 0x40000000u: *length = 8; break;
      default: return Report(kGetOptionsLabel, "(E_INVALIDARG iOption)", E_INVALIDARG);
    }
    TraceLine("[%08u]\tQALHttpDriverBase::GetOptions (ioLen should be %zd)", id, *length);
    return 0;
  }
  const auto integer = [&](std::int32_t value, const char* wrongLength, const char* format) {
    if (*length != 4) return Report(kGetOptionsLabel, wrongLength, E_INVALIDARG);
    std::memcpy(buffer, &value, 4);
    TraceLine(format, id, value);
    return ZYLSysResult{0};
  };
  switch (option) {
    case 2:
      return integer(connectTimeout_, "(QALHTTP_OPTION_CONNECT_TIMEOUT E_INVALIDARG)",
                     "[%08u]\tQALHttpDriverBase::GetOptions (QALHTTP_OPTION_CONNECT_TIMEOUT <%d>)");
    case 5:
      return integer(sendTimeout_, "(QALHTTP_OPTION_SEND_TIMEOUT E_INVALIDARG)",
                     "[%08u]\tQALHttpDriverBase::GetOptions (INTERNET_OPTION_SEND_TIMEOUT <%d>)");
    case 6:
      return integer(receiveTimeout_, "(QALHTTP_OPTION_RECEIVE_TIMEOUT E_INVALIDARG)",
                     "[%08u]\tQALHttpDriverBase::GetOptions (INTERNET_OPTION_RECEIVE_TIMEOUT <%d>)");
    case 10001:
      return integer(bodyMode_, "(QALHTTP_OPTION_BODY_MODE E_INVALIDARG)",
                     "[%08u]\tQALHttpDriverBase::GetOptions (QALHTTP_OPTION_CONNECT_TYPE <%d>)");
    case 0x20000000u:
      return integer(static_cast<std::int32_t>(urlEncodeMode_), "(QALHTTP_OPTION_URL_ENCODE_MODE E_INVALIDARG)",
                     "[%08u]\tQALHttpDriverBase::GetOptions (QALHTTP_OPTION_URL_ENCODE_MODE <%x>)");
    case 0x80000000u:
      return integer(keepErrorBody_, "(QALHTTP_KEEP_ERROR_BODY E_INVALIDARG)",
                     "[%08u]\tQALHttpDriverBase::GetOptions (QALHTTP_KEEP_ERROR_BODY <%d>)");
    case 5000:
      // The value is assigned, not constructed, so the buffer must already hold a live
      // QALUnicodeString. It becomes empty when no redirect URL is stored.
      if (*length != 8) return Report(kGetOptionsLabel, "(QALHTTP_OPTION_LAST_REDIRECT_URL E_INVALIDARG)", E_INVALIDARG);
      *static_cast<QALUnicodeString*>(buffer) = QALUnicodeString::FromUTF8(hasRedirectUrl_ ? redirectUrl_ : "");
      return 0;
    case 0x40000000u:
      if (*length != 8) return Report(kGetOptionsLabel, "(QALHTTP_PARENT_WINDOW_HANDLER E_INVALIDARG)", E_INVALIDARG);
      std::memcpy(buffer, &parentWindow_, 8);
      TraceLine("[%08u]\tQALHttpDriverBase::GetOptions (QALHTTP_PARENT_WINDOW_HANDLER <0x%016llX>)", id,
                static_cast<unsigned long long>(parentWindow_));
      return 0;
    default: return Report(kGetOptionsLabel, "(default E_INVALIDARG)", E_INVALIDARG);
  }
}

// ---- Response headers ----------------------------------------------------------

ZYLSysResult QALHttpDriverBase::GetRawResponseHeaders(char** text, std::size_t* length) {
  if (text == nullptr || length == nullptr || *text == nullptr) return -1;
  // Traced before the names are lower-cased, so the trace shows them as the server wrote them.
  TraceLine("[%08u]\tQALHttpDriverBase::GetRawResponseHeaders HeaderLen=<%zd> Headers:[\n%s]", requestId_.load(),
            *length, Masked(std::string_view(*text, strnlen(*text, *length))).c_str());
  // Works in the caller's buffer, which must be writable and end with a NUL. The look-ups in
  // GetResponseHeaders depend on the lower-cased names.
  QALHttpTools::LowerHeaderNames(*text);
  return 0;
}

void QALHttpDriverBase::StoreRawResponseHeaders(std::string text) {
  // The walk must be dropped by hand: it recognises its block by size alone, so a new block of the
  // same size would be searched from the old position.
  headerWalk_ = HeaderWalk();
  responseHeaders_ = std::move(text);
  hasResponseHeaders_ = true;
  // The pointer leads into responseHeaders_ itself, so the lower-casing changes the stored block
  // and nothing has to be copied back.
  char* raw = responseHeaders_.data();
  std::size_t length = responseHeaders_.size();
  GetRawResponseHeaders(&raw, &length);
}

ZYLSysResult QALHttpDriverBase::GetResponseHeaders(char** value, std::size_t* length, std::size_t* index,
                                                   unsigned query, const char* name) {
  TraceLine("[%08u]\tQALHttpDriverBase::GetResponseHeaders", requestId_.load());
  if (!hasResponseHeaders_ || value == nullptr || length == nullptr) {
    return Report(kHeadersLabel, "ResponseHeader...", E_INVALIDARG);
  }
  // The low 28 bits are the id and the bits above them are modifiers: 0x20000005 asks for id 5,
  // the Content-Length, as a number. For ids other than 5 and 19 the number bit is ignored and
  // text is returned.
  const unsigned id = query & 0x0FFFFFFFu;
  const bool asNumber = (query & 0x20000000u) != 0 && (id == 5 || id == 19);
  std::string headerName;
  if (name != nullptr) {
    // A name goes only with id 0xFFFF, and that id only with a name. On this path *value and
    // *length are not cleared first, so after a failure they still hold what the caller put there.
    if (id != 0xFFFF) return Report(kHeadersLabel, "ResponseHeader...", E_INVALIDARG);
    headerName = name;
  } else {
    if (id == 0xFFFF) return Report(kHeadersLabel, "ResponseHeader...", E_INVALIDARG);
    *value = nullptr;
    *length = 0;
    const char* known = QueryHeaderName(id);
    if (known != nullptr) headerName = known;
  }
  const std::string_view headers = responseHeaders_;
  const auto answer = [&](std::string_view text) -> ZYLSysResult {
    // The number is returned in its own allocated block behind the char pointer, so the caller
    // reads an int from it and frees it like a text.
    if (asNumber) {
      auto* number = static_cast<int*>(std::malloc(sizeof(int)));
      if (number == nullptr) return QALHttpTools::ReportOutOfMemory(requestId_.load(), &tracer_, kHeadersLabel, "oHeader", false);
      *number = std::atoi(std::string(text).c_str());
      *value = reinterpret_cast<char*>(number);
      *length = sizeof(int);
      // Asking for the length as a number also sets what the body download works from: "1234"
      // makes contentLength_ 1234, and a negative number counts as 0. The mode changes only while
      // unknown, so a chunked answer recognised earlier stays chunked.
      if (id == 5) {
        contentLength_ = static_cast<std::uint64_t>(*number < 0 ? 0 : *number);
        if (transferMode_ == kQALHttpTransferUnknown) transferMode_ = kQALHttpTransferLength;
      }
      return 0;
    }
    *value = QALHttpCopyText(text);
    if (*value == nullptr) return QALHttpTools::ReportOutOfMemory(requestId_.load(), &tracer_, kHeadersLabel, "line", false);
    *length = text.size();
    return 0;
  };
  if (headerName.empty()) {
    switch (id) {
      case 19: {
        // The sizes match the %9s and %3s below, each with one byte for the NUL. "HTTP/1.1 404 Not
        // Found" gives the word "HTTP/1.1" and then the code "404".
        char word[10] = {};
        char code[4] = {};
        // HTTP/1.x, or an HTTP/2 answer as the layer presents it.
        if (std::sscanf(responseHeaders_.c_str(), "%9s", word) != 1 ||
            (std::strncmp(word, "HTTP/1.", 7) != 0 && std::strcmp(word, "HTTP/2.0") != 0)) {
          return Report(kHeadersLabel, "QALHTTP_QUERY_STATUS_CODE", kQALHttpInvalidServerResponse);
        }
        const std::size_t after = headers.find(word) + std::strlen(word);
        if (std::sscanf(responseHeaders_.c_str() + after, "%3s", code) != 1) {
          return Report(kHeadersLabel, "QALHTTP_QUERY_STATUS_CODE 2", kQALHttpInvalidServerResponse);
        }
        if (index != nullptr) *index = 0;
        return answer(code);
      }
      case 20: {
        char* text = static_cast<char*>(std::calloc(2000, 1));
        if (text == nullptr) return QALHttpTools::ReportOutOfMemory(requestId_.load(), &tracer_, kHeadersLabel, "oHeader", false);
        // The text is derived from the last status, not from the status line, and is empty for
        // anything but 200 and 201.
        const char* status = lastStatus_ == 200 ? "OK" : lastStatus_ == 201 ? "Created" : "";
        std::strcpy(text, status);
        *value = text;
        *length = std::strlen(status);
        return 0;
      }
      case 22: return answer(responseHeaders_);
      case 128: return answer(secondHeaders_);
      default: return Report(kHeadersLabel, "default", kQALHttpInvalidServerResponse);
    }
  }
  // A name may come with its colon, as in "ETag:". It is lower-cased because the stored block has
  // lower-cased names.
  std::string lowerName = headerName.substr(0, headerName.find(':'));
  for (char& c : lowerName) QALHttpTools::ToLowerAscii(&c);
  // *index says how many matching lines to skip and is raised by one on success. A caller that
  // starts at 0 and passes the same variable again gets each Set-Cookie line in turn until
  // kQALHttpHeaderNotFound.
  const std::size_t occurrence = index != nullptr ? *index : 0;
  std::string_view found;
  ZYLSysResult result;
  // When the call continues the last one (same name, next index, same block size), the search
  // resumes where that one stopped, so walking many lines does not scan the block from its start
  // each time.
  if (occurrence != 0 && headerWalk_.nextIndex == occurrence && headerWalk_.name == lowerName &&
      headerWalk_.blockSize == headers.size()) {
    result = QALHttpFindHeaderFrom(headers, lowerName, &headerWalk_.from, &found);
  } else {
    // The (occurrence + 1)-th line from the start.
    headerWalk_.from = 0;
    result = kQALHttpHeaderNotFound;
    // Index 2 takes three searches, each starting behind the name found before it.
    for (std::size_t seen = 0; seen <= occurrence; ++seen) {
      result = QALHttpFindHeaderFrom(headers, lowerName, &headerWalk_.from, &found);
      if (result == kQALHttpHeaderNotFound) break;
    }
  }
  headerWalk_.name = lowerName;
  headerWalk_.nextIndex = occurrence + 1;
  headerWalk_.blockSize = headers.size();
  // A missing header is an ordinary answer, so it is not reported; *index keeps its value.
  if (result == kQALHttpHeaderNotFound) return result;
  if (result != 0) return Report(kHeadersLabel, "CRLF", kQALHttpInvalidServerResponse);
  if (index != nullptr) *index = occurrence + 1;
  // Applies to a query by id 63 alone, since a look-up by name arrives with id 0xFFFF. As with the
  // length, a mode already settled is not changed.
  if (!asNumber && id == 63 && found.find("chunked") != std::string_view::npos &&
      transferMode_ == kQALHttpTransferUnknown) {
    transferMode_ = kQALHttpTransferChunked;
  }
  return answer(found);
}
