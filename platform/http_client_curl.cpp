// The libcurl backend of the HTTP client layer (see http_client_curl.h).
#include "platform/http_client_curl.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "platform/http_framing.h"
#include "platform/test_seams.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderBlockCap = 256 * 1024;
constexpr std::size_t kBodyBufferCap = 1024 * 1024;
constexpr std::size_t kSendBufferCap = 1024 * 1024;
constexpr std::size_t kChunkCap = 16 * 1024 * 1024;
constexpr long kUploadBufferSize = 256 * 1024;
constexpr long kSmallUploadBufferSize = 16 * 1024;  // libcurl's least
// Easy handles kept for the next requests once theirs closed: a new one per
// request costs its allocation and libcurl's buffers each time.
constexpr std::size_t kIdleEasyHandles = 16;
constexpr long kIdleConnections = 64;
constexpr long kDefaultTimeoutMs = 300000;
// How long a transfer that nobody waits for stays without a driver before the
// engine thread takes it: a caller between two operations of its request
// comes back far sooner.
constexpr auto kUnattendedLinger = std::chrono::milliseconds(5);
// Option values of sessions and connections remembered (see Engines).
constexpr std::size_t kSharedOptionsKept = 1024;
// The engines whose work this thread does now (bit i: engine i), as their
// own thread in its turns, as a waiting caller or as a close.
thread_local std::uint64_t t_drives = 0;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether two header names are the same, ignoring ASCII letter case.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n')) {
    --end;
  }
  return text.substr(begin, end - begin);
}

const char* Environment(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (value == nullptr || *value == '\0') value = std::getenv(upper);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// The process's standard proxy variables, read once.
struct SystemProxy {
  std::string http;
  std::string https;
  std::string noProxy;
};

const SystemProxy& TheSystemProxy() {
  static const SystemProxy proxy = [] {
    SystemProxy read;
    if (const char* v = Environment("http_proxy", "HTTP_PROXY")) read.http = HttpProxyFromEnvironmentValue(v);
    if (const char* v = Environment("https_proxy", "HTTPS_PROXY")) read.https = HttpProxyFromEnvironmentValue(v);
    if (const char* v = Environment("no_proxy", "NO_PROXY")) read.noProxy = v;
    return read;
  }();
  return proxy;
}

// no_proxy: ","-separated names; "*" all; a name matches itself and its
// sub-domains (a leading "." is the same).
bool NoProxyMatches(const std::string& list, const std::string& host) {
  const std::string name = Lower(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(", ", start);
    if (end == std::string::npos) end = list.size();
    std::string entry = Lower(Trim(list.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry[0] == '.') entry.erase(0, 1);
    if (name == entry) return true;
    if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

const HttpTestSeams& TheTestSeams() {
#ifdef ORVALON_TEST_HOOKS
  static const HttpTestSeams seams = ReadHttpTestSeams(true);
#else
  static const HttpTestSeams seams = ReadHttpTestSeams(false);
#endif
  return seams;
}

int SslExIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The error number a certificate check failure is reported with.
std::uint32_t MapVerifyResult(long verify) {
  switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return http_error::kCertDateInvalid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return http_error::kInvalidCertificateAuthority;
    case X509_V_ERR_CERT_REVOKED:
      return http_error::kCertRevoked;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return http_error::kCertCommonNameInvalid;
    default:
      return http_error::kSecureChannelError;
  }
}

// Lets through exactly the failures whose relaxing bit is set: the bit of
// the error number the failure is reported with (a missing revocation list
// counts as a revocation failure).
int RelaxingVerify(int preverified, X509_STORE_CTX* store) {
  if (preverified == 1) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  const auto flags = static_cast<std::uint32_t>(
      reinterpret_cast<std::uintptr_t>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SslExIndex())));
  const int error = X509_STORE_CTX_get_error(store);
  std::uint32_t relaxingBit = 0;
  switch (error == X509_V_ERR_UNABLE_TO_GET_CRL ? http_error::kCertRevoked : MapVerifyResult(error)) {
    case http_error::kCertDateInvalid:
      relaxingBit = http_security::kIgnoreDate;
      break;
    case http_error::kInvalidCertificateAuthority:
      relaxingBit = http_security::kIgnoreUnknownCa;
      break;
    case http_error::kCertRevoked:
      relaxingBit = http_security::kIgnoreRevocation;
      break;
    case http_error::kCertCommonNameInvalid:
      relaxingBit = http_security::kIgnoreCommonName;
      break;
    default:
      break;
  }
  if ((flags & relaxingBit) == 0) return 0;
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

CURLcode SetUpSslContext(CURL*, void* sslContext, void* flags) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_ex_data(context, SslExIndex(), flags);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, RelaxingVerify);
  return CURLE_OK;
}

enum class Kind { kSession, kConnection, kRequest };
enum class Pending { kNone, kSend, kWrite, kEnd, kQuery, kRead };

struct Header {
  std::string name;
  std::string value;
};

// Takes a caller's chunked framing off again: each whole chunk becomes one
// piece for the network.
class Deframer {
 public:
  // Consumes bytes; false on a framing error.
  bool Feed(const char* data, std::size_t length, std::deque<std::string>& pieces) {
    for (std::size_t i = 0; i < length;) {
      switch (state_) {
        case State::kSize: {
          const char c = data[i++];
          if (c == '\n') {
            if (!ParseSize()) return false;
            line_.clear();
            state_ = size_ == 0 ? State::kTrailer : State::kData;
            chunk_.clear();
          } else {
            if (line_.size() > 64) return false;
            line_ += c;
          }
          break;
        }
        case State::kData: {
          const std::size_t take = std::min<std::size_t>(size_ - chunk_.size(), length - i);
          chunk_.append(data + i, take);
          i += take;
          if (chunk_.size() == size_) {
            pieces.push_back(std::move(chunk_));
            chunk_.clear();
            state_ = State::kDataEnd;
          }
          break;
        }
        case State::kDataEnd: {
          const char c = data[i++];
          if (c == '\n') state_ = State::kSize;
          else if (c != '\r') return false;
          break;
        }
        case State::kTrailer: {
          const char c = data[i++];
          if (c == '\n') {
            if (Trim(line_).empty()) state_ = State::kDone;
            line_.clear();
          } else if (line_.size() < 8192) {
            line_ += c;
          } else {
            return false;
          }
          break;
        }
        case State::kDone:
          ++i;  // bytes after the last chunk are dropped
          break;
      }
    }
    return true;
  }
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  bool ParseSize() {
    std::string text = Trim(line_);
    const std::size_t semicolon = text.find(';');
    if (semicolon != std::string::npos) text = Trim(text.substr(0, semicolon));
    if (text.empty() || text.size() > 8) return false;
    std::size_t size = 0;
    for (char c : text) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      size = size * 16 + static_cast<std::size_t>(std::isdigit(static_cast<unsigned char>(c))
                                                      ? c - '0'
                                                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    if (size > kChunkCap) return false;
    size_ = size;
    return true;
  }
  State state_ = State::kSize;
  std::string line_;
  std::string chunk_;
  std::size_t size_ = 0;
};

struct Object {
  virtual ~Object() = default;
  Kind kind = Kind::kSession;
  HttpHandle handle = 0;
  HttpHandle parent = 0;
  void* context = nullptr;
  HttpStatusCallback callback;
};

struct Session : Object {
  HttpSessionSettings settings;
  std::string proxyUser;
  std::string proxyPassword;
  bool http2 = false;
};

struct Timeouts {
  long connectMs = kDefaultTimeoutMs;
  long sendMs = kDefaultTimeoutMs;
  long receiveMs = kDefaultTimeoutMs;
  bool decoding = false;
};

struct Connection : Object {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  Timeouts timeouts;
};

struct Request : Object {
  ~Request() override {
    if (headerList != nullptr) curl_slist_free_all(headerList);
    if (connectTo != nullptr) curl_slist_free_all(connectTo);
  }
  // Set at open.
  std::string verb;
  std::string url;
  std::string host;
  bool secure = false;
  Timeouts timeouts;
  std::uint32_t securityFlags = 0;
  std::vector<Header> headers;
  // Server credentials: the connection's at open, or the request's own. The
  // connection is shared by every client of the process; what another one
  // sets on it afterwards never reaches this request.
  std::string user;
  std::string password;
  // Engine side.
  class Engine* engine = nullptr;
  CURL* easy = nullptr;
  bool inMulti = false;  // the easy handle is in the multi handle (driver's)
  curl_slist* headerList = nullptr;
  curl_slist* connectTo = nullptr;
  bool started = false;
  bool connected = false;
  bool headSent = false;
  // libcurl's count of request bytes sent when the connection was ready (a
  // proxy's CONNECT among them): the head went out once the count grew.
  long sentBeforeHead = 0;
  Clock::time_point lastActivity = Clock::now();
  // Upload.
  bool hasBody = false;
  bool callerChunked = false;
  Deframer deframer;
  std::deque<std::string> pieces;
  std::size_t pieceOffset = 0;
  std::size_t queued = 0;
  bool bodyEnded = false;
  bool readPaused = false;
  // Answer.
  std::string block;
  int status = 0;
  bool headersDone = false;
  bool waitForBody = false;  // a challenge libcurl may answer itself
  std::string finalBlock;
  std::string body;
  std::size_t bodyOffset = 0;
  bool writePaused = false;
  bool done = false;
  std::uint32_t error = 0;
  bool failed = false;
  bool decoding = false;
  bool serverCredentials = false;
  bool proxyCredentials = false;
  // The operation in flight.
  Pending pending = Pending::kNone;
  bool pendingForEngine = false;  // counted in the engine's pendingForEngine_
  char* readBuffer = nullptr;
  std::size_t readLength = 0;
  std::size_t writeTaken = 0;

  std::size_t Buffered() const { return body.size() - bodyOffset; }
};

struct QueuedNotice {
  HttpNotice notice;
};

// One engine: a libcurl multi handle with its connection pool, its thread
// and its own tables. The layer has a few (see Engines below); a request
// lives in one engine for its whole life, sessions and connections have a
// copy in each (same handle value), so each engine finds a request's
// parents. The closing notice of a session or connection comes from its home
// engine only.
class Engines;

class Engine {
 public:
  friend class Engines;
  Engine(unsigned index, unsigned count) : index_(index), count_(count) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Idle connections kept for reuse. libcurl's own bound follows the count
    // of transfers at the moment (four each), so a burst of concurrent
    // requests ending one by one closed connections the next burst opened
    // again, each new TLS connection costing a handshake on the thread at
    // work.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
  }

  // Whether this engine sends the handle's closing notice, and holds it when
  // it is a request.
  bool Home(HttpHandle handle) const { return handle % count_ == index_; }

  // The kind of a live handle (none: closed or never made).
  std::optional<Kind> KindOf(HttpHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end()) return std::nullopt;
    return found->second->kind;
  }

  HttpHandle OpenSession(const HttpSessionSettings& settings, HttpHandle handleValue) {
    auto session = std::make_unique<Session>();
    session->kind = Kind::kSession;
    session->settings = settings;
    std::lock_guard<std::mutex> lock(mutex_);
    const HttpHandle handle = Insert(std::move(session), handleValue);
    SetHttpLastError(0);
    return handle;
  }

  HttpHandle Connect(HttpHandle sessionHandle, const std::string& host, std::uint16_t port, void* context,
                     HttpHandle handleValue) {
    std::lock_guard<std::mutex> lock(mutex_);
    Session* session = Find<Session>(sessionHandle, Kind::kSession);
    if (session == nullptr) return 0;
    if (host.empty()) return Fail(http_error::kInvalidParameter), 0;
    auto connection = std::make_unique<Connection>();
    connection->kind = Kind::kConnection;
    connection->parent = sessionHandle;
    connection->host = host;
    connection->port = port;
    connection->context = context;
    connection->callback = session->callback;
    const HttpHandle handle = Insert(std::move(connection), handleValue);
    SetHttpLastError(0);
    return handle;
  }

  HttpHandle OpenRequest(HttpHandle connectionHandle, const std::string& verb, const std::string& path,
                         std::uint32_t flags, void* context, HttpHandle handleValue) {
    std::unique_lock<std::mutex> lock(mutex_);
    Connection* connection = Find<Connection>(connectionHandle, Kind::kConnection);
    if (connection == nullptr) return 0;
    auto request = std::make_unique<Request>();
    request->kind = Kind::kRequest;
    request->parent = connectionHandle;
    request->context = context;
    request->callback = connection->callback;
    request->verb = verb.empty() ? "GET" : verb;
    request->secure = (flags & kHttpRequestSecure) != 0;
    request->host = connection->host;
    request->timeouts = connection->timeouts;
    std::string authority = connection->host;
    if (authority.find(':') != std::string::npos && authority.front() != '[') authority = "[" + authority + "]";
    const bool defaultPort = connection->port == (request->secure ? 443 : 80) || connection->port == 0;
    if (!defaultPort) authority += ":" + std::to_string(connection->port);
    request->url = std::string(request->secure ? "https://" : "http://") + authority +
                   (path.empty() || path[0] != '/' ? "/" : "") + path;
    request->user = connection->user;
    request->password = connection->password;
    const HttpHandle handle = Insert(std::move(request), handleValue);
    liveRequests_.fetch_add(1, std::memory_order_relaxed);
    // Delivered with the next turn of the work (the send starts one), never
    // a reason for one: nobody waits for the notice of a request that
    // completed at once.
    lazyNotices_.push_back({handle, nullptr, http_notice::kHandleCreated, true, handle, 0});
    SetHttpLastError(0);
    return handle;
  }

  bool SetStatusCallback(HttpHandle handle, HttpStatusCallback callback) {
    std::unique_lock<std::mutex> lock(mutex_);
    Object* object = FindAny(handle);
    if (object == nullptr) return GoneAfterItsNotices(lock, handle);
    object->callback = std::move(callback);
    // Once the callback is gone no notice of it may still be on its way.
    WaitForDelivery(lock, handle);
    SetHttpLastError(0);
    return true;
  }

  bool SetOption(HttpHandle handle, HttpOption option, std::uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Object* object = FindAny(handle);
    if (object == nullptr) return false;
    Timeouts* timeouts = nullptr;
    if (object->kind == Kind::kConnection) timeouts = &static_cast<Connection*>(object)->timeouts;
    if (object->kind == Kind::kRequest) timeouts = &static_cast<Request*>(object)->timeouts;
    const long number = static_cast<long>(std::min<std::uint64_t>(value, 0x7FFFFFFF));
    switch (option) {
      case HttpOption::kConnectTimeout:
      case HttpOption::kSendTimeout:
      case HttpOption::kReceiveTimeout:
      case HttpOption::kDecoding:
        if (timeouts == nullptr) return Fail(http_error::kIncorrectHandleType);
        if (option == HttpOption::kConnectTimeout) timeouts->connectMs = number;
        if (option == HttpOption::kSendTimeout) timeouts->sendMs = number;
        if (option == HttpOption::kReceiveTimeout) timeouts->receiveMs = number;
        if (option == HttpOption::kDecoding) timeouts->decoding = value != 0;
        break;
      case HttpOption::kSecurityFlags:
        if (object->kind != Kind::kRequest) return Fail(http_error::kIncorrectHandleType);
        static_cast<Request*>(object)->securityFlags |= static_cast<std::uint32_t>(value);
        break;
      case HttpOption::kHttp2:
        if (object->kind != Kind::kSession) return Fail(http_error::kIncorrectHandleType);
        static_cast<Session*>(object)->http2 = value != 0;
        break;
      default:
        return Fail(http_error::kInvalidParameter);
    }
    SetHttpLastError(0);
    return true;
  }

  bool SetTextOption(HttpHandle handle, HttpOption option, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Object* object = FindAny(handle);
    if (object == nullptr) return false;
    switch (option) {
      case HttpOption::kUserName:
      case HttpOption::kPassword: {
        std::string* user = nullptr;
        std::string* password = nullptr;
        if (object->kind == Kind::kConnection) {
          user = &static_cast<Connection*>(object)->user;
          password = &static_cast<Connection*>(object)->password;
        } else if (object->kind == Kind::kRequest) {
          user = &static_cast<Request*>(object)->user;
          password = &static_cast<Request*>(object)->password;
        } else {
          return Fail(http_error::kIncorrectHandleType);
        }
        *(option == HttpOption::kUserName ? user : password) = value;
        break;
      }
      case HttpOption::kProxyUserName:
      case HttpOption::kProxyPassword: {
        if (object->kind != Kind::kSession) return Fail(http_error::kIncorrectHandleType);
        auto* session = static_cast<Session*>(object);
        (option == HttpOption::kProxyUserName ? session->proxyUser : session->proxyPassword) = value;
        break;
      }
      default:
        return Fail(http_error::kInvalidParameter);
    }
    SetHttpLastError(0);
    return true;
  }

  bool AddRequestHeaders(HttpHandle handle, std::string_view lines, std::uint32_t modes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Request* request = Find<Request>(handle, Kind::kRequest);
    if (request == nullptr) return false;
    if (request->started) return Fail(http_error::kIncorrectHandleType);
    std::size_t start = 0;
    while (start < lines.size()) {
      std::size_t end = lines.find('\n', start);
      if (end == std::string_view::npos) end = lines.size();
      std::string line = Trim(std::string(lines.substr(start, end - start)));
      start = end + 1;
      if (line.empty()) continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return Fail(http_error::kInvalidParameter);
      if (line.find_first_of("\r\n") != std::string::npos) return Fail(http_error::kInvalidParameter);
      AddHeader(*request, Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)), modes);
    }
    SetHttpLastError(0);
    return true;
  }

  bool SendRequest(HttpHandle handle, std::optional<std::uint64_t> totalLength) {
    std::unique_lock<std::mutex> lock(mutex_);
    Request* request = Find<Request>(handle, Kind::kRequest);
    if (request == nullptr) return false;
    if (request->started || request->pending != Pending::kNone) return Fail(http_error::kIncorrectHandleType);
    Session* session = SessionOf(*request);
    if (session == nullptr || FindAny(request->parent) == nullptr) return Fail(http_error::kInvalidHandle);
    if (!Prepare(*request, *session, totalLength)) return false;
    request->started = true;
    SetPending(*request, Pending::kSend);
    request->lastActivity = Clock::now();
    starts_.push_back(handle);
    Announce();
    return Fail(http_error::kPending);
  }

  bool Write(HttpHandle handle, const void* data, std::size_t length, std::size_t* written) {
    std::unique_lock<std::mutex> lock(mutex_);
    Request* request = Find<Request>(handle, Kind::kRequest);
    if (request == nullptr) return false;
    if (written != nullptr) *written = 0;
    if (request->failed) return Fail(request->error);
    if (!request->started || !request->hasBody || request->bodyEnded || request->pending != Pending::kNone) {
      return Fail(http_error::kIncorrectHandleType);
    }
    const char* bytes = static_cast<const char*>(data);
    const std::size_t before = request->pieces.size();
    if (request->callerChunked) {
      if (!request->deframer.Feed(bytes, length, request->pieces)) return Fail(http_error::kInvalidParameter);
      if (request->deframer.Done()) request->bodyEnded = true;
    } else if (length > 0) {
      request->pieces.emplace_back(bytes, length);
    }
    for (std::size_t i = before; i < request->pieces.size(); ++i) request->queued += request->pieces[i].size();
    if (written != nullptr) *written = length;
    // A caller that gives body bytes keeps an upload paused for them alive.
    if (length > 0) request->lastActivity = Clock::now();
    Resume(*request, lock);
    if (request->queued <= kSendBufferCap) {
      SetHttpLastError(0);
      return true;
    }
    SetPending(*request, Pending::kWrite);
    request->writeTaken = length;
    return Fail(http_error::kPending);
  }

  bool EndRequest(HttpHandle handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    Request* request = Find<Request>(handle, Kind::kRequest);
    if (request == nullptr) return false;
    if (!request->started || request->pending != Pending::kNone) return Fail(http_error::kIncorrectHandleType);
    request->bodyEnded = true;
    Resume(*request, lock);
    if (request->headersDone && !request->waitForBody) return Succeed();
    if (request->done) return Fail(request->error != 0 ? request->error : http_error::kInvalidServerResponse);
    SetPending(*request, Pending::kEnd);
    return Fail(http_error::kPending);
  }

  bool QueryRawHeaders(HttpHandle handle, bool requestHeaders, std::string* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    Request* request = Find<Request>(handle, Kind::kRequest);
    if (request == nullptr) return false;
    if (requestHeaders) {
      std::string text = request->verb + " " + request->url + " HTTP/1.1\r\n";
      for (const Header& header : request->headers) text += header.name + ": " + header.value + "\r\n";
      *block = text + "\r\n";
      return Succeed();
    }
    if (!request->headersDone) return Fail(http_error::kIncorrectHandleType);
    *block = request->finalBlock;
    return Succeed();
  }

  bool QueryDataAvailable(HttpHandle handle, std::uint32_t* count) {
    std::unique_lock<std::mutex> lock(mutex_);
    Request* request = Find<Request>(handle, Kind::kRequest);
    if (request == nullptr) return false;
    if (!request->headersDone || request->pending != Pending::kNone) return Fail(http_error::kIncorrectHandleType);
    if (request->Buffered() > 0 || request->done) {
      if (request->Buffered() == 0 && request->failed) return Fail(request->error);
      *count = static_cast<std::uint32_t>(std::min<std::size_t>(request->Buffered(), 0xFFFFFFFFu));
      return Succeed();
    }
    SetPending(*request, Pending::kQuery);
    return Fail(http_error::kPending);
  }

  bool Read(HttpHandle handle, void* buffer, std::size_t length, std::size_t* read) {
    std::unique_lock<std::mutex> lock(mutex_);
    Request* request = Find<Request>(handle, Kind::kRequest);
    if (request == nullptr) return false;
    if (read != nullptr) *read = 0;
    if (!request->headersDone || request->pending != Pending::kNone) return Fail(http_error::kIncorrectHandleType);
    if (request->Buffered() > 0 || request->done || length == 0) {
      if (request->Buffered() == 0 && request->failed) return Fail(request->error);
      const std::size_t count = TakeBody(*request, static_cast<char*>(buffer), length, lock);
      if (read != nullptr) *read = count;
      return Succeed();
    }
    SetPending(*request, Pending::kRead);
    request->readBuffer = static_cast<char*>(buffer);
    request->readLength = length;
    return Fail(http_error::kPending);
  }

  bool BodyComplete(HttpHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end() || found->second->kind != Kind::kRequest) return false;
    const auto* request = static_cast<const Request*>(found->second.get());
    return request->headersDone && request->done && !request->failed && request->pending == Pending::kNone;
  }

  bool CloseHandle(HttpHandle handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    Object* object = FindAny(handle);
    if (object == nullptr) return GoneAfterItsNotices(lock, handle);
    const bool closingShared = object->kind != Kind::kRequest;
    std::vector<HttpHandle> closing{handle};
    for (std::size_t i = 0; i < closing.size(); ++i) {
      for (const auto& [child, childObject] : objects_) {
        if (childObject->parent == closing[i]) closing.push_back(child);
      }
    }
    for (HttpHandle each : closing) {
      auto found = objects_.find(each);
      if (found == objects_.end()) continue;
      Object* closingObject = found->second.get();
      if (closingObject->callback && Home(each)) {
        closingCallbacks_[each] = {closingObject->callback, closingObject->context};
        Queue(each, http_notice::kHandleClosing, false, 0, 0);
      }
      if (closingObject->kind == Kind::kRequest) {
        liveRequests_.fetch_sub(1, std::memory_order_relaxed);
        auto* request = static_cast<Request*>(closingObject);
        request->readBuffer = nullptr;
        ClearPending(*request);
      }
      retired_.push_back(std::move(found->second));
      objects_.erase(found);
    }
    // Other notices of closed handles would only be dropped at delivery.
    auto involved = [&](HttpHandle each) { return std::find(closing.begin(), closing.end(), each) != closing.end(); };
    for (std::deque<HttpNotice>* queue : {&notices_, &lazyNotices_}) {
      queue->erase(std::remove_if(queue->begin(), queue->end(),
                                  [&](const HttpNotice& notice) {
                                    return notice.status != http_notice::kHandleClosing && involved(notice.handle);
                                  }),
                   queue->end());
    }
    if (!deliveryWaiters_.empty()) {
      for (HttpHandle each : closing) WakeWaitersOf(each);
    }
    if (!driven_) {
      // Nobody does the layer's work: the closed requests leave libcurl here
      // and now (a transfer in flight is aborted), without another thread.
      // Closing a session or connection is a turn of the work in every
      // engine: notices held for the next turn go out with it, as in the
      // engine that sends its closing notice. (A request's close without a
      // notice wakes nobody for them.)
      if (closingShared) {
        notices_.insert(notices_.end(), lazyNotices_.begin(), lazyNotices_.end());
        lazyNotices_.clear();
      }
      TakeTheWork();
      std::vector<std::unique_ptr<Object>> retired;
      retired.swap(retired_);
      lock.unlock();
      DetachAll(retired);
      lock.lock();
      LeaveTheWork();
    } else if ((t_drives & Bit()) == 0) {
      curl_multi_wakeup(multi_);  // the thread at work detaches them
    }
    // The closing notices go out before the close returns: afterwards no
    // notice of these handles reaches their callbacks.
    WaitForNotices(lock, closing);
    return Succeed();
  }

  // Waits until no notice of the handles is queued or being delivered,
  // unless this thread is at work (a callback closing a handle: waiting,
  // even for another engine, could wait for itself).
  void WaitForNotices(std::unique_lock<std::mutex>& lock, const std::vector<HttpHandle>& handles) {
    if (t_drives != 0) return;
    WaitForHandles(lock, handles, [&] {
      if (Involved(handles, delivering_)) return false;
      return std::none_of(notices_.begin(), notices_.end(),
                          [&](const HttpNotice& notice) { return Involved(handles, notice.handle); });
    });
  }

  static bool Involved(const std::vector<HttpHandle>& handles, HttpHandle handle) {
    return std::find(handles.begin(), handles.end(), handle) != handles.end();
  }

  // A thread waiting until the notices of some handles went out: only the
  // delivery (or the drop) of a notice of one of them wakes it, not every
  // notice of the layer.
  struct DeliveryWaiter {
    const std::vector<HttpHandle>* handles;
    std::condition_variable wake;
  };

  template <typename Done>
  void WaitForHandles(std::unique_lock<std::mutex>& lock, const std::vector<HttpHandle>& handles, Done done) {
    if (done()) return;
    DeliveryWaiter waiter{&handles, {}};
    deliveryWaiters_.push_back(&waiter);
    waiter.wake.wait(lock, done);
    deliveryWaiters_.erase(std::find(deliveryWaiters_.begin(), deliveryWaiters_.end(), &waiter));
  }

  // A notice of the handle left the queue (delivered or dropped): the threads
  // waiting for that handle look again (mutex_ held).
  void WakeWaitersOf(HttpHandle handle) {
    for (DeliveryWaiter* waiter : deliveryWaiters_) {
      if (Involved(*waiter->handles, handle)) waiter->wake.notify_one();
    }
  }

  // A handle that is gone already: another thread closed it or its parent,
  // and its closing notice may still be on its way to the callback with the
  // caller's context. The caller learns "no such handle" only once that
  // notice was delivered, so it may free its context right after.
  bool GoneAfterItsNotices(std::unique_lock<std::mutex>& lock, HttpHandle handle) {
    WaitForNotices(lock, {handle});
    return Fail(http_error::kInvalidHandle);
  }

  // Drops a connection copy made for a Connect that failed in another
  // engine (nobody has its handle yet).
  void Forget(HttpHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.erase(handle);
  }

  void SetCookieHook(HttpCookieHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    cookieHook_ = std::move(hook);
  }

  void SetMaxConnections(long count) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxConnections_ = count;
    maxConnectionsChanged_ = true;
    Announce();
  }

 private:
  // ---- tables (mutex_ held)

  bool Fail(std::uint32_t error) {
    SetHttpLastError(error);
    return false;
  }
  bool Succeed() {
    SetHttpLastError(0);
    return true;
  }

  HttpHandle Insert(std::unique_ptr<Object> object, HttpHandle handle) {
    object->handle = handle;
    objects_[handle] = std::move(object);
    return handle;
  }

  Object* FindAny(HttpHandle handle) {
    auto found = objects_.find(handle);
    if (found == objects_.end()) {
      SetHttpLastError(http_error::kInvalidHandle);
      return nullptr;
    }
    return found->second.get();
  }

  template <typename T>
  T* Find(HttpHandle handle, Kind kind) {
    Object* object = FindAny(handle);
    if (object == nullptr) return nullptr;
    if (object->kind != kind) {
      SetHttpLastError(http_error::kIncorrectHandleType);
      return nullptr;
    }
    return static_cast<T*>(object);
  }

  Session* SessionOf(const Request& request) {
    auto connection = objects_.find(request.parent);
    if (connection == objects_.end()) return nullptr;
    auto session = objects_.find(connection->second->parent);
    if (session == objects_.end() || session->second->kind != Kind::kSession) return nullptr;
    return static_cast<Session*>(session->second.get());
  }

  static void AddHeader(Request& request, const std::string& name, const std::string& value, std::uint32_t modes) {
    auto found = std::find_if(request.headers.begin(), request.headers.end(),
                              [&](const Header& header) { return SameName(header.name, name); });
    if ((modes & http_add::kReplace) != 0) {
      if (found != request.headers.end()) {
        if (value.empty()) {
          request.headers.erase(found);
        } else {
          found->value = value;
        }
        return;
      }
      if (value.empty() || (modes & http_add::kAdd) == 0) return;
    } else if (found != request.headers.end()) {
      if ((modes & http_add::kCoalesceWithComma) != 0) {
        found->value += ", " + value;
        return;
      }
      if ((modes & http_add::kCoalesceWithSemicolon) != 0) {
        found->value += "; " + value;
        return;
      }
      if ((modes & http_add::kAddIfNew) != 0) return;
    }
    request.headers.push_back({name, value});
  }

  static const Header* FindHeader(const Request& request, const char* name) {
    for (const Header& header : request.headers) {
      if (SameName(header.name, name)) return &header;
    }
    return nullptr;
  }

  // The proxy of a request ("" direct).
  static std::string ChooseProxy(const Session& session, const Request& request) {
    if (HttpHostIsLoopback(request.host)) return "";
    const std::string scheme = request.secure ? "https" : "http";
    switch (session.settings.accessType) {
      case 1:
        return "";
      case 3:
        if (HttpHostBypassed(session.settings.bypassList, request.host)) return "";
        return HttpProxyFromList(session.settings.proxyList, scheme);
      default: {
        const SystemProxy& system = TheSystemProxy();
        if (NoProxyMatches(system.noProxy, request.host)) return "";
        return request.secure ? system.https : system.http;
      }
    }
  }

  // Builds the easy handle of a request (mutex_ held; libcurl does no I/O
  // here).
  bool Prepare(Request& request, const Session& session, std::optional<std::uint64_t> totalLength) {
    CURL* easy = TakeEasyHandle();
    if (easy == nullptr) return Fail(http_error::kInvalidParameter);
    request.easy = easy;
    request.engine = this;
    const Header* transferEncoding = FindHeader(request, "transfer-encoding");
    request.callerChunked =
        transferEncoding != nullptr && Lower(transferEncoding->value).find("chunked") != std::string::npos;
    if (!totalLength.has_value() && !request.callerChunked) {
      if (const Header* length = FindHeader(request, "content-length")) {
        totalLength = std::strtoull(length->value.c_str(), nullptr, 10);
      }
    }
    request.hasBody = request.callerChunked || (totalLength.has_value() && *totalLength > 0);
    request.decoding = request.timeouts.decoding && FindHeader(request, "range") == nullptr;
    std::string acceptEncoding;
    if (const Header* accept = FindHeader(request, "accept-encoding")) acceptEncoding = accept->value;
    // The cookie hook's line joins the caller's.
    HttpCookieHook hook = cookieHook_;
    if (hook) {
      const std::string cookies = hook(request.url);
      if (!cookies.empty()) AddHeader(request, "Cookie", cookies, http_add::kCoalesceWithSemicolon | http_add::kAdd);
    }
    for (const Header& header : request.headers) {
      const std::string name = Lower(header.name);
      if (name == "transfer-encoding" || name == "content-length" || name == "expect") continue;
      if (name == "accept-encoding" && (request.decoding || FindHeader(request, "range") != nullptr)) continue;
      request.headerList = curl_slist_append(request.headerList, (header.name + ": " + header.value).c_str());
    }
    request.headerList = curl_slist_append(request.headerList, "Expect:");
    if (FindHeader(request, "content-type") == nullptr) {
      request.headerList = curl_slist_append(request.headerList, "Content-Type:");
    }
    if (FindHeader(request, "accept") == nullptr) request.headerList = curl_slist_append(request.headerList, "Accept:");
    if (FindHeader(request, "user-agent") == nullptr && !session.settings.userAgent.empty()) {
      curl_easy_setopt(easy, CURLOPT_USERAGENT, session.settings.userAgent.c_str());
    }

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(request.handle)));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     session.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                   : static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request.headerList);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, request.timeouts.connectMs));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A large upload buffer for bodies only. libcurl makes this buffer anew
    // for each request (over TLS the head goes through it too); a large one
    // per request of a few bytes costs the allocator more than the request.
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, request.hasBody ? kUploadBufferSize : kSmallUploadBufferSize);
    if (request.decoding && !acceptEncoding.empty()) {
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, acceptEncoding.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, request.decoding ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);

    // Proxy: always explicit, so libcurl reads no proxy variable.
    const std::string proxy = ChooseProxy(session, request);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    request.proxyCredentials = false;
    if (!proxy.empty() && (!session.proxyUser.empty() || !session.proxyPassword.empty())) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, session.proxyUser.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, session.proxyPassword.c_str());
      // Sent with the first request: a proxy that closes its connection after
      // a 407 (as many do) would otherwise end a CONNECT.
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      request.proxyCredentials = !request.secure;
    }
    request.serverCredentials = !request.user.empty() || !request.password.empty();
    if (request.serverCredentials) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, request.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, request.password.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPAUTH, request.hasBody ? static_cast<long>(CURLAUTH_BASIC)
                                                               : static_cast<long>(CURLAUTH_ANY));
    }

    // TLS.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST,
                     (request.securityFlags & http_security::kIgnoreCommonName) != 0 ? 0L : 2L);
    curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
    const HttpTestSeams& seams = TheTestSeams();
    if (!seams.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, seams.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, SetUpSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA,
                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(request.securityFlags)));
    // An easy handle serves many requests: a TLS session it kept would let
    // a new connection of a later request resume without the certificate
    // checks that request asks for.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (request.securityFlags != 0) {
      // A relaxed connection is never shared with a strict request.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    for (const std::string& mapping : seams.connectTo) {
      request.connectTo = curl_slist_append(request.connectTo, mapping.c_str());
    }
    if (request.connectTo != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, request.connectTo);

    // Verb and body.
    const std::string verb = request.verb;
    if (verb == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.hasBody || verb == "POST" || verb == "PUT" || verb == "PATCH") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &request);
      const curl_off_t size = request.callerChunked ? -1
                              : totalLength.has_value() ? static_cast<curl_off_t>(*totalLength)
                                                        : 0;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
      if (verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else if (verb != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    if (!request.hasBody) request.bodyEnded = true;

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &request);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &request);
    return true;
  }

  // Unpauses the upload when it waits for bytes (mutex_ held).
  void Resume(Request& request, std::unique_lock<std::mutex>&) {
    if (request.readPaused && (!request.pieces.empty() || request.bodyEnded)) {
      request.readPaused = false;
      resumes_.push_back(request.handle);
      Announce();
    }
  }

  std::size_t TakeBody(Request& request, char* buffer, std::size_t length, std::unique_lock<std::mutex>&) {
    const std::size_t count = std::min(length, request.Buffered());
    if (count > 0) {
      std::memcpy(buffer, request.body.data() + request.bodyOffset, count);
      // A reader that takes the answer keeps a transfer paused for it alive.
      request.lastActivity = Clock::now();
    }
    request.bodyOffset += count;
    if (request.bodyOffset == request.body.size()) {
      request.body.clear();
      request.bodyOffset = 0;
    } else if (request.bodyOffset > kBodyBufferCap / 2) {
      request.body.erase(0, request.bodyOffset);
      request.bodyOffset = 0;
    }
    if (request.writePaused && request.Buffered() < kBodyBufferCap / 2) {
      request.writePaused = false;
      resumes_.push_back(request.handle);
      Announce();
    }
    return count;
  }

  void Queue(HttpHandle handle, std::uint32_t status, bool hasInformation, std::uint64_t result, std::uint32_t error) {
    notices_.push_back({handle, nullptr, status, hasInformation, result, error});
  }

  // Waits until no notice of the handle is being delivered, unless this
  // thread is the one at work (a callback changing its own handle).
  void WaitForDelivery(std::unique_lock<std::mutex>& lock, HttpHandle handle) {
    if (t_drives != 0 || delivering_ != handle) return;
    const std::vector<HttpHandle> handles{handle};
    WaitForHandles(lock, handles, [&] { return delivering_ != handle; });
  }

  // Ends the operation in flight with an error or success (mutex_ held).
  void Complete(Request& request, std::uint32_t error, std::uint64_t result, std::unique_lock<std::mutex>& lock) {
    if (request.pending == Pending::kNone) return;
    ClearPending(request);
    request.readBuffer = nullptr;
    (void)lock;
    Queue(request.handle, http_notice::kRequestComplete, true, error == 0 ? result : 0, error);
  }

  // Looks whether the operation in flight can end now (mutex_ held).
  void Advance(Request& request, std::unique_lock<std::mutex>& lock) {
    const std::uint32_t failure = request.failed ? request.error : 0;
    switch (request.pending) {
      case Pending::kNone:
        return;
      case Pending::kSend:
        if (request.headSent) Complete(request, 0, 1, lock);
        else if (request.done) Complete(request, failure != 0 ? failure : http_error::kInvalidServerResponse, 0, lock);
        return;
      case Pending::kWrite:
        if (request.failed) Complete(request, failure, 0, lock);
        else if (request.queued <= kSendBufferCap) Complete(request, 0, request.writeTaken, lock);
        return;
      case Pending::kEnd:
        if (request.headersDone && (!request.waitForBody || request.Buffered() > 0 || request.done)) {
          Complete(request, 0, 1, lock);
        } else if (request.done) {
          Complete(request, failure != 0 ? failure : http_error::kInvalidServerResponse, 0, lock);
        }
        return;
      case Pending::kQuery:
        if (request.Buffered() > 0) Complete(request, 0, request.Buffered(), lock);
        else if (request.done) Complete(request, failure, 0, lock);
        return;
      case Pending::kRead:
        if (request.Buffered() > 0) {
          const std::size_t count = TakeBody(request, request.readBuffer, request.readLength, lock);
          Complete(request, 0, count, lock);
        } else if (request.done) {
          Complete(request, failure, 0, lock);
        }
        return;
    }
  }

  // ---- libcurl callbacks (the thread at work, inside curl_multi_perform)

  Request* RequestOf(CURL* easy) {
    void* pointer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &pointer);
    auto found = objects_.find(static_cast<HttpHandle>(reinterpret_cast<std::uintptr_t>(pointer)));
    if (found == objects_.end() || found->second->kind != Kind::kRequest) return nullptr;
    return static_cast<Request*>(found->second.get());
  }

  static int OnConnected(void* data, char*, char*, int, int) {
    auto* request = static_cast<Request*>(data);
    Engine* engine = request->engine;
    std::unique_lock<std::mutex> lock(engine->mutex_);
    request->connected = true;
    request->lastActivity = Clock::now();
    curl_easy_getinfo(request->easy, CURLINFO_REQUEST_SIZE, &request->sentBeforeHead);
    engine->Queue(request->handle, http_notice::kConnected, false, 0, 0);
    return CURL_PREREQFUNC_OK;
  }

  // Whether the request's head went out since the last look (mutex_ held;
  // the thread at work). libcurl reports the head it sends only in its
  // verbose mode, which formats a text line for each of its steps and each
  // TLS record: its count of bytes sent tells the same at no cost.
  static bool NoteHeadSent(Request& request) {
    if (request.headSent || !request.connected || request.easy == nullptr) return false;
    long sent = 0;
    curl_easy_getinfo(request.easy, CURLINFO_REQUEST_SIZE, &sent);
    if (sent <= request.sentBeforeHead) return false;
    request.headSent = true;
    request.lastActivity = Clock::now();
    return true;
  }

  static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* request = static_cast<Request*>(self);
    Engine* engine = request->engine;
    std::unique_lock<std::mutex> lock(engine->mutex_);
    const std::size_t room = size * count;
    if (request->pieces.empty()) {
      if (request->bodyEnded) return 0;
      request->readPaused = true;
      return CURL_READFUNC_PAUSE;
    }
    std::string& piece = request->pieces.front();
    const std::size_t take = std::min(room, piece.size() - request->pieceOffset);
    std::memcpy(buffer, piece.data() + request->pieceOffset, take);
    request->pieceOffset += take;
    request->queued -= take;
    if (request->pieceOffset == piece.size()) {
      request->pieces.pop_front();
      request->pieceOffset = 0;
    }
    request->lastActivity = Clock::now();
    engine->Advance(*request, lock);
    return take;
  }

  // "HTTP/2 <code>" as the stack reads status lines: "HTTP/2.0 <code>
  // <reason>", the reason being the standard one of the code.
  static std::string Http2StatusLine(const std::string& line) {
    const int code = std::atoi(line.c_str() + 7);
    static const std::pair<int, const char*> kReasons[] = {
        {100, "Continue"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
        {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {412, "Precondition Failed"}, {413, "Content Too Large"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
        {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    const char* reason = "";
    for (const auto& [known, text] : kReasons) {
      if (known == code) reason = text;
    }
    return "HTTP/2.0 " + std::to_string(code) + (*reason != '\0' ? std::string(" ") + reason : std::string());
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* request = static_cast<Request*>(self);
    Engine* engine = request->engine;
    const std::size_t length = size * count;
    // The block being read, its status and the time of activity belong to
    // the thread at work alone; the mutex guards what callers see (the
    // final block, its end, a failure), so an ordinary line takes no lock.
    request->lastActivity = Clock::now();
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/2 ", 0) == 0) line = Http2StatusLine(line);
    const bool statusLine = line.rfind("HTTP/", 0) == 0;
    const bool capped = request->block.size() + line.size() + 2 > kHeaderBlockCap;
    if (!statusLine && !line.empty() && !capped) {
      request->block += line + "\r\n";
      return length;
    }
    std::unique_lock<std::mutex> lock(engine->mutex_);
    if (statusLine) {
      // A new status line: an earlier 1xx (or an answer libcurl answered
      // itself) is not the final one.
      request->block.clear();
      request->headersDone = false;
      request->status = 0;
      const std::size_t space = line.find(' ');
      if (space != std::string::npos) request->status = std::atoi(line.c_str() + space + 1);
    }
    if (line.empty()) {
      if (request->status >= 200 || request->status == 0) {
        // libcurl would read a body framed by the last of two differing
        // lengths and keep the connection; the stack's one framing rule
        // fails such an answer, and ending the transfer here closes its
        // connection, so no later answer is read from its leftover bytes.
        if (FrameHttpAnswer(request->block, request->status, request->verb == "HEAD").framing ==
            HttpBodyFraming::kInvalid) {
          request->failed = true;
          request->error = http_error::kInvalidServerResponse;
          return 0;  // ends the transfer
        }
        request->finalBlock = FinalBlock(*request);
        request->headersDone = true;
        request->waitForBody = (request->status == 401 && request->serverCredentials) ||
                               (request->status == 407 && request->proxyCredentials);
        engine->Advance(*request, lock);
      }
      return length;
    }
    if (request->block.size() + line.size() + 2 > kHeaderBlockCap) {
      request->failed = true;
      request->error = http_error::kInvalidServerResponse;
      return 0;  // ends the transfer
    }
    request->block += line + "\r\n";
    return length;
  }

  // The final block, without the length and coding lines of a body that is
  // decoded here.
  static std::string FinalBlock(const Request& request) {
    bool coded = false;
    if (request.decoding) {
      std::size_t start = 0;
      while (start < request.block.size()) {
        const std::size_t end = request.block.find("\r\n", start);
        const std::string line = request.block.substr(start, end - start);
        start = end + 2;
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && Lower(Trim(line.substr(0, colon))) == "content-encoding") {
          const std::string value = Lower(Trim(line.substr(colon + 1)));
          if (!value.empty() && value != "identity") coded = true;
        }
      }
    }
    if (!coded) return request.block + "\r\n";
    std::string kept;
    std::size_t start = 0;
    while (start < request.block.size()) {
      const std::size_t end = request.block.find("\r\n", start);
      const std::string line = request.block.substr(start, end - start);
      start = end + 2;
      const std::size_t colon = line.find(':');
      const std::string name = colon == std::string::npos ? "" : Lower(Trim(line.substr(0, colon)));
      if (name == "content-length" || name == "content-encoding") continue;
      kept += line + "\r\n";
    }
    return kept + "\r\n";
  }

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self) {
    auto* request = static_cast<Request*>(self);
    Engine* engine = request->engine;
    std::unique_lock<std::mutex> lock(engine->mutex_);
    const std::size_t length = size * count;
    if (request->Buffered() >= kBodyBufferCap) {
      request->writePaused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    request->lastActivity = Clock::now();
    request->body.append(data, length);
    engine->Queue(request->handle, http_notice::kResponseReceived, true, length, 0);
    engine->Advance(*request, lock);
    return length;
  }

  // ---- the work

  std::uint32_t MapResult(Request& request, CURLcode code) {
    if (request.failed && request.error != 0) return request.error;
    long connects = 1;
    curl_easy_getinfo(request.easy, CURLINFO_NUM_CONNECTS, &connects);
    const bool reused = connects == 0;
    switch (code) {
      case CURLE_OK:
        return 0;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return http_error::kNameNotResolved;
      case CURLE_COULDNT_CONNECT:
        return http_error::kCannotConnect;
      case CURLE_OPERATION_TIMEDOUT:
        return http_error::kTimeout;
      case CURLE_SEND_ERROR:
        return reused ? http_error::kForceRetry : http_error::kConnectionAborted;
      case CURLE_RECV_ERROR:
        return reused ? http_error::kForceRetry : http_error::kConnectionReset;
      case CURLE_GOT_NOTHING:
        return reused ? http_error::kForceRetry : http_error::kInvalidServerResponse;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CONNECT_ERROR: {
        long verify = X509_V_OK;
        curl_easy_getinfo(request.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        // libcurl checks the host name itself after the handshake and then
        // leaves "unspecified" as the verify result.
        if (verify != X509_V_OK && verify != X509_V_ERR_UNSPECIFIED) return MapVerifyResult(verify);
        return code == CURLE_PEER_FAILED_VERIFICATION ? http_error::kCertCommonNameInvalid
                                                      : http_error::kSecureChannelError;
      }
      default:
        if (code >= CURLE_SSL_ENGINE_NOTFOUND && code <= CURLE_SSL_CLIENTCERT) return http_error::kSecureChannelError;
        return http_error::kInvalidServerResponse;
    }
  }

  // Leaves libcurl (the thread at work, without mutex_). The easy handle,
  // reset to libcurl's defaults, waits for another request.
  void Detach(Request& request) {
    if (request.easy != nullptr) {
      RemoveFromMulti(request);
      curl_easy_reset(request.easy);
      std::unique_lock<std::mutex> lock(idleEasyMutex_);
      if (idleEasy_.size() < kIdleEasyHandles) {
        idleEasy_.push_back(request.easy);
      } else {
        lock.unlock();
        curl_easy_cleanup(request.easy);
      }
      request.easy = nullptr;
    }
  }

  // An idle easy handle, else a new one (null when libcurl has no memory).
  CURL* TakeEasyHandle() {
    {
      std::lock_guard<std::mutex> lock(idleEasyMutex_);
      if (!idleEasy_.empty()) {
        CURL* easy = idleEasy_.back();
        idleEasy_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // Closed objects leave libcurl and are freed (the thread at work, without
  // mutex_).
  void DetachAll(std::vector<std::unique_ptr<Object>>& retired) {
    for (auto& object : retired) {
      if (object->kind == Kind::kRequest) Detach(*static_cast<Request*>(object.get()));
    }
    retired.clear();
  }

  void RemoveFromMulti(Request& request) {
    if (!request.inMulti) return;
    curl_multi_remove_handle(multi_, request.easy);
    request.inMulti = false;
    inFlight_.fetch_sub(1);
  }

  // The engine thread: does the layer's work whenever it needs a driver and
  // no waiting caller does it.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      for (;;) {
        if (!driven_ && Urgent()) break;
        const bool transfers = inFlight_.load() > 0;
        const bool unattended = !driven_ && transfers;
        if (unattended && Clock::now() >= releasedAt_ + kUnattendedLinger) break;
        if (unattended) {
          engineWake_.wait_until(lock, releasedAt_ + kUnattendedLinger);
        } else if (transfers) {
          // A waiting caller drives them. Looking again a linger later spares
          // that caller a wake of this thread each time it leaves a transfer
          // between two operations (it comes back for the next one first).
          engineWake_.wait_for(lock, kUnattendedLinger);
        } else {
          engineIdle_ = true;
          engineWake_.wait(lock);
          engineIdle_ = false;
        }
      }
      TakeTheWork();
      lock.unlock();
      for (;;) {
        Step();
        lock.lock();
        if (!Urgent() && inFlight_.load() == 0) break;
        lock.unlock();
        curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
      }
      driven_ = false;
      t_drives &= ~Bit();
    }
  }

  // A waiting caller does the layer's work until its operation completed or
  // its time ran out, unless another thread does it.
  bool WaitForCompletion(const std::function<bool(int)>& completed, int timeoutMs) {
    if (completed(0)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (driven_) {
      // The thread at work delivers the notice; should it stop first, the
      // follower count makes the engine thread take over.
      ++followers_;
      lock.unlock();
      const bool done = completed(timeoutMs);
      lock.lock();
      --followers_;
      return done;
    }
    TakeTheWork();
    lock.unlock();
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    bool done = false;
    for (;;) {
      Step();
      if (completed(0)) {
        done = true;
        break;
      }
      long waitMs = 200;
      if (limited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        waitMs = std::min<long>(waitMs, left);
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
    // Closed requests leave libcurl before the work changes hands.
    for (;;) {
      std::vector<std::unique_ptr<Object>> retired;
      lock.lock();
      retired.swap(retired_);
      if (retired.empty()) break;
      lock.unlock();
      DetachAll(retired);
    }
    LeaveTheWork();
    return done;
  }

  void CallerDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!driven_) Settle();
  }

  // ---- who does the work (mutex_ held)

  std::uint64_t Bit() const { return std::uint64_t{1} << index_; }

  void TakeTheWork() {
    driven_ = true;
    t_drives |= Bit();
  }

  // A waiting caller (or a close) stops doing the work.
  void LeaveTheWork() {
    driven_ = false;
    t_drives &= ~Bit();
    Settle();
  }

  // Work that needs a driver at once: something queued, or an operation that
  // a caller waits for. A queued start is not: a waiting caller's is taken in
  // its wait (the engine thread, looking in between, would take it from under
  // it), another caller's pends for the engine and counts as such.
  bool Urgent() const {
    return !resumes_.empty() || !retired_.empty() || !notices_.empty() || maxConnectionsChanged_ ||
           pendingForEngine_ > 0 || followers_ > 0;
  }

  // The engine thread starts the first time work is handed to it (every
  // hand-over passes through Settle or Announce): an engine that never had
  // work for it (no request reached it; a session's copy closed there)
  // costs no thread.
  void StartThread() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  void WakeThread() {
    StartThread();
    engineWake_.notify_one();
  }

  // Hands work that nobody does to the engine thread (nobody at work).
  void Settle() {
    if (Urgent()) {
      WakeThread();
    } else if (inFlight_.load() > 0) {
      releasedAt_ = Clock::now();
      StartThread();
      if (engineIdle_) engineWake_.notify_one();
    }
  }

  // New work was queued: the thread at work sees it at once; without one,
  // a waiting caller takes it in its wait (or at the end of its calls), any
  // other caller's work goes to the engine thread.
  void Announce() {
    if (driven_) {
      if ((t_drives & Bit()) == 0) curl_multi_wakeup(multi_);
    } else if (!HttpCallerWaits()) {
      WakeThread();
    }
  }

  // An operation pends. Its caller waits for it elsewhere (the engine thread
  // must take it), unless it is a waiting caller, which takes it itself or
  // is counted among the followers while another thread is at work.
  void SetPending(Request& request, Pending pending) {
    if (request.pending == Pending::kNone && !HttpCallerWaits()) {
      request.pendingForEngine = true;
      ++pendingForEngine_;
    }
    request.pending = pending;
  }

  void ClearPending(Request& request) {
    if (request.pendingForEngine) --pendingForEngine_;
    request.pendingForEngine = false;
    request.pending = Pending::kNone;
  }

  // One turn of the work (the thread at work, without mutex_).
  void Step() {
    std::vector<HttpHandle> starts;
    std::vector<HttpHandle> resumes;
    std::vector<std::unique_ptr<Object>> retired;
    std::unique_lock<std::mutex> lock(mutex_);
    notices_.insert(notices_.end(), lazyNotices_.begin(), lazyNotices_.end());
    lazyNotices_.clear();
    starts.swap(starts_);
    resumes.swap(resumes_);
    retired.swap(retired_);
    if (maxConnectionsChanged_) {
      curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnections_);
      maxConnectionsChanged_ = false;
    }
    for (HttpHandle handle : starts) {
      auto found = objects_.find(handle);
      if (found == objects_.end()) continue;
      auto* request = static_cast<Request*>(found->second.get());
      curl_multi_add_handle(multi_, request->easy);
      request->inMulti = true;
      inFlight_.fetch_add(1);
    }
    lock.unlock();
    // Closed objects leave libcurl without the lock (no callback runs
    // while an easy handle is removed, but cleaning up may flush).
    DetachAll(retired);
    for (HttpHandle handle : resumes) {
      lock.lock();
      auto found = objects_.find(handle);
      CURL* easy = found == objects_.end() ? nullptr : static_cast<Request*>(found->second.get())->easy;
      lock.unlock();
      // Only the thread at work detaches easy handles, so it stays valid
      // here.
      if (easy != nullptr) curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    Perform();
    Finish();
    CheckSilence();
    Deliver();
  }

  void Perform() {
    int running = 0;
    curl_multi_perform(multi_, &running);
  }

  void Finish() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      Request* request = RequestOf(message->easy_handle);
      if (request == nullptr) continue;
      NoteHeadSent(*request);
      request->done = true;
      const std::uint32_t error = MapResult(*request, message->data.result);
      if (error != 0) {
        request->failed = true;
        request->error = error;
        if (error == http_error::kConnectionAborted || error == http_error::kConnectionReset ||
            error == http_error::kForceRetry) {
          Queue(request->handle, http_notice::kConnectionClosed, false, 0, 0);
        }
      }
      Advance(*request, lock);
      lock.unlock();
      RemoveFromMulti(*request);
    }
  }

  // Notes the heads that went out during the turn and ends the requests
  // silent for longer than their time-out.
  void CheckSilence() {
    std::vector<Request*> silent;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    for (auto& [handle, object] : objects_) {
      if (object->kind != Kind::kRequest) continue;
      auto* request = static_cast<Request*>(object.get());
      if (!request->started || request->done || !request->connected) continue;
      if (NoteHeadSent(*request)) Advance(*request, lock);
      // A transfer paused for its caller (an answer nobody reads, an upload
      // nobody feeds) is bounded like any other: its silence counts from the
      // caller's last turn. A caller that has gone would otherwise hold the
      // connection, and the server its answer, for good.
      const bool sending = !request->headSent || !request->bodyEnded;
      const long limit = sending ? request->timeouts.sendMs : request->timeouts.receiveMs;
      if (limit <= 0) continue;
      if (now - request->lastActivity < std::chrono::milliseconds(limit)) continue;
      request->done = true;
      request->failed = true;
      request->error = http_error::kTimeout;
      Advance(*request, lock);
      silent.push_back(request);
    }
    lock.unlock();
    // A request closed meanwhile waits in retired_, which only the thread at
    // work (this one) empties: it is still there.
    for (Request* request : silent) {
      if (request->easy != nullptr) RemoveFromMulti(*request);
    }
  }

  void Deliver() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!notices_.empty()) {
      HttpNotice notice = notices_.front();
      notices_.pop_front();
      auto found = objects_.find(notice.handle);
      HttpStatusCallback callback;
      if (found != objects_.end()) {
        callback = found->second->callback;
        notice.context = found->second->context;
      } else if (notice.status == http_notice::kHandleClosing) {
        callback = closingCallbacks_[notice.handle].first;
        notice.context = closingCallbacks_[notice.handle].second;
      }
      if (notice.status == http_notice::kHandleClosing) closingCallbacks_.erase(notice.handle);
      if (callback) {
        delivering_ = notice.handle;
        lock.unlock();
        callback(notice);
        lock.lock();
        delivering_ = 0;
      }
      // Dropped notices too: a close waits until none of its handles is
      // queued.
      if (!deliveryWaiters_.empty()) WakeWaitersOf(notice.handle);
    }
  }

  const unsigned index_;
  const unsigned count_;
  std::atomic<int> liveRequests_{0};  // requests opened and not closed: the engine's load
  std::mutex mutex_;  // guards everything below except multi_ and inFlight_
  // Threads in WaitForHandles (their waiters live on their stacks).
  std::vector<DeliveryWaiter*> deliveryWaiters_;
  // Who does the work: one thread at a time uses multi_ and the easy handles
  // in it, and delivers the notices.
  bool driven_ = false;
  std::condition_variable engineWake_;
  bool engineIdle_ = false;  // the engine thread waits without a time limit
  Clock::time_point releasedAt_;  // when the last worker left a transfer unattended
  std::size_t pendingForEngine_ = 0;  // pending operations of callers that do not drive
  std::size_t followers_ = 0;  // waiting callers waiting while another thread is at work
  std::atomic<std::size_t> inFlight_{0};  // easy handles in multi_ (changed by the thread at work)
  std::map<HttpHandle, std::unique_ptr<Object>> objects_;
  // A closed object's callback, kept for its closing notice.
  std::map<HttpHandle, std::pair<HttpStatusCallback, void*>> closingCallbacks_;
  std::vector<HttpHandle> starts_;
  std::vector<HttpHandle> resumes_;
  std::vector<std::unique_ptr<Object>> retired_;
  std::deque<HttpNotice> notices_;
  std::deque<HttpNotice> lazyNotices_;  // go out with the next turn of the work
  HttpHandle delivering_ = 0;
  HttpCookieHook cookieHook_;
  long maxConnections_ = 0;
  bool maxConnectionsChanged_ = false;
  CURLM* multi_ = nullptr;
  std::mutex idleEasyMutex_;  // guards idleEasy_ (taken after mutex_, or alone)
  std::vector<CURL*> idleEasy_;  // reset easy handles, out of multi_
  std::thread thread_;  // started by StartThread; never joined: the engine lives as long as the process
};

// How many engines the layer has. A waiting caller alone in its engine does
// its own transfer; one that shares the engine with another waiting caller
// at work waits for that thread to hand it each notice, a wake-up of its
// thread per operation (five or so per request). So there are as many
// engines as concurrent callers come (the hub's clients under load: 64
// requests at once went about a quarter slower on sixteen engines than on
// one each), whatever the count of processors: an engine nobody uses
// costs an empty libcurl multi handle and no thread (its thread starts with
// its first work), and a thread's requests one after the other stay in one
// engine and its connections.
constexpr unsigned kEngineCount = kCurlEngineCount;
static_assert(kEngineCount <= 64, "an engine is a bit of t_called");

// The engine of the thread's last operation that pended: the one the
// thread waits for next.
thread_local Engine* t_waitEngine = nullptr;
// The engines the thread called about requests since its calls as a waiting
// caller began (bit i: engine i).
thread_local std::uint64_t t_called = 0;
// The engine of the thread's last request (none yet: past the last engine).
thread_local std::size_t t_homeEngine = kEngineCount;

// The layer: a request lives in the engine its handle value names (value
// modulo the count of engines); a session or connection has a copy in each.
class Engines : public CurlHttpBackend {
 public:
  Engines() {
    for (unsigned i = 0; i < kEngineCount; ++i) engines_.push_back(std::make_unique<Engine>(i, kEngineCount));
  }

  HttpHandle OpenSession(const HttpSessionSettings& settings) override {
    const HttpHandle handle = NextHttpHandle();
    for (auto& engine : engines_) engine->OpenSession(settings, handle);
    SetHttpLastError(0);
    return handle;
  }

  HttpHandle Connect(HttpHandle session, const std::string& host, std::uint16_t port, void* context) override {
    const HttpHandle handle = NextHttpHandle();
    for (std::size_t i = 0; i < engines_.size(); ++i) {
      if (engines_[i]->Connect(session, host, port, context, handle) != 0) continue;
      // A bad argument, or the session closed meanwhile: the copies made
      // go again, unseen by anybody.
      const std::uint32_t error = HttpLastError();
      for (std::size_t j = 0; j < i; ++j) engines_[j]->Forget(handle);
      SetHttpLastError(error);
      return 0;
    }
    return handle;
  }

  // A request goes to the engine of the thread's last request while that
  // engine has no other, else to the one with the fewest live requests (the
  // first of them on a tie): a thread's requests one after the other stay in
  // one engine and reuse its connections, and concurrent threads keep apart,
  // each doing its own transfers instead of waiting for another's.
  HttpHandle OpenRequest(HttpHandle connection, const std::string& verb, const std::string& path,
                         std::uint32_t flags, void* context) override {
    std::size_t chosen = t_homeEngine;
    if (chosen >= engines_.size() || engines_[chosen]->liveRequests_.load(std::memory_order_relaxed) != 0) {
      chosen = 0;
      int least = engines_[0]->liveRequests_.load(std::memory_order_relaxed);
      for (std::size_t i = 1; i < engines_.size(); ++i) {
        const int load = engines_[i]->liveRequests_.load(std::memory_order_relaxed);
        if (load < least) {
          least = load;
          chosen = i;
        }
      }
    }
    t_homeEngine = chosen;
    // The handle value names the engine; the values skipped on the way are
    // never given (handle values stay unique).
    HttpHandle handle = NextHttpHandle();
    while (IndexOf(handle) != chosen) handle = NextHttpHandle();
    return Of(handle).OpenRequest(connection, verb, path, flags, context, handle);
  }

  bool SetStatusCallback(HttpHandle handle, HttpStatusCallback callback) override {
    if (!Shared(handle)) return Of(handle).SetStatusCallback(handle, std::move(callback));
    return OnEveryCopy(handle, [&](Engine& engine) { return engine.SetStatusCallback(handle, callback); });
  }

  // A driver sets its options on the shared connection before each request:
  // the value the copies have already is not set again in every engine
  // (each set waits for that engine's mutex, which its thread at work holds
  // often). That look-up is shared among the callers of every engine.
  bool SetOption(HttpHandle handle, HttpOption option, std::uint64_t value) override {
    if (!Shared(handle)) return Of(handle).SetOption(handle, option, value);
    const auto key = std::make_pair(handle, option);
    // Whether every copy holds the value already (sharedOptionsMutex_ held);
    // looked at again once the lock is exclusive, another caller may have set it.
    const auto held = [&] {
      const auto found = sharedOptions_.find(key);
      if (found == sharedOptions_.end() || found->second != value) return false;
      SetHttpLastError(0);
      return true;
    };
    {
      std::shared_lock<std::shared_mutex> lock(sharedOptionsMutex_);
      if (held()) return true;
    }
    std::lock_guard<std::shared_mutex> lock(sharedOptionsMutex_);
    if (held()) return true;
    const bool set = OnEveryCopy(handle, [&](Engine& engine) { return engine.SetOption(handle, option, value); });
    if (set) {
      // Values of handles closed under a closed parent stay behind: a bound
      // keeps them few (a handle value is never given twice).
      if (sharedOptions_.size() >= kSharedOptionsKept) sharedOptions_.clear();
      sharedOptions_[key] = value;
    } else {
      sharedOptions_.erase(key);
    }
    return set;
  }

  bool SetTextOption(HttpHandle handle, HttpOption option, const std::string& value) override {
    if (!Shared(handle)) return Of(handle).SetTextOption(handle, option, value);
    return OnEveryCopy(handle, [&](Engine& engine) { return engine.SetTextOption(handle, option, value); });
  }

  bool AddRequestHeaders(HttpHandle request, std::string_view lines, std::uint32_t modes) override {
    return Of(request).AddRequestHeaders(request, lines, modes);
  }
  bool SendRequest(HttpHandle request, std::optional<std::uint64_t> totalLength) override {
    return Pends(request, [&](Engine& engine) { return engine.SendRequest(request, totalLength); });
  }
  bool Write(HttpHandle request, const void* data, std::size_t length, std::size_t* written) override {
    return Pends(request, [&](Engine& engine) { return engine.Write(request, data, length, written); });
  }
  bool EndRequest(HttpHandle request) override {
    return Pends(request, [&](Engine& engine) { return engine.EndRequest(request); });
  }
  bool QueryRawHeaders(HttpHandle request, bool requestHeaders, std::string* block) override {
    return Of(request).QueryRawHeaders(request, requestHeaders, block);
  }
  bool QueryDataAvailable(HttpHandle request, std::uint32_t* count) override {
    return Pends(request, [&](Engine& engine) { return engine.QueryDataAvailable(request, count); });
  }
  bool Read(HttpHandle request, void* buffer, std::size_t length, std::size_t* read) override {
    return Pends(request, [&](Engine& engine) { return engine.Read(request, buffer, length, read); });
  }
  bool BodyComplete(HttpHandle request) override { return Of(request).BodyComplete(request); }

  // A session or connection closes in every engine, its home last: the
  // requests under it in other engines have sent their closing notices when
  // its own goes out, and each engine's close returns after its notices.
  bool CloseHandle(HttpHandle handle) override {
    if (!Shared(handle)) return Of(handle).CloseHandle(handle);
    {
      std::lock_guard<std::shared_mutex> lock(sharedOptionsMutex_);
      for (auto it = sharedOptions_.begin(); it != sharedOptions_.end();) {
        it = it->first.first == handle ? sharedOptions_.erase(it) : std::next(it);
      }
    }
    return OnEveryCopy(handle, [&](Engine& engine) { return engine.CloseHandle(handle); });
  }

  bool WaitForCompletion(const std::function<bool(int)>& completed, int timeoutMs) override {
    if (t_waitEngine == nullptr) return completed(timeoutMs);
    return t_waitEngine->WaitForCompletion(completed, timeoutMs);
  }

  void CallerDone() override {
    const std::uint64_t called = t_called;
    t_called = 0;
    for (std::size_t i = 0; i < engines_.size(); ++i) {
      if ((called & (std::uint64_t{1} << i)) != 0) engines_[i]->CallerDone();
    }
  }

  void SetCookieHook(const HttpCookieHook& hook) {
    for (auto& engine : engines_) engine->SetCookieHook(hook);
  }

  // Each engine has its own pool: the bound is shared out among them.
  void SetMaxConnections(long count) {
    const long engines = static_cast<long>(engines_.size());
    for (auto& engine : engines_) engine->SetMaxConnections(count <= 0 ? 0 : (count + engines - 1) / engines);
  }

 private:
  std::size_t IndexOf(HttpHandle handle) const { return static_cast<std::size_t>(handle % engines_.size()); }

  // The engine of a request (and the home of a session or connection).
  Engine& Of(HttpHandle handle) {
    const std::size_t index = IndexOf(handle);
    t_called |= std::uint64_t{1} << index;
    return *engines_[index];
  }

  // A call that may pend: the thread's next wait is for that engine.
  template <typename Call>
  bool Pends(HttpHandle request, Call call) {
    Engine& engine = Of(request);
    if (call(engine)) return true;
    if (HttpLastError() == http_error::kPending) t_waitEngine = &engine;
    return false;
  }

  // Whether the handle is a live session or connection.
  bool Shared(HttpHandle handle) {
    const std::optional<Kind> kind = engines_[IndexOf(handle)]->KindOf(handle);
    return kind.has_value() && *kind != Kind::kRequest;
  }

  // Calls every copy of a session or connection, the home last: its answer
  // (and last error) is the caller's.
  template <typename Call>
  bool OnEveryCopy(HttpHandle handle, Call call) {
    const std::size_t home = IndexOf(handle);
    for (std::size_t i = 0; i < engines_.size(); ++i) {
      if (i != home) call(*engines_[i]);
    }
    return call(*engines_[home]);
  }

  std::vector<std::unique_ptr<Engine>> engines_;
  // The last value set on every copy of a session or connection, by option.
  std::shared_mutex sharedOptionsMutex_;
  std::map<std::pair<HttpHandle, HttpOption>, std::uint64_t> sharedOptions_;
};

Engines& TheEngines() {
  static Engines* engines = new Engines;  // lives until the process ends
  return *engines;
}

}  // namespace

CurlHttpBackend& CurlHttpBackend::Instance() { return TheEngines(); }

void SetHttpCookieHook(HttpCookieHook hook) { TheEngines().SetCookieHook(hook); }

void SetHttpMaxConnectionsPerServer(long count) { TheEngines().SetMaxConnections(count); }

bool HttpTestSeamsCompiled() { return TestSeamsCompiled(); }

HttpTestSeams ReadHttpTestSeams(bool hooksCompiled) {
  HttpTestSeams seams;
  if (!hooksCompiled) return seams;
  if (const char* ca = std::getenv("ZYLLD_HTTP_CA_FILE"); ca != nullptr) seams.caFile = ca;
  if (const char* mappings = std::getenv("ZYLLD_HTTP_CONNECT_TO"); mappings != nullptr) {
    std::string text = mappings;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      const std::string mapping = Trim(text.substr(start, end - start));
      if (!mapping.empty()) seams.connectTo.push_back(mapping);
      start = end + 1;
    }
  }
  return seams;
}

}  // namespace platform
