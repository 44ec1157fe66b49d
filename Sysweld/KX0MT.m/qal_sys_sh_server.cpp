#include "Sysweld/KX0MT.m/qal_sys_sh_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0MT.m/qal_sys_http_request.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_connection_shares.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_open_sockets.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/user.h"

#define SH_SERVER_TRACE(...)                                                                   \
  do {                                                                                         \
    if (ZYLSysTracer* tracer_ = QALSocketTracer(QALSocketChannel::kShServer)) tracer_->Print(__VA_ARGS__); \
  } while (0)

namespace {

constexpr int kMethodConnect = 10;
constexpr int kRowBadRequest = 7;
constexpr int kRowNotFound = 10;
constexpr int kRowNotImplemented = 12;
constexpr char kConnectRefused[] = "HTTP/1.1 405 Method Not Allowed\r\nVqGateway: Direct\r\n\r\n";
constexpr char kConnectEstablished[] = "HTTP/1.1 200 Connection Established\r\nVqGateway: Direct\r\n\r\n";
constexpr char kProxyAuthenticationRequired[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Meridock\"\r\n"
    "Connection: close\r\nContent-Length: 0\r\n\r\n";

using SecuredSocketsFunction = QALSockets* (*)(QALSockets* socket, const char* certificatePath, const char* keyPath);

// The Proxy-Authorization value every request must carry; empty: none asked.
std::mutex g_proxyAuthorizationMutex;
std::string g_proxyAuthorization;  // guarded by g_proxyAuthorizationMutex

std::string ExpectedProxyAuthorization() {
  std::lock_guard lock(g_proxyAuthorizationMutex);
  return g_proxyAuthorization;
}

std::atomic<int> g_mustCeaseWaiting{0};
std::atomic<int> g_headerDeadlineMs{kQALSysSHHeaderDeadlineMs};

std::chrono::milliseconds HeaderDeadline() { return std::chrono::milliseconds(g_headerDeadlineMs.load()); }

struct CertificatePaths {
  const char* certificate = nullptr;
  const char* key = nullptr;
};
CertificatePaths g_certificate;

// One connection thread; `done` is raised as its last step, so that the accept
// loop can join finished threads while it runs.
struct ConnectionThread {
  std::thread thread;
  std::atomic<bool> done{false};
};

class ServerThreads {
 public:
  static ServerThreads& Instance() {
    static ServerThreads* threads = new ServerThreads;
    return *threads;
  }
  // Joins the threads that have ended; the number still running.
  int Reap() {
    std::vector<std::unique_ptr<ConnectionThread>> ended;
    int running = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if ((*it)->done.load()) {
          ended.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++running;
          ++it;
        }
      }
    }
    for (auto& entry : ended) entry->thread.join();
    return running;
  }
  void Add(std::unique_ptr<ConnectionThread> entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(std::move(entry));
  }
  std::vector<std::unique_ptr<ConnectionThread>> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(threads_);
  }

 private:
  std::mutex mutex_;  // guards threads_
  std::vector<std::unique_ptr<ConnectionThread>> threads_;
};

void SendDefaultAnswer(QALSockets* socket, int row, const char* body) {
  QALSysSHSendAnswer(row, body, std::char_traits<char>::length(body), nullptr, kQALSysSHSendNow, &socket, nullptr);
}

// Wakes the accept loop with a connection that closes at once, so that its
// select returns and sees the stop flag.
void WakeAcceptLoop(const char* interface, std::uint16_t port) {
  QALSockets wake;
  wake.SetTransferTimeout(5000);
  wake.Connect(port, interface != nullptr && interface[0] != '\0' && std::string(interface) != "0.0.0.0"
                         ? interface
                         : "127.0.0.1");
  wake.Close();
}

// The tunnel's function, bound by name once (null when the program does not
// offer it).
SecuredSocketsFunction BoundSecuredSockets() {
  static const SecuredSocketsFunction function = [] {
    ZYLSysLoadResult bound;
    ZYLSysLoadFunction(bound, "QALSysMultiThreadingSecured", "funcGetSecuredSockets");
    return reinterpret_cast<SecuredSocketsFunction>(bound.function);
  }();
  return function;
}

// CONNECT is tunnelled when a certificate is set and the process runs in
// proxy mode.
bool TunnelEnabled() { return g_certificate.certificate != nullptr && QALGetEnvU("ZYLSysProxyMode"); }

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// True when the request carries exactly one Proxy-Authorization line whose
// value is the one asked for (the scheme's case aside), compared in constant
// time.
bool CarriesProxyAuthorization(QALSysHTTPRequest& message, const std::string& expected) {
  std::size_t length = 0;
  if (message.GetHeaderLength(6, &length) != kQALSysOk) return false;
  std::string lines(length + 1, '\0');
  if (message.GetHeader(6, lines.data(), lines.size()) != kQALSysOk) return false;
  lines.resize(length);
  constexpr std::string_view kName = "Proxy-Authorization:";
  std::string value;
  int found = 0;
  for (std::size_t start = 0; start < lines.size();) {
    std::size_t end = lines.find("\r\n", start);
    if (end == std::string::npos) end = lines.size();
    const std::string_view line = std::string_view(lines).substr(start, end - start);
    if (line.size() >= kName.size() && SameTextIgnoringCase(line.substr(0, kName.size()), kName)) {
      ++found;
      std::string_view rest = line.substr(kName.size());
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
      value = rest;
    }
    start = end + 2;
  }
  if (found != 1 || value.size() != expected.size() || value.size() < 6) return false;
  if (!SameTextIgnoringCase(std::string_view(value).substr(0, 6), "Basic ")) return false;
  return CRYPTO_memcmp(value.data() + 6, expected.data() + 6, value.size() - 6) == 0;
}

struct ConnectionArguments {
  QALSysSHRequestCallback callback;
  QALSockets* socket;
  void* userData;
  int timeoutMs;
  const char* interface;
  std::uint16_t port;
};

// Serves the requests of one connection until it closes, times out, fails
// to read or is asked to stop.
void ServeConnection(const ConnectionArguments& args) {
  QALSockets* socket = args.socket;
  SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (Start, Timeout=<%d>)", args.timeoutMs);
  socket->SetOptions(0);
  // One protocol for the connection: it keeps the bytes of a next request
  // that arrived with the previous one.
  auto* protocol = new QALSysSHProtocol();
  // A TRACE is echoed only after the credentials check below.
  protocol->DeferTraceEcho(true);
  socket->SetExternalProtocol(protocol);
  protocol->Release();
  const int idleMs = args.timeoutMs >= 0 ? args.timeoutMs : kQALSysSHDefaultIdleMs;
  // The first request's head is due within the header deadline of the
  // accept, whether or not a byte of it came: a connection opened and left
  // unused does not keep its place.
  const platform::TcpDeadline firstHead = platform::TcpDeadlineIn(HeaderDeadline());
  bool first = true;
  int stop = 0;
  bool stoppedByCallback = false;
  bool tunnelled = false;  // requests inside a tunnel were authenticated by its CONNECT
  std::string tunnelAuthority;  // the CONNECT's "host:port"
  unsigned result = kQALSockOk;
  while (true) {
    // An idle connection (no byte of a next request) closes at the idle
    // limit; a request already begun in the protocol's buffer is read at once.
    if (socket->GetHandler() == -1) break;
    if (!protocol->HasBufferedBytes()) {
      int waitMs = idleMs;
      if (first) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*firstHead - platform::TcpClock::now());
        waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, idleMs));
      }
      result = socket->Wait(waitMs);
      if (result != kQALSockOk) {
        SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (Wait ended, Result=<0x%x>)", result);
        break;
      }
    }
    // Once its first byte is there, the whole request must arrive within the
    // header deadline; reads of a body by the callback get their own per-read
    // limit afterwards.
    socket->SetTransferTimeout(-1);
    socket->SetTransferDeadline(first ? firstHead : platform::TcpDeadlineIn(HeaderDeadline()));
    first = false;
    void* received = nullptr;
    int protocolError = 0;
    result = socket->ReceiveWithProtocol(received, protocolError);
    socket->SetTransferDeadline(std::nullopt);
    socket->SetTransferTimeout(kQALSysSHBodyReadTimeoutMs);
    std::unique_ptr<QALSysHTTPRequest> message(static_cast<QALSysHTTPRequest*>(received));
    if (result != kQALSockOk || protocolError != 0) {
      SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (Receive ended, Result=<0x%x>, ProtoErr=<%d>)",
                      result, protocolError);
      break;
    }
    if (message) {
      int method = 0;
      message->GetMethodIndex(&method);
      message->SetUserData(tunnelled ? &tunnelAuthority : nullptr);
      const std::string expected = tunnelled ? std::string() : ExpectedProxyAuthorization();
      if (!expected.empty() && !CarriesProxyAuthorization(*message, expected)) {
        SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (No valid credentials: 407)");
        socket->BasicSend(kProxyAuthenticationRequired, sizeof kProxyAuthenticationRequired - 1);
        stop = 1;
      } else if (method == kMethodConnect && !tunnelled && TunnelEnabled()) {
        SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (CONNECT: tunnel)");
        QALSockets* secured = nullptr;
        if (socket->BasicSend(kConnectEstablished, sizeof kConnectEstablished - 1) == kQALSockOk) {
          if (SecuredSocketsFunction function = BoundSecuredSockets()) {
            // The handshake gets the time of a request header.
            socket->SetTransferDeadline(platform::TcpDeadlineIn(HeaderDeadline()));
            secured = function(socket, g_certificate.certificate, g_certificate.key);
          }
        }
        if (secured != nullptr) {
          QALSysSHOpenSockets::Instance().Replace(socket, secured);
          delete socket;  // holds no connection any more
          socket = secured;
          socket->SetTransferDeadline(std::nullopt);
          tunnelled = true;
          char target[1024];
          std::size_t needed = 0;
          if (message->GetURI(target, sizeof target, &needed, 0) != kQALSysOk) {
            stop = 1;
          } else {
            tunnelAuthority = target;
          }
        } else {
          SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (CONNECT: no tunnel)");
          stop = 1;
        }
      } else if (method == kMethodConnect) {
        SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (CONNECT refused: 405)");
        socket->BasicSend(kConnectRefused, sizeof kConnectRefused - 1);
        stop = 1;
      } else if (method == kQALSysMethNone && protocol->EchoDeferredTrace(socket, message.get())) {
        SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (TRACE echoed)");
      } else if (method == kQALSysMethNone) {
        SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (Default answer 400)");
        SendDefaultAnswer(socket, kRowBadRequest, "Bad request or unsupported method");
      } else if (args.callback != nullptr) {
        int status = 0;
        int callbackStop = 0;
        args.callback(message.get(), socket, &status, &callbackStop, args.userData);
        if (callbackStop != 0) {
          SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (Stop asked by the callback)");
          g_mustCeaseWaiting.exchange(1);
          stop = 1;
          stoppedByCallback = true;
        } else if (status != 0) {
          SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (Default answer 404, Status=<%d>)", status);
          SendDefaultAnswer(socket, kRowNotFound, "Not found");
        }
      } else {
        SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (Default answer 501)");
        SendDefaultAnswer(socket, kRowNotImplemented, "Not implemented");
      }
    }
    if (stop != 0) break;
  }
  SH_SERVER_TRACE("\tQALSysSHServer::QALSysSHLocalThreadFunc (Exit, Result=<0x%x>)", result);
  QALSysSHOpenSockets::Instance().CloseAndDelete(socket);
  if (stoppedByCallback) WakeAcceptLoop(args.interface, args.port);
}

}  // namespace

QALSysSHServer::QALSysSHServer(QALSocketConnector* connector, const char* interface, std::uint16_t port)
    : connector_(connector), interface_(interface), port_(port) {
  SH_SERVER_TRACE("QALSysSHServer::QALSysSHServer");
}

QALSysSHServer::~QALSysSHServer() {
  SH_SERVER_TRACE("QALSysSHServer::~QALSysSHServer");
  delete connector_;
}

QALSysSHServer* QALSysSHServer::Create(std::uint16_t port, const char* interface) {
  return CreateOn(std::make_unique<QALSocketConnector>(port, kQALSysSHListenBacklog, kQALFamilyIPv4), interface);
}

QALSysSHServer* QALSysSHServer::CreateOn(std::unique_ptr<QALSocketConnector> connector, const char* interface) {
  if (connector->Declare(interface) != kQALSockOk) return nullptr;
  const auto bound = static_cast<std::uint16_t>(connector->GetPort());
  auto* server = new (std::nothrow) QALSysSHServer(connector.get(), interface, bound);
  if (server == nullptr) {
    if (ZYLSysTracer* tracer = QALSocketTracer(QALSocketChannel::kShServer)) {
      tracer->ReportError(__FILE__, __LINE__, "\tQALSysSHServer::Create KO (IF=<%s>, Port=<%d>)",
                          interface != nullptr ? interface : "NULL", bound);
    }
    return nullptr;
  }
  connector.release();
  SH_SERVER_TRACE("\tQALSysSHServer::Create OK (IF=<%s>, Port=<%d>)", interface != nullptr ? interface : "NULL",
                  bound);
  return server;
}

int QALSysSHServer::SetCertificate(QALSysSHServer*, const char* certificatePath, const char* keyPath) {
  SH_SERVER_TRACE("\tQALSysSHServer::SetCertificate (Path=<%s>, Key=<%s>)",
                  certificatePath != nullptr ? certificatePath : "NULL", keyPath != nullptr ? keyPath : "NULL");
  g_certificate.certificate = certificatePath;
  g_certificate.key = keyPath;
  return 0;
}

void QALSysSHServer::RequireProxyAuthorization(const std::string& value) {
  std::lock_guard lock(g_proxyAuthorizationMutex);
  g_proxyAuthorization = value;
}

void QALSysSHServer::SetHeaderDeadlineForTesting(int milliseconds) {
  g_headerDeadlineMs.store(milliseconds > 0 ? milliseconds : kQALSysSHHeaderDeadlineMs);
}

void QALSysSHServer::RequestStop() {
  g_mustCeaseWaiting.exchange(1);
  WakeAcceptLoop(interface_, port_);
}

std::uint16_t QALSysSHServer::GetPort() const { return port_; }

int QALSysSHServer::Loop(QALSysSHServer* server, QALSysSHRequestCallback callback, void* userData, int timeoutMs) {
  ServerThreads& threads = ServerThreads::Instance();
  QALSysSHOpenSockets& openSockets = QALSysSHOpenSockets::Instance();
  // Outlives every connection thread: they are all joined before Loop returns.
  QALSysSHConnectionShares shares(platform::CurrentUserId(), kQALSysSHMaxConnectionsPerAccount);
  SH_SERVER_TRACE("\tQALSysSHServer::Loop (Start, Port=<%d>, Timeout=<%d>)", server->port_, timeoutMs);
  while (true) {
    const unsigned selected = server->connector_->Select(timeoutMs >= 0 ? &timeoutMs : nullptr);
    if (g_mustCeaseWaiting.load() != 0) {
      SH_SERVER_TRACE("\tQALSysSHServer::Loop (End of Server reached)");
      break;
    }
    if (selected == 0) {
      SH_SERVER_TRACE("\tQALSysSHServer::Loop (Timeout Server reached)");
      break;
    }
    std::unique_ptr<QALSockets> accepted;
    if (server->connector_->Accept(&accepted) != kQALSockOk || !accepted) continue;
    if (g_mustCeaseWaiting.load() != 0) break;
    if (threads.Reap() >= kQALSysSHMaxConnections) {
      SH_SERVER_TRACE("\tQALSysSHServer::Loop (Connection refused: %d connections open)", kQALSysSHMaxConnections);
      continue;  // closed at once
    }
    std::uint32_t owner = kQALSysSHUnknownAccount;
    if (!accepted->GetPeerOwner(owner)) owner = kQALSysSHUnknownAccount;
    if (!shares.TryTake(owner)) {
      SH_SERVER_TRACE("\tQALSysSHServer::Loop (Connection refused: account %u holds its share)", owner);
      continue;  // closed at once
    }
    QALSockets* socket = accepted.release();
    openSockets.Add(socket);
    auto entry = std::make_unique<ConnectionThread>();
    ConnectionThread* self = entry.get();
    const ConnectionArguments args{callback, socket, userData, timeoutMs, server->interface_, server->port_};
    try {
      entry->thread = std::thread([args, self, owner, &shares] {
        ServeConnection(args);
        shares.Give(owner);
        self->done.store(true);
      });
    } catch (const std::system_error&) {
      openSockets.CloseAndDelete(socket);
      shares.Give(owner);
      continue;
    }
    threads.Add(std::move(entry));
  }
  // Shutting every socket down ends the waits of their threads, which then
  // close and free their sockets.
  openSockets.ShutdownAll();
  for (auto& entry : threads.TakeAll()) entry->thread.join();
  for (QALSockets* socket : openSockets.TakeAll()) delete socket;
  return static_cast<int>(0x80004005u);
}

bool QALSysSHServerMustCeaseWaiting() { return g_mustCeaseWaiting.load() != 0; }

void QALSysSHServerResetForTesting() { g_mustCeaseWaiting.store(0); }
