// QALSysSHServer: the hub's small HTTP/1.x server. It listens on one IPv4
// address and port, runs one thread per accepted connection, reads requests
// with the sub-HTTP protocol and hands each one to a request callback that
// writes its own answer. The server answers by itself only what the callback
// cannot take: no usable method (400), no callback (501), a request the
// callback leaves unhandled (404), a request without the credentials asked
// for (407), and CONNECT: 405 unless a certificate is set and the process
// runs in proxy mode ("ZYLSysProxyMode"), when the connection becomes a TLS
// tunnel that the server terminates itself (funcGetSecuredSockets, bound by
// name) and whose requests go to the callback like any other.
//
// Limits, so that no local client or other account can exhaust the hub:
// - a listen queue of kQALSysSHListenBacklog, so that a burst of connects
//   is queued whole while the accept loop takes them one by one;
// - at most kQALSysSHMaxConnections connections at once, and of them at most
//   kQALSysSHMaxConnectionsPerAccount of any one account other than the
//   server's own user (the owner of the client's socket, read from the
//   kernel: qal_sys_sh_connection_shares.h); one more is closed as soon as
//   it is accepted;
// - a connection's first request head must arrive whole within the header
//   deadline (10 s) of its accept, and every later request (header, and a
//   body that fits the protocol's buffer) within that deadline of its first
//   byte; a body read later by the callback waits at most 30 s per read;
// - an idle keep-alive connection closes after the loop's timeout, or after
//   120 s when the loop runs without one;
// - TRACE is echoed, like any request is answered, only once its
//   credentials were checked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class QALSocketConnector;
class QALSockets;
class QALSysHTTPRequest;

// The request callback: writes the whole answer on `socket`. A request that
// arrived inside a CONNECT tunnel carries the tunnel's authority ("host:port",
// a std::string) as its user data; any other carries none. `status` left 0
// means handled, anything else makes the server answer 404; a non-zero `stop`
// ends this connection and stops the server. The result is not used.
using QALSysSHRequestCallback = int (*)(QALSysHTTPRequest* message, QALSockets* socket, int* status, int* stop,
                                        void* userData);

// The listen queue: longer than the connection cap, so that a burst of
// connects waits in the kernel's queue for the accept loop instead of losing
// its SYNs (which a client sends again only after a second).
inline constexpr int kQALSysSHListenBacklog = 1024;
inline constexpr int kQALSysSHMaxConnections = 256;
inline constexpr int kQALSysSHMaxConnectionsPerAccount = 16;
inline constexpr int kQALSysSHHeaderDeadlineMs = 10000;
inline constexpr int kQALSysSHBodyReadTimeoutMs = 30000;
inline constexpr int kQALSysSHDefaultIdleMs = 120000;

class QALSysSHServer {
 public:
  // Listens on `interface` (null: every interface) and `port` (0: any free
  // port, see GetPort). Null when the port cannot be bound.
  static QALSysSHServer* Create(std::uint16_t port, const char* interface);
  // Stores the tunnel's certificate and key paths for the whole process.
  static int SetCertificate(QALSysSHServer* server, const char* certificatePath, const char* keyPath);
  // Serves until a callback raises stop or no connection arrives within
  // `timeoutMs` (-1: no limit). Closes every connection and joins every
  // connection thread before it returns. Always 0x80004005.
  static int Loop(QALSysSHServer* server, QALSysSHRequestCallback callback, void* userData, int timeoutMs);

  virtual ~QALSysSHServer();
  QALSysSHServer(const QALSysSHServer&) = delete;
  QALSysSHServer& operator=(const QALSysSHServer&) = delete;

  // The port listened on.
  std::uint16_t GetPort() const;

  // From now on every request of the process's servers, CONNECT included,
  // must carry this Proxy-Authorization value (empty: none is asked); any
  // other gets 407 with a Basic challenge, the connection closes and no
  // callback runs. Requests inside a tunnel were authenticated by its
  // CONNECT. Set before a loop starts.
  static void RequireProxyAuthorization(const std::string& value);

  // The header deadline of the process's servers (tests shorten it; 0 or
  // less restores kQALSysSHHeaderDeadlineMs). Set before a loop starts.
  static void SetHeaderDeadlineForTesting(int milliseconds);

  // Stops the server from outside a callback (a signal of the program, a
  // test): raises the stop flag and wakes the accept loop.
  void RequestStop();

 protected:
  QALSysSHServer(QALSocketConnector* connector, const char* interface, std::uint16_t port);
  // Declares `connector` on `interface` and makes the server that owns it;
  // null when the declaration fails.
  static QALSysSHServer* CreateOn(std::unique_ptr<QALSocketConnector> connector, const char* interface);

 private:

  QALSocketConnector* connector_;
  const char* interface_;
  std::uint16_t port_;
};

// True once a callback asked the server to stop (never cleared in a process).
bool QALSysSHServerMustCeaseWaiting();

// Clears the stop flag, so that a test can run one more server in the same
// process after one was stopped.
void QALSysSHServerResetForTesting();
