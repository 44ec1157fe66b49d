// QALHttpVqDriver: the socket driver (kind 'D'). It speaks HTTP/1.x itself
// over one QALHttpSock: it builds the request text, talks to an HTTP proxy
// with absolute request targets, reuses its connection while the route stays
// the same, and reads bodies by length, by chunks or to the connection's end
// (the download worker calls ReadFileNetwork; HEAD answers are read directly).
//
// Proxy settings, read once per process: "http_proxy" in URL form
// ("http://host:port"), else "QALHttpProxy" and "QALHttpProxyPort" (8080);
// with the communication hub on, "QALHttpProxy" wins over "http_proxy" (the
// hub's environment sets it to the hub itself). The https values
// ("https_proxy", "QALHttpsProxy", "QALHttpsProxyPort") are only traced.
//
// Beyond a plain reading, for safety:
// - An https URL is refused (E_INVALIDARG): this driver has no TLS and never
//   sends such a request in clear. The driver choice gives https URLs to the
//   other drivers.
// - The proxy is skipped for "localhost", 127.0.0.0/8, "::1" and the names of
//   "no_proxy" (or "NO_PROXY"): a comma-separated list of host names, each
//   matching itself and its subdomains ("*" matches every host). The hub's
//   own commands go to 127.0.0.1 and must reach it directly.
// - A connection to the proxy is reused whatever the target's host and port;
//   a direct one while host and port stay the same, the previous answer was
//   read to its end and did not ask to close.
// - An IPv6 literal is written with its brackets in Host.
// - A reset or broken connection while sending answers 0x80072F00, and a
//   connection that ends before any answer 0x80072F00 too: the base sends the
//   request again (at most three attempts), on a new connection.
// - Interim answers (100 Continue) before the final one are skipped.
// - Header, request and answer traces go through the stack's masking.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/qal_http_sock.h"

// The driver kind letter of the socket driver.
inline constexpr char kQALHttpSocketDriverKind = 'D';

// The proxy settings of the process (see the top of this file).
struct QALHttpProxySettings {
  std::string httpHost;  // empty: no proxy
  int httpPort = 8080;
  std::string httpsHost;
  int httpsPort = 4443;
  // The "no_proxy" names, lower-cased, without a leading dot.
  std::vector<std::string> noProxy;
};

// Whether a request to `host` goes to the proxy: not for loopback hosts and
// the no-proxy names.
bool QALHttpUsesProxy(const QALHttpProxySettings& settings, const std::string& host);

// The constructor registered for kind 'D'.
QALHttpDriver* QALHttpMakeVqDriver(const char* userAgent, short major, short minor);

class QALHttpVqDriver : public QALHttpDriverBase {
 public:
  QALHttpVqDriver(const char* userAgent, short major, short minor);

  // Reads the proxy settings from the environment (the process's are read
  // once, by ProcessProxy).
  static void getProxyInfo(ZYLSysTracer* tracer, std::uint32_t requestId, QALHttpProxySettings* settings);
  static const QALHttpProxySettings& ProcessProxy();

  using QALHttpDriver::Connect;
  using QALHttpDriver::Connection;
  ZYLSysResult Connect(const char* host, int port, unsigned flags);
  ZYLSysResult Connection(const char* url);
  ZYLSysResult AnalysePath(const char* url, std::string* host, int* port, std::string* path,
                           std::string* extraHeaders) override;
  ZYLSysResult RequestCreate(const char* verb, const char* path, const char* modifiers, unsigned flags,
                             const char** acceptTypes) override;
  ZYLSysResult BeginSendRequest(int sendLength, std::size_t size, int chunked) override;
  ZYLSysResult VqHttpInternetWriteFile(const void* data, std::size_t length, std::size_t* written) override;
  ZYLSysResult CloseRequest() override;
  ZYLSysResult ReadFileNetwork(void* buffer, std::size_t size, std::size_t* read) override;
  ZYLSysResult QueryDataAvailableNetwork(std::size_t* available) override;
  ZYLSysResult Authenticate(const char* url, int status, const char* rawHeaders, std::size_t rawLength) override;
  ZYLSysResult GetOptions(unsigned id, void* buffer, std::size_t* length) override;
  ZYLSysResult SetOptions(unsigned id, const void* buffer, std::size_t length) override;
  char GetType() override { return kQALHttpSocketDriverKind; }
  ZYLSysResult Cancel() override;
  ZYLSysResult CloseConnection() override;
  // This driver has no request handle and no security options.
  ZYLSysResult VqHttpOpenRequest(const char*, const char*, const char**, unsigned) override { return 0; }
  ZYLSysResult ZYLHttpSetSecurityOptions() override { return 0; }
  ZYLSysResult GetAndApplySecurityContext() override { return 0; }

  // Read access for the tests.
  QALHttpSock* Socket() const { return sock_.get(); }
  int Connects() const { return connects_; }

 protected:
  ~QALHttpVqDriver() override;
  void InterruptNetworkRead() override;
  // A body announced by length (or none) whose bytes all came with the header.
  bool BodyAlreadyReceived() override;
  // The Cookie line of a request: the cookie store's hook. The base's
  // OpenRequest adds it to the request's header lines before they are sent.
  ZYLSysResult RequestCookies(const char* url, std::string* text) override;

 private:
  // How the current answer's body is framed.
  enum class Framing { kNone, kLength, kChunked, kToClose };

  // Reads the final answer header (interim 1xx answers skipped) and keeps it.
  ZYLSysResult ReadAnswerHeader();
  // Sets the framing of the kept answer from its status and headers.
  ZYLSysResult SetFraming();
  // Reads at most `size` body bytes; *got 0 at the body's end.
  ZYLSysResult ReadBodyPiece(char* buffer, std::size_t size, std::size_t* got);
  // Connects again to the current target when the connection is gone (a
  // re-send after the server closed it).
  ZYLSysResult EnsureConnected();
  // Sends bytes; a reset or broken connection closes it and answers
  // kQALHttpForceRetryError.
  ZYLSysResult SendBytes(const char* data, std::size_t length, std::size_t* sent);
  bool UseProxy() const { return useProxy_; }

  std::unique_ptr<QALHttpSock> sock_;
  // The proxy challenge answered last (never set: no credentials are given).
  std::string proxyRealm_;
  std::string proxyScheme_;
  std::string proxyCredentials_;
  // The current target and route.
  std::string host_;
  int targetPort_ = 80;
  bool useProxy_ = false;
  // The route of the open connection.
  bool connectedViaProxy_ = false;
  // The request text (request line, Host, modifiers) of the current request.
  std::string requestText_;
  std::string verb_;
  bool requestClosed_ = true;
  // The current answer's body.
  Framing framing_ = Framing::kNone;
  std::uint64_t bodyLength_ = 0;
  std::uint64_t delivered_ = 0;
  bool answerComplete_ = true;
  // Set by InterruptNetworkRead from another thread too.
  std::atomic<bool> closeAfterAnswer_{false};
  // The direct read's piece (HEAD answers).
  std::unique_ptr<char[]> direct_;
  std::size_t directSize_ = 0;
  int connects_ = 0;
};
