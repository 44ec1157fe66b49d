// QALHttpDriver: the root of every HTTP driver.
//
// It holds what all drivers share (request id, time-outs, options, the
// current URL and verb, the request-header map, the response state), gives
// the verbs and the one send path they all take (InternalHttpSendDataEx),
// prepares the URL for the communication hub (PreModificationOnUrl), follows
// redirects and authentication challenges, analyses the response headers
// (AfterSend, AnalyseResponse: qal_http_response.cpp) and writes the
// driver's traces. Opening, sending, reading and closing are virtual
// operations of QALHttpDriverBase (qal_http_driver_base.h) and of the
// concrete drivers.
//
// Rules of the send path beyond a plain reading of the verbs:
// - Re-sends: at most 10 per verb call (redirects and authentication). A 303
//   turns every verb but HEAD into a GET without a body; with the hub on, 301
//   and 302 are re-sent as GET without the caller's headers or body; 401 and
//   407 keep the verb and the body, and are re-sent only when the concrete
//   driver's authentication step ran and asked for it (Authenticate answered
//   S_OK).
// - A redirect to another scheme, host or port first removes Authorization,
//   Proxy-Authorization and Cookie from the request-header map, so nothing of
//   the first origin's credentials reaches the second.
// - A redirect from an https URL (as the caller asked for it, whatever the
//   hub rewrote) to a plain http one is refused ("Redirect HTTPS to HTTP");
//   with the hub off, a plain URL redirected to https answers 1794 (the client
//   repeats the verb with the redirect URL).
// - A URL's user information becomes the request's "Authorization: Basic"
//   line when the request opens; the URL kept, traced, stored as the redirect
//   URL and handed to the cookie store has none.
// - Hub credentials: a request that goes through the hub as its proxy (hub on,
//   a target that is not a loopback host) or is a command to the hub's port
//   (a loopback host on the hub's port) carries "Proxy-Authorization: Basic
//   base64("hub:" token)", the token read from the hub's credentials file of
//   that port; another loopback target never does. A 407 answer to such a
//   request makes the driver read the file once more and re-send when the
//   token changed (a restarted hub has a new one).
// - Every trace of a header block, URL or cookie goes through the stack's
//   masking function (qal_http_trace_mask.h).
//
// Outputs handed to a caller (bodies, locations, header values) are allocated
// with std::malloc, NUL-terminated, and freed by the caller with std::free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_callbacks.h"
#include "Sysweld/QALSysTS00.m/qal_sys_ref_counted.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class ZYLSysTracer;
struct ZYLSysStat;

// Results of the send path.
inline constexpr ZYLSysResult kQALHttpSwitchToRedirectUrl = 1794;  // the client repeats with the redirect URL
inline constexpr ZYLSysResult kQALHttpHeaderNotFound = static_cast<ZYLSysResult>(0x80072F76u);
inline constexpr ZYLSysResult kQALHttpInvalidServerResponse = static_cast<ZYLSysResult>(0x80072F78u);
inline constexpr ZYLSysResult kQALHttpInvalidHeaderMode = static_cast<ZYLSysResult>(0x80072EE9u);
// The time-out code: the download worker gave nothing within the receive
// time-out, or no worker of a pool came within the connect time-out.
inline constexpr ZYLSysResult kQALHttpQueueTimeout = static_cast<ZYLSysResult>(0x80072EE2u);
inline constexpr ZYLSysResult kQALHttpCertificateErrorsForbidden = static_cast<ZYLSysResult>(0x800720DDu);
// The network layer's "send the request again" (12032).
inline constexpr std::uint32_t kQALHttpErrorRetry = 12032;

// Modes of AddRequestHeaders / StoreRequestHeaders for a header already in
// the map.
inline constexpr unsigned kQALHttpHeaderJoinSemicolon = 0x1000000u;  // "; " and the new value
inline constexpr unsigned kQALHttpHeaderJoinComma = 0x40000000u;     // ", " and the new value
inline constexpr unsigned kQALHttpHeaderReplace = 0x80000000u;       // the new value replaces

// Verb flags the driver stack reads.
inline constexpr unsigned kQALHttpFlagNoRedirect = 0x200000u;
inline constexpr unsigned kQALHttpFlagNoAuthentication = 0x40000u;
inline constexpr unsigned kQALHttpFlagNoServerAuthentication = 0x10000000u;
inline constexpr unsigned kQALHttpFlagNoProxyAuthentication = 0x20000000u;
inline constexpr unsigned kQALHttpFlagSecure = 0x800000u;
inline constexpr unsigned kQALHttpFlagKeepConnection = 0x400000u;

// Transfer modes of a response.
inline constexpr std::int64_t kQALHttpTransferUnknown = -2;
inline constexpr std::int64_t kQALHttpTransferDetermining = -5;
inline constexpr std::int64_t kQALHttpTransferLength = -4;
inline constexpr std::int64_t kQALHttpTransferChunked = -1;

// Content types of the verbs.
inline constexpr int kQALHttpContentNone = 6;

// The Head record pointer that asks for no record.
inline ZYLSysStat* const kQALHttpNoStatRecord = reinterpret_cast<ZYLSysStat*>(1);

// Default time-outs: connect 9.5 s; send and receive 300 s of silence.
inline constexpr std::int32_t kQALHttpDefaultConnectTimeout = 9500;
inline constexpr std::int32_t kQALHttpDefaultTransferTimeout = 300000;

// The request-header map: one entry per name (names compared exactly), kept
// in the order the names entered it so that a request's lines go out in a
// stable order.
class QALHttpHeaderMap {
 public:
  // The entry's value, or null.
  const std::string* Find(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  // Removes the entry; with `anyCase` every entry whose name equals `name`
  // without regard to ASCII case.
  void Remove(std::string_view name, bool anyCase = false);
  void Clear() { entries_.clear(); }
  bool Empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  // "Name: value\r\n" for every entry.
  std::string Text() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The target a relative or absolute reference names from `base`, resolved as
// RFC 3986 section 5.2 says (dot segments removed). A base without a scheme
// gives the reference unchanged.
std::string QALHttpResolveReference(std::string_view base, std::string_view reference);

// The hub port whose credentials a request to `url` carries, or 0: the hub's
// port when the target is a loopback host on that port (a command to the
// hub) or, with the hub on, any target that is not a loopback host (a request
// the hub forwards as its proxy); 0 for every other target and with the hub
// off.
int QALHttpHubCredentialsPort(std::string_view url, int hubPort);

// 301, 302, 303, 307 or 308.
bool QALHttpIsRedirectStatus(int status);

// A NUL-terminated std::malloc copy (the caller frees it), null without
// memory.
char* QALHttpCopyText(std::string_view text);

// "Proxy-Authorization" value for a hub token: "Basic " base64("hub:" token).
std::string QALHttpHubProxyAuthorization(std::string_view token);

// Finds the (occurrence + 1)-th line of a header block (names lower-cased)
// whose name is `lowerName`: only at the start of a line ("\r\n" before it),
// the name followed by ":" and optional blanks. *value is the text up to the
// line's end, trailing blanks removed. 0, kQALHttpHeaderNotFound, or
// kQALHttpInvalidServerResponse for a line that does not end.
ZYLSysResult QALHttpFindHeader(std::string_view headers, std::string_view lowerName, std::size_t occurrence,
                               std::string_view* value);
// The same for the first such line at or after *from; on success *from is
// moved past its name, where the search for the next one may begin.
ZYLSysResult QALHttpFindHeaderFrom(std::string_view headers, std::string_view lowerName, std::size_t* from,
                                   std::string_view* value);

// The URL without its user information ("user:password@"); when it had one
// and `authorization` is given, the request line it asks for,
// "Authorization: Basic " base64(user ":" password) "\r\n" (both parts
// percent-decoded), else an empty text.
std::string QALHttpStripUserInformation(std::string_view url, std::string* authorization);

class QALHttpDriver : public QALSysRefCounted {
 public:
  QALHttpDriver();

  // ---- Verbs: each sets the retry count to 0 and calls SendVerb.
  virtual ZYLSysResult Get(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive);
  // Fills `record` (unless it is kQALHttpNoStatRecord) from the response's
  // Content-Length: a length above 0 is a regular file of that size, 0 a
  // folder.
  virtual ZYLSysResult Head(const char* url, unsigned flags, ZYLSysStat* record);
  virtual ZYLSysResult Options(const char* url, unsigned flags);
  virtual ZYLSysResult Delete(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive);
  virtual ZYLSysResult Link(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive);
  // Mode 0: (start, count); mode 2: (start, end).
  virtual ZYLSysResult GetRange(const char* url, unsigned flags, int mode, int start, std::size_t countOrEnd,
                                void** body, int* bodyLength, int* keepAlive);
  virtual ZYLSysResult PostStream(const char* url, unsigned flags, int contentType, QALHttpStreamer* streamer,
                                  int* keepAlive, void** body, int* bodyLength);
  virtual ZYLSysResult Post(const char* url, unsigned flags, const void* data, std::size_t length, int contentType,
                            int* keepAlive, void** body, int* bodyLength);
  virtual ZYLSysResult Put(const char* url, unsigned flags, const void* data, std::size_t length, int contentType,
                           int* keepAlive, void** body, int* bodyLength);
  virtual ZYLSysResult Patch(const char* url, unsigned flags, const void* data, std::size_t length, int contentType,
                             int* keepAlive, void** body, int* bodyLength);

  // ---- Network side: the concrete drivers (and QALHttpDriverBase).
  virtual ZYLSysResult Connect() { return E_NOTIMPL; }
  virtual ZYLSysResult Connection() { return E_NOTIMPL; }
  virtual ZYLSysResult OpenRequest(const char* verb, const char* url, unsigned flags, const char** acceptTypes) = 0;
  virtual ZYLSysResult AddRequestHeaders(const char* text, unsigned mode) = 0;
  virtual ZYLSysResult ModeWrite(int /*sendLength*/) { return E_NOTIMPL; }
  virtual ZYLSysResult SendRequest(const void* data, std::size_t size, int sendLength) = 0;
  virtual ZYLSysResult SendRequest(QALHttpStreamer* streamer) = 0;
  virtual ZYLSysResult BeginSendRequest(int sendLength, std::size_t size, int chunked) = 0;
  virtual ZYLSysResult SendRawData(const void* data, std::size_t length) = 0;
  virtual ZYLSysResult CloseRequest() { return E_NOTIMPL; }
  virtual ZYLSysResult GetResponseHeaders(char** value, std::size_t* length, std::size_t* index, unsigned query,
                                          const char* name) = 0;
  virtual ZYLSysResult GetOptions(unsigned id, void* buffer, std::size_t* length) = 0;
  virtual ZYLSysResult SetOptions(unsigned id, const void* buffer, std::size_t length) = 0;
  // The body with the length the response announced (chunked when its
  // Transfer-Encoding says so).
  virtual ZYLSysResult GetBodyKnownLength(std::size_t* length, char** body);
  virtual ZYLSysResult DownloadEx(unsigned /*flags*/, std::size_t* /*length*/, char** /*body*/, int* /*done*/) {
    return E_NOTIMPL;
  }
  // The driver kind: 'W' WinINet-style, 'D' socket driver, 's' copy driver.
  virtual char GetType() = 0;
  virtual ZYLSysResult Cancel();
  // Worker control (body download and callbacks): the root has no workers.
  virtual ZYLSysResult GetThreads() { return 0; }
  virtual ZYLSysResult StartDLThread(bool /*go*/, ZYLSysResult /*result*/) { return 0; }
  virtual ZYLSysResult StartCBThread(bool /*go*/, ZYLSysResult /*result*/) { return 0; }
  virtual ZYLSysResult StartThreads(bool /*go*/, ZYLSysResult /*result*/) { return 0; }
  virtual ZYLSysResult StopThreads() { return 0; }
  virtual ZYLSysResult ReleaseThreads() { return E_NOTIMPL; }
  virtual void* WebSocketHandle() { return nullptr; }
  // Traces a received body: its length and at most its first 1 KiB (text
  // masked, other bytes through ComputeTrace).
  virtual void Trace(const void* data, std::size_t length, int isText);
  // Writes bytes [start, end) with bytes 32-126 as they are and others as
  // "[%02X]".
  virtual void ComputeTrace(const void* data, std::size_t start, std::size_t end);
  virtual ZYLSysResult AnalyseResponse(const char* url, const char* verb, char* rawHeaders, std::size_t rawLength,
                                       int* minorVersion, int* status, std::size_t* bodyLength, int* chunked,
                                       int* keepAlive, char** location, int* bodyExpected, int* isText,
                                       unsigned flags);
  // Whether the server credentials (options 28, 29) may go to this server:
  // the first server asked binds them, every other one is refused.
  bool ServerCredentialsFor(bool secure, std::string_view host, int port);
  // No credentials are given back: -1 (E_INVALIDARG for a missing output).
  virtual ZYLSysResult GetCredentials(std::string* user, std::string* password, std::string* domain);
  // Splits `text` at "\r\n" into "name: value" lines and stores them; see the
  // join modes above. Any other mode: kQALHttpInvalidHeaderMode. A name or
  // value holding CR, LF or NUL: E_INVALIDARG, and nothing of the text is
  // stored.
  virtual ZYLSysResult StoreRequestHeaders(std::string_view text, unsigned mode);
  virtual void ResetRequest();
  virtual ZYLSysResult CloseConnection() { return E_NOTIMPL; }
  // The bytes of the next piece of the body (the piece is then read with
  // VqInternetReadFile).
  virtual ZYLSysResult VqInternetQueryDataAvailable(unsigned* /*available*/) { return E_NOTIMPL; }
  // Appends the piece (at most `count` bytes) at *body + *length; *length
  // grows and *read is the count appended.
  virtual ZYLSysResult VqInternetReadFile(std::size_t* /*length*/, char** /*body*/, unsigned /*count*/,
                                          int* /*read*/) {
    return E_NOTIMPL;
  }
  // Reads the body into *body (std::malloc, NUL-terminated): whole, or one
  // piece with flags 0x1000; flags bit 0 says the body is chunked. *length
  // is the announced length on entry (0: unknown) and the bytes read on exit.
  virtual ZYLSysResult GetBody(unsigned /*flags*/, std::size_t* /*length*/, char** /*body*/) { return E_NOTIMPL; }
  virtual ZYLSysResult WebSocketWait() { return E_NOTIMPL; }
  virtual bool IsWebSocketOpen() { return false; }
  // Whether the rest of the current answer's body is already in memory, so
  // reading it to its end does not wait on the network.
  virtual bool WholeBodyHeld() { return false; }
  // Splits the URL for the network: host, port, path and an extra header
  // text to add to the request (may stay empty).
  virtual ZYLSysResult AnalysePath(const char* url, std::string* host, int* port, std::string* path,
                                   std::string* extraHeaders) = 0;
  // The concrete driver's answer to a 401 or 407: S_OK when it has set
  // credentials and the request should be sent again, S_FALSE when it has
  // nothing to offer, negative on failure.
  virtual ZYLSysResult Authenticate(const char* url, int status, const char* rawHeaders, std::size_t rawLength) = 0;
  virtual std::string WebSocketMessage() { return std::string(); }

  // ---- Non-virtual services
  const char* GetRedirectUrl() const { return hasRedirectUrl_ ? redirectUrl_.c_str() : nullptr; }
  void SetRedirectUrl(const char* url);
  ZYLSysResult SendVerb(const char* verb, const char* url, unsigned flags, const char* extraHeaders, const void* data,
                        std::size_t length, int contentType, int* keepAlive, void** body, std::size_t* bodyLength,
                        QALHttpStreamer* streamer);
  ZYLSysResult InternalHttpSendDataEx(const char* verb, const char* url, unsigned flags, const char* extraHeaders,
                                      const void* data, std::size_t length, int contentType, int* keepAlive,
                                      void** body, std::size_t* bodyLength, QALHttpStreamer* streamer);
  // Prepares the current URL for the network and the hub (lower-case host,
  // default port dropped, https to http with the hub on).
  ZYLSysResult PreModificationOnUrl();
  ZYLSysResult AfterSend(const char* url, const char* verb, int* status, unsigned flags, char** location,
                         void** body, std::size_t* bodyLength, int* keepAlive);
  // The user agent: a copy of `text` without trailing CR, LF and blanks, or
  // the drivers' agent for an empty text.
  void ManageUerAgent(const char* text);

  // Read access for the client and the tests.
  std::uint32_t RequestId() const { return requestId_.load(); }
  const std::string& CurrentUrl() const { return currentUrl_; }
  const std::string& CurrentVerb() const { return currentVerb_; }
  const QALHttpHeaderMap& RequestHeaders() const { return headers_; }
  const std::string& UserAgent() const { return userAgent_; }
  int RetryCount() const { return retryCount_; }
  int LastStatus() const { return lastStatus_; }
  bool InClientCall() const { return inClientCall_; }
  void ClearInClientCall() { inClientCall_ = false; }
  // The client gives a driver a new request id for every verb.
  void SetRequestId(std::uint32_t id) { requestId_.store(id); }
  // The HTTP version the driver was made for (a new driver of another kind
  // takes it over).
  virtual short HttpMajorVersion() const { return 1; }
  virtual short HttpMinorVersion() const { return 1; }

  // What the worker threads read of the current request.
  unsigned RequestFlags() const { return requestFlags_; }
  int RequestContentType() const { return contentType_; }
  std::uint64_t ContentLength() const { return contentLength_; }
  bool EndOfDownload() const { return endOfDownload_.load(); }
  bool AsynchronousStarted() const { return asynchronousStarted_.load(); }
  QALHttpCallback* Callback() const { return callback_.get(); }
  QALHttpWSCallback* WebSocketCallback() const { return webSocketCallback_.get(); }
  QALHttpPerfCallback* PerfCallback() const { return perfCallback_.get(); }

 protected:
  ~QALHttpDriver() override;

  // Report through QALHttpTools::ReportError on this driver's tracer.
  ZYLSysResult Report(const char* label, const char* text, ZYLSysResult code);
  // A trace line (the format begins with "[%08u]" and takes the request id
  // first); nothing without a tracer.
  void TraceLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The text as a trace may show it (the stack's masking), made only when
  // this driver traces at all.
  std::string Masked(std::string_view text) const;
  bool HubOn() const { return hubPort_ != 0; }
  bool CallbackIsAsynchronous();
  // Adds the hub's Proxy-Authorization to a request that carries it (see the
  // top of this file); `reread` reads the credentials file again.
  void AddHubCredentials(bool reread);

  std::atomic<std::uint32_t> requestId_{0};
  ZYLSysTracer* tracer_ = nullptr;
  std::int32_t keepErrorBody_ = 0;
  std::int32_t receiveTimeout_ = kQALHttpDefaultTransferTimeout;
  std::int32_t sendTimeout_ = kQALHttpDefaultTransferTimeout;
  std::int32_t connectTimeout_ = kQALHttpDefaultConnectTimeout;
  std::int32_t bodyMode_ = 1;
  std::int64_t transferMode_ = kQALHttpTransferUnknown;
  std::uint32_t urlEncodeMode_ = 0x80000007u;
  std::uint64_t uploadLimit_ = 0;
  std::uint64_t downloadLimit_ = 0;
  std::uint64_t contentLength_ = 0;
  std::uint64_t bytesReceived_ = 0;
  std::string userAgent_;
  std::string redirectUrl_;
  bool hasRedirectUrl_ = false;
  std::atomic<bool> asynchronousStarted_{false};
  bool inClientCall_ = false;
  std::string currentUrl_;
  std::string currentVerb_;
  // The URL as the caller asked for it (user information removed): the
  // scheme redirects are judged by, the base relative Locations resolve
  // against, and the URL the cookie store sees.
  std::string requestUrl_;
  unsigned requestFlags_ = 0;
  // The flags the response analysis of the current request sees: the verb's,
  // with the send path's "no authentication step" from the fourth attempt on.
  unsigned analyseFlags_ = 0;
  int contentType_ = kQALHttpContentNone;
  std::string userName_;
  std::string password_;
  // The server (scheme, host and port) the server credentials above belong
  // to: the first one a request takes them to after they were set. A
  // redirect elsewhere never carries them along. Empty until then.
  std::string credentialsOrigin_;
  std::string proxyUserName_;
  std::string proxyPassword_;
  std::atomic<bool> directRead_{false};
  QALSysRefHolder<QALHttpCallback> callback_;
  QALSysRefHolder<QALHttpWSCallback> webSocketCallback_;
  QALSysRefHolder<QALHttpPerfCallback> perfCallback_;
  int retryCount_ = 0;
  bool resend_ = false;
  int lastStatus_ = 0;
  // Whether the analysed response's Content-Type is text (kept for the later
  // AfterSend calls of the same response, which trace its body).
  int responseIsText_ = 0;
  std::atomic<bool> headersAnalysed_{false};
  std::atomic<bool> endOfDownload_{false};
  QALSysRefHolder<QALHttpConnectionState> connectionState_;
  QALHttpHeaderMap headers_;
  // The hub's port as this driver saw it at construction (0: hub off).
  int hubPort_ = 0;
  // Whether the last 401/407 ran the authentication step and it asked for a
  // re-send.
  bool authenticationAskedResend_ = false;
  // The hub token this driver holds, and for which port (0: none read).
  int hubTokenPort_ = 0;
  std::string hubToken_;
  // Whether the current request carries the hub's token.
  bool carriesHubToken_ = false;
  // Whether the driver itself added the Cookie line of the current map.
  bool driverCookie_ = false;
  // Raw response headers (names lower-cased) and a second buffer no driver
  // of this system fills.
  std::string responseHeaders_;
  bool hasResponseHeaders_ = false;
  std::string secondHeaders_;
};
