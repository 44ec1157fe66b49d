// QALHttpWDriver: the default driver of QALHttpClient (kind 'W'), carrying
// requests over the HTTP layer (platform/http_client.h) in its asynchronous
// mode, the way the stack's WinINet driver did.
//
// Every layer handle of a request is made with the driver's
// QALHttpAsyncInternetInfo record as its context value. Each blocking step
// issues one layer call; when the layer answers "pending" (997) the driver
// thread waits on one of the record's events until the status callback
// inetCallBackFn reports the completion. Sessions and connections are shared
// process-wide through the handle caches (qal_http_handle_caches.h); request
// handles belong to one driver.
//
// The asynchronous call pattern (AsyncCall): under the record's lock, state :=
// the operation's kind, the event reset, the call issued; when pending, wait
// for the event with the phase's time-out and answer the record's error code
// (0x80072EE2 when the time ran out). The waiting thread is one of the layer's
// waiting callers: when no other thread does the layer's work it does it
// while it waits, so the notices (its own and other drivers') may then run
// the status callback on it; the callback takes no lock a waiter holds.
//
// | operation                 | layer call          | state | event          | phase   |
// | VqHttpOpenRequest         | OpenRequest         | 2     | handle-created | connect |
// | VqHttpSendRequestEx       | SendRequest         | 2     | completion     | connect |
// | VqHttpInternetWriteFile   | Write               | 2     | completion     | send    |
// | VqHttpEndRequest          | EndRequest          | 3     | completion     | receive |
// | ReadFileNetwork           | Read                | 4     | completion     | receive |
// | QueryDataAvailableNetwork | QueryDataAvailable  | 6     | completion     | receive |
//
// Beyond a plain reading of the WinINet driver:
// - No wait is without a limit. A phase waits its own variable
//   ("QALHttpClientConnectEventTimeout", "QALHttpClientSendEventTimeout",
//   "QALHttpClientRecvEventTimeout") when it is set to a positive number, else
//   the driver's matching time-out plus 5000 ms, recomputed before each wait.
// - "RetryInvalidHandle": a request open that meets a connection of the wrong
//   kind (12018) gets one fresh connection and one more open; a second 12018
//   is answered. The send loop keeps the driver base's bound of three
//   attempts.
// - Certificate checks are never turned off silently: the security flags
//   (option 31) relax a check only where the PreventIgnoreCertErrors policy
//   allows it, and only the four known checks (0x100 unknown CA, 0x1000 name,
//   0x2000 date, 0x80 revocation), each its own; every request that runs with
//   a check relaxed writes a warning trace line naming the host and the
//   check. No dialog ever accepts a certificate. With the policy on, a
//   certificate failure answers 0x800720DD.
// - The header text and the raw request and answer blocks are traced through
//   the stack's masking function.
// - The connection of a host is shared by every driver of the process and
//   outlives each request's record, so it is made without a context value:
//   the layer completes a connect at once and no notice of it needs the
//   record.
// - There is no offline mode in the layer: PreForceOnline and ForceOnline
//   only trace.
// - Dialogs go through the layer's dialog provider (HttpDialogs): the default
//   one has no user interface and answers "cancelled" (1223).
// - The answer's cookies are filed by the response analysis with flags 3
//   (qal_http_response.cpp): the cookie store takes them there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_async_internet_info.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "platform/http_client.h"

class ZYLSysEvent;

// Options the driver answers itself.
inline constexpr unsigned kQALHttpOptionConnectType = 1;
inline constexpr unsigned kQALHttpOptionHttpDecoding = 65;
inline constexpr unsigned kQALHttpOptionSecurity = 31;

// Access types of the session.
inline constexpr std::uint32_t kQALHttpOpenPreconfig = 0;
inline constexpr std::uint32_t kQALHttpOpenDirect = 1;
inline constexpr std::uint32_t kQALHttpOpenProxy = 3;
inline constexpr std::uint32_t kQALHttpOpenPreconfigNoAutoProxy = 4;

// The driver's own results.
inline constexpr ZYLSysResult kQALHttpDisconnected = static_cast<ZYLSysResult>(0x80072F83u);
inline constexpr ZYLSysResult kQALHttpTimeout = static_cast<ZYLSysResult>(0x80072EE2u);
inline constexpr ZYLSysResult kQALHttpNameNotResolved = static_cast<ZYLSysResult>(0x80072EE7u);
inline constexpr ZYLSysResult kQALHttpForceRetryResult = static_cast<ZYLSysResult>(0x80072F00u);
inline constexpr ZYLSysResult kQALHttpNoInformation = static_cast<ZYLSysResult>(0x80074005u);
// The re-send answer of a dialog or of a send that must go again.
inline constexpr std::uint32_t kQALHttpErrorForceRetry = 0x2F00;
inline constexpr std::uint32_t kQALHttpErrorCancelled = 1223;
inline constexpr std::uint32_t kQALHttpErrorIncorrectPassword = 12014;

// The request state bits the driver sets.
inline constexpr std::uint32_t kQALHttpStateRequestOpened = 0x40;
inline constexpr std::uint32_t kQALHttpStateCredentialsOnConnection = 0x10000000;

// The client-certificate function (bound by name from "SecurityContext").
using QALHttpCertContextFunction = void* (*)();

class QALHttpWDriver : public QALHttpDriverBase {
 public:
  QALHttpWDriver(const char* userAgent, short major, short minor);

  // ---- Operations of the base
  using QALHttpDriverBase::Connect;
  using QALHttpDriverBase::Connection;
  ZYLSysResult Connect(const char* host, int port, unsigned flags);
  ZYLSysResult Connection(const char* url);
  ZYLSysResult BeginSendRequest(int sendLength, std::size_t size, int chunked) override;
  ZYLSysResult CloseRequest() override;
  ZYLSysResult GetOptions(unsigned id, void* buffer, std::size_t* length) override;
  ZYLSysResult SetOptions(unsigned id, const void* buffer, std::size_t length) override;
  char GetType() override { return 'W'; }
  ZYLSysResult Cancel() override;
  ZYLSysResult CloseConnection() override;
  ZYLSysResult AnalysePath(const char* url, std::string* host, int* port, std::string* path,
                           std::string* extraHeaders) override;
  ZYLSysResult Authenticate(const char* url, int status, const char* rawHeaders, std::size_t rawLength) override;
  // The network read: up to `size` bytes; 0 read is the body's end.
  ZYLSysResult ReadFileNetwork(void* buffer, std::size_t size, std::size_t* read) override;
  ZYLSysResult GetRawResponseHeaders(char** text, std::size_t* length) override;
  ZYLSysResult VqHttpInternetWriteFile(const void* data, std::size_t length, std::size_t* written) override;
  ZYLSysResult QueryDataAvailableNetwork(std::size_t* available) override;
  bool BodyAlreadyReceived() override;
  ZYLSysResult VqHttpOpenRequest(const char* verb, const char* path, const char** acceptTypes,
                                 unsigned flags) override;
  ZYLSysResult ZYLHttpSetSecurityOptions() override;
  ZYLSysResult GetAndApplySecurityContext() override;
  ZYLSysResult DisplayDlg(std::uint32_t error) override;

  // ---- Operations the driver adds
  virtual ZYLSysResult InitData();
  virtual ZYLSysResult ReleaseData();
  virtual ZYLSysResult VqInternetOpen();
  virtual ZYLSysResult VqInternetConnect();
  virtual ZYLSysResult ManageServerChange(const char* host, int port);
  virtual ZYLSysResult PreForceOnline();
  virtual ZYLSysResult CloseInternetHandle(platform::HttpHandle* handle);
  virtual ZYLSysResult CloseHandleRequest(platform::HttpHandle* handle);
  // `firstAttempt`: a pending send that ended without its completion is
  // answered "send again" (0x2F00) on the first attempt only.
  virtual ZYLSysResult VqHttpSendRequestEx(std::optional<std::uint64_t> totalLength, bool firstAttempt);
  virtual ZYLSysResult VqHttpEndRequest();
  virtual ZYLSysResult GetRawHeaders(char** text, std::size_t* length, bool requestHeaders, const char* label);
  ZYLSysResult ForceOnline(std::uint32_t flags);
  ZYLSysResult AddAuthentication();

  // The status callback of every handle of the driver.
  static void inetCallBackFn(const platform::HttpNotice& notice);

  // Read access for the tests.
  platform::HttpHandle Session() const { return session_; }
  QALHttpAsyncInternetInfo* Info() const { return info_; }
  std::uint32_t ConnectType() const { return connectType_; }
  std::uint32_t HttpDecoding() const { return httpDecoding_; }
  // The event time-out of a phase now (milliseconds).
  int ConnectEventTimeout() const;
  int SendEventTimeout() const;
  int ReceiveEventTimeout() const;
  // The answer's raw header block with upper-case names.
  const std::string& RawHeaders() const { return rawHeaders_; }

 protected:
  ~QALHttpWDriver() override;

  // Runs one layer call by the asynchronous pattern (see the top of this
  // file). `call` answers the layer's result; `errorText` is reported for an
  // immediate failure (null: only traced). *pended tells whether it pended.
  ZYLSysResult AsyncCall(int state, ZYLSysEvent* event, int timeout, const std::function<bool()>& call,
                         const char* label, const char* errorText, bool* pended = nullptr);
  // The security flags a request may use: none under the policy, else only
  // the four known checks.
  std::uint32_t AllowedSecurityFlags() const;
  // Drops the request handle (CloseHandleRequest) and clears it.
  void DropRequestHandle();
  // Adds the driver's and the stored header lines to the open request.
  ZYLSysResult PrepareRequestHeaders(bool chunkedUpload);
  // Reports a failure of CloseRequest: workers told, request reset, state
  // cleared.
  ZYLSysResult CloseRequestFailed(const char* label, ZYLSysResult code, bool tellWorkers);
  void TraceWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::uint16_t serverPort_ = 0;
  std::string serverHost_;
  platform::HttpHandle session_ = 0;
  QALHttpAsyncInternetInfo* info_ = nullptr;
  std::uint32_t connectType_ = kQALHttpOpenPreconfig;
  std::uint32_t httpDecoding_ = 1;
  QALHttpCertContextFunction certificateFunction_ = nullptr;
  bool useClientCertificate_ = false;
  bool requestClosed_ = false;
  std::string rawHeaders_;
  // The last request open (a re-send of the send loop opens it again).
  std::string verb_;
  std::string lastPath_;
  unsigned lastFlags_ = 0;
};

// Makes a WinINet-style driver (the constructor of kind 'W').
QALHttpDriver* QALHttpMakeWDriver(const char* userAgent, short major, short minor);
