// The socket driver (see the header).
#include "Sysweld/KX0HTTP.m/qal_http_vq_driver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_http_url.h"
#include "Sysweld/KX0HTTP.m/qal_sys_url.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/http_framing.h"

namespace {

constexpr ZYLSysResult kNotConnected = static_cast<ZYLSysResult>(0x80072F83u);
constexpr ZYLSysResult kSendFailed = static_cast<ZYLSysResult>(0x80072EE4u);
constexpr ZYLSysResult kNoChallenge = static_cast<ZYLSysResult>(0x80072F78u);
// A body or header the socket could not read as HTTP.
constexpr ZYLSysResult kBadAnswer = -12;
constexpr std::size_t kMaxAcceptLine = 512;
constexpr std::size_t kDirectPiece = 65536;

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "host" and "port" of a proxy text in URL form; false when it is not one.
bool SplitProxyUrl(const std::string& text, std::string* host, int* port) {
  if (text.find("://") == std::string::npos) return false;
  QALHttpUrl url(text.c_str(), text.size());
  if (url.status != 0 || url.components.hostNameLength == 0 || url.components.hostName == nullptr) return false;
  *host = url.components.hostName;
  *port = url.components.port != 0 ? url.components.port : (StartsWith(text, "https") ? 443 : 80);
  return true;
}

// One proxy of the settings: the URL-form variable, else the host and port
// variables; `hostFirst` makes the host variable win (the hub is on).
void ReadProxy(const char* urlName, const char* hostName, const char* portName, bool hostFirst, std::string* host,
               int* port) {
  std::string value;
  const bool hasHost = QALGetEnvU(hostName, &value) && !value.empty();
  const std::string hostValue = hasHost ? value : std::string();
  std::string urlText;
  if (!(hostFirst && hasHost) && QALGetEnvU(urlName, &urlText) && SplitProxyUrl(urlText, host, port)) return;
  host->clear();
  if (!hasHost) return;
  *host = hostValue;
  std::string portText;
  if (QALGetEnvU(portName, &portText)) *port = std::atoi(portText.c_str());
}

bool IsLoopback(const std::string& host) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (Lower(bare) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

bool QALHttpUsesProxy(const QALHttpProxySettings& settings, const std::string& host) {
  if (settings.httpHost.empty() || IsLoopback(host)) return false;
  const std::string name = Lower(host);
  for (const std::string& entry : settings.noProxy) {
    if (entry == "*" || name == entry) return false;
    if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return false;
    }
  }
  return true;
}

QALHttpDriver* QALHttpMakeVqDriver(const char* userAgent, short major, short minor) {
  return new QALHttpVqDriver(userAgent, major, minor);
}

// ---- Life ----------------------------------------------------------------------

QALHttpVqDriver::QALHttpVqDriver(const char* userAgent, short major, short minor)
    : QALHttpDriverBase(userAgent, major, minor) {
  ProcessProxy();
  ManageUerAgent(userAgent);
  requestModifiers_ = "User-Agent: " + userAgent_ + "\r\n";
}

QALHttpVqDriver::~QALHttpVqDriver() = default;

void QALHttpVqDriver::getProxyInfo(ZYLSysTracer* tracer, std::uint32_t requestId, QALHttpProxySettings* settings) {
  const bool hubOn = IsZYLCommunicationHubOn();
  ReadProxy("http_proxy", "QALHttpProxy", "QALHttpProxyPort", hubOn, &settings->httpHost, &settings->httpPort);
  ReadProxy("https_proxy", "QALHttpsProxy", "QALHttpsProxyPort", hubOn, &settings->httpsHost, &settings->httpsPort);
  std::string list;
  if (QALGetEnvU("no_proxy", &list) || QALGetEnvU("NO_PROXY", &list)) {
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string entry = list.substr(start, end - start);
      entry.erase(0, entry.find_first_not_of(" \t"));
      entry.erase(entry.find_last_not_of(" \t") + 1);
      if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
      if (!entry.empty()) settings->noProxy.push_back(Lower(entry));
      start = end + 1;
    }
  }
  if (tracer != nullptr) {
    tracer->Print("[%08u]QALHttpVqDriver::QALHttpVqDriver (PROXY HTTP DETECTED %s:%d)", requestId,
                  settings->httpHost.empty() ? "NONE" : settings->httpHost.c_str(), settings->httpPort);
    tracer->Print("[%08u]QALHttpVqDriver::QALHttpVqDriver (PROXY HTTPS DETECTED %s:%d)", requestId,
                  settings->httpsHost.empty() ? "NONE" : settings->httpsHost.c_str(), settings->httpsPort);
  }
}

const QALHttpProxySettings& QALHttpVqDriver::ProcessProxy() {
  static const QALHttpProxySettings settings = [] {
    QALHttpProxySettings read;
    getProxyInfo(nullptr, 0, &read);
    return read;
  }();
  return settings;
}

// ---- Connection ------------------------------------------------------------------

ZYLSysResult QALHttpVqDriver::Connect(const char* host, int port, unsigned flags) {
  const std::uint32_t id = requestId_.load();
  if (sock_ == nullptr) sock_ = std::make_unique<QALHttpSock>(id);
  TraceLine("[%08u]\tQALHttpVqDriver::Connect QALHttpSock=<%p>", id, static_cast<void*>(sock_.get()));
  sock_->SetRequestId(id);
  sock_->SetOptions(kQALHttpSockReceiveTimeout, &receiveTimeout_, 4);
  sock_->SetOptions(kQALHttpSockSendTimeout, &sendTimeout_, 4);
  sock_->SetOptions(kQALHttpSockConnectTimeout, &connectTimeout_, 4);
  const QALHttpProxySettings& proxy = ProcessProxy();
  ++connects_;
  const ZYLSysResult result =
      sock_->Connect(host, static_cast<std::uint16_t>(port), useProxy_ ? proxy.httpHost.c_str() : nullptr,
                     static_cast<std::uint16_t>(proxy.httpPort), flags);
  if (result == 0) {
    port_ = static_cast<std::uint16_t>(port);
    connectedViaProxy_ = useProxy_;
    answerComplete_ = true;
    closeAfterAnswer_ = false;
  }
  return result;
}

ZYLSysResult QALHttpVqDriver::Connection(const char* url) {
  if (url == nullptr) return -1;
  std::string host, path, extra;
  int port = 0;
  if (AnalysePath(url, &host, &port, &path, &extra) < 0) return Report("QALHttpVqDriver::Connection", "AnalysePath", -2);
  return 0;
}

ZYLSysResult QALHttpVqDriver::EnsureConnected() {
  if (sock_ != nullptr && (sock_->Flags() & QALBaseSock::kConnected) != 0) return 0;
  if (host_.empty()) return kNotConnected;
  if (Connect(host_.c_str(), targetPort_, 0) != 0) return Report("QALHttpVqDriver::Connect", "Connect", kNotConnected);
  return 0;
}

ZYLSysResult QALHttpVqDriver::AnalysePath(const char* url, std::string* host, int* port, std::string* path,
                                          std::string* extraHeaders) {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpVqDriver::AnalysePath";
  if (url == nullptr || !StartsWith(url, "http") || host == nullptr || port == nullptr || path == nullptr) {
    return Report(kLabel, "AnalysePath", E_INVALIDARG);
  }
  // No TLS here: an https request is never sent in clear.
  if (StartsWith(url, "https:")) return Report(kLabel, "https needs the secure driver", E_INVALIDARG);
  std::string encoded;
  if (QALSysCodeUrl(url, &encoded, urlEncodeMode_) < 0) return Report(kLabel, "QALSysCodeUrl", E_INVALIDARG);
  // A fragment never leaves the client.
  const std::size_t fragment = encoded.find('#');
  if (fragment != std::string::npos) encoded.erase(fragment);
  QALHttpUrl parsed(encoded.c_str(), encoded.size());
  if (parsed.status != 0) return Report(kLabel, "QALSysCrackUrl", parsed.status < 0 ? parsed.status : E_INVALIDARG);
  if (parsed.components.hostName == nullptr || parsed.components.hostNameLength == 0) {
    return Report(kLabel, "oHost", E_INVALIDARG);
  }
  *host = parsed.components.hostName;
  *port = parsed.components.port != 0 ? parsed.components.port : 80;
  urlScheme_ = kQALHttpSchemeHttp;
  useProxy_ = QALHttpUsesProxy(ProcessProxy(), *host);
  if (useProxy_) {
    *path = encoded;
  } else {
    *path = parsed.components.urlPath != nullptr && parsed.components.urlPathLength != 0 ? parsed.components.urlPath
                                                                                         : "/";
    if (parsed.components.extraInfo != nullptr) *path += parsed.components.extraInfo;
  }
  if (extraHeaders != nullptr) extraHeaders->clear();
  TraceLine("[%08u]\tQALHttpVqDriver::AnalysePath (Host : <%s> | Port : <%d>)", id, host->c_str(), *port);
  host_ = *host;
  targetPort_ = *port;
  port_ = static_cast<std::uint16_t>(*port);

  const bool open = sock_ != nullptr && (sock_->Flags() & QALBaseSock::kConnected) != 0 &&
                    (sock_->Flags() & QALBaseSock::kClosed) == 0;
  // A connection carries the next request only when the previous answer was
  // read to its end, did not ask to close, and nothing came after it.
  const bool reusable = open && answerComplete_ && !closeAfterAnswer_ && sock_->IsIdle();
  const bool sameRoute = useProxy_ ? connectedViaProxy_
                                   : !connectedViaProxy_ && sock_ != nullptr && sock_->HostName() != nullptr &&
                                         host_ == sock_->HostName() && sock_->Port() == *port;
  if (reusable && sameRoute) {
    sock_->SetRequestId(id);
  } else {
    if (sock_ != nullptr) {
      TraceLine("[%08u]\tQALHttpVqDriver::AnalysePath (No more connected...So reconnection)", id);
      sock_->CloseConnection();
    }
    if (Connect(host_.c_str(), *port, 0) != 0) return Report(kLabel, "Connect", kNotConnected);
  }
  if (sock_ == nullptr) return Report(kLabel, "No _Hdl", kNotConnected);
  sock_->SetFlags(QALBaseSock::kConnected);
  return 0;
}

// ---- Request -------------------------------------------------------------------

ZYLSysResult QALHttpVqDriver::RequestCookies(const char* url, std::string* text) {
  return QALHttpDriverBase::RequestCookies(url, text);
}

ZYLSysResult QALHttpVqDriver::RequestCreate(const char* verb, const char* path, const char* modifiers, unsigned flags,
                                            const char** acceptTypes) {
  TraceLine("[%08u]\tQALHttpVqDriver::RequestCreate", requestId_.load());
  if (path == nullptr || modifiers == nullptr || verb == nullptr) {
    return Report("QALHttpVqDriver::RequestCreate", "RequestCreate", E_INVALIDARG);
  }
  if (sock_ == nullptr) return E_FAIL;
  if ((sock_->Flags() & QALBaseSock::kConnected) == 0) return kNotConnected;
  verb_ = verb;
  // An IPv6 literal keeps its brackets in Host.
  std::string hostField = host_;
  if (hostField.find(':') != std::string::npos && hostField.front() != '[') hostField = "[" + hostField + "]";
  if (targetPort_ != 80) hostField += ":" + std::to_string(targetPort_);
  char version[32];
  std::snprintf(version, sizeof version, "HTTP/%d.%d", majorVersion_, minorVersion_);
  requestText_ = std::string(verb) + " " + path + " " + version + "\r\nHost: " + hostField + "\r\n" + modifiers;
  if ((flags & kQALHttpFlagKeepConnection) != 0) {
    requestText_ += useProxy_ ? "Proxy-Connection: Keep-Alive\r\n" : "Connection: Keep-Alive\r\n";
  }
  if (acceptTypes != nullptr && acceptTypes[0] != nullptr && acceptTypes[0][0] != '\0') {
    std::string accept = "Accept: ";
    for (const char** type = acceptTypes; *type != nullptr; ++type) accept += *type;
    accept += "\r\n";
    if (accept.size() > kMaxAcceptLine) return Report("QALHttpVqDriver::RequestCreate", "Accept too big", E_OUTOFMEMORY);
    if (headers_.Find("Accept") == nullptr) AddRequestHeaders(accept.c_str(), kQALHttpHeaderJoinComma);
  }
  // The Cookie line is not part of this text: the base's OpenRequest adds it
  // to the header lines through RequestCookies, after this call.
  return 0;
}

ZYLSysResult QALHttpVqDriver::SendBytes(const char* data, std::size_t length, std::size_t* sent) {
  const long result = sock_->Send(data, length);
  if (result == -kQALWsaECONNABORTED || result == -kQALWsaECONNRESET) {
    // The server dropped a kept-alive connection: a new attempt, on a new one.
    sock_->CloseConnection();
    return kQALHttpForceRetryError;
  }
  if (result < 0) return static_cast<ZYLSysResult>(result);
  *sent = static_cast<std::size_t>(result);
  return 0;
}

ZYLSysResult QALHttpVqDriver::BeginSendRequest(int sendLength, std::size_t size, int chunked) {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpVqDriver::BeginSendRequest";
  if (sock_ == nullptr) return Report(kLabel, "BeginSendRequest", E_FAIL);
  if (requestText_.empty()) {
    TraceLine("[%08u]\tQALHttpVqDriver::BeginSendRequest (CLIENT_CONNECTED=<0x%x> Request=<%p> RequestLen=<%zd>)", id,
              sock_->Flags(), static_cast<const void*>(requestText_.c_str()), requestText_.size());
    return Report(kLabel, "(!CLIENT_CONNECTED...)", kNotConnected);
  }
  // A re-send after the server closed the connection goes on a new one.
  const ZYLSysResult connected = EnsureConnected();
  if (connected < 0) return connected;
  // A new answer on this connection.
  sock_->SetBodyReceived(0);
  sock_->SetExpectedLength(-2);
  sock_->SetEndOfBody(0);
  requestClosed_ = false;
  answerComplete_ = false;
  if (chunked != 0) {
    headers_.Remove("Content-Length", true);
    if (AddRequestHeaders("Transfer-Encoding: chunked\r\n", kQALHttpHeaderReplace) < 0) {
      return Report(kLabel, "AddRequestHeaders", E_FAIL);
    }
    requestState_ |= kQALHttpStateChunked;
  } else if (sendLength == 1) {
    headers_.Remove("Transfer-Encoding", true);
    const std::string line = "Content-Length: " + std::to_string(size) + "\r\n";
    if (AddRequestHeaders(line.c_str(), kQALHttpHeaderReplace) < 0) return Report(kLabel, "AddRequestHeaders", E_FAIL);
  }
  // The credentials of an answered proxy challenge go with every request
  // through the proxy (never with one that goes direct), unless the caller
  // gave the line itself.
  std::string proxyLine;
  if (useProxy_ && !proxyScheme_.empty() && !proxyCredentials_.empty() &&
      headers_.Find("Proxy-authorization") == nullptr && headers_.Find("Proxy-Authorization") == nullptr) {
    proxyLine = "Proxy-authorization:  " + proxyScheme_ + " " + proxyCredentials_ + "\r\n";
  }
  const std::string bytes = requestText_ + headers_.Text() + proxyLine + "\r\n";
  TraceLine("[%08u]\tQALHttpVqDriver::BeginSendRequest (Headers=<%s>)", id, Masked(headers_.Text()).c_str());
  std::size_t sent = 0;
  ZYLSysResult result = SendBytes(bytes.data(), bytes.size(), &sent);
  if (result == kQALHttpForceRetryError) {
    // A kept-alive connection the server had dropped: once more on a new one.
    result = EnsureConnected();
    if (result == 0) result = SendBytes(bytes.data(), bytes.size(), &sent);
  }
  TraceLine("[%08u]\tQALHttpVqDriver::BeginSendRequest REQUEST:[%s] send: rc = %d\t errno = %d", id,
            Masked(bytes).c_str(), static_cast<int>(sent), result < 0 ? static_cast<int>(result) : 0);
  if (result < 0) return result;
  if (sent != bytes.size()) return Report(kLabel, "_RequestLen", kSendFailed);
  requestState_ |= kQALHttpStateHeadersSent;
  return 0;
}

ZYLSysResult QALHttpVqDriver::VqHttpInternetWriteFile(const void* data, std::size_t length, std::size_t* written) {
  constexpr const char* kLabel = "QALHttpVqDriver::VqHttpInternetWriteFile";
  if (sock_ == nullptr) return Report(kLabel, "_Hdl", E_FAIL);
  if ((sock_->Flags() & QALBaseSock::kConnected) == 0) return Report(kLabel, "!CLIENT_CONNECTED...", kNotConnected);
  std::size_t sent = 0;
  const ZYLSysResult result = SendBytes(static_cast<const char*>(data), length, &sent);
  if (result < 0) return Report(kLabel, "Send", result);
  if (written != nullptr) *written = sent;
  return 0;
}

// ---- Answer ----------------------------------------------------------------------

ZYLSysResult QALHttpVqDriver::ReadAnswerHeader() {
  const std::uint32_t id = requestId_.load();
  // One deadline for the whole head, interim answers included.
  sock_->BeginAnswerHead();
  struct HeadEnd {
    QALBaseSock* sock;
    ~HeadEnd() { sock->EndAnswerHead(); }
  } headEnd{sock_.get()};
  for (;;) {
    char* text = nullptr;
    std::size_t length = 0;
    const ZYLSysResult result = sock_->GetResponseHeader(text, length);
    if (result <= 0 || result == kQALHttpForceRetry) {
      std::free(text);
      if (result == kQALHttpForceRetry || result == 0) {
        // The connection ended before any answer: a new attempt.
        sock_->CloseConnection();
        return Report("QALHttpVqDriver::GetRawResponseHeaders", "(Pas de header de reponse)", kQALHttpForceRetryError);
      }
      if (result == -kQALWsaECONNABORTED || result == -kQALWsaECONNRESET ||
          result == kQALHttpForceRetryError) {
        sock_->CloseConnection();
        return Report("QALHttpVqDriver::GetRawResponseHeaders", "(Pas de header de reponse)", kQALHttpForceRetryError);
      }
      sock_->CloseConnection();
      return Report("QALHttpVqDriver::GetRawResponseHeaders", "(Pas de header de reponse)", result);
    }
    std::string header(text, length);
    std::free(text);
    TraceLine("[%08u]\tQALHttpVqDriver::GetRawResponseHeaders HeaderLen=<%zd> Headers:[\n%s]", id, header.size(),
              Masked(header).c_str());
    // Interim answers (100 Continue, 102, 103) come before the final one.
    if (header.size() >= 12 && StartsWith(header, "HTTP/1.") && header[9] == '1' && header.compare(9, 3, "101") != 0) {
      continue;
    }
    StoreRawResponseHeaders(std::move(header));
    return 0;
  }
}

ZYLSysResult QALHttpVqDriver::SetFraming() {
  const std::string& headers = responseHeaders_;
  int status = 0;
  if (std::sscanf(headers.c_str(), "HTTP/%*d.%*d %3d", &status) != 1) {
    sock_->CloseConnection();
    return Report("QALHttpVqDriver::CloseRequest", "status line", kQALHttpInvalidServerResponse);
  }
  const bool http10 = StartsWith(headers, "HTTP/1.0");
  std::string_view connection;
  const bool hasConnection = QALHttpFindHeader(headers, "connection", 0, &connection) == 0;
  const std::string connectionValue = Lower(std::string(connection));
  closeAfterAnswer_ = (hasConnection && connectionValue.find("close") != std::string::npos) ||
                      (http10 && connectionValue.find("keep-alive") == std::string::npos);
  delivered_ = 0;
  bodyLength_ = 0;
  const platform::HttpAnswerFraming answer = platform::FrameHttpAnswer(headers, status, verb_ == "HEAD");
  switch (answer.framing) {
    case platform::HttpBodyFraming::kNone: framing_ = Framing::kNone; break;
    case platform::HttpBodyFraming::kChunked: framing_ = Framing::kChunked; break;
    case platform::HttpBodyFraming::kLength:
      framing_ = Framing::kLength;
      bodyLength_ = answer.length;
      sock_->SetExpectedLength(static_cast<std::int64_t>(bodyLength_));
      break;
    case platform::HttpBodyFraming::kToClose:
      framing_ = Framing::kToClose;
      closeAfterAnswer_ = true;
      break;
    case platform::HttpBodyFraming::kInvalid:
      // Where this answer ends is unknown, so nothing after it on this
      // connection can be trusted to be the next answer.
      sock_->CloseConnection();
      return Report("QALHttpVqDriver::CloseRequest", "Content-Length", kQALHttpInvalidServerResponse);
  }
  answerComplete_ = framing_ == Framing::kNone || (framing_ == Framing::kLength && bodyLength_ == 0);
  return 0;
}

ZYLSysResult QALHttpVqDriver::CloseRequest() {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpVqDriver::CloseRequest";
  TraceLine("[%08u]\tQALHttpVqDriver::CloseRequest", id);
  requestState_ &= ~kQALHttpStateHeadersSent;
  if (sock_ == nullptr) return Report(kLabel, "CloseRequest", E_FAIL);
  if (requestClosed_) return 0;
  requestClosed_ = true;
  if ((sock_->Flags() & QALBaseSock::kConnected) == 0 || requestText_.empty()) {
    return Report(kLabel, "!CLIENT_CONNECTED...", kNotConnected);
  }
  if ((requestState_ & kQALHttpStateChunked) != 0 && !finalChunk_) {
    std::size_t sent = 0;
    const ZYLSysResult result = SendBytes("0\r\n\r\n", 5, &sent);
    if (result < 0) return Report(kLabel, "(Send LastChunk Error)", result);
    finalChunk_ = true;
  }
  ZYLSysResult result = ReadAnswerHeader();
  if (result < 0) return result;
  return SetFraming();
}

// ---- Body ------------------------------------------------------------------------

ZYLSysResult QALHttpVqDriver::ReadBodyPiece(char* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  if (sock_ == nullptr) return Report("QALHttpVqDriver::VqInternetReadFileNetwork", "_Hdl", E_FAIL);
  if (answerComplete_ || size == 0) return 0;
  switch (framing_) {
    case Framing::kNone: answerComplete_ = true; return 0;
    case Framing::kLength: {
      const std::uint64_t left = bodyLength_ - delivered_;
      const std::size_t want = left < size ? static_cast<std::size_t>(left) : size;
      // What one read gives: a body that comes slowly reaches the worker
      // as it comes, so the reader sees the answer make progress.
      std::size_t taken = 0;
      const long result = sock_->ReceiveSome(buffer, want, taken);
      delivered_ += taken;
      *got = taken;
      if (result < 0) return static_cast<ZYLSysResult>(result);
      // The connection ended early: the body ends short, which the readers
      // report against the announced length.
      if (delivered_ == bodyLength_ || taken == 0) answerComplete_ = true;
      if (taken == 0) closeAfterAnswer_ = true;
      return 0;
    }
    case Framing::kChunked: {
      std::size_t length = size;
      const ZYLSysResult result = sock_->AnalyseChunks(buffer, length, kQALHttpStepMode);
      if (result != 0) {
        sock_->CloseConnection();
        return Report("QALHttpVqDriver::VqInternetReadFileNetwork", "AnalyseChunks", kBadAnswer);
      }
      *got = length;
      delivered_ += length;
      if (length == 0) answerComplete_ = true;
      return 0;
    }
    case Framing::kToClose: {
      std::size_t taken = 0;
      const long result = sock_->Receive(buffer, size, taken);
      delivered_ += taken;
      *got = taken;
      if (result < 0) return static_cast<ZYLSysResult>(result);
      if (taken == 0) answerComplete_ = true;
      return 0;
    }
  }
  return 0;
}

ZYLSysResult QALHttpVqDriver::ReadFileNetwork(void* buffer, std::size_t size, std::size_t* read) {
  if (buffer == nullptr || read == nullptr) {
    return Report("QALHttpVqDriver::VqInternetReadFileNetwork", "ioLenResponse == NULL || oBody == NULL", E_FAIL);
  }
  if (directRead_.load()) {
    // The piece QueryDataAvailableNetwork read.
    const std::size_t n = directSize_ < size ? directSize_ : size;
    if (n != 0) std::memcpy(buffer, direct_.get(), n);
    *read = n;
    directSize_ = 0;
    return 0;
  }
  return ReadBodyPiece(static_cast<char*>(buffer), size, read);
}

ZYLSysResult QALHttpVqDriver::QueryDataAvailableNetwork(std::size_t* available) {
  if (sock_ == nullptr) return Report("QALHttpVqDriver::VqInternetQueryDataAvailable", "_Hdl", E_FAIL);
  if (direct_ == nullptr) direct_.reset(new char[kDirectPiece + 1]);
  directSize_ = 0;
  const ZYLSysResult result = ReadBodyPiece(direct_.get(), kDirectPiece, &directSize_);
  if (available != nullptr) *available = directSize_;
  return result;
}

bool QALHttpVqDriver::BodyAlreadyReceived() {
  if (sock_ == nullptr || answerComplete_) return answerComplete_;
  return framing_ == Framing::kLength && bodyLength_ - delivered_ <= sock_->Waiting();
}

void QALHttpVqDriver::InterruptNetworkRead() {
  if (sock_ == nullptr) return;
  sock_->Interrupt();
  closeAfterAnswer_ = true;
}

ZYLSysResult QALHttpVqDriver::CloseConnection() {
  TraceLine("[%08u]\tQALHttpVqDriver::CloseConnection", requestId_.load());
  if (sock_ == nullptr) return Report("QALHttpVqDriver::CloseConnection", "CloseConnection", E_FAIL);
  sock_->CloseConnection();
  return 0;
}

ZYLSysResult QALHttpVqDriver::Cancel() {
  QALHttpDriver::Cancel();
  return 0;
}

// ---- Authentication and options ---------------------------------------------------

ZYLSysResult QALHttpVqDriver::Authenticate(const char* /*url*/, int status, const char* rawHeaders,
                                           std::size_t rawLength) {
  constexpr const char* kLabel = "QALHttpVqDriver::Authenticate";
  TraceLine("[%08u]\tQALHttpVqDriver::Authenticate", requestId_.load());
  if (rawHeaders == nullptr) return Report(kLabel, "Authenticate", E_INVALIDARG);
  if (status == 407 && !proxyScheme_.empty() && !proxyCredentials_.empty()) return 0;
  if (status != 401 && status != 407) return Report(kLabel, "!401", E_INVALIDARG);
  const std::string headers = Lower(std::string(rawHeaders, strnlen(rawHeaders, rawLength)));
  const std::string name = status == 407 ? "proxy-authenticate" : "www-authenticate";
  std::size_t from = 0;
  std::string_view value;
  while (QALHttpFindHeaderFrom(headers, name, &from, &value) == 0) {
    const std::size_t blank = value.find(' ');
    const std::string_view scheme = value.substr(0, blank);
    if (scheme.empty()) return Report(kLabel, "realm", kNoChallenge);
    if (scheme.substr(0, 5) != "basic") continue;
    std::string user, password, domain;
    const ZYLSysResult result = GetCredentials(&user, &password, &domain);
    if (result < 0) return Report(kLabel, "GetCredentials", result);
    if (status == 407) {
      proxyScheme_ = "Basic";
      const std::size_t realm = value.find("realm=");
      proxyRealm_ = realm != std::string_view::npos ? std::string(value.substr(realm + 6)) : std::string();
      std::string encoded;
      QALSysBase64Encode((user + ":" + password).data(), user.size() + password.size() + 1, &encoded);
      proxyCredentials_ = encoded;
    }
    return 0;
  }
  return Report(kLabel, "Authenticate", kNoChallenge);
}

ZYLSysResult QALHttpVqDriver::GetOptions(unsigned id, void* buffer, std::size_t* length) {
  if (length == nullptr) return Report("QALHttpVqDriver::GetOptions", "(E_INVALIDARG ioLen)", E_INVALIDARG);
  return QALHttpDriverBase::GetOptions(id, buffer, length);
}

ZYLSysResult QALHttpVqDriver::SetOptions(unsigned id, const void* buffer, std::size_t length) {
  if ((buffer == nullptr && id != 10000 && id != 10006) || length == 0) {
    return Report("QALHttpVqDriver::SetOptions", "(E_INVALIDARG)", E_INVALIDARG);
  }
  const ZYLSysResult result = QALHttpDriverBase::SetOptions(id, buffer, length);
  // An open connection takes new time-outs at once.
  if (result == 0 && sock_ != nullptr && (id == 2 || id == 5 || id == 6)) {
    sock_->SetOptions(static_cast<int>(id), buffer, 4);
  }
  return result;
}
