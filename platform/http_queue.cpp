#include "platform/http_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/tcp_socket.h"
#include "platform/tls_policy.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxBindingFileBytes = 4096;
// After a refusal the rest of what the client sends is read and dropped for a
// short while before the connection closes, so that the client sees the
// answer instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 2 * 1024 * 1024;
// Room for one header block and what a client may send behind it at once.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// How often a connection whose client sent more bytes while its request is
// worked on is looked at again for the client's leaving.
constexpr std::chrono::milliseconds kLeavingRecheck{500};

// Whether the client of connected socket `fd` has left: it closed or reset
// its end (or at least its sending side, which a browser or HTTP client
// does only when it gives up the connection). Looks without waiting and
// without reading.
bool ClientLeft(int fd) {
  pollfd entry{fd, POLLIN | POLLRDHUP, 0};
  while (poll(&entry, 1, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// --- URLs and the Host rule ------------------------------------------------------

struct UrlPrefix {
  bool https = false;
  std::string host;  // lower case
  unsigned short port = 0;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port in 1..65535 written in 1 to 5 digits.
bool ParsePort(std::string_view text, unsigned short& port) {
  if (!AllDigits(text) || text.size() > 5) return false;
  const unsigned long value = std::stoul(std::string(text));
  if (value == 0 || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

bool IsHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

// "http://HOST:PORT/" or "https://HOST:PORT/".
bool ParseUrl(const std::string& url, UrlPrefix& out) {
  std::string_view rest(url);
  if (rest.rfind("http://", 0) == 0) {
    out.https = false;
    rest.remove_prefix(7);
  } else if (rest.rfind("https://", 0) == 0) {
    out.https = true;
    rest.remove_prefix(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.back() != '/') return false;
  rest.remove_suffix(1);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (!IsHostName(rest.substr(0, colon)) || !ParsePort(rest.substr(colon + 1), out.port)) return false;
  out.host = Lower(rest.substr(0, colon));
  return true;
}

std::string UrlText(const UrlPrefix& prefix) {
  return std::string(prefix.https ? "https://" : "http://") + prefix.host + ":" + std::to_string(prefix.port) + "/";
}

// The kernel service's Host rule: the header must name the host of the URL
// the request arrived on, and its port when it gives one (none stands for the
// scheme's default port).
bool HostMatches(const UrlPrefix& prefix, std::string_view host) {
  std::string_view name = host;
  unsigned short port = prefix.https ? 443 : 80;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (!ParsePort(host.substr(colon + 1), port)) return false;
  }
  return port == prefix.port && Lower(name) == prefix.host;
}

// Whether the last transfer coding of the request (the last one of its last
// Transfer-Encoding line) is "chunked".
template <class Fields>
bool EndsWithChunked(const http::request_header<Fields>& header) {
  std::string_view last;
  for (const auto& field : header) {
    if (field.name() == http::field::transfer_encoding) last = std::string_view(field.value().data(), field.value().size());
  }
  const std::size_t comma = last.rfind(',');
  std::string_view coding = comma == std::string_view::npos ? last : last.substr(comma + 1);
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
  return Lower(coding) == "chunked";
}

// The status the queue answers by itself for a request whose header block
// was read, or 0 when the request goes on.
template <class Fields>
unsigned CheckHeader(const UrlPrefix& prefix, const http::request_header<Fields>& header) {
  const beast::string_view target = header.target();
  if (target.empty() || target.front() != '/') return 400;
  // A request body whose length cannot be known (a transfer coding that does
  // not end with "chunked") would be read as the next request, and two
  // Origin headers would leave the origin rule guessing which one counts:
  // both are refused, and the connection closes after the answer.
  if (header.count(http::field::transfer_encoding) > 0 && !EndsWithChunked(header)) return 400;
  if (header.count(http::field::origin) > 1) return 400;
  const std::size_t hosts = header.count(http::field::host);
  if (hosts > 1) return 400;
  if (hosts == 0) return header.version() == 11 ? 400 : 0;
  const beast::string_view host = header[http::field::host];
  return HostMatches(prefix, std::string_view(host.data(), host.size())) ? 0 : 400;
}

template <class Fields>
void FillRequest(const UrlPrefix& prefix, const std::string& localAddress, bool localIsIpv6, std::uint32_t peerUid,
                 http::request<http::string_body, Fields>&& message, HttpRequest& out) {
  out.peerUid = peerUid;
  out.versionMajor = message.version() / 10;
  out.versionMinor = message.version() % 10;
  out.verb = std::string(message.method_string());
  out.target = std::string(message.target());
  out.fullUrl = std::string(prefix.https ? "https://" : "http://") + prefix.host + ":" + std::to_string(prefix.port) +
                out.target;
  out.localAddress = localAddress;
  out.localIsIpv6 = localIsIpv6;
  auto origin = message.find(http::field::origin);
  out.hasOrigin = origin != message.end();
  out.origin = out.hasOrigin ? std::string(origin->value()) : std::string();
  out.body = std::move(message.body());
}

// The status that ends a read which failed with `ec`, or 0 when the
// connection just closes (the peer left, a deadline passed, the queue
// closed it).
unsigned RefusalFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::bad_descriptor || ec.category() == asio::error::get_ssl_category() ||
      ec == ssl::error::stream_truncated) {
    return 0;
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) return 400;  // malformed
  return 0;
}

std::string HttpDate() {
  // One text per second and thread.
  thread_local std::time_t second = 0;
  thread_local char text[64] = "";
  const std::time_t now = std::time(nullptr);
  if (now == second && text[0] != '\0') return text;
  second = now;
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// --- The binding store ---------------------------------------------------------------

bool SafeOwner(const struct stat& info) {
  return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::uint32_t ParseBinding(const std::string& text, CertificateBinding& out) {
  CertificateBinding binding;
  bool havePort = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (name == "port") {
      unsigned short port = 0;
      if (!ParsePort(value, port)) return kHttpInvalidData;
      binding.port = port;
      havePort = true;
    } else if (name == "appid") {
      binding.appId = value;
    } else if (name == "certificate") {
      binding.certificateFile = value;
    } else if (name == "key") {
      binding.keyFile = value;
    }
  }
  if (!havePort || binding.appId.empty() || binding.certificateFile.empty() || binding.keyFile.empty()) {
    return kHttpInvalidData;
  }
  out = binding;
  return kHttpOk;
}

// The binding of the first store file that names `port`.
bool FindBinding(const std::string& store, int port, CertificateBinding& out) {
  for (std::size_t token = 0;; ++token) {
    CertificateBinding binding;
    const std::uint32_t rc = QueryCertificateBinding(store, token, binding);
    if (rc == kHttpOk && binding.port == port) {
      out = binding;
      return true;
    }
    if (rc != kHttpOk && rc != kHttpInvalidData) return false;
  }
}

std::shared_ptr<ssl::context> MakeTlsContext(const CertificateBinding& binding) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // TLS 1.2 offers only forward-secret AEAD suites (TLS 1.3 has no others).
  if (::SSL_CTX_set_cipher_list(context->native_handle(), kTls12ServerCiphers) != 1) return nullptr;
  beast::error_code ec;
  context->use_certificate_chain_file(binding.certificateFile, ec);
  if (!ec) context->use_private_key_file(binding.keyFile, ssl::context::pem, ec);
  if (ec) return nullptr;
  return context;
}

std::uint32_t FromErrno(const boost::system::error_code& ec) {
  if (ec == asio::error::address_in_use) return kHttpAlreadyExists;
  if (ec == asio::error::access_denied) return kHttpAccessDenied;
  return kHttpInvalidParameter;
}

// --- Connections ---------------------------------------------------------------------

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Both post to the connection's strand, so they are safe from any thread.
  virtual void Deliver(HttpResponse response) = 0;
  virtual void Close() = 0;
};

}  // namespace

struct HttpQueue::Impl {
  struct Listener {
    UrlPrefix prefix;
    std::shared_ptr<ssl::context> tls;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  };

  Impl(std::string store, HttpQueueLimits queueLimits) : bindingStore(std::move(store)), limits(queueLimits) {}

  void Accept(const std::shared_ptr<Listener>& listener, const std::shared_ptr<tcp::acceptor>& acceptor);
  void StartSession(const std::shared_ptr<Listener>& listener, tcp::socket socket);
  bool Enqueue(HttpRequest request, std::shared_ptr<SessionBase> session);
  void Forget(std::uint64_t connectionId, std::uint32_t peerUid);
  // Body bytes a request of `peerUid` is about to hold; false when they
  // would pass a cap.
  bool TakeBodyBytes(std::uint32_t peerUid, std::size_t bytes);
  void GiveBodyBytes(std::uint32_t peerUid, std::size_t bytes);

  const std::string bindingStore;
  const HttpQueueLimits limits;

  std::mutex mutex;  // guards everything below up to `io`
  std::condition_variable ready;
  bool shutdown = false;
  std::deque<HttpRequest> requests;
  // Requests handed on (or waiting to be) and not answered yet; they keep
  // their connection alive.
  std::unordered_map<std::uint64_t, std::shared_ptr<SessionBase>> pending;
  std::unordered_map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
  // What each account holds; only accounts with an open connection have an
  // entry.
  struct PeerUse {
    std::size_t connections = 0;
    std::size_t bodyBytes = 0;
  };
  std::unordered_map<std::uint32_t, PeerUse> byPeer;
  std::size_t bodyBytesHeld = 0;
  std::map<std::string, std::shared_ptr<Listener>> listeners;
  std::uint64_t nextRequestId = 1;
  std::uint64_t nextConnectionId = 1;
  // Set before any URL listens, read by the network threads only.
  HttpQueue::HandOver handOver;

  // Declared last: destroyed first, while the fields above still exist for
  // the connections that end with it.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

namespace {

template <class Stream>
class Session : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(HttpQueue::Impl& queue, std::uint64_t id, std::uint32_t peerUid, UrlPrefix prefix, std::string localAddress,
          bool localIsIpv6, Stream&& stream)
      : queue_(queue),
        id_(id),
        peerUid_(peerUid),
        prefix_(std::move(prefix)),
        localAddress_(std::move(localAddress)),
        localIsIpv6_(localIsIpv6),
        stream_(std::move(stream)),
        leavingCheck_(stream_.get_executor()),
        buffer_(kReadBufferBytes) {}

  ~Session() override {
    GiveBodyBytes();
    queue_.Forget(id_, peerUid_);
  }

  void Start() {
    if constexpr (kTls) {
      Lowest().expires_after(queue_.limits.handshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = Self()](const beast::error_code& ec) {
        if (!ec) self->ReadHeader();
      });
    } else {
      ReadHeader();
    }
  }

  void Deliver(HttpResponse response) override {
    answered_.store(true);
    if constexpr (!kTls) {
      if (!head_) return WriteAtOnce(std::move(response));
    }
    asio::post(stream_.get_executor(),
               [self = Self(), response = std::move(response)]() mutable { self->Write(std::move(response)); });
  }

  void Close() override {
    asio::post(stream_.get_executor(), [self = Self()] {
      std::lock_guard<std::mutex> lock(self->atOnceMutex_);
      self->closed_ = true;
      self->leavingCheck_.cancel();
      beast::error_code ignored;
      self->Lowest().socket().close(ignored);
    });
  }

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(queue_.limits.maxHeaderBytes));
    parser_->body_limit(queue_.limits.maxBodyBytes);
    Lowest().expires_after(queue_.limits.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = Self()](const beast::error_code& ec, std::size_t) {
      self->OnHeader(ec);
    });
  }

  void OnHeader(const beast::error_code& ec) {
    if (ec) return Fail(ec);
    const auto& header = parser_->get();
    if (const unsigned status = CheckHeader(prefix_, header)) return Refuse(status);
    // The body's bytes are held from now until the answer is written: by
    // its length, or the cap for a chunked body whose length is not known.
    const std::size_t body = parser_->chunked()
                                 ? queue_.limits.maxBodyBytes
                                 : static_cast<std::size_t>(std::min<std::uint64_t>(
                                       parser_->content_length().value_or(0), queue_.limits.maxBodyBytes));
    if (body > 0) {
      if (!queue_.TakeBodyBytes(peerUid_, body)) return Refuse(503);
      bodyBytes_ = body;
    }
    head_ = header.method() == http::verb::head;
    keepAlive_ = header.keep_alive();
    auto expect = header.find(http::field::expect);
    if (expect != header.end() && header.version() == 11 && beast::iequals(expect->value(), "100-continue") &&
        !parser_->is_done()) {
      continueText_ = "HTTP/1.1 100 Continue\r\n\r\n";
      Lowest().expires_after(queue_.limits.writeTimeout);
      asio::async_write(stream_, asio::buffer(continueText_),
                        [self = Self()](const beast::error_code& writeError, std::size_t) {
                          if (!writeError) self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    // The buffer starts as small as a header needs, and a read takes only
    // what fits: a body is read in blocks of up to kReadBufferBytes (within
    // its charge), not a few hundred bytes per turn, so many bodies at once
    // do not fall behind what their clients send.
    buffer_.reserve(std::max(buffer_.size(), std::min(kReadBufferBytes, bodyBytes_)));
    Lowest().expires_after(queue_.limits.bodyTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = Self()](const beast::error_code& ec, std::size_t) {
      if (ec) return self->Fail(ec);
      self->Dispatch();
    });
  }

  void Dispatch() {
    Lowest().expires_never();
    HttpRequest request;
    request.connectionId = id_;
    FillRequest(prefix_, localAddress_, localIsIpv6_, peerUid_, parser_->release(), request);
    parser_.reset();
    buffer_.shrink_to_fit();  // a connection waiting for its answer keeps no read block
    auto gone = std::make_shared<StopEvent>();
    request.callerGone = gone;
    leavingCheck_.cancel();  // the watch of the previous request, if it still looks
    answered_.store(false);
    if (!queue_.Enqueue(std::move(request), shared_from_this())) {
      beast::error_code ignored;
      Lowest().socket().close(ignored);
      return;
    }
    WatchForLeaving(std::move(gone));
  }

  // While its request is worked on, the connection is watched for the
  // client's leaving, which signals `gone`: the work done for a client that
  // is no longer there can end and free what it holds. The watch only looks
  // at the socket (it never reads), and ends with the answer.
  void WatchForLeaving(std::shared_ptr<StopEvent> gone) {
    Lowest().socket().async_wait(tcp::socket::wait_read, [self = Self(), gone](const beast::error_code& ec) {
      if (!ec) self->LookForLeaving(gone);
    });
  }

  void LookForLeaving(const std::shared_ptr<StopEvent>& gone) {
    if (answered_.load()) return;
    if (ClientLeft(Lowest().socket().native_handle())) {
      gone->Signal();
      return;
    }
    // Bytes wait (a request sent behind this one, TLS records): they stay
    // for the next read, and the connection is looked at again in a while.
    leavingCheck_.expires_after(kLeavingRecheck);
    leavingCheck_.async_wait([self = Self(), gone](const beast::error_code& ec) {
      if (!ec) self->LookForLeaving(gone);
    });
  }

  void Fail(const beast::error_code& ec) {
    if (const unsigned status = RefusalFor(ec)) return Refuse(status);
    beast::error_code ignored;
    Lowest().socket().close(ignored);
  }

  // An answer of the queue's own; the connection closes after it.
  void Refuse(unsigned status) {
    HttpResponse response;
    response.status = status;
    response.reason = std::string(http::obsolete_reason(static_cast<http::status>(status)));
    keepAlive_ = false;
    head_ = false;
    lingerAfterWrite_ = true;
    Write(std::move(response));
  }

  void GiveBodyBytes() {
    if (bodyBytes_ > 0) queue_.GiveBodyBytes(peerUid_, bodyBytes_);
    bodyBytes_ = 0;
  }

  http::response<http::string_body> Message(HttpResponse answer) const {
    http::response<http::string_body> message(static_cast<http::status>(answer.status), 11);
    message.reason(answer.reason);
    message.set(http::field::date, HttpDate());
    if (!answer.contentType.empty()) message.set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) message.insert(name, value);
    message.body() = std::move(answer.body);
    message.keep_alive(keepAlive_);
    message.prepare_payload();
    return message;
  }

  // The thread that answers a plain connection writes the answer itself, as
  // far as the socket takes it at once (an answer of a few KiB on loopback
  // always fits): no network thread has to wake up before the client has
  // its answer. A connection waiting for its answer has no operation of the
  // network threads under way (the next request is read only after the
  // answer), so the socket is free; only Close may come from them at the
  // same time, and the mutex keeps the two apart. What the socket did not
  // take, and what follows the answer (reading the next request, closing),
  // is done by the connection's strand as after any write.
  void WriteAtOnce(HttpResponse answer) {
    auto message = Message(std::move(answer));
    std::string text;
    http::response_serializer<http::string_body> serializer(message);
    beast::error_code ec;
    while (!ec && !serializer.is_done()) {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const auto buffer : beast::buffers_range_ref(buffers)) {
          text.append(static_cast<const char*>(buffer.data()), buffer.size());
        }
        serializer.consume(beast::buffer_bytes(buffers));
      });
    }
    std::size_t sent = 0;
    bool failed = static_cast<bool>(ec);
    {
      std::lock_guard<std::mutex> lock(atOnceMutex_);
      if (closed_) return;
      while (!failed && sent < text.size()) {
        const ssize_t n = ::send(Lowest().socket().native_handle(), text.data() + sent, text.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
          break;
        }
      }
    }
    // On the connection's own strand (an answer given by the network thread
    // that read the request) the next read starts here, without a wake-up.
    asio::dispatch(stream_.get_executor(), [self = Self(), text = std::move(text), sent, failed]() mutable {
      self->WrittenAtOnce(std::move(text), sent, failed);
    });
  }

  void WrittenAtOnce(std::string text, std::size_t sent, bool failed) {
    GiveBodyBytes();
    if (failed) {
      beast::error_code ignored;
      Lowest().socket().close(ignored);
      return;
    }
    if (sent == text.size()) return OnWritten({});
    rest_ = std::move(text);
    Lowest().expires_after(queue_.limits.writeTimeout);
    asio::async_write(stream_, asio::buffer(rest_.data() + sent, rest_.size() - sent),
                      [self = Self()](const beast::error_code& ec, std::size_t) {
                        self->rest_.clear();
                        self->OnWritten(ec);
                      });
  }

  void Write(HttpResponse answer) {
    GiveBodyBytes();
    response_.emplace(Message(std::move(answer)));
    serializer_.emplace(*response_);
    Lowest().expires_after(queue_.limits.writeTimeout);
    auto done = [self = Self()](const beast::error_code& ec, std::size_t) { self->OnWritten(ec); };
    if (head_) {
      http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      http::async_write(stream_, *serializer_, std::move(done));
    }
  }

  void OnWritten(const beast::error_code& ec) {
    serializer_.reset();
    response_.reset();
    if (ec) {
      beast::error_code ignored;
      Lowest().socket().close(ignored);
      return;
    }
    if (keepAlive_) return ReadHeader();
    if (lingerAfterWrite_) return Linger();
    EndConnection();
  }

  void EndConnection() {
    if constexpr (kTls) {
      Lowest().expires_after(kLingerTime);
      stream_.async_shutdown([self = Self()](const beast::error_code&) {
        beast::error_code ignored;
        self->Lowest().socket().close(ignored);
      });
    } else {
      beast::error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      Lowest().socket().close(ignored);
    }
  }

  // Half-closes, then reads and drops what the client still sends, within
  // a short deadline and a byte cap.
  void Linger() {
    if constexpr (kTls) {
      EndConnection();
    } else {
      beast::error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      Lowest().expires_after(kLingerTime);
      DrainSome();
    }
  }

  void DrainSome() {
    Lowest().async_read_some(asio::buffer(drain_), [self = Self()](const beast::error_code& ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) {
        beast::error_code ignored;
        self->Lowest().socket().close(ignored);
        return;
      }
      self->DrainSome();
    });
  }

  HttpQueue::Impl& queue_;
  const std::uint64_t id_;
  const std::uint32_t peerUid_;
  const UrlPrefix prefix_;
  const std::string localAddress_;
  const bool localIsIpv6_;
  Stream stream_;
  asio::steady_timer leavingCheck_;  // on the connection's strand
  // Set once the request being worked on has its answer: the leaving watch
  // ends.
  std::atomic<bool> answered_{false};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string continueText_;
  std::string rest_;  // what WriteAtOnce left to write
  std::mutex atOnceMutex_;  // keeps WriteAtOnce and Close apart
  bool closed_ = false;     // guarded by atOnceMutex_
  bool head_ = false;
  bool keepAlive_ = false;
  bool lingerAfterWrite_ = false;
  char drain_[4096];
  std::size_t drained_ = 0;
  std::size_t bodyBytes_ = 0;  // body bytes taken from the queue's caps
};

}  // namespace

void HttpQueue::Impl::Accept(const std::shared_ptr<Listener>& listener,
                             const std::shared_ptr<tcp::acceptor>& acceptor) {
  acceptor->async_accept(asio::make_strand(io), [this, listener, acceptor](const beast::error_code& ec,
                                                                          tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) StartSession(listener, std::move(socket));
    Accept(listener, acceptor);
  });
}

void HttpQueue::Impl::StartSession(const std::shared_ptr<Listener>& listener, tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return;
  std::uint32_t peerUid = kUnknownPeer;
  if (TcpPeerOwner(socket.native_handle(), peerUid)) peerUid = kUnknownPeer;
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex);
    PeerUse& ofPeer = byPeer[peerUid];
    if (shutdown || sessions.size() >= limits.maxConnections ||
        ofPeer.connections >= limits.maxConnectionsPerCaller) {
      if (ofPeer.connections == 0) byPeer.erase(peerUid);
      return;  // the socket closes here
    }
    ++ofPeer.connections;
    id = nextConnectionId++;
  }
  const std::string address = local.address().to_string();
  const bool ipv6 = local.address().is_v6();
  std::shared_ptr<SessionBase> session;
  if (listener->tls) {
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    auto typed = std::make_shared<Session<TlsStream>>(*this, id, peerUid, listener->prefix, address, ipv6,
                                                      TlsStream(beast::tcp_stream(std::move(socket)), *listener->tls));
    session = typed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      sessions[id] = session;
    }
    typed->Start();
  } else {
    auto typed = std::make_shared<Session<beast::tcp_stream>>(*this, id, peerUid, listener->prefix, address, ipv6,
                                                              beast::tcp_stream(std::move(socket)));
    session = typed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      sessions[id] = session;
    }
    typed->Start();
  }
}

bool HttpQueue::Impl::Enqueue(HttpRequest request, std::shared_ptr<SessionBase> session) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (shutdown) return false;
    request.id = nextRequestId++;
    pending[request.id] = std::move(session);
    if (!handOver) {
      requests.push_back(std::move(request));
      ready.notify_one();
      return true;
    }
  }
  if (handOver(request)) return true;
  std::lock_guard<std::mutex> lock(mutex);
  if (shutdown) {
    pending.erase(request.id);
    return false;
  }
  requests.push_back(std::move(request));
  ready.notify_one();
  return true;
}

void HttpQueue::Impl::Forget(std::uint64_t connectionId, std::uint32_t peerUid) {
  std::lock_guard<std::mutex> lock(mutex);
  sessions.erase(connectionId);
  auto found = byPeer.find(peerUid);
  if (found != byPeer.end() && --found->second.connections == 0) byPeer.erase(found);
}

bool HttpQueue::Impl::TakeBodyBytes(std::uint32_t peerUid, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  PeerUse& ofPeer = byPeer[peerUid];  // there since its connection opened
  if (bodyBytesHeld + bytes > limits.maxBodyBytesHeld ||
      ofPeer.bodyBytes + bytes > limits.maxBodyBytesHeldPerCaller) {
    return false;
  }
  bodyBytesHeld += bytes;
  ofPeer.bodyBytes += bytes;
  return true;
}

void HttpQueue::Impl::GiveBodyBytes(std::uint32_t peerUid, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  bodyBytesHeld -= std::min(bodyBytesHeld, bytes);
  auto found = byPeer.find(peerUid);
  if (found != byPeer.end()) found->second.bodyBytes -= std::min(found->second.bodyBytes, bytes);
}

HttpQueue::HttpQueue(std::string bindingStore, HttpQueueLimits limits)
    : impl_(std::make_unique<Impl>(std::move(bindingStore), limits)) {
  impl_->work.emplace(impl_->io.get_executor());
  const unsigned count = std::max(1u, limits.networkThreads);
  for (unsigned i = 0; i < count; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      for (;;) {
        try {
          impl->io.run();
          return;
        } catch (...) {
          // A handler's failure ends only its own connection; the threads go on.
        }
      }
    });
  }
}

HttpQueue::~HttpQueue() {
  Shutdown();
  std::vector<std::shared_ptr<SessionBase>> open;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& [id, session] : impl_->pending) open.push_back(session);
    impl_->pending.clear();
    for (auto& [id, weak] : impl_->sessions) {
      if (auto session = weak.lock()) open.push_back(session);
    }
    impl_->listeners.clear();
  }
  for (auto& session : open) session->Close();
  open.clear();
  impl_->work.reset();
  for (auto& thread : impl_->threads) thread.join();
}

std::uint32_t HttpQueue::AddUrl(const std::string& url) {
  UrlPrefix prefix;
  if (!ParseUrl(url, prefix)) return kHttpInvalidParameter;
  const std::string key = UrlText(prefix);
  auto listener = std::make_shared<Impl::Listener>();
  listener->prefix = prefix;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->listeners.count(key)) return kHttpAlreadyExists;
  }
  if (prefix.https) {
    CertificateBinding binding;
    if (!FindBinding(impl_->bindingStore, prefix.port, binding)) return kHttpNotFound;
    listener->tls = MakeTlsContext(binding);
    if (!listener->tls) return kHttpNotFound;
  }
  // An address literal is listened on as it is; a host name on the loopback
  // addresses, ::1 only when the machine has it.
  std::vector<std::pair<asio::ip::address, bool>> addresses;  // address, required
  beast::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(prefix.host, ec);
  if (!ec) {
    if (!literal.is_loopback()) return kHttpInvalidParameter;
    addresses.emplace_back(literal, true);
  } else {
    addresses.emplace_back(asio::ip::address_v4::loopback(), true);
    addresses.emplace_back(asio::ip::address_v6::loopback(), false);
  }
  for (const auto& [address, required] : addresses) {
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(impl_->io));
    const tcp::endpoint endpoint(address, prefix.port);
    beast::error_code error;
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      if (required) return FromErrno(error);
      continue;
    }
    listener->acceptors.push_back(acceptor);
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->shutdown) return kHttpOperationAborted;
    impl_->listeners[key] = listener;
  }
  for (const auto& acceptor : listener->acceptors) {
    asio::post(acceptor->get_executor(), [impl = impl_.get(), listener, acceptor] { impl->Accept(listener, acceptor); });
  }
  return kHttpOk;
}

namespace {

void CloseAcceptors(const std::shared_ptr<HttpQueue::Impl::Listener>& listener) {
  for (const auto& acceptor : listener->acceptors) {
    asio::post(acceptor->get_executor(), [acceptor] {
      beast::error_code ignored;
      acceptor->close(ignored);
    });
  }
}

}  // namespace

std::uint32_t HttpQueue::RemoveUrl(const std::string& url) {
  UrlPrefix prefix;
  if (!ParseUrl(url, prefix)) return kHttpInvalidParameter;
  std::shared_ptr<Impl::Listener> listener;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->listeners.find(UrlText(prefix));
    if (found == impl_->listeners.end()) return kHttpNotFound;
    listener = found->second;
    impl_->listeners.erase(found);
  }
  CloseAcceptors(listener);
  return kHttpOk;
}

void HttpQueue::SetHandOver(HandOver handOver) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handOver = std::move(handOver);
}

std::uint32_t HttpQueue::Receive(HttpRequest& request) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->ready.wait(lock, [this] { return impl_->shutdown || !impl_->requests.empty(); });
  if (impl_->shutdown) return kHttpOperationAborted;
  request = std::move(impl_->requests.front());
  impl_->requests.pop_front();
  return kHttpOk;
}

std::uint32_t HttpQueue::Send(std::uint64_t requestId, const HttpResponse& response) {
  std::shared_ptr<SessionBase> session;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->pending.find(requestId);
    if (found == impl_->pending.end()) return kHttpConnectionInvalid;
    session = std::move(found->second);
    impl_->pending.erase(found);
  }
  session->Deliver(response);
  return kHttpOk;
}

void HttpQueue::Shutdown() {
  std::vector<std::shared_ptr<Impl::Listener>> listeners;
  std::vector<std::shared_ptr<SessionBase>> unreceived;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->shutdown) return;
    impl_->shutdown = true;
    // Requests nobody received are dropped with their connection.
    for (const HttpRequest& request : impl_->requests) {
      auto found = impl_->pending.find(request.id);
      if (found == impl_->pending.end()) continue;
      unreceived.push_back(std::move(found->second));
      impl_->pending.erase(found);
    }
    impl_->requests.clear();
    for (auto& [key, listener] : impl_->listeners) listeners.push_back(listener);
    impl_->ready.notify_all();
  }
  for (const auto& listener : listeners) CloseAcceptors(listener);
  for (const auto& session : unreceived) session->Close();
}

// --- The binding store -------------------------------------------------------------------

std::uint32_t QueryCertificateBinding(const std::string& storeFolder, std::size_t token, CertificateBinding& out) {
  UniqueFd folder(::open(storeFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.Get() < 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? kHttpNoMoreItems : kHttpAccessDenied;
  }
  struct stat info {};
  if (::fstat(folder.Get(), &info) != 0 || !SafeOwner(info)) return kHttpAccessDenied;

  std::vector<std::string> names;
  {
    const int listing = ::fcntl(folder.Get(), F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return kHttpAccessDenied;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      return kHttpAccessDenied;
    }
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  if (token >= names.size()) return kHttpNoMoreItems;

  UniqueFd file(::openat(folder.Get(), names[token].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) return kHttpInvalidData;
  if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || !SafeOwner(info) ||
      info.st_size > static_cast<off_t>(kMaxBindingFileBytes)) {
    return kHttpInvalidData;
  }
  std::string text(kMaxBindingFileBytes + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(file.Get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kHttpInvalidData;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxBindingFileBytes) return kHttpInvalidData;
  text.resize(used);
  return ParseBinding(text, out);
}

std::string BindingAppId(const CertificateBinding& binding) {
  std::string text = binding.appId;
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

unsigned ParseHttpRequestForTests(const std::string& url, const std::string& bytes, const HttpQueueLimits& limits,
                                  HttpRequest& request) {
  UrlPrefix prefix;
  if (!ParseUrl(url, prefix)) return 400;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
  parser.body_limit(limits.maxBodyBytes);
  parser.eager(true);
  beast::error_code ec;
  std::string_view rest(bytes);
  while (!parser.is_done()) {
    const std::size_t used = rest.empty() ? 0 : parser.put(asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    // The parser wants more than the bytes it was offered: they are all
    // that came (it may not be offered the same bytes again, as the server's
    // reads offer it more each time).
    const bool wantsMore = ec == http::error::need_more;
    if (wantsMore) ec = {};
    if (ec) break;
    if (used == 0 || wantsMore) {  // all that came is used: the connection ends here
      // A parser that got no byte has no message to end (and may not be
      // asked to): nothing is no request.
      if (!parser.got_some()) return 400;
      parser.put_eof(ec);
      break;
    }
  }
  if (parser.is_header_done()) {
    if (const unsigned status = CheckHeader(prefix, parser.get())) return status;
  }
  if (ec || !parser.is_done()) {
    const unsigned status = ec ? RefusalFor(ec) : 0;
    return status == 0 ? 400 : status;
  }
  FillRequest(prefix, "127.0.0.1", false, kUnknownPeer, parser.release(), request);
  return kHttpOk;
}

}  // namespace platform
