// The WinINet-style driver: session, connection and request cycle (see the
// header). The status callback, dialogs and security options are in
// qal_http_wdriver_callback.cpp.
#include "Sysweld/KX0HTTP.m/qal_http_wdriver.h"

#include <strings.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "Sysweld/KX0HTTP.m/qal_http_handle_caches.h"
#include "Sysweld/KX0HTTP.m/qal_http_hdl_request.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_url.h"
#include "Sysweld/KX0HTTP.m/qal_sys_url.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/tcp_socket.h"

namespace {

using platform::HttpHandle;

// The environment of the driver, read once per process.
struct DriverEnvironment {
  // When this is set, EventTimeout ignores the three phase variables below and works from the
  // driver's own time-outs.
  bool defaultEventTimeout = false;
  // In the three phase fields -1 stands for no usable value; EventTimeout accepts a variable only
  // when it is above zero, so a negative number in the environment has the same effect as none.
  int connectEvent = -1;
  int receiveEvent = -1;
  int sendEvent = -1;
  // These flags choose the access type of a new session. VqInternetOpen tests directConnect,
  // typeProxy and noAutoProxy in that order and each later one overrides the earlier, so
  // noAutoProxy wins when all three are set.
  bool directConnect = false;
  bool typeProxy = false;
  std::string proxyList;
  bool noAutoProxy = false;
  std::string bypassList;
  bool disableLocalhost = false;
  // Only the presence of the two buffer-size variables is kept, not their value, because Connect
  // does no more than trace that they were given.
  bool readBufferSize = false;
  bool writeBufferSize = false;
  bool disableForceOnline = false;
  bool noRattrap = false;
};

// Folds three cases into -1: the variable is missing, it holds zero, or atoi finds no number at
// its start. "2500" gives 2500 and "abc" gives -1.
int PhaseVariable(const char* name) {
  std::string value;
  if (!QALGetEnvU(name, &value)) return -1;
  const int number = std::atoi(value.c_str());
  return number == 0 ? -1 : number;
}

// The lambda runs once, at the first call, and the language makes threads that arrive meanwhile
// wait for it. A variable changed later in the process is therefore not seen here, unlike
// RetryInvalidHandle and HTTPDriver, which are read at each use.
const DriverEnvironment& Environment() {
  static const DriverEnvironment environment = [] {
    DriverEnvironment read;
    read.defaultEventTimeout = QALGetEnvU("QALHttpClientDefautlEventTimeout");
    read.connectEvent = PhaseVariable("QALHttpClientConnectEventTimeout");
    read.receiveEvent = PhaseVariable("QALHttpClientRecvEventTimeout");
    read.sendEvent = PhaseVariable("QALHttpClientSendEventTimeout");
    read.directConnect = QALGetEnvU("QALHTTP_DIRECT_CONNECT");
    read.typeProxy = QALGetEnvU("QALHTTP_TYPE_PROXY", &read.proxyList);
    read.noAutoProxy = QALGetEnvU("QALHTTP_PRECONFIG_WITH_NO_AUTOPROXY", &read.bypassList);
    read.disableLocalhost = QALGetEnvU("QALHttpDisableLocalhost");
    read.readBufferSize = QALGetEnvU("QALHTTPBufferReadSize");
    read.writeBufferSize = QALGetEnvU("QALHTTPBufferWriteSize");
    read.disableForceOnline = QALGetEnvU("DisableForceOnline");
    read.noRattrap = QALGetEnvU("ZYLSysNoRattrap");
    return read;
  }();
  return environment;
}

// This computer's name, at most 15 characters, read once.
const std::string& ComputerName() {
  static const std::string name = [] {
    std::string host;
    // A true answer from TcpHostName is a failure. The name is then empty for the rest of the
    // process, and Connect skips its own-computer test on an empty name.
    if (platform::TcpHostName(host)) return std::string();
    if (host.size() > 15) host.resize(15);
    return host;
  }();
  return name;
}

// Serialises the connect step of every driver of the process.
std::mutex& ConnectLock() {
  // The mutex is allocated and deliberately not destroyed, so a driver that still connects while
  // static objects are being torn down finds it usable. It is not recursive: a thread that holds
  // it must not call VqInternetConnect, which takes it again.
  static auto* lock = new std::mutex;
  return *lock;
}

// Handles are integers in this layer. The pointer form serves the %p traces and the request
// register, and must not be dereferenced.
void* AsPointer(HttpHandle handle) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle)); }

// A phase's wait: its variable when positive, else the driver's time-out plus
// 5000 ms (a driver time-out that is not positive counts as the default).
int EventTimeout(int variable, std::int32_t driverTimeout, std::int32_t fallback) {
  if (!Environment().defaultEventTimeout && variable > 0) return variable;
  const std::int64_t base = driverTimeout > 0 ? driverTimeout : fallback;
  // The sum is made in 64 bits because a driver time-out near the 32-bit maximum would overflow an
  // int. A time-out of 30000 gives 35000, and 2147483000 is held at 2147483647. The extra 5000 ms
  // let the layer's own time-out expire first, so its error is reported instead of a bare wait
  // time-out.
  const std::int64_t total = base + 5000;
  return total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
}

// Read at each call, so the retry in VqHttpOpenRequest can be switched while the process runs.
bool RetryInvalidHandleSet() { return QALGetEnvU("RetryInvalidHandle"); }

// A monotonic clock: the values suit differences between two notices to the performance callback,
// not a time of day.
std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The driver is returned as a plain pointer from new and nothing here keeps a copy, so its
// deletion is up to the caller.
QALHttpDriver* QALHttpMakeWDriver(const char* userAgent, short major, short minor) {
  return new QALHttpWDriver(userAgent, major, minor);
}

// ---- Life --------------------------------------------------------------------

QALHttpWDriver::QALHttpWDriver(const char* userAgent, short major, short minor)
    : QALHttpDriverBase(userAgent, major, minor) {
  httpDecoding_ = 1;
  ManageUerAgent(userAgent);
  TraceLine("[%08u]QALHttpWDriver::LoadSecurityContextLib", requestId_.load());
  ZYLSysLoadResult bound;
  ZYLSysLoadFunction(bound, "SecurityContext", "getCertContext");
  certificateFunction_ = reinterpret_cast<QALHttpCertContextFunction>(bound.function);
  // A failure is only traced, since a constructor has no result to give. The object stays usable
  // because Connect calls VqInternetOpen again when session_ is still 0.
  const ZYLSysResult opened = VqInternetOpen();
  if (opened < 0) TraceLine("[%08u]\tQALHttpWDriver::QALHttpWDriver (no session yet 0x%x)", requestId_.load(),
                            static_cast<unsigned>(opened));
}

// The record is reference counted, so the driver gives up its own reference with Release and does
// not delete it. The session and connection handles are left open here, as other drivers may be
// using them through the caches.
QALHttpWDriver::~QALHttpWDriver() {
  serverHost_.clear();
  if (info_ != nullptr) {
    info_->Release();
    info_ = nullptr;
  }
}

// Besides the opening of a request, this wait also covers the sending of its header in
// VqHttpSendRequestEx. The send wait is for body data alone, and the receive wait is for the end
// of the request, reads and availability queries.
int QALHttpWDriver::ConnectEventTimeout() const {
  return EventTimeout(Environment().connectEvent, connectTimeout_, kQALHttpDefaultConnectTimeout);
}
int QALHttpWDriver::SendEventTimeout() const {
  return EventTimeout(Environment().sendEvent, sendTimeout_, kQALHttpDefaultTransferTimeout);
}
int QALHttpWDriver::ReceiveEventTimeout() const {
  return EventTimeout(Environment().receiveEvent, receiveTimeout_, kQALHttpDefaultTransferTimeout);
}

void QALHttpWDriver::TraceWarning(const char* format, ...) {
  if (tracer_ == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  tracer_->VPrint(kZYLSysTraceWarning, nullptr, 0, format, arguments);
  va_end(arguments);
}

// ---- Session -----------------------------------------------------------------

ZYLSysResult QALHttpWDriver::VqInternetOpen() {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::VqInternetOpen", id);
  platform::HttpBackend& layer = platform::HttpLayer();
  // Sessions are shared by user agent. When the cache has one for this agent, the whole opening
  // block is skipped and the access type and proxy lists of the environment are not applied again.
  session_ = ZYLSysGetSession(userAgent_.c_str(), id, true);
  if (session_ == 0) {
    const DriverEnvironment& environment = Environment();
    connectType_ = environment.directConnect ? kQALHttpOpenDirect : kQALHttpOpenPreconfig;
    if (environment.typeProxy) connectType_ = kQALHttpOpenProxy;
    if (environment.noAutoProxy) connectType_ = kQALHttpOpenPreconfigNoAutoProxy;
    platform::HttpSessionSettings settings;
    settings.userAgent = userAgent_;
    settings.accessType = connectType_;
    settings.proxyList = environment.proxyList;
    settings.bypassList = environment.bypassList;
    HttpHandle session = layer.OpenSession(settings);
    if (session == 0) {
      return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::VqInternetOpen "
                                            "(InternetOpenA Error 0x%x)", id, platform::HttpLastError());
    }
    // The callback is installed before the session goes into the cache, so another driver cannot
    // pick up a session whose completions nobody reports.
    if (!layer.SetStatusCallback(session, inetCallBackFn)) {
      const std::uint32_t error = platform::HttpLastError();
      CloseInternetHandle(&session);
      return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::VqInternetOpen "
                                            "(InternetSetStatusCallback Error 0x%x)", id, error);
    }
    // A result other than 0 means the session was not stored. The new handle is then closed in
    // favour of the cached one, or kept for this driver alone if the second look-up finds nothing.
    if (ZYLSysSetSession(userAgent_.c_str(), session, id, true) != 0) {
      // Another driver cached a session for this agent meanwhile: use it.
      const HttpHandle cached = ZYLSysGetSession(userAgent_.c_str(), id, true);
      if (cached != 0) {
        CloseHandleAsyncNoCB(tracer_, &session);
        session = cached;
      }
    } else {
      // Only a session that really entered the cache is put in the register of session and
      // connection handles. CloseInternetHandle takes it out again, and CloseHandleRequest asks
      // that register before it closes anything.
      ZYLSysSetHdlSessionConnection(session, tracer_, id);
    }
    session_ = session;
    TraceLine("[%08u]\tQALHttpWDriver::VqInternetOpen (UserAgent:<%s> New session=<0x%p>)", id, userAgent_.c_str(),
              AsPointer(session_));
  }
  std::string driver;
  // This stands outside the opening block so that a session taken from the cache is switched to
  // HTTP/2 as well. The value must be exactly "HTTP2", in upper case.
  if (QALGetEnvU("HTTPDriver", &driver) && driver == "HTTP2") {
    if (!layer.SetOption(session_, platform::HttpOption::kHttp2, 1)) {
      return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::VqInternetOpen "
                                            "(InternetOpenA HTTP2 activation Error 0x%x)", id,
                                            platform::HttpLastError());
    }
  }
  return 0;
}

// Turns a URL into host, port, path and optional extra headers, then connects to that host. It
// encodes the URL, splits it, settles scheme and port, and ends in Connect, whose result it
// returns. The outputs are filled before Connect runs, so they hold the parsed values even when
// the connection fails. extraHeaders may be null; the other pointers may not.
ZYLSysResult QALHttpWDriver::AnalysePath(const char* url, std::string* host, int* port, std::string* path,
                                         std::string* extraHeaders) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::AnalysePath", id);
  constexpr const char* kLabel = "QALHttpWDriver::AnalysePath";
  if (url == nullptr || host == nullptr || port == nullptr || path == nullptr) {
    return Report(kLabel, "(E_INVALIDARG)", E_INVALIDARG);
  }
  std::string encoded;
  // An empty result counts as a failure too, so the split below has at least one character to work
  // on.
  if (QALSysCodeUrl(url, &encoded, urlEncodeMode_) < 0 || encoded.empty()) return Report(kLabel, "QALSysCodeUrl", E_FAIL);
  QALHttpUrl cracked(encoded.c_str(), encoded.size());
  if (cracked.status != 0 || cracked.components.hostName == nullptr) {
    return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::AnalysePath "
                                          "(InternetCrackUrlA Error 0x%x)", id,
                                          static_cast<std::uint32_t>(cracked.status) & 0xFFFFu);
  }
  const QALSysUrlComponents& parts = cracked.components;
  *host = parts.hostName;
  *path = parts.urlPath != nullptr && parts.urlPath[0] != '\0' ? parts.urlPath : "/";
  // The extra part is appended to the path because the request line needs both: "/a" and "?b=1"
  // become "/a?b=1".
  if (parts.extraInfo != nullptr) *path += parts.extraInfo;
  urlScheme_ = parts.schemeNumber == kQALHttpSchemeHttps ? kQALHttpSchemeHttps : kQALHttpSchemeHttp;
  *port = parts.port;
  const bool givesPort = encoded.find(':', encoded.find("://") + 3) < encoded.find('/', encoded.find("://") + 3);
  if (std::strncmp(url, "wss://", 6) == 0) {
    urlScheme_ = kQALHttpSchemeHttps;
    if (!givesPort) *port = 443;
  } else if (std::strncmp(url, "ws://", 5) == 0 && !givesPort && IsZYLCommunicationHubOn() &&
             headers_.Find("X-ZYL-HTTP") == nullptr) {
    *port = 443;
  }
  // A user name and password in the URL become a ready header line, but only when both are
  // present. "user" and "pass" give "Authorization: Basic dXNlcjpwYXNz" with its line end. The
  // text is cleared first, so an empty result tells the caller that the URL carried no
  // credentials.
  if (extraHeaders != nullptr) {
    extraHeaders->clear();
    if (parts.userName != nullptr && parts.password != nullptr) {
      std::string credential = std::string(parts.userName) + ":" + parts.password;
      std::string encodedCredential;
      if (QALSysBase64Encode(credential.data(), credential.size(), &encodedCredential) != 0) {
        return QALHttpTools::ReportOutOfMemory(id, &tracer_, kLabel, "oCredential", false);
      }
      *extraHeaders = "Authorization: Basic " + encodedCredential + "\r\n";
    }
  }
  // Only the ASCII letters are folded, independently of the locale, so the connection cache is
  // asked with one spelling of the host.
  for (char& c : *host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Connect(host->c_str(), *port, 0);
}

// Connects to the server of a URL without opening a request. The parsed parts are thrown away, and
// each failure of AnalysePath is reduced to -2, so the exact cause is found in the trace only.
ZYLSysResult QALHttpWDriver::Connection(const char* url) {
  TraceLine("[%08u]\tQALHttpWDriver::Connection", requestId_.load());
  if (url == nullptr) return Report("QALHttpWDriver::Connection", "(WhatToGet is NULL)", E_INVALIDARG);
  std::string host, path, extra;
  int port = 0;
  return AnalysePath(url, &host, &port, &path, &extra) < 0 ? -2 : 0;
}

// ---- Connect -----------------------------------------------------------------

ZYLSysResult QALHttpWDriver::Connect(const char* hostName, int port, unsigned flags) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::Connect (flags=%u)", id, flags);
  constexpr const char* kLabel = "QALHttpWDriver::Connect";
  if (hostName == nullptr) return Report(kLabel, "ERROR_INTERNET_NAME_NOT_RESOLVED", kQALHttpNameNotResolved);
  // These belong to one answer. They are cleared at each connect so that the next answer starts
  // from zero and CloseRequest does not take an earlier final chunk for its own.
  contentLength_ = 0;
  bytesReceived_ = 0;
  finalChunk_ = false;
  std::string host = hostName;
  {
    // The lock covers the name test and InitData and must be released before VqInternetConnect
    // below, which locks the same mutex. Widening this block over that call would make the thread
    // wait for itself.
    std::lock_guard<std::mutex> lock(ConnectLock());
    const std::string& computer = ComputerName();
    // A host that is this very computer is reached as "localhost": with the name "PC01", a request
    // for "pc01" is sent there. The comparison ignores case, and QALHttpDisableLocalhost turns the
    // replacement off.
    if (!Environment().disableLocalhost && !computer.empty() && strcasecmp(computer.c_str(), host.c_str()) == 0) {
      host = "localhost";
    }
    // Must come before ManageServerChange and VqInternetConnect, as both work on the record that
    // this call creates or keeps.
    const ZYLSysResult initialised = InitData();
    if (initialised < 0) return initialised;
  }
  TraceLine("[%08u]\tQALHttpWDriver::Connect (session=%p)", id, AsPointer(session_));
  if (session_ == 0 || ZYLSysGetSession(userAgent_.c_str(), id, true) != session_) {
    // The session could not be made at construction, or it left the session
    // cache since (QALSysBurnCookies closes every cached session): take the
    // cached one or open a new one, never send on a closed one.
    const ZYLSysResult opened = VqInternetOpen();
    if (opened < 0) return opened;
  }
  // The new port may be stored only after this call, because it compares the arguments with the
  // host and port of the previous connection. On a change it leaves serverHost_ empty, and that is
  // the sign for the line below to take the new host.
  ManageServerChange(host.c_str(), port);
  serverPort_ = static_cast<std::uint16_t>(port);
  if (serverHost_.empty()) serverHost_ = host;
  const ZYLSysResult connected = VqInternetConnect();
  // The record is tested before the result, so that its absence is answered with E_FAIL whatever
  // VqInternetConnect returned, and before its connection handle is read below.
  if (info_ == nullptr) return Report(kLabel, "_InternetInfo == NULL", E_FAIL);
  if (connected < 0) return connected;

  platform::HttpBackend& layer = platform::HttpLayer();
  const HttpHandle connection = info_->connectionHandle;
  // The server's credentials are this client's only: the connection is
  // shared by every client of the process, so they never go on it (another
  // client's request opened on it would take them); the request state marks
  // them for AddAuthentication, which puts them on the request itself. Only
  // for the server they were given for: a redirect to another host or port
  // is answered without them.
  requestState_ &= ~kQALHttpStateCredentialsOnConnection;
  if ((!userName_.empty() || !password_.empty()) &&
      ServerCredentialsFor(urlScheme_ == kQALHttpSchemeHttps, host, port)) {
    requestState_ |= kQALHttpStateCredentialsOnConnection;
  }
  // The proxy's on the session.
  const struct {
    platform::HttpOption option;
    const std::string& value;
    const char* failure;
  } proxyCredentials[] = {
      {platform::HttpOption::kProxyUserName, proxyUserName_, "QALHTTP_OPTION_PROXY_USERNAME"},
      {platform::HttpOption::kProxyPassword, proxyPassword_, "QALHTTP_OPTION_PROXY_PASSWORD"},
  };
  for (const auto& credential : proxyCredentials) {
    // An empty value is not written, so the session keeps the setting it has.
    if (credential.value.empty()) continue;
    if (!layer.SetTextOption(session_, credential.option, credential.value)) {
      const std::string format = std::string("[%08u]\tQALHttpWDriver::Connect (InternetSetOptionA on ") +
                                 credential.failure + " Error 0x%x)";
      return QALHttpTools::ReportWin32Error(&tracer_, false, format.c_str(), id, platform::HttpLastError());
    }
  }
  // The layer sizes its own buffers (a 1 MiB body buffer per request): the
  // buffer-size variables are only traced.
  if (Environment().readBufferSize || Environment().writeBufferSize) {
    TraceLine("[%08u]\tQALHttpWDriver::Connect (buffer sizes are the layer's own)", id);
  }
  // A layer that refuses this option does not stop the connection: the driver warns and leaves out
  // the Accept-Encoding line, so the server is not invited to compress a body that might not be
  // decoded. The line is also left out for HEAD, whose answer has no body, and when the caller has
  // stored one of his own.
  if (!layer.SetOption(connection, platform::HttpOption::kDecoding, httpDecoding_)) {
    TraceWarning("[%08u]\tQALHttpWDriver::Connect (INTERNET_OPTION_HTTP_DECODING Error 0x%x)", id,
                 platform::HttpLastError());
  } else if (httpDecoding_ == 1 && currentVerb_ != "HEAD" && headers_.Find("Accept-Encoding") == nullptr) {
    StoreRequestHeaders("Accept-Encoding: gzip, deflate\r\n", kQALHttpHeaderJoinComma);
  }
  TraceLine("[%08u]\tQALHttpWDriver::Connect (Decoding=%s ReceiveTimeout=%d SendTimeout=%d ConnectTimeout=%d)", id,
            httpDecoding_ == 1 ? "TRUE" : "FALSE", receiveTimeout_, sendTimeout_, connectTimeout_);
  return 0;
}

// Decides whether the record can go on with its present connection. Same port, same host in any
// case and an existing connection handle mean no change. Otherwise the request is closed, since it
// belongs to the old server, and the host name is cleared for Connect to replace. The connection
// itself is not closed, because other drivers may share it.
ZYLSysResult QALHttpWDriver::ManageServerChange(const char* host, int port) {
  TraceLine("[%08u]\tQALHttpWDriver::ManageServerChange", requestId_.load());
  if (info_ == nullptr) return Report("QALHttpWDriver::ManageServerChange", "_InternetInfo == NULL", E_FAIL);
  if (info_->connectionHandle != 0 && port == serverPort_ && strcasecmp(host, serverHost_.c_str()) == 0) return 0;
  DropRequestHandle();
  serverHost_.clear();
  return 0;
}

// Puts a connection to serverHost_ and serverPort_ into the record, from the cache when possible
// and else newly opened. Connect must have set session, host and port before. The caller must not
// hold the connect lock.
ZYLSysResult QALHttpWDriver::VqInternetConnect() {
  const std::uint32_t id = requestId_.load();
  platform::HttpBackend& layer = platform::HttpLayer();
  HttpHandle connection = ZYLSysGetConnection(serverHost_.c_str(), serverPort_, session_, id,
                                              info_ != nullptr ? info_->connectionHandle : 0);
  TraceLine("[%08u]\tQALHttpWDriver::VqInternetConnect (Hdl=<0x%p>)", id, AsPointer(connection));
  // Reported for a connection taken from the cache as well, so the notice marks the start of this
  // step and not the opening of a socket.
  if (perfCallback_ != nullptr) perfCallback_->ConnectionStarts(NowMilliseconds());
  if (info_ == nullptr) return Report("QALHttpWDriver::VqInternetConnect", "(No _InternetInfo)", kQALHttpDisconnected);
  if (connectionState_ != nullptr) connectionState_->closed = false;
  if (connection == 0) {
    info_->state.store(kQALHttpStateConnecting);
    connection = layer.Connect(session_, serverHost_, serverPort_, nullptr);
    if (connection == 0) {
      return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::VqInternetConnect "
                                            "(InternetConnectA Error 0x%x)", id, platform::HttpLastError());
    }
    // The callback is set before the connection is shared: a connection
    // taken from the cache has it already (its requests inherit it), so a
    // request on it touches none of the layer's copies of the connection.
    if (!layer.SetStatusCallback(connection, inetCallBackFn)) {
      const std::uint32_t error = platform::HttpLastError();
      // The variant without a callback is used here because the callback could not be installed,
      // so no closing notice can be expected.
      CloseHandleAsyncNoCB(tracer_, &connection);
      return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::VqInternetConnect "
                                            "(InternetSetStatusCallback Error 0x%x)", id, error);
    }
    // As with sessions, a connection that could not be stored gives way to the one in the cache,
    // so drivers for one server and session share a handle. If that look-up answers 0, the driver
    // keeps its own.
    if (ZYLSysSetConnection(serverHost_.c_str(), serverPort_, session_, connection, id) != 0) {
      const HttpHandle cached = ZYLSysGetConnection(serverHost_.c_str(), serverPort_, session_, id);
      if (cached != 0) {
        CloseHandleAsyncNoCB(tracer_, &connection);
        connection = cached;
      }
    } else {
      ZYLSysSetHdlSessionConnection(connection, tracer_, id);
    }
    TraceLine("[%08u]\tQALHttpWDriver::VqInternetConnect (Server:<%s> Port=<%d> Hdl=<%p>)", id, serverHost_.c_str(),
              serverPort_, AsPointer(connection));
  }
  // Stored only once the handle is final. After an early return above, the record still holds its
  // earlier connection handle.
  info_->connectionHandle = connection;
  ZYLSysResult result = 0;
  {
    std::lock_guard<std::mutex> lock(ConnectLock());
    result = PreForceOnline();
  }
  return result;
}

ZYLSysResult QALHttpWDriver::PreForceOnline() {
  // The layer has no offline state: it is always online.
  TraceLine("[%08u]\tQALHttpWDriver::PreForceOnline (online)", requestId_.load());
  return 0;
}

// Accepts the flags for the trace alone and succeeds, so callers need no special case for this
// layer.
ZYLSysResult QALHttpWDriver::ForceOnline(std::uint32_t flags) {
  TraceLine("[%08u]\tQALHttpWDriver::ForceOnline (flags=<%X>, the layer is always online)", requestId_.load(), flags);
  return 0;
}

// Gives the driver a record ready for the next request. A re-send keeps the existing record; in
// other cases the old one is released and a new one made. In both cases the three events end up
// unsignalled.
ZYLSysResult QALHttpWDriver::InitData() {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::InitData", id);
  // The old record is released and not deleted, since a holder of another reference may still be
  // using it.
  if (!resend_ || info_ == nullptr) {
    if (info_ != nullptr) info_->Release();
    info_ = new (std::nothrow) QALHttpAsyncInternetInfo(id);
    if (info_ == nullptr) return Report("QALHttpWDriver::InitData", "Cannot create InternetInfo", E_FAIL);
    if (connectionState_ == nullptr) connectionState_.reset(new QALHttpConnectionState);
    // The record receives a bare pointer to a state owned by the driver. That state is created
    // once and passed on to each later record, so the driver sees a closed connection reported
    // through whichever record is current.
    info_->SetConnectionState(connectionState_.get());
    connectionState_->closed = false;
    info_->mode = kQALHttpInfoModeAsync;
    contentLength_ = 0;
    bytesReceived_ = 0;
    // Must precede the Reset calls below, which use the three events without a further test.
    if (!info_->completionEvent || !info_->closingEvent || !info_->handleCreatedEvent) {
      return Report("QALHttpWDriver::InitData", "CreateEvent ", E_INVALIDARG);
    }
  }
  ReleaseData();
  // On a re-send the events may still be signalled from the previous try, and the next wait would
  // then return at once with an old result.
  info_->handleCreatedEvent->Reset();
  info_->completionEvent->Reset();
  info_->closingEvent->Reset();
  return 0;
}

ZYLSysResult QALHttpWDriver::ReleaseData() {
  requestBuffer_.clear();
  // clear alone would keep the capacity; this asks for the memory itself to be given back, which
  // matters after a large upload.
  requestBuffer_.shrink_to_fit();
  return 0;
}

// ---- The asynchronous call pattern --------------------------------------------

ZYLSysResult QALHttpWDriver::AsyncCall(int state, ZYLSysEvent* event, int timeout, const std::function<bool()>& call,
                                       const char* label, const char* errorText, bool* pended) {
  const std::uint32_t id = requestId_.load();
  // The record's lock is held through the call and the whole wait, so one operation at a time runs
  // on a record and GetRawHeaders waits for it. The call passed in must not take this lock itself.
  // info_ must not be null here; the callers test it first.
  std::lock_guard<std::mutex> lock(info_->lock);
  info_->state.store(state);
  // State and event are prepared before the call because its completion may arrive on another
  // thread before the call returns. A reset placed after it could wipe out that signal and leave
  // this thread waiting until the time-out.
  event->Reset();
  if (pended != nullptr) *pended = false;
  // This thread waits for what its call leaves pending: while it waits it
  // does the layer's work itself when no other thread does (no hand-off to
  // the layer's thread and back on the way of a request).
  platform::HttpWaitingCaller waiting;
  // There are three outcomes: true means finished at once, a pending error means wait for the
  // event, and another error is a failure on the spot.
  if (call()) return 0;
  // Read straight after the call, since a further call into the layer, even one made for tracing,
  // could replace the last error.
  const std::uint32_t error = platform::HttpLastError();
  if (error == platform::http_error::kPending) {
    if (pended != nullptr) *pended = true;
    TraceLine("[%08u]\t%s (WaitForSingleEvent=<%d>)", id, label, timeout);
    const bool signalled = platform::HttpWaitForCompletion(
        [event](int milliseconds) { return ZYLSysEvent::Wait(event, milliseconds) == ZYLSysEventWaitSignalled; },
        timeout);
    event->Reset();
    // A silent operation is answered with the time-out code. When the event did come, the result
    // is the error code kept in the record, not the return value of the call.
    if (!signalled) return kQALHttpTimeout;
    return info_->errorCode.load();
  }
  const ZYLSysResult code = ZYLSysResultFromWin32(error);
  // Callers that expect failures in normal running, such as the reads, pass null for errorText:
  // the code is then converted and returned without an error report.
  if (errorText != nullptr) {
    std::string format = std::string("[%08u]\t") + label + " " + errorText;
    return QALHttpTools::ReportWin32Error(&tracer_, false, format.c_str(), id, error);
  }
  return code;
}

// ---- Requests ----------------------------------------------------------------

void QALHttpWDriver::DropRequestHandle() {
  // The handle is forgotten even if CloseHandleRequest refuses to close it. That happens when its
  // value is registered as a session or connection, which must stay open for its other users.
  if (info_ == nullptr || info_->requestHandle == 0) return;
  CloseHandleRequest(&info_->requestHandle);
  info_->requestHandle = 0;
}

// Opens a request on the record's connection and sets it up completely: time-outs, decoding,
// callback, security options and client certificate. BeginSendRequest must follow to send it.
// Verb, path and flags are remembered because a re-send comes back through this method with the
// same values.
ZYLSysResult QALHttpWDriver::VqHttpOpenRequest(const char* verb, const char* path, const char** acceptTypes,
                                               unsigned flags) {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpWDriver::VqHttpOpenRequest";
  TraceLine("[%08u]\tQALHttpWDriver::VqHttpOpenRequest (VERB=<%s> URL=<%s> Host=<%s> Port=<%d>, Accpet=<%s>)", id,
            verb != nullptr ? verb : "null", path != nullptr ? Masked(path).c_str() : "null",
            serverHost_.empty() ? "null" : serverHost_.c_str(), serverPort_,
            acceptTypes != nullptr && acceptTypes[0] != nullptr ? acceptTypes[0] : "null");
  if (connectionState_ != nullptr) connectionState_->closed = false;
  if (info_ == nullptr) return Report(kLabel, "(No _InternetInfo)", kQALHttpDisconnected);
  if (info_->connectionHandle == 0) return Report(kLabel, "_InternetInfo->_Hdl == NULL", E_FAIL);
  // The record has room for one request handle, so the previous request is closed before a new one
  // can overwrite it.
  DropRequestHandle();
  verb_ = verb != nullptr ? verb : "GET";
  lastPath_ = path != nullptr ? path : "/";
  lastFlags_ = flags;
  // The fixed bits and the secure bit go into a separate variable. lastFlags_ keeps the caller's
  // value, and a re-send derives the rest again from the current scheme.
  unsigned openFlags = flags | 0x80200000u;
  if (urlScheme_ == kQALHttpSchemeHttps) openFlags |= platform::kHttpRequestSecure;
  platform::HttpBackend& layer = platform::HttpLayer();
  ZYLSysResult result = 0;
  for (int attempt = 0;; ++attempt) {
    HttpHandle request = 0;
    const HttpHandle connection = info_->connectionHandle;
    // When the layer answers at once, the handle comes back through request. When the call pends,
    // request stays 0, and the handle has to be in the record by the time the event is signalled,
    // which is why the code below tests the record and not this variable.
    result = AsyncCall(
        kQALHttpStateSending, info_->handleCreatedEvent.get(), ConnectEventTimeout(),
        [&] {
          request = layer.OpenRequest(connection, verb_, lastPath_, openFlags, info_);
          return request != 0;
        },
        kLabel, "(HttpOpenRequestA Error 0x%x)");
    if (request != 0) info_->requestHandle = request;
    // The Windows error sits in the low 16 bits of the result: 0x80072EF2 carries 0x2EF2, which is
    // 12018. Masking lets it be compared whatever the upper bits are.
    const bool wrongKind =
        result < 0 && (static_cast<std::uint32_t>(result) & 0xFFFFu) == platform::http_error::kIncorrectHandleType;
    // One fresh connection, not one per 12018: a layer that keeps answering
    // it would otherwise hold the thread for ever.
    if (!wrongKind || attempt > 0 || !RetryInvalidHandleSet()) break;
    TraceWarning("[%08u]\tQALHttpWDriver::VqHttpOpenRequest (RetryInvalidHandle: a fresh connection)", id);
    HttpHandle stale = info_->connectionHandle;
    // The stale connection leaves the cache before it is closed, so no other driver is handed a
    // closed handle. The record's handle is then set to 0 so that VqInternetConnect is not offered
    // the stale one again.
    ZYLSysDelConnection(serverHost_.c_str(), serverPort_, session_, stale, id);
    CloseInternetHandle(&stale);
    info_->connectionHandle = 0;
    const ZYLSysResult connected = VqInternetConnect();
    if (connected < 0) return connected;
  }
  if (info_->requestHandle != 0) {
    ZYLSysSetHdlRequest(AsPointer(info_->requestHandle), tracer_, id);
    const HttpHandle request = info_->requestHandle;
    const struct {
      platform::HttpOption option;
      std::int32_t value;
      const char* text;
    } timeouts[] = {
        {platform::HttpOption::kReceiveTimeout, receiveTimeout_, "INTERNET_OPTION_RECEIVE_TIMEOUT"},
        {platform::HttpOption::kSendTimeout, sendTimeout_, "INTERNET_OPTION_SEND_TIMEOUT"},
        {platform::HttpOption::kConnectTimeout, connectTimeout_, "INTERNET_OPTION_CONNECT_TIMEOUT"},
    };
    for (const auto& timeout : timeouts) {
      // A time-out that is zero or negative is passed as 0. Without this test, -1 would be widened
      // to 18446744073709551615 by the unsigned cast. A refused time-out is only a warning,
      // because the event waits still limit each step.
      if (!layer.SetOption(request, timeout.option, static_cast<std::uint64_t>(timeout.value > 0 ? timeout.value : 0))) {
        TraceWarning("[%08u]\tQALHttpWDriver::VqHttpOpenRequest (InternetSetOption %s Error 0x%x)", id, timeout.text,
                     platform::HttpLastError());
      }
    }
    // Decoding is set on the request as well: the connection is shared by
    // every driver, and another one may have changed it meanwhile.
    layer.SetOption(request, platform::HttpOption::kDecoding, httpDecoding_);
    // Unlike the options above, this one is required: a pending call is completed through the
    // callback, and without it AsyncCall would run into its time-out each time. So the request is
    // closed and the error returned.
    if (!layer.SetStatusCallback(request, inetCallBackFn)) {
      const std::uint32_t error = platform::HttpLastError();
      DropRequestHandle();
      return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::VqHttpOpenRequest "
                                            "(InternetSetStatusCallback Error 0x%x)", id, error);
    }
  }
  if (result < 0) return result;
  // These settings apply to the request handle, so they wait until the open has succeeded, and
  // they have to be in place before the request is sent. The certificate step is for the secure
  // scheme only.
  if (securityFlags_ != 0) ZYLHttpSetSecurityOptions();
  requestState_ |= kQALHttpStateRequestOpened;
  if (useClientCertificate_ && urlScheme_ == kQALHttpSchemeHttps) GetAndApplySecurityContext();
  return result;
}

// The header lines the request carries beyond what the layer adds itself.
ZYLSysResult QALHttpWDriver::PrepareRequestHeaders(bool chunkedUpload) {
  const std::uint32_t id = requestId_.load();
  platform::HttpBackend& layer = platform::HttpLayer();
  const HttpHandle request = info_->requestHandle;
  // A refused Transfer-Encoding or Proxy-Connection line is reported and the request goes on. Only
  // a refusal of the stored headers further down ends the preparation.
  if (chunkedUpload && !layer.AddRequestHeaders(request, "Transfer-Encoding: chunked\r\n",
                                             platform::http_add::kReplace | platform::http_add::kAdd)) {
    Report("QALHttpWDriver::BeginSendRequest", "HttpAddRequestHeadersA (Transfer-Encoding)",
           ZYLSysResultFromWin32(platform::HttpLastError()));
  }
  if (!layer.AddRequestHeaders(request, "Proxy-Connection: Keep-Alive\r\n", platform::http_add::kCoalesceWithComma |
                                                                             platform::http_add::kAdd)) {
    Report("QALHttpWDriver::BeginSendRequest", "HttpAddRequestHeadersA (Proxy-Connection)",
           ZYLSysResultFromWin32(platform::HttpLastError()));
  }
  AddAuthentication();
  // The stored headers go last and with the replace flag, so a line set by the caller wins over
  // the same name added above. A stored Proxy-Connection line, for example, takes the place of
  // Keep-Alive.
  if (!headers_.Empty()) {
    const std::string text = headers_.Text();
    TraceLine("[%08u]\tQALHttpWDriver::BeginSendRequest (Headers=<%s>)", id, Masked(text).c_str());
    if (!layer.AddRequestHeaders(request, text, platform::http_add::kReplace | platform::http_add::kAdd)) {
      return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::BeginSendRequest "
                                            "(HttpAddRequestHeadersA Error 0x%x)", id, platform::HttpLastError());
    }
  }
  return 0;
}

// Sends the request line and headers, with the body to follow through VqHttpInternetWriteFile and
// CloseRequest to finish. It needs the request opened by VqHttpOpenRequest. A try that
// IsResendRequest wants repeated is opened, prepared and sent again, up to a fixed limit.
ZYLSysResult QALHttpWDriver::BeginSendRequest(int /*sendLength*/, std::size_t length, int chunked) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::BeginSendRequest", id);
  constexpr const char* kLabel = "QALHttpWDriver::BeginSendRequest";
  // Arms CloseRequest, which does its work once for each send and answers 0 to further calls.
  requestClosed_ = false;
  if (info_ == nullptr || info_->connectionHandle == 0 || info_->requestHandle == 0) {
    return Report(kLabel, "ERROR_INTERNET_DISCONNECTED", kQALHttpDisconnected);
  }
  // Left empty, this tells the layer that the length is not known in advance, as in a chunked
  // upload. Otherwise it holds the exact length, and a request without a body passes 0, which is
  // not the same as empty.
  std::optional<std::uint64_t> total;
  const bool chunkedUpload = hasBody_ != 0 && chunked != 0;
  if (chunkedUpload) {
    requestState_ |= kQALHttpStateChunked;
    info_->chunkedUpload = true;
  } else {
    total = length;
  }
  contentLength_ = length;
  ZYLSysResult rc = PrepareRequestHeaders(chunkedUpload);
  if (rc < 0) return rc;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // A request of the layer goes out once: a re-send opens it again with
      // the same verb, path, flags and header lines.
      rc = VqHttpOpenRequest(verb_.c_str(), lastPath_.c_str(), nullptr, lastFlags_);
      if (rc >= 0) rc = PrepareRequestHeaders(chunkedUpload);
      if (rc < 0) break;
    }
    // Cleared before each try, so that the test after the send sees only a closing that happened
    // during this try.
    if (connectionState_ != nullptr) connectionState_->closed = false;
    rc = VqHttpSendRequestEx(total, attempt == 0);
    if (connectionState_ != nullptr && connectionState_->closed) {
      TraceLine("[%08u]\tQALHttpWDriver::BeginSendRequest RESEND ON CONNECTION CLOSED", id);
      // A secure channel error on a connection that closed is turned into a forced retry on the
      // first try only. On later tries the error keeps its code and goes to IsResendRequest as it
      // is.
      if (attempt == 0 && (static_cast<std::uint32_t>(rc) & 0xFFFFu) == platform::http_error::kSecureChannelError) {
        TraceWarning("[%08u]\tQALHttpWDriver::BeginSendRequest RETRY KRYPTOAPI CONNECTION ONLY ONCE", id);
        rc = static_cast<ZYLSysResult>(kQALHttpErrorForceRetry);
      }
    }
    // A result of 0 means send again. The code is passed by address, so this call may also change
    // the value that is tested after the loop.
    if (IsResendRequest(&rc) != 0) break;
    // attempt counts from 0, so the request goes out at most kQALHttpMaxNetworkResends + 1 times.
    if (attempt >= kQALHttpMaxNetworkResends) {
      TraceLine("[%08u]\tQALHttpWDriver::BeginSendRequest (given up after %d attempts)", id, attempt + 1);
      // The retry codes need not be negative, and the loop is left without an answer. Setting
      // these bits makes the value a failure for the test below: 0x2F00 becomes 0x80072F00, while
      // the low 16 bits stay available for the report.
      rc = static_cast<ZYLSysResult>(static_cast<std::uint32_t>(rc) | 0x80070000u);
      break;
    }
  }
  if (rc < 0) {
    return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::BeginSendRequest "
                                          "(HttpSendRequestExA Error 0x%x)", id,
                                          static_cast<std::uint32_t>(rc) & 0xFFFFu);
  }
  requestState_ |= kQALHttpStateHeadersSent;
  return 0;
}

// Sends once and sorts the failures into real answers and silence. A failure after the layer
// reported the request complete is returned unchanged. One without that report becomes a retry
// code, which BeginSendRequest passes to IsResendRequest.
ZYLSysResult QALHttpWDriver::VqHttpSendRequestEx(std::optional<std::uint64_t> totalLength, bool firstAttempt) {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpWDriver::VqHttpSendRequestEx";
  TraceLine("[%08u]\t%s", id, kLabel);
  if (info_ == nullptr) return Report(kLabel, "(No _InternetInfo)", kQALHttpDisconnected);
  platform::HttpBackend& layer = platform::HttpLayer();
  const HttpHandle request = info_->requestHandle;
  // Cleared before the call, as completion may be reported while the call is still running. A
  // value left from the previous try would make a silent failure look like an answer.
  info_->requestComplete = false;
  bool pended = false;
  const ZYLSysResult result = AsyncCall(
      kQALHttpStateSending, info_->completionEvent.get(), ConnectEventTimeout(),
      [&] { return layer.SendRequest(request, totalLength); }, kLabel, nullptr, &pended);
  if (result < 0 && !info_->requestComplete.load()) {
    // A failure that did not pend was refused on the spot, so a retry is asked for on each try and
    // the limit in BeginSendRequest ends it. A pending one may already have used up the full wait
    // and is repeated only after the first try.
    if (!pended) {
      TraceWarning("[%08u]\t%s Wininet Sync Connection Retry", id, kLabel);
      return kQALHttpForceRetryResult;
    }
    // Sent again once; a second silence is answered as it is.
    if (firstAttempt) {
      TraceWarning("[%08u]\t%s Wininet Async Connection Retry", id, kLabel);
      return static_cast<ZYLSysResult>(kQALHttpErrorForceRetry);
    }
  }
  return result;
}

// Writes one piece of the body. The caller frames the chunks: in a chunked upload the sizes and
// line ends are part of the data. written is 0 after a failure.
ZYLSysResult QALHttpWDriver::VqHttpInternetWriteFile(const void* data, std::size_t length, std::size_t* written) {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpWDriver::VqHttpInternetWriteFile";
  if (written != nullptr) *written = 0;
  if (info_ == nullptr) return Report(kLabel, "(No _InternetInfo)", kQALHttpDisconnected);
  platform::HttpBackend& layer = platform::HttpLayer();
  const HttpHandle request = info_->requestHandle;
  std::size_t taken = 0;
  const ZYLSysResult result = AsyncCall(
      kQALHttpStateSending, info_->completionEvent.get(), SendEventTimeout(),
      [&] { return layer.Write(request, data, length, &taken); }, kLabel, "(InternetWriteFile Data Error 0x%x)");
  TraceLine("[%08u]\t%s (%zu of %zu Bytes)", id, kLabel, taken, length);
  if (result < 0) return result;
  if (written != nullptr) *written = taken;
  // Recognises the terminating chunk of HTTP chunked coding when it is written as a piece of its
  // own, exactly 5 bytes long. The flag keeps CloseRequest from writing a second one.
  if (length == 5 && std::memcmp(data, "0\r\n\r\n", 5) == 0 && (requestState_ & kQALHttpStateChunked) != 0) {
    finalChunk_ = true;
  }
  return 0;
}

ZYLSysResult QALHttpWDriver::VqHttpEndRequest() {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpWDriver::VqHttpEndRequest";
  TraceLine("[%08u]\t%s", id, kLabel);
  if (info_ == nullptr) return Report(kLabel, "_InternetInfo == NULL", E_FAIL);
  platform::HttpBackend& layer = platform::HttpLayer();
  const HttpHandle request = info_->requestHandle;
  // The receive time-out applies here although the step closes the upload, since ending a request
  // includes waiting for the server to begin its answer.
  const ZYLSysResult result =
      AsyncCall(kQALHttpStateEnding, info_->completionEvent.get(), ReceiveEventTimeout(),
                [&] { return layer.EndRequest(request); }, kLabel, "(HttpEndRequest LastChunk Error 0x%x)");
  if (perfCallback_ != nullptr) perfCallback_->RequestSent(NowMilliseconds());
  TraceLine("[%08u]\t%s (After HttpEndRequest 0x%x)", id, kLabel, static_cast<unsigned>(result));
  return result;
}

// Common exit for the failures of CloseRequest. If no reader has started yet, StartThreads is
// called with false and the code, so the failure reaches whoever waits for the body. During a
// client call the request is not reset here. The code is returned through Report.
ZYLSysResult QALHttpWDriver::CloseRequestFailed(const char* label, ZYLSysResult code, bool tellWorkers) {
  if (tellWorkers && !downloadStarted_.load() && !directRead_.load()) StartThreads(false, code);
  if (!inClientCall_) ResetRequest();
  requestState_ = 0;
  return Report("QALHttpWDriver::CloseRequest", label, code);
}

// Ends the upload and takes in the answer: final chunk if needed, end of request, raw headers,
// analysis by AfterSend, then the start of the download threads. The steps depend on each other in
// this order, as the headers exist only after the request has ended and AfterSend works on the
// stored headers.
ZYLSysResult QALHttpWDriver::CloseRequest() {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::CloseRequest", id);
  if (requestClosed_) return 0;
  requestClosed_ = true;
  if (info_ == nullptr || info_->connectionHandle == 0 || info_->requestHandle == 0) {
    if (!inClientCall_) ResetRequest();
    requestState_ = 0;
    return Report("QALHttpWDriver::CloseRequest", "ERROR_INTERNET_DISCONNECTED", kQALHttpDisconnected);
  }
  // Both values are copied now because they are needed at the end of the method, after
  // requestState_ has been set to 0 and finalChunk_ may have been set here.
  const bool chunked = (requestState_ & kQALHttpStateChunked) != 0;
  const bool finalChunkBefore = finalChunk_;
  if (chunked && !finalChunk_) {
    std::size_t written = 0;
    const ZYLSysResult wrote = VqHttpInternetWriteFile("0\r\n\r\n", 5, &written);
    // Set before the result is looked at, so the terminator is not tried a second time even if
    // this write failed.
    finalChunk_ = true;
    if (wrote != 0) return CloseRequestFailed("VqHttpInternetWriteFile", wrote, true);
  }
  ZYLSysResult result = VqHttpEndRequest();
  if (result < 0) return CloseRequestFailed("VqHttpEndRequest", result, true);
  char* text = nullptr;
  std::size_t length = 0;
  result = GetRawResponseHeaders(&text, &length);
  if (result < 0) return CloseRequestFailed("GetRawResponseHeaders", result, true);
  if (text != nullptr && length != 0) {
    // The names are changed in place before the text is copied, so rawHeaders_ has them in upper
    // case. The second copy gets lower-case names and becomes responseHeaders_, and the walk over
    // the headers starts afresh because its position belonged to the old text.
    QALHttpTools::UpperHeaderNames(text);
    rawHeaders_.assign(text, length);
    std::string lower = rawHeaders_;
    QALHttpTools::LowerHeaderNames(lower.data());
    headerWalk_ = HeaderWalk();
    responseHeaders_ = std::move(lower);
    hasResponseHeaders_ = true;
  }
  // The block is a C allocation owned by this method. free accepts null, so an answer without
  // header text needs no test.
  std::free(text);
  int status = 0;
  char* location = nullptr;
  result = AfterSend(requestUrl_.c_str(), currentVerb_.c_str(), &status, analyseFlags_, &location, nullptr, nullptr,
                     nullptr);
  std::free(location);
  if (!inClientCall_) ResetRequest();
  requestState_ = 0;
  if (result < 0) {
    if (!downloadStarted_.load() && !directRead_.load()) StartThreads(false, result);
    return Report("QALHttpWDriver::CloseRequest", "AfterSend", result);
  }
  // An authentication challenge is left to the caller, who may send again with credentials; its
  // body is not downloaded. Once the asynchronous mode has started this exit is not taken.
  if ((status == 401 || status == 407) && !asynchronousStarted_.load()) return 0;
  // Inside a client call a redirect is left to that call to handle, so no worker is started on the
  // body of the redirect answer.
  if (QALHttpIsRedirectStatus(status) && inClientCall_) return 0;
  // Threads are started only if nobody is reading the body yet. A caller who streamed a chunked
  // body and wrote the final chunk himself gets none either, which is why the flag's value from
  // before this method is used.
  if (!downloadStarted_.load() && !directRead_.load() && !(hasBody_ != 0 && chunked && finalChunkBefore)) {
    StartThreads(true, 0);
  }
  return 0;
}

// ---- Reads ---------------------------------------------------------------------

ZYLSysResult QALHttpWDriver::ReadFileNetwork(void* buffer, std::size_t size, std::size_t* read) {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpWDriver::VqInternetReadFile";
  if (read != nullptr) *read = 0;
  if (buffer == nullptr || read == nullptr || info_ == nullptr) {
    return Report(kLabel, "_InternetInfo == NULL || oBody == NULL || ioLenResponse == NULL", E_FAIL);
  }
  platform::HttpBackend& layer = platform::HttpLayer();
  const HttpHandle request = info_->requestHandle;
  // Filled only by a read that finishes within the call. After a pending read the count comes from
  // the record instead. Either way it is cut to size before it is handed out, so the caller does
  // not go beyond his buffer.
  std::size_t got = 0;
  bool pended = false;
  // A pending read completes with the count in its notice, which the status
  // callback keeps in the record.
  ZYLSysResult result = AsyncCall(
      kQALHttpStateReading, info_->completionEvent.get(), ReceiveEventTimeout(),
      [&] { return layer.Read(request, buffer, size, &got); }, kLabel, nullptr, &pended);
  if (result < 0) {
    TraceLine("[%08u]\t%s (Error=0x%x)", id, kLabel, static_cast<unsigned>(result));
    return result;
  }
  if (pended) {
    got = static_cast<std::size_t>(info_->lastResult.load());
  } else {
    TraceLine("[%08u]\t%s (%zu Bytes)", id, kLabel, got);
  }
  *read = got > size ? size : got;
  // The body's count is kept where the caller is handed its pieces
  // (DownloadEx): counting the network reads too (on the download worker)
  // counted every byte twice once the worker read after the answer's
  // analysis, and a step read then failed as longer than announced.
  return 0;
}

// Asks how many bytes can be read now, waiting up to the receive time-out if the layer has none
// ready. As in ReadFileNetwork, a pending answer leaves its count in the record and an immediate
// one in the local variable. After a failure available is 0.
ZYLSysResult QALHttpWDriver::QueryDataAvailableNetwork(std::size_t* available) {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpWDriver::VqInternetQueryDataAvailableNetwork";
  if (available != nullptr) *available = 0;
  if (info_ == nullptr || available == nullptr) return Report(kLabel, "_InternetInfo == NULL", E_FAIL);
  platform::HttpBackend& layer = platform::HttpLayer();
  const HttpHandle request = info_->requestHandle;
  std::uint32_t count = 0;
  bool pended = false;
  const ZYLSysResult result = AsyncCall(
      kQALHttpStateQuerying, info_->completionEvent.get(), ReceiveEventTimeout(),
      [&] { return layer.QueryDataAvailable(request, &count); }, kLabel, nullptr, &pended);
  if (result < 0) {
    TraceLine("[%08u]\t%s (NODATA <Ox%x>)", id, kLabel, static_cast<unsigned>(result));
    return result;
  }
  *available = pended ? static_cast<std::size_t>(info_->lastResult.load()) : count;
  return 0;
}

// Asks the layer directly, without the record's lock and without waiting. Having no record or no
// open request counts as false.
bool QALHttpWDriver::BodyAlreadyReceived() {
  return info_ != nullptr && info_->requestHandle != 0 && platform::HttpLayer().BodyComplete(info_->requestHandle);
}

// ---- Headers -------------------------------------------------------------------

ZYLSysResult QALHttpWDriver::GetRawResponseHeaders(char** text, std::size_t* length) {
  char* request = nullptr;
  std::size_t requestLength = 0;
  // The request's own headers are fetched for the trace that GetRawHeaders writes. The copy is
  // dropped at once, and a failure here does not affect the answer's headers.
  if (GetRawHeaders(&request, &requestLength, true, "RequestHeaderst") >= 0) std::free(request);
  return GetRawHeaders(text, length, false, "GetRawResponseHeaders");
}

// Hands out the header block as a C allocation that the caller must release with std::free. On
// failure text is null and length is 0, unless one of the two pointers was itself null.
ZYLSysResult QALHttpWDriver::GetRawHeaders(char** text, std::size_t* length, bool requestHeaders, const char* label) {
  const std::uint32_t id = requestId_.load();
  if (text == nullptr || length == nullptr) return Report("QALHttpWDriver::GetRawHeaders", "(E_INVALIDARG)", E_INVALIDARG);
  *text = nullptr;
  *length = 0;
  if (info_ == nullptr || info_->requestHandle == 0) {
    return Report("QALHttpWDriver::GetRawHeaders", "ERROR_INTERNET_DISCONNECTED", kQALHttpDisconnected);
  }
  std::string block;
  {
    // Waits for an operation still running in AsyncCall on the same record. For that reason this
    // method must not be called from inside a call passed to AsyncCall.
    std::lock_guard<std::mutex> lock(info_->lock);
    if (!platform::HttpLayer().QueryRawHeaders(info_->requestHandle, requestHeaders, &block)) {
      return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::GetRawHeaders "
                                            "(HttpQueryInfoA Error 0x%x)", id, platform::HttpLastError());
    }
  }
  *text = QALHttpCopyText(block);
  if (*text == nullptr) return QALHttpTools::ReportOutOfMemory(id, &tracer_, "QALHttpWDriver::GetRawHeaders", label, false);
  *length = block.size();
  TraceLine("[%08u]\tQALHttpWDriver::%s HeaderLen=<%zd> Headers:[\n%s]", id, label, block.size(),
            Masked(block).c_str());
  return 0;
}

// ---- Options -------------------------------------------------------------------

ZYLSysResult QALHttpWDriver::GetOptions(unsigned option, void* buffer, std::size_t* length) {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpWDriver::GetOptions";
  // Two options are answered by this class, both as 4-byte values; the rest go to the base class.
  if (option != kQALHttpOptionConnectType && option != kQALHttpOptionHttpDecoding) {
    return QALHttpDriverBase::GetOptions(option, buffer, length);
  }
  TraceLine("[%08u]\t%s", id, kLabel);
  if (length == nullptr) return Report(kLabel, "E_INVALIDARG ioLen", E_INVALIDARG);
  // A null buffer asks for the size: the caller gets 4 and can come back with a buffer. With a
  // buffer, the length must then be exactly 4, and a larger one is refused too.
  if (buffer == nullptr) {
    *length = 4;
    return 0;
  }
  if (*length != 4) {
    return Report(kLabel, option == kQALHttpOptionConnectType ? "(E_INVALIDARG iLen for QALHTTP_OPTION_CONNECT_TYPE)"
                                                               : "(E_INVALIDARG iLen for INTERNET_OPTION_HTTP_DECODING)",
                  E_INVALIDARG);
  }
  const std::uint32_t value = option == kQALHttpOptionConnectType ? connectType_ : httpDecoding_;
  // Copied bytewise because the caller's buffer need not be aligned for a 32-bit integer.
  std::memcpy(buffer, &value, 4);
  return 0;
}

ZYLSysResult QALHttpWDriver::SetOptions(unsigned option, const void* buffer, std::size_t length) {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpWDriver::SetOptions";
  if (option != kQALHttpOptionConnectType && option != kQALHttpOptionHttpDecoding) {
    return QALHttpDriverBase::SetOptions(option, buffer, length);
  }
  TraceLine("[%08u]\t%s", id, kLabel);
  if (buffer == nullptr || length != 4) {
    return Report(kLabel, option == kQALHttpOptionConnectType ? "(E_INVALIDARG iLen for QALHTTP_OPTION_CONNECT_TYPE)"
                                                               : "(E_INVALIDARG iLen for INTERNET_OPTION_HTTP_DECODING)",
                  E_INVALIDARG);
  }
  std::uint32_t value = 0;
  std::memcpy(&value, buffer, 4);
  if (option == kQALHttpOptionConnectType) {
    // The session is open already: this only changes what Get answers.
    connectType_ |= value;
  } else {
    // Stored for later: the connection gets the value at the next Connect and a request gets it
    // when it is opened. A request that is already open keeps its setting.
    httpDecoding_ = value;
  }
  return 0;
}

// ---- Closing -------------------------------------------------------------------

ZYLSysResult QALHttpWDriver::Cancel() {
  TraceLine("[%08u]\tQALHttpWDriver::Cancel", requestId_.load());
  QALHttpDriverBase::Cancel();
  // The request is closed while the record still exists, because the closing is given the record.
  // Releasing the record first would leave DropRequestHandle nothing to work on and the request
  // open. After this the driver has no record until Connect makes a new one.
  DropRequestHandle();
  if (info_ != nullptr) {
    info_->Release();
    info_ = nullptr;
  }
  ReleaseData();
  return 0;
}

ZYLSysResult QALHttpWDriver::CloseConnection() {
  TraceLine("[%08u]\tQALHttpWDriver::CloseConnection", requestId_.load());
  if (info_ == nullptr) return Report("QALHttpWDriver::CloseConnection", "_InternetInfo == NULL", E_FAIL);
  // Only the request is closed. The connection stays in the cache and in the record, so a later
  // request to the same server can use it again.
  DropRequestHandle();
  return 0;
}

ZYLSysResult QALHttpWDriver::CloseInternetHandle(HttpHandle* handle) {
  TraceLine("[%08u]\tQALHttpWDriver::CloseInternetHandle", requestId_.load());
  if (handle == nullptr || *handle == 0) return 0;
  // The handle leaves the register before it is closed, so a new handle that happens to get the
  // same value is not taken for a session or connection.
  ZYLSysDelHdlSessionConnection(*handle, tracer_, requestId_.load());
  // Without a record there is nothing that could receive the closing notice, so the variant
  // without a callback is used. A handle of 0 was already accepted above as nothing to do.
  if (info_ == nullptr) return CloseHandleAsyncNoCB(tracer_, handle);
  return FuncCloseHandle(tracer_, handle, info_);
}

ZYLSysResult QALHttpWDriver::CloseHandleRequest(HttpHandle* handle) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::CloseHandleRequest", id);
  if (handle == nullptr || *handle == 0) return 0;
  ZYLSysDelHdlRequest(AsPointer(*handle), tracer_, id);
  // A value now registered as a session or connection is no longer this driver's request. Closing
  // it would cut off the other users of that handle, so it is left open and E_FAIL is returned.
  if (IsHdlInSessionConnection(*handle, tracer_, id)) {
    TraceWarning("[%08u]QALHttpWDriver::CloseHandleRequest (RequestHandle=<0x%p> has change of type)", id,
                 AsPointer(*handle));
    return E_FAIL;
  }
  return FuncCloseHandle(tracer_, handle, info_);
}
