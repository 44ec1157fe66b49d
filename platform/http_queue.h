// The HTTP request queue: the Linux stand-in for the kernel HTTP service that
// the daemon's loopback server runs on. It is built on Boost.Beast/Asio, with
// OpenSSL for HTTPS, and does what the kernel service does for its callers:
//
// - it listens only where a registered URL says: "http://127.0.0.1:P/" on
//   127.0.0.1, a URL with a host name ("https://name:P/") on 127.0.0.1 and,
//   when the machine has it, ::1;
// - it reads and parses whole requests (chunked bodies, "Expect:
//   100-continue") and hands each one to Receive; Send writes the answer,
//   adding "Date" and "Content-Length", and answers on one keep-alive
//   connection stay in request order (the next request of a connection is
//   read only once the answer to the previous one is written);
// - it refuses by itself, without handing anything on: a request whose Host
//   header does not name the URL it arrived on (400), a malformed request or
//   a target that is not a path (400), a header block over the cap (431), a
//   body over the cap (413);
// - Shutdown ends a pending Receive, and every later one, with
//   kHttpOperationAborted, and stops accepting; requests already received can
//   still be answered until the queue is destroyed, which closes everything.
//
// Every connection has deadlines (the TLS handshake, the header block, the
// body, an idle keep-alive connection, a write), and the number of open
// connections is capped, in all and per account that owns the client's
// socket: a connection beyond either cap is closed at once. So are the body
// bytes held at once (from a request's header, by its length, or the body
// cap for a chunked body, until its answer is written), in all and per
// account: a request beyond either gets 503 and its connection closes. All
// network work runs on a small fixed number of threads of the queue's own.
//
// HTTPS certificates come from the binding store: a folder (root-owned, in
// the daemon's installation) holding one file per binding, each a few
// "name=value" lines:
//
//   port=48461
//   appid=ABE50F2E-4C3C-4406-B075-7E691CA543
//   certificate=/path/to/server-chain.pem
//   key=/path/to/server-key.pem
//
// Files are taken in byte order of their names; names beginning with "." are
// skipped. A binding file and its folder must be owned by root or by the
// process's own user and be writable by nobody else; a file that is not a
// regular file, is a link, is larger than 4 KiB, misses one of the four
// names or carries a port outside 1..65535 is refused.
//
// Results are numbered like the kernel service's, so the server's log lines
// keep their meaning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipe.h"

namespace platform {

inline constexpr std::uint32_t kHttpOk = 0;
inline constexpr std::uint32_t kHttpAccessDenied = 5;
inline constexpr std::uint32_t kHttpNotEnoughMemory = 8;
inline constexpr std::uint32_t kHttpInvalidParameter = 87;
inline constexpr std::uint32_t kHttpAlreadyExists = 183;
inline constexpr std::uint32_t kHttpNoMoreItems = 259;
inline constexpr std::uint32_t kHttpOperationAborted = 995;
inline constexpr std::uint32_t kHttpNotFound = 1168;
inline constexpr std::uint32_t kHttpConnectionInvalid = 1229;
inline constexpr std::uint32_t kHttpInvalidData = 13;
inline constexpr std::uint32_t kUnknownPeer = 0xFFFFFFFFu;

// One whole request as Receive hands it on.
struct HttpRequest {
  std::uint64_t id = 0;            // never 0 for a received request
  std::uint64_t connectionId = 0;
  unsigned versionMajor = 0;
  unsigned versionMinor = 0;
  std::string verb;                // as sent ("GET", "POST", ...)
  std::string target;              // as sent: the path and the query
  std::string fullUrl;             // scheme://host:port + target
  std::string localAddress;        // where the request arrived, e.g. "127.0.0.1"
  bool localIsIpv6 = false;
  // The account that owns the client's socket (the kernel's socket table);
  // kUnknownPeer when it could not be found.
  std::uint32_t peerUid = kUnknownPeer;
  bool hasOrigin = false;
  std::string origin;              // the "Origin" header when hasOrigin
  std::string body;
  // Signalled when the client leaves (closes or resets its connection)
  // before the request has its answer; never signalled afterwards.
  std::shared_ptr<const StopEvent> callerGone;
};

struct HttpResponse {
  unsigned status = 200;
  std::string reason;
  std::string contentType;         // no Content-Type header when empty
  std::vector<std::pair<std::string, std::string>> headers;  // in this order
  std::string body;
};

struct HttpQueueLimits {
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 1024 * 1024;
  std::size_t maxConnections = 512;
  // Of those, at most this many for one account (peerUid); an unknown peer
  // counts as one account.
  std::size_t maxConnectionsPerCaller = 128;
  std::size_t maxBodyBytesHeld = 64 * 1024 * 1024;
  std::size_t maxBodyBytesHeldPerCaller = 8 * 1024 * 1024;
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds headerTimeout{10000};   // from the first wait for a request to its whole header
  std::chrono::milliseconds bodyTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
  unsigned networkThreads = 4;
};

struct CertificateBinding {
  int port = 0;
  std::string appId;
  std::string certificateFile;
  std::string keyFile;
};

// Binding number `token` (from 0, in name order) of the store: kHttpOk with
// the binding, kHttpNoMoreItems past the last one, kHttpInvalidData for a
// file that breaks the rules above, kHttpAccessDenied for a folder that
// does. A missing folder holds no binding.
std::uint32_t QueryCertificateBinding(const std::string& storeFolder, std::size_t token, CertificateBinding& out);

// The binding's application identifier in the form it is compared in (the
// daemon choosing its binding, the diagnostics finding it): upper case.
std::string BindingAppId(const CertificateBinding& binding);

class HttpQueue {
 public:
  // The queue starts its network threads at once; nothing listens until a
  // URL is added.
  explicit HttpQueue(std::string bindingStore, HttpQueueLimits limits = {});
  ~HttpQueue();
  HttpQueue(const HttpQueue&) = delete;
  HttpQueue& operator=(const HttpQueue&) = delete;

  // Starts listening for a URL "http://HOST:PORT/" or "https://HOST:PORT/".
  // kHttpAlreadyExists when the URL is registered already or its port is
  // taken, kHttpAccessDenied when binding is not allowed, kHttpNotFound for
  // an HTTPS URL without a usable binding for its port, kHttpInvalidParameter
  // for a URL of another form.
  std::uint32_t AddUrl(const std::string& url);
  // Stops listening for it; kHttpNotFound when it was not registered.
  std::uint32_t RemoveUrl(const std::string& url);

  // A request that arrives is first offered to `handOver`, on the network
  // thread that read it: when it takes the request (returns true, having
  // moved it away) Receive never sees it; otherwise it waits for Receive.
  // This spares the wake-up of a receiving thread where the caller can hand
  // the request on at once. Set it before the first URL is added.
  using HandOver = std::function<bool(HttpRequest& request)>;
  void SetHandOver(HandOver handOver);

  // Blocks until a whole request arrived (kHttpOk) or the queue is shut down
  // (kHttpOperationAborted).
  std::uint32_t Receive(HttpRequest& request);
  // Answers a received request once; kHttpConnectionInvalid when the request
  // is unknown, already answered or its connection is gone. Safe from any
  // thread.
  std::uint32_t Send(std::uint64_t requestId, const HttpResponse& response);

  // Ends pending and later receives, stops accepting. Safe from any thread,
  // any number of times, also before the first Receive.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses `bytes` as one request that arrived for `url` (the fuzz target's
// way into the same parsing and checks the queue applies, without sockets).
// kHttpOk with the request, or the HTTP status the queue would answer with
// (400, 413, 431); an incomplete request gives 400.
unsigned ParseHttpRequestForTests(const std::string& url, const std::string& bytes, const HttpQueueLimits& limits,
                                  HttpRequest& request);

}  // namespace platform
