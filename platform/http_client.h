// The HTTP client layer: what the WinINet-style driver of the HTTP stack
// calls, on libcurl, in plain C++.
//
// Objects. A session (user agent, proxy settings, proxy credentials, HTTP/2
// wish) makes connections (server, port, server credentials); a connection
// makes requests. Each object is named by a 64-bit handle value; values are
// never reused within a process (0 is "no handle"), except when a test forces
// one (ForceNextHttpHandleForTest) to show what a caller does with a value
// that has changed its type. A wrong or closed value fails with 12018 (a
// handle of another kind) or 6 (no such handle).
//
// Results. Every operation answers true on success; false with the thread's
// last error (HttpLastError) set to one of the numbers below. An operation that
// cannot finish at once answers false with 997 ("pending") and completes
// later with a notice. Notices come on the layer's own threads, or on a thread
// that waits in WaitForCompletion (see "Waiting callers" below), never on
// another caller's and never while the layer holds a lock, to the status
// callback of the handle, with the context value given when the handle was
// made:
//   21  connected (the request's connection is up)
//   41  response received (result: a count of bytes received)
//   51  connection closed (the server or the layer closed the connection)
//   60  handle created (result: the handle)
//   70  handle closing (sent when a handle with a callback closes)
//   100 request complete (the pending operation ended: error 0 and a result,
//       or the error that ended it)
// A pending operation gets exactly one 100 notice, or none when its handle is
// closed first (or its callback was removed).
//
// Errors: 12007 name not resolved, 12029 cannot connect, 12002 time-out,
// 12030 send failed, 12031 receive failed, 12032 a reused connection died
// (send again), 12152 bad answer, 12017 aborted by a close, 12018 handle of
// the wrong kind, 122 buffer too small, 997 pending, 87 bad argument,
// 6 no such handle; TLS: 12045 unknown CA or self-signed, 12038 wrong host,
// 12037 expired or not yet valid, 12170 revoked, 12157 any other TLS failure.
//
// Closing a handle aborts its work in flight (and its requests' when it is a
// connection or session) and completes at once: it never waits for the
// network. It returns once the closing notices of the handle and of the
// handles under it were delivered; afterwards no notice of them comes, and a
// caller's read buffer is never touched again. Closing (or changing the
// callback of) a handle that another thread closed already, itself or
// through its parent, fails with 6 only once that handle's closing notice was
// delivered: the caller may free the handle's context as soon as either
// answer comes.
//
// Sending. SendRequest starts the request with the header lines stored on it
// (AddRequestHeaders); with a known total length the body goes as
// Content-Length, otherwise chunked. A caller that frames chunks itself (the
// request carries "Transfer-Encoding: chunked") writes the framed bytes, in
// pieces of any size; the layer takes the framing off again and hands each
// of the caller's chunks to the network as one chunk, so the server sees the
// caller's chunk sizes. No "Expect: 100-continue" is ever sent.
//
// Receiving. The raw header block is that of the final answer only (no 1xx,
// no proxy's CONNECT answer), lines joined by CRLF and closed by an empty
// line, at most 256 KiB (a larger block fails the request with 12152).
// HTTP/1.1 unless the session asks for HTTP/2; an HTTP/2 answer's status line
// reads "HTTP/2.0 <code> <reason>" (HTTP/2 carries no reason: the standard
// one is given). Bodies are de-chunked, and
// decoded (gzip, deflate) only when decoding is on; a decoded answer's
// header block has no Content-Length and no Content-Encoding. Each request
// buffers at most 1 MiB of body; the network is paused while that is full.
// The connect time-out bounds the connection; the send and receive
// time-outs bound the silence while the layer waits for the network, and
// while it waits for its caller: a transfer paused because its caller
// neither reads the buffered answer nor writes the body ends with the
// time-out, counted from the caller's last read or write.
//
// Server credentials belong to the request: it takes its connection's when
// it is opened, those set on the request itself replace them, and they are
// the ones it answers a challenge with. A connection handle may be shared by
// every client of a process: what one sets on it, or clears, never reaches a
// request opened before.
//
// Proxies are always chosen here, never by libcurl from the environment:
// - access type 1 (direct): no proxy;
// - access type 3 (list): the session's list, "h:p" for every scheme or
//   "http=http://h:p;https=http://h:p" per scheme, and its bypass list
//   (";" or blank separated host names, "*" patterns, "<local>" for names
//   without a dot);
// - access types 0 and 4 (system settings): https_proxy / http_proxy (either
//   case) and no_proxy, read once per process, in URL form only ("h:p" or
//   "http://h:p"); a value in the list form ("http=...") is ignored; else
//   direct. ALL_PROXY is never read.
// localhost, 127.0.0.1 and [::1] always go direct. https goes through an
// http proxy by CONNECT.
//
// TLS through OpenSSL: the system's trust store (/etc/ssl/certs), TLS 1.2 at
// least, http and https only. The security flags relax their own check
// only: 0x100 unknown CA, 0x1000 wrong host, 0x2000 date, 0x80 revocation.
// In builds with ORVALON_TEST_HOOKS two test seams are read once:
// ZYLLD_HTTP_CA_FILE (a PEM bundle trusted besides the system's) and
// ZYLLD_HTTP_CONNECT_TO (curl's --connect-to form HOST:PORT:ADDR:PORT,
// ","-separated). Other builds never read them.
//
// Waiting callers. The layer's work (libcurl's multi handles and the delivery
// of notices) is shared among sixteen engines, each with its own thread; a
// request belongs to one of them for its whole life. An engine's work is done
// by one thread at a time: the engine's own thread, or a caller that waits
// for its own pending operation. A thread that holds an
// HttpWaitingCaller while it calls the layer promises to wait for any of
// those calls that answers "pending" through WaitForCompletion. When no other
// thread does the layer's work at that moment, the waiting thread does it
// itself until its operation completed or its time ran out: no hand-off to
// another thread and back on the way of a request. Otherwise it waits while
// the thread at work delivers its notice. Work left when a waiting thread
// stops goes to its engine's thread: at once when an operation pends,
// a notice is queued or a handle closed; after a few milliseconds for a
// transfer that nobody waits for yet (the caller's next operation usually
// comes first). Callbacks must not wait for the layer.
//
// Cookies: libcurl's cookie engine stays off; a request carries the Cookie
// line the cookie hook gives for its URL, joined with "; " to a Cookie line the
// caller added. A request that carries Range is never asked to be compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using HttpHandle = std::uint64_t;

// Error numbers (see the top of this file).
namespace http_error {
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kPending = 997;
inline constexpr std::uint32_t kTimeout = 12002;
inline constexpr std::uint32_t kNameNotResolved = 12007;
inline constexpr std::uint32_t kOperationCancelled = 12017;
inline constexpr std::uint32_t kIncorrectHandleType = 12018;
inline constexpr std::uint32_t kCannotConnect = 12029;
inline constexpr std::uint32_t kConnectionAborted = 12030;
inline constexpr std::uint32_t kConnectionReset = 12031;
inline constexpr std::uint32_t kForceRetry = 12032;
inline constexpr std::uint32_t kCertDateInvalid = 12037;
inline constexpr std::uint32_t kCertCommonNameInvalid = 12038;
inline constexpr std::uint32_t kInvalidCertificateAuthority = 12045;
inline constexpr std::uint32_t kInvalidServerResponse = 12152;
inline constexpr std::uint32_t kSecureChannelError = 12157;
inline constexpr std::uint32_t kCertRevoked = 12170;
}  // namespace http_error

// Notice numbers (see the top of this file).
namespace http_notice {
inline constexpr std::uint32_t kConnected = 21;
inline constexpr std::uint32_t kResponseReceived = 41;
inline constexpr std::uint32_t kConnectionClosed = 51;
inline constexpr std::uint32_t kHandleCreated = 60;
inline constexpr std::uint32_t kHandleClosing = 70;
inline constexpr std::uint32_t kRequestComplete = 100;
}  // namespace http_notice

// Add modes of AddRequestHeaders (they combine as WinINet's do).
namespace http_add {
inline constexpr std::uint32_t kAddIfNew = 0x10000000;
inline constexpr std::uint32_t kAdd = 0x20000000;
inline constexpr std::uint32_t kCoalesceWithComma = 0x40000000;
inline constexpr std::uint32_t kReplace = 0x80000000;
inline constexpr std::uint32_t kCoalesceWithSemicolon = 0x01000000;
}  // namespace http_add

// Relaxing bits of the security option.
namespace http_security {
inline constexpr std::uint32_t kIgnoreRevocation = 0x80;
inline constexpr std::uint32_t kIgnoreUnknownCa = 0x100;
inline constexpr std::uint32_t kIgnoreCommonName = 0x1000;
inline constexpr std::uint32_t kIgnoreDate = 0x2000;
}  // namespace http_security

// Request flag: the request goes over TLS (https).
inline constexpr std::uint32_t kHttpRequestSecure = 0x00800000;

enum class HttpOption {
  kUserName,         // connection or request: server user name (text)
  kPassword,         // connection or request: server password (text)
  kProxyUserName,    // session: proxy user name (text)
  kProxyPassword,    // session: proxy password (text)
  kConnectTimeout,   // request or connection: milliseconds (number)
  kSendTimeout,      // request or connection: milliseconds of silence
  kReceiveTimeout,   // request or connection: milliseconds of silence
  kDecoding,         // request or connection: 1 decode bodies, 0 hand them raw
  kSecurityFlags,    // request: the relaxing bits above (number)
  kHttp2,            // session: 1 asks for HTTP/2 over TLS
};

struct HttpNotice {
  HttpHandle handle = 0;
  void* context = nullptr;
  std::uint32_t status = 0;
  bool hasInformation = false;
  std::uint64_t result = 0;   // handle, byte count or 1 (success)
  std::uint32_t error = 0;    // 0 or an error number
};

using HttpStatusCallback = std::function<void(const HttpNotice&)>;

struct HttpSessionSettings {
  std::string userAgent;
  std::uint32_t accessType = 0;  // 0/4 system settings, 1 direct, 3 list
  std::string proxyList;
  std::string bypassList;
};

// The layer's interface. The process has one current backend (libcurl unless
// a test installs a fake); callers reach it through HttpLayer().
class HttpBackend {
 public:
  virtual ~HttpBackend() = default;
  virtual HttpHandle OpenSession(const HttpSessionSettings& settings) = 0;
  virtual HttpHandle Connect(HttpHandle session, const std::string& host, std::uint16_t port, void* context) = 0;
  // Completes at once (with a handle-created notice when a callback is set on
  // the connection).
  virtual HttpHandle OpenRequest(HttpHandle connection, const std::string& verb, const std::string& path,
                                 std::uint32_t flags, void* context) = 0;
  // A null callback removes the handle's callback.
  virtual bool SetStatusCallback(HttpHandle handle, HttpStatusCallback callback) = 0;
  virtual bool SetOption(HttpHandle handle, HttpOption option, std::uint64_t value) = 0;
  virtual bool SetTextOption(HttpHandle handle, HttpOption option, const std::string& value) = 0;
  // CRLF-separated "Name: value" lines; a line "Name:" with kReplace removes
  // the header.
  virtual bool AddRequestHeaders(HttpHandle request, std::string_view lines, std::uint32_t modes) = 0;
  // Starts the request; pending until the request's head went out.
  virtual bool SendRequest(HttpHandle request, std::optional<std::uint64_t> totalLength) = 0;
  // Body bytes; the data is copied. Pending while the layer's send buffer is
  // full (the notice's result is the count taken).
  virtual bool Write(HttpHandle request, const void* data, std::size_t length, std::size_t* written) = 0;
  // Ends the body; pending until the final answer's header block is in.
  virtual bool EndRequest(HttpHandle request) = 0;
  // The request's header block as the caller gave it (requestHeaders: verb,
  // URL and the headers the layer was handed, cookies included; libcurl adds
  // its framing lines), or the final answer's raw header block.
  virtual bool QueryRawHeaders(HttpHandle request, bool requestHeaders, std::string* block) = 0;
  // Pending until body bytes are buffered or the body ended (count 0).
  virtual bool QueryDataAvailable(HttpHandle request, std::uint32_t* count) = 0;
  // Reads up to length bytes; 0 read is the body's end. When pending, the
  // buffer must stay valid until the notice (whose result is the count) or a
  // close of the handle.
  virtual bool Read(HttpHandle request, void* buffer, std::size_t length, std::size_t* read) = 0;
  // Whether the answer's whole body is buffered already (the request ended
  // without error): its reads complete at once. Never pending, no error set.
  virtual bool BodyComplete(HttpHandle /*request*/) { return false; }
  virtual bool CloseHandle(HttpHandle handle) = 0;
  // Waits for a pending operation's completion: `completed(ms)` waits at most
  // ms milliseconds (0: only looks) for the notice the caller's callback
  // turns into a completion, and answers whether it came. timeoutMs bounds
  // the whole wait (-1: no limit). Does the layer's work meanwhile when no
  // other thread does it (see "Waiting callers"). Answers whether the
  // operation completed in time.
  virtual bool WaitForCompletion(const std::function<bool(int)>& completed, int timeoutMs) {
    return completed(timeoutMs);
  }
  // The end of an HttpWaitingCaller's calls: work they left for nobody goes
  // to the layer's own thread.
  virtual void CallerDone() {}
};

// Marks the calling thread, while it lives, as one that waits for its own
// pending operations through WaitForCompletion.
class HttpWaitingCaller {
 public:
  HttpWaitingCaller();
  ~HttpWaitingCaller();
  HttpWaitingCaller(const HttpWaitingCaller&) = delete;
  HttpWaitingCaller& operator=(const HttpWaitingCaller&) = delete;
};
// Whether the calling thread holds an HttpWaitingCaller.
bool HttpCallerWaits();

// While it lives, the calling thread's waits through HttpWaitForCompletion
// ask `abandoned` at least every kHttpAbandonLookMs whether anybody still
// wants the answer, and end as at their time limit once it says no: a
// caller whose own client has gone does not hold its request (and its
// place in the pools) until the server answers. `abandoned` must not call
// the layer.
class HttpAbandonWhen {
 public:
  explicit HttpAbandonWhen(std::function<bool()> abandoned);
  ~HttpAbandonWhen();
  HttpAbandonWhen(const HttpAbandonWhen&) = delete;
  HttpAbandonWhen& operator=(const HttpAbandonWhen&) = delete;

 private:
  std::function<bool()> abandoned_;
  const std::function<bool()>* outer_;
};
inline constexpr int kHttpAbandonLookMs = 200;

// Whether the calling thread holds an HttpAbandonWhen (its waits go in
// slices of kHttpAbandonLookMs), and whether it says the wait is abandoned.
bool HttpWaitsMayBeAbandoned();
bool HttpWaitAbandoned();

// Runs `wait(ms)` (waits at most ms milliseconds, answers whether what it
// waits for came) for up to timeoutMs (-1: no limit): in one piece when the
// thread holds no HttpAbandonWhen, else in slices of kHttpAbandonLookMs.
// Answers false at the time limit or once the wait is abandoned.
bool HttpAbandonableWait(const std::function<bool(int)>& wait, int timeoutMs);

// The layer's WaitForCompletion through HttpAbandonableWait.
bool HttpWaitForCompletion(const std::function<bool(int)>& completed, int timeoutMs);

// The current backend.
HttpBackend& HttpLayer();
// Installs a backend (tests); null brings back the libcurl backend.
void UseHttpBackendForTest(HttpBackend* backend);

// The calling thread's last error of the layer (0 after a success).
std::uint32_t HttpLastError();
void SetHttpLastError(std::uint32_t error);

// A fresh handle value; never 0, never given before (unless forced).
HttpHandle NextHttpHandle();
// The next value NextHttpHandle gives is `value` (tests of reused values).
void ForceNextHttpHandleForTest(HttpHandle value);

// The cookie hook: the Cookie value for a request URL ("" for none). Set by
// the cookie store; none until then.
using HttpCookieHook = std::function<std::string(const std::string& url)>;
void SetHttpCookieHook(HttpCookieHook hook);

// Dialogs of a request: credentials (12014), proxy credentials and the like.
// The provider answers 0 (nothing to do), 12032 (send the request again: it
// has set credentials on the request's connection, which the request opened
// to send it again takes) or 1223 (cancelled). The
// default provider has no user interface and answers 1223; a login panel or
// a test installs another. The layer never asks a provider about a
// certificate: no dialog ever accepts one.
struct HttpDialogRequest {
  HttpHandle connection = 0;
  HttpHandle request = 0;
  std::uint32_t error = 0;
  std::uint64_t parentWindow = 0;
};
inline constexpr std::uint32_t kHttpDialogCancelled = 1223;
using HttpDialogProvider = std::function<std::uint32_t(const HttpDialogRequest&)>;
// Installs a provider; null brings back the default one.
void SetHttpDialogProvider(HttpDialogProvider provider);
// Runs the current provider on the calling thread.
std::uint32_t HttpShowDialog(const HttpDialogRequest& request);

// The most connections the layer keeps to one server (0: no limit), shared
// out among the engines (each keeps count / engines, rounded up).
void SetHttpMaxConnectionsPerServer(long count);

// The layer's proxy rules, as functions so they can be tested alone.
// The proxy of a list for a scheme ("http" or "https"): "" when the list
// names none.
std::string HttpProxyFromList(const std::string& list, const std::string& scheme);
// Whether the host matches the bypass list.
bool HttpHostBypassed(const std::string& bypassList, const std::string& host);
// Whether the host is a loopback name that always goes direct.
bool HttpHostIsLoopback(const std::string& host);
// The proxy an environment value gives ("" when it is no URL-form proxy).
std::string HttpProxyFromEnvironmentValue(const std::string& value);

}  // namespace platform
