// TLS for the hub's local server, on OpenSSL 3: a TLS server
// (QALSysSHServerSecure, whose connector makes QALSecuredSockets for its
// accepted connections) and the tunnel (funcGetSecuredSockets, which turns a
// plain connection into a TLS one after a proxy CONNECT was answered).
//
// Both speak TLS 1.2 only, server side, with one PEM certificate and one PEM
// private key. Every byte of a QALSecuredSockets moves through its four
// transport slots, so framing, protocol messages and waits of the socket
// layer work unchanged over TLS.
//
// Choices of this system:
// - Both contexts offer only forward-secret AEAD suites (ECDHE with AES-GCM
//   or ChaCha20-Poly1305, platform/tls_policy.h), as the daemon's server does.
// - The handshake of an accepted connection runs on the connection's own
//   thread, at its first receive or send, within that transfer's deadline
//   (the server gives a request 10 s): a client that never sends its
//   ClientHello holds its own thread, never the accept loop.
// - Every OpenSSL read and write goes through a BIO that waits with the
//   socket's transfer deadline, so a silent peer cannot hold a handshake or a
//   read for ever.
// - A peek (SSL_peek) leaves the bytes for the next read; SSL_pending counts
//   decrypted bytes that a wait on the descriptor cannot see.
// - The private key must be a regular file of this user that no other
//   account may read (it is read through one descriptor, never through a
//   link); otherwise "Unable to open key : <path>".
// - The TLS server listens on the interface it is given; the hub gives it
//   127.0.0.1 like its plain server.
#pragma once

#include <cstdint>
#include <memory>

#include "Sysweld/KX0MT.m/qal_sys_sh_server.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// A context shared by the sockets made from it (reference counted by
// OpenSSL; a socket keeps its context alive).
struct QALSslContextDeleter {
  void operator()(SSL_CTX* context) const;
};
using QALSslContext = std::unique_ptr<SSL_CTX, QALSslContextDeleter>;

// A TLS 1.2 server context with the certificate and key loaded and checked.
// Failure prints the texts of the loading steps and gives null; `result` is
// 0x1002 (no context) or 0x80004005 (certificate, key or match).
QALSslContext QALSysMakeServerContext(const char* certificatePath, const char* keyPath, unsigned& result);

class QALSecuredSockets : public QALSockets {
 public:
  // An accepted connection of a TLS server: the handshake runs at the first
  // transfer.
  QALSecuredSockets(platform::UniqueFd handle, QALSocketConnector* connector, SSL_CTX* context);
  // Takes over a plain socket's record (handle, state, protocol) with the
  // SSL object whose handshake already ran on it (owned from now on).
  QALSecuredSockets(std::unique_ptr<QALSocketRecord> record, SSL_CTX* context, SSL* ssl);
  ~QALSecuredSockets() override;

  int BytesAvailable(int handle, int& count) override;
  int RawConnect(int handle, const platform::TcpEndpoint& address) override;
  long RawRecv(int handle, void* buffer, std::size_t size, int flags) override;
  long RawSend(int handle, const void* buffer, std::size_t size, int flags) override;
  bool HoldsBytesOfItsOwn() const override { return true; }

  // Runs the server side of the handshake when it has not run yet, within
  // the socket's transfer deadline: true once it has succeeded.
  bool Handshake();

 private:

  SSL_CTX* context_;  // one reference held
  SSL* ssl_ = nullptr;
  bool handshakeDone_ = false;
  bool handshakeFailed_ = false;
};

// The connector of a TLS server: its accepted connections are
// QALSecuredSockets on the server's context.
class QALSocketConnectorSecure : public QALSocketConnector {
 public:
  QALSocketConnectorSecure(std::uint16_t port, int queuedClients, int family);
  // Makes the context, loads certificate and key; 0 or a code (the texts of
  // the failing step are printed). Does not declare.
  unsigned Init(const char* certificatePath, const char* keyPath);
  std::unique_ptr<QALSockets> CreateSocket(platform::UniqueFd handle) override;

 private:
  QALSslContext context_;
};

class QALSysSHServerSecure : public QALSysSHServer {
 public:
  // A TLS server on `interface` (null: every IPv4 interface) and `port`;
  // stores the certificate and key paths for the process (which also enables
  // the tunnel of plain servers). Null when the context, the certificate, the
  // key or the declaration fails. `reserved` is not used.
  static QALSysSHServer* Create(std::uint16_t port, const char* certificatePath, const char* keyPath,
                                const char* interface, const char* reserved);
};

// The tunnel: turns the connected `socket` into a TLS socket with a fresh
// context for the certificate and key, and runs the handshake within the
// socket's transfer deadline. Success: a new socket that holds the record of
// `socket` (which answers 0x1003 to everything afterwards and closes nothing
// when destroyed). Failure: null (OpenSSL's errors on standard error), and
// `socket` keeps its connection.
QALSockets* funcGetSecuredSockets(QALSockets* socket, const char* certificatePath, const char* keyPath);

// Enters funcGetSecuredSockets into the program's table of functions bound
// by name, under "QALSysMultiThreadingSecured" (the local server binds it
// there). Programs and tests that serve the tunnel call it once at start.
void QALSysRegisterSecuredSockets();
