// The daemon's loopback HTTP(S) server: its configuration (ports, host name,
// whether HTTPS is on), its run and stop, and the way from a received request
// to the front end's answer.
//
// Configuration, read once at construction:
// - the HTTP port from $ZYLLD_BasePortHttp (1..65534), else from the first
//   line of "server.port.http" beside the program (1..65535);
// - the HTTPS port from $ZYLLD_BasePort, else from "server.port.https";
// - the HTTPS host name from the first line of "serv.domain", else
//   kDefaultHost;
// - HTTPS is on only when a binding of the launcher's application id for the
//   HTTPS port is in the binding store (the folder "ssl_bindings" beside the
//   program, see platform/http_queue.h) and the port differs from the HTTP
//   port.
// The HTTP URL is always "http://127.0.0.1:PORT/".
//
// Safety rules of this server, on top of what the request queue refuses:
// - a request not received on 127.0.0.1 or ::1 gets 401, anything but
//   HTTP/1.1 gets 505;
// - a POST whose Origin header is present and not allowed gets 403 and never
//   reaches the front end; answers carry Access-Control-Allow-Origin only
//   with an allowed Origin (see origin_rule.h), never "*";
// - at most kMaxWorkers requests are worked on at once; one more gets 503;
//   so does one beyond its account's share (caller_shares.h);
// - Stop waits for the workers it started.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "launcher/web/caller_shares.h"
#include "launcher/web/launcher_front_end.h"
#include "platform/http_queue.h"

class RequestWorkers;

class ZYLInsHttpServer {
 public:
  virtual ~ZYLInsHttpServer();

  // Blocks the calling thread for the server's life; true after an orderly
  // stop (or at once when it already runs), false without an HTTP port.
  bool Run();
  // From another thread: ends the run, waiting up to 5000 ms for it. A stop
  // that comes before the receive loop started is kept: the loop then ends
  // at once, and a server object never serves after a stop.
  bool Stop();

  // The port of the port file `key` beside the program, or -1.
  int ResolvePort(const std::string& key);
  // The HTTPS host name (never empty).
  std::string LoadDomain();

  std::atomic<bool> running{false};
  int httpPort = -1;
  std::string httpUrl;
  // The HTTPS configuration lives here rather than in the derived class: the
  // daemon's readers (the tray block, the session binder) hold the server
  // through this base.
  bool httpsActive = false;
  std::string domain;
  int httpsPort = -1;
  std::string httpsUrl;
  std::vector<std::string> urls;
  // The names the shared data reads.
  const std::string& httpBaseUrl = httpUrl;
  const std::string& httpsDomain = domain;

 protected:
  ZYLInsHttpServer();
  virtual bool StopInt() = 0;
  virtual bool RunInt() = 0;

  // Turns `running` on unless a stop came first; false then.
  bool EnterRunning();
  // One environment port rule for both variables: 1..65534, else the
  // warning that begins with `prefix`.
  static int PortFromEnvironment(const std::string& variable, const std::string& prefix);

 private:

  std::mutex stopMutex_;  // orders `running` and stopRequested_ between Run and Stop
  bool stopRequested_ = false;
};

class ZYLInsHttpServerWin : public ZYLInsHttpServer {
 public:
  using FrontEnd = std::function<FrontEndResponse(const std::string& urlPath, const std::string& urlOption,
                                                  const std::string& body, const std::string& verb)>;

  static constexpr std::size_t kMaxWorkers = 64;
  static constexpr const char* kDefaultHost = "launcher.quorvane.com";
  static constexpr const char* kLauncherAppId = "ABE50F2E-4C3C-4406-B075-7E691CA543";
  static constexpr const char* kBindingStoreName = "ssl_bindings";

  ZYLInsHttpServerWin();
  // Tests: another front end, other limits.
  ZYLInsHttpServerWin(FrontEnd frontEnd, std::size_t maxWorkers, platform::HttpQueueLimits queueLimits);
  ~ZYLInsHttpServerWin() override;

  bool CheckPortCertificate(int port);
  static std::string VerbToString(const std::string& verb);

  // The answer to one accepted request, as a worker computes it (the fuzz
  // target's way into the routing, without a queue).
  FrontEndResponse AnswerFor(const platform::HttpRequest& request, unsigned& status, std::string& reason);
  // The headers every answer to `request` carries.
  std::vector<std::pair<std::string, std::string>> CorsHeaders(const platform::HttpRequest& request) const;

 protected:
  bool StopInt() override;
  bool RunInt() override;

 private:
  void Configure();
  std::uint32_t DoReceiveRequests();
  // A refusal or pass of the receive loop; true when the request goes on.
  bool Admit(const platform::HttpRequest& request);
  // What the receive loop does with a request before it takes a worker: its
  // log lines, Admit, the account's share (`mayWait` as taken); false when
  // the request was refused (and answered).
  bool Screen(const platform::HttpRequest& request, bool& mayWait);
  // The queue's hand-over, on the network thread that read the request:
  // answered right there when AnswerHere may; otherwise, when a worker is
  // free (or may be started), it gets the request at once and screens it
  // itself, so the request costs one wake-up instead of two
  // (the receive loop's and the worker's) and the screening of many requests
  // runs in parallel. False, with the request left as it was, when every
  // worker is busy: the receive loop then takes it and waits for one.
  bool HandOverAtOnce(platform::HttpRequest& request);
  // A request that cannot wait is answered on the network thread that read
  // it, without a hand-over to a worker and back, while another network
  // thread stays free for the connections: true when it was answered (or
  // refused) here.
  bool AnswerHere(const platform::HttpRequest& request);
  // Works on a request that holds a share of its account (`mayWait` as
  // taken); the share is given back as soon as the answer is ready.
  void HandleConnection(const platform::HttpRequest& request, bool mayWait);
  std::uint32_t SendHttpResponse(const platform::HttpRequest& request, unsigned status, std::string reason,
                                 const std::string& body, const std::string& contentType);
  std::vector<std::string> OwnOrigins() const;

  FrontEnd frontEnd_;
  const std::size_t maxWorkers_;
  const platform::HttpQueueLimits queueLimits_;
  std::string bindingStore_;

  std::mutex queueMutex_;  // guards hReqQueue's pointer (not the queue, which is thread-safe)
  std::shared_ptr<platform::HttpQueue> hReqQueue;
  std::binary_semaphore runSemaphore{0};
  std::unique_ptr<RequestWorkers> workers_;
  CallerShares shares_;
  // Requests the hand-over left to the receive loop that it has not worked
  // on yet.
  std::atomic<int> toLoop_{0};
  // Network threads inside AnswerHere.
  std::atomic<unsigned> answeringHere_{0};
};
