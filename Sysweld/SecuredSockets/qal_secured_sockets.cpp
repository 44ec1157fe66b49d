#include "Sysweld/SecuredSockets/qal_secured_sockets.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "platform/private_file.h"
#include "platform/tls_policy.h"

namespace {

// A private key file is a few KiB; anything far larger is not one.
constexpr std::size_t kKeyFileCap = 64 * 1024;
// A closing alert gets this long to leave.
constexpr auto kShutdownWait = std::chrono::milliseconds(1000);

void PrintText(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

// OpenSSL's reads and writes go straight to the socket's descriptor, each
// waiting at most until the socket's transfer deadline. The BIO's data is
// the socket's record, which stays where it is when a wrapping socket takes
// it over.
int BioWrite(BIO* bio, const char* data, int size) {
  auto* record = static_cast<QALSocketRecord*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (record == nullptr || !record->socket.IsValid() || size <= 0) return -1;
  const long sent = platform::TcpSendSome(record->socket.Get(), data, static_cast<std::size_t>(size),
                                          QALTransferDeadline(*record));
  return sent > 0 ? static_cast<int>(sent) : -1;
}

int BioRead(BIO* bio, char* data, int size) {
  auto* record = static_cast<QALSocketRecord*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (record == nullptr || !record->socket.IsValid() || size <= 0) return -1;
  const long received = platform::TcpReceiveSome(record->socket.Get(), data, static_cast<std::size_t>(size), false,
                                                 QALTransferDeadline(*record));
  return received >= 0 ? static_cast<int>(received) : -1;
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "QALSockets");
    if (made != nullptr) {
      BIO_meth_set_write(made, BioWrite);
      BIO_meth_set_read(made, BioRead);
      BIO_meth_set_ctrl(made, BioControl);
      BIO_meth_set_create(made, BioCreate);
    }
    return made;
  }();
  return method;
}

// A server-side SSL object reading and writing through the record's socket;
// null when OpenSSL cannot make one.
SSL* NewServerSsl(SSL_CTX* context, QALSocketRecord* record) {
  BIO_METHOD* method = SocketBioMethod();
  if (context == nullptr || record == nullptr || method == nullptr) return nullptr;
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, record);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return ssl;
}

// A key file asked for a pass phrase gets none: the hub never prompts.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Reads the private key through one descriptor from a regular file of this
// user that no other account may read; null when it cannot be had.
EVP_PKEY* ReadPrivateKey(const char* keyPath) {
  std::string pem;
  if (keyPath == nullptr || platform::ReadPrivateFile(keyPath, kKeyFileCap, pem)) return nullptr;
  BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (memory == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(memory, nullptr, NoPassphrase, nullptr);
  BIO_free(memory);
  OPENSSL_cleanse(pem.data(), pem.size());
  return key;
}

long ResultOf(SSL* ssl, int returned) {
  if (returned > 0) return returned;
  const int error = SSL_get_error(ssl, returned);
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  if (errno == 0) errno = ECONNRESET;
  return -1;
}

}  // namespace

void QALSslContextDeleter::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

QALSslContext QALSysMakeServerContext(const char* certificatePath, const char* keyPath, unsigned& result) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
  // TLS 1.2 only, server side (the fixed-version methods are deprecated in
  // OpenSSL 3: the general method pinned to one version is the same).
  QALSslContext context(SSL_CTX_new(TLS_server_method()));
  // Forward-secret AEAD suites only, as the daemon's server offers.
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context.get(), platform::kTls12ServerCiphers) != 1) {
    PrintText(stdout, "Unable to create SSL context");
    result = 0x1002;
    return nullptr;
  }
  const std::string certificate = certificatePath != nullptr ? certificatePath : "";
  if (certificatePath == nullptr ||
      SSL_CTX_use_certificate_file(context.get(), certificatePath, SSL_FILETYPE_PEM) <= 0) {
    PrintText(stdout, "Unable to open certificate : <" + certificate + ">");
    result = 0x80004005u;
    return nullptr;
  }
  EVP_PKEY* key = ReadPrivateKey(keyPath);
  if (key == nullptr) {
    PrintText(stdout, std::string("Unable to open key : <") + (keyPath != nullptr ? keyPath : "") + ">");
    result = 0x80004005u;
    return nullptr;
  }
  // OpenSSL 3 already refuses, when it is set, a key that does not belong
  // to the certificate.
  const int used = SSL_CTX_use_PrivateKey(context.get(), key);
  EVP_PKEY_free(key);
  if (used <= 0 || SSL_CTX_check_private_key(context.get()) != 1) {
    PrintText(stderr, "Private key does not match the certificate public keyn");
    result = 0x80004005u;
    return nullptr;
  }
  ERR_clear_error();
  result = 0;
  return context;
}

// --- Secured socket -------------------------------------------------------------

QALSecuredSockets::QALSecuredSockets(platform::UniqueFd handle, QALSocketConnector* connector, SSL_CTX* context)
    : QALSockets(std::move(handle), connector), context_(context) {
  if (context_ != nullptr) SSL_CTX_up_ref(context_);
  ssl_ = NewServerSsl(context_, Record());
}

QALSecuredSockets::QALSecuredSockets(std::unique_ptr<QALSocketRecord> record, SSL_CTX* context, SSL* ssl)
    : QALSockets(std::move(record)), context_(context), ssl_(ssl), handshakeDone_(ssl != nullptr) {
  if (context_ != nullptr) SSL_CTX_up_ref(context_);
}

QALSecuredSockets::~QALSecuredSockets() {
  if (ssl_ != nullptr) {
    QALSocketRecord* record = Record();
    if (handshakeDone_ && record != nullptr && record->socket.IsValid()) {
      // The closing alert, within a short wait whatever the socket's limits.
      record->transferTimeoutMs = -1;
      record->transferDeadline = platform::TcpDeadlineIn(kShutdownWait);
      SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
  }
  SSL_CTX_free(context_);
}

bool QALSecuredSockets::Handshake() {
  if (handshakeDone_) return true;
  if (handshakeFailed_ || ssl_ == nullptr) return false;
  ERR_clear_error();
  if (SSL_accept(ssl_) > 0) {
    handshakeDone_ = true;
    return true;
  }
  handshakeFailed_ = true;
  ERR_print_errors_fp(stderr);
  return false;
}

int QALSecuredSockets::BytesAvailable(int, int& count) {
  count = 0;
  if (ssl_ == nullptr) return -1;
  const int pending = SSL_pending(ssl_);
  if (pending < 0) return -1;
  count = pending;
  return 0;
}

int QALSecuredSockets::RawConnect(int handle, const platform::TcpEndpoint& address) {
  // Secured sockets serve the server side only: a plain connect, no
  // client handshake.
  return QALSockets::RawConnect(handle, address);
}

long QALSecuredSockets::RawRecv(int, void* buffer, std::size_t size, int flags) {
  if (ssl_ == nullptr || !Handshake()) return -1;
  const int wanted = static_cast<int>(size > INT_MAX ? INT_MAX : size);
  errno = 0;
  const int got = flags == kPeek ? SSL_peek(ssl_, buffer, wanted) : SSL_read(ssl_, buffer, wanted);
  return ResultOf(ssl_, got);
}

long QALSecuredSockets::RawSend(int, const void* buffer, std::size_t size, int) {
  if (ssl_ == nullptr || !Handshake()) return -1;
  const int wanted = static_cast<int>(size > INT_MAX ? INT_MAX : size);
  errno = 0;
  return ResultOf(ssl_, SSL_write(ssl_, buffer, wanted));
}

// --- TLS server --------------------------------------------------------------------

QALSocketConnectorSecure::QALSocketConnectorSecure(std::uint16_t port, int queuedClients, int family)
    : QALSocketConnector(port, queuedClients, family) {}

unsigned QALSocketConnectorSecure::Init(const char* certificatePath, const char* keyPath) {
  unsigned result = 0;
  context_ = QALSysMakeServerContext(certificatePath, keyPath, result);
  return result;
}

std::unique_ptr<QALSockets> QALSocketConnectorSecure::CreateSocket(platform::UniqueFd handle) {
  if (!context_) return nullptr;
  return std::make_unique<QALSecuredSockets>(std::move(handle), this, context_.get());
}

QALSysSHServer* QALSysSHServerSecure::Create(std::uint16_t port, const char* certificatePath, const char* keyPath,
                                             const char* interface, const char*) {
  QALSysSHServer::SetCertificate(nullptr, certificatePath, keyPath);
  auto connector = std::make_unique<QALSocketConnectorSecure>(port, kQALSysSHListenBacklog, kQALFamilyIPv4);
  if (connector->Init(certificatePath, keyPath) != 0) return nullptr;
  return CreateOn(std::move(connector), interface);
}

// --- Tunnel ---------------------------------------------------------------------------

QALSockets* funcGetSecuredSockets(QALSockets* socket, const char* certificatePath, const char* keyPath) {
  if (socket == nullptr || socket->Record() == nullptr || socket->GetHandler() == -1) return nullptr;
  unsigned result = 0;
  QALSslContext context = QALSysMakeServerContext(certificatePath, keyPath, result);
  if (!context) return nullptr;
  // The handshake runs on the plain socket's record, which moves to the
  // secured socket only once it succeeded.
  SSL* ssl = NewServerSsl(context.get(), socket->Record());
  if (ssl == nullptr) return nullptr;
  ERR_clear_error();
  if (SSL_accept(ssl) <= 0) {
    ERR_print_errors_fp(stderr);
    SSL_free(ssl);
    return nullptr;
  }
  return new QALSecuredSockets(socket->TakeRecord(), context.get(), ssl);
}

void QALSysRegisterSecuredSockets() {
  ZYLSysRegisterLoadableFunction("QALSysMultiThreadingSecured", "funcGetSecuredSockets",
                                 reinterpret_cast<void*>(&funcGetSecuredSockets));
}
