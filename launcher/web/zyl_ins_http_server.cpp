/*
 * Runs the daemon's local web server: it settles ports and host, accepts requests on the loopback
 * address and sends back what the front end answers. Configure fills the URL list during
 * construction; Run then blocks its thread in RunInt, which opens the queue, loops in
 * DoReceiveRequests and cleans up until Stop shuts the queue. A request is answered on the network
 * thread that read it, on a worker, or by way of the receive loop; each way passes Screen and then
 * HandleConnection. A share taken in Screen must be given back exactly once, and the queue pointer
 * is shared between threads under queueMutex_.
 */
#include "launcher/web/zyl_ins_http_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/request_caller.h"
#include "launcher/core/logger.h"
#include "launcher/core/service_report.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/web/certified_domain.h"
#include "launcher/web/origin_rule.h"
#include "launcher/web/request_workers.h"
#include "launcher/web/return_code.h"
#include "platform/memory.h"
#include "platform/processors.h"
#include "platform/user.h"

namespace {

constexpr int kMaxPort = 65535;
// System error numbers that UrlAddErrorName can turn into a name for the log. RunInt also uses
// kErrorNotEnoughMemory as its own result when the HTTP layer cannot be set up, whatever the
// exception was.
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorDllInitFailed = 1114;
// A request that finds every worker busy waits this long for one to come
// free before it gets 503: a worker that has just handed its answer on still
// writes its closing log lines, while its client may already send the next
// request.
constexpr std::chrono::milliseconds kWorkerWait{250};

// The request target after its leading "/", split at the first "?"; true
// when there is a "?".
bool SplitTarget(const std::string& target, std::string& urlPath, std::string& urlOption) {
  // An empty target is cut at 0, since substr(1) on an empty string throws. "/iframe?id=1" gives
  // the path "iframe" and the option "id=1"; only the first "?" splits, so "/a?b?c" gives "a" and
  // "b?c".
  const std::string url = target.substr(target.empty() ? 0 : 1);
  const std::size_t question = url.find('?');
  urlPath = url.substr(0, question);
  urlOption = question == std::string::npos ? std::string() : url.substr(question + 1);
  return question != std::string::npos;
}

std::string BoolText(bool value) { return value ? "true" : "false"; }

using ToolBox::Quoted;

// The logged excerpt of a text that came from outside.
std::string Bounded(const std::string& text) { return LogLimits::Excerpt(text); }

// The "returnCode" of a JSON answer, for the request's log line, or "-".
std::string AnswerCode(const std::string& body) {
  // A plain text search, not a JSON parse, so the first "returnCode" in the body counts. For
  // {"returnCode": -2, ...} it skips the colon and the space, stops at the comma and returns "-2".
  // A value that is not a number leaves no digits and gives "-"; at most 12 characters are kept,
  // so the log line stays short.
  const std::string key = "\"returnCode\"";
  std::size_t at = body.find(key);
  if (at == std::string::npos) return "-";
  at = body.find_first_not_of(" :", at + key.size());
  if (at == std::string::npos) return "-";
  const std::size_t end = body.find_first_not_of("-0123456789", at);
  const std::string digits = body.substr(at, (end == std::string::npos ? body.size() : end) - at);
  return digits.empty() ? "-" : digits.substr(0, 12);
}

std::string InstallFolderFile(const std::string& name) {
  std::string folder;
  FileAndFoldersManager::GetFolder(FOLDER_BASE_INSTALL_PATH, folder, true);
  return folder + "/" + name;
}

// The first line of a text file without its line end; false when it cannot
// be opened.
bool ReadFirstLine(const std::string& path, std::string& line) {
  // An empty file still counts as read: line is then empty and the result true, so callers must
  // check the content themselves. The '\r' is removed because getline cuts only at '\n', and a
  // file with Windows line ends would otherwise leave it in the port or host name.
  std::ifstream in(path);
  if (!in) return false;
  line.clear();
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The name of an add-URL failure; empty for a code without one.
std::string UrlAddErrorName(std::uint32_t rc) {
  switch (rc) {
    case kErrorAccessDenied: return "ERROR_ACCESS_DENIED";
    case kErrorNotEnoughMemory: return "ERROR_NOT_ENOUGH_MEMORY";
    case kErrorInvalidParameter: return "ERROR_INVALID_PARAMETER";
    case kErrorAlreadyExists: return "ERROR_ALREADY_EXISTS";
    case kErrorDllInitFailed: return "ERROR_DLL_INIT_FAILED";
    default: return "";
  }
}

// The two forms differ by whether the code has a name: 183 ends in "FAILED:
// ERROR_ALREADY_EXISTS!", while an unlisted 1234 ends in "FAILED! Rc: 1234".
std::string UrlAddResultText(const std::string& url, std::uint32_t rc) {
  const std::string prefix = "[ZYLInsHttpServerWin::RunInt] HttpAddUrl(" + url + ") FAILED";
  const std::string name = UrlAddErrorName(rc);
  return name.empty() ? prefix + "! Rc: " + std::to_string(rc) : prefix + ": " + name + "!";
}

// A request that cannot wait is answered by the network thread that read it
// while one network thread stays free for the connections: one network
// thread per processor the daemon may run on answers, and one more is kept
// (at least the queue's default, at most kMaxNetworkThreads).
platform::HttpQueueLimits DaemonQueueLimits() {
  constexpr unsigned kMaxNetworkThreads = 17;
  platform::HttpQueueLimits limits;
  // With 4 usable processors this asks for 5 threads, of which AnswerHere lets 4 answer at the
  // same time. The clamp needs the queue's default to be no higher than kMaxNetworkThreads, as
  // std::clamp is undefined when its lower bound exceeds the upper one.
  limits.networkThreads =
      std::clamp(platform::UsableProcessorCount() + 1, limits.networkThreads, kMaxNetworkThreads);
  return limits;
}

}  // namespace

// --- Configuration -------------------------------------------------------------------

ZYLInsHttpServer::ZYLInsHttpServer() {
  // The environment goes before the port file, and -1 means "no port" throughout. When both fail,
  // httpUrl stays empty, so Configure adds no HTTP URL, and Run refuses to start.
  httpPort = PortFromEnvironment("ZYLLD_BasePortHttp", "[ZYLInsHttpServer]");
  if (httpPort == -1) httpPort = ResolvePort("server.port.http");
  if (httpPort == -1) {
    // The daemon cannot run without it: said on standard error too.
    ServiceReport::Fatal("[ZYLInsHttpServer] Failed to resolve a valid HTTP port!");
    return;
  }
  // A port from the environment gets its URL too: without it the server
  // would report itself up and serve nothing.
  Logger::Info("[ZYLInsHttpServer] HTTP port in use: [" + std::to_string(httpPort) + "]");
  httpUrl = "http://127.0.0.1:" + std::to_string(httpPort) + "/";
}

ZYLInsHttpServer::~ZYLInsHttpServer() = default;

// Returns -1 both when the variable is unset or empty and when its text is unusable, but warns
// only for the latter. The caller goes on to the port file in either case, so a bad variable does
// not by itself keep the server down.
int ZYLInsHttpServer::PortFromEnvironment(const std::string& variable, const std::string& prefix) {
  const std::string text = ToolBox::GetEnv(variable);
  if (text.empty()) return -1;
  int value = 0;
  if (ToolBox::StringToInt(text, value, 10) && value >= 1 && value <= kMaxPort - 1) return value;
  Logger::Warn(prefix + " Invalid environment variable [" + variable + "]! Its content [" + Bounded(text) +
               "] cannot be converted to integer or is not a valid value (a port must be in [0, " +
               std::to_string(kMaxPort) + "] range)");
  return -1;
}

// Reads a port from the first line of a file in the install folder, the file's name being the key.
// A missing file, one that cannot be opened and a bad value each give -1 with their own log line;
// a text that is not a number is logged as -1, not as whatever the conversion left in value.
int ZYLInsHttpServer::ResolvePort(const std::string& key) {
  const std::string path = InstallFolderFile(key);
  if (!ToolBox::File::IsFile(path)) {
    Logger::Warn("[ZYLInsHttpServer::ResolvePort] The targeted port's file does not exist or isn't a valid file: " +
                 Quoted(path));
    return -1;
  }
  std::string line;
  if (!ReadFirstLine(path, line)) {
    Logger::Error("[ZYLInsHttpServer::ResolvePort] Failed to open this file: " + Quoted(path));
    return -1;
  }
  Logger::Debug("[ZYLInsHttpServer::ResolvePort] Data extracted from file " + Quoted(path) + ": [" + Bounded(line) +
                "]");
  int value = -1;
  const bool converted = ToolBox::StringToInt(line, value, 10);
  // Port 0 would let the system pick any port: nobody could find the server.
  if (!converted || value < 1 || value > kMaxPort) {
    Logger::Error("[ZYLInsHttpServer::ResolvePort] Invalid port value '" + std::to_string(converted ? value : -1) +
                  "'! Its value is not valid. A port must be in [0, " + std::to_string(kMaxPort) + "] range.");
    return -1;
  }
  Logger::Info("[ZYLInsHttpServer::ResolvePort] <" + key + "> port resolved to: [" + std::to_string(value) + "]");
  return value;
}

// The host name used in the HTTPS URL only; the HTTP URL is fixed to 127.0.0.1. A file that is
// missing, cannot be opened or has an empty first line gives kDefaultHost, and a missing one is
// not logged, since it is no error.
std::string ZYLInsHttpServer::LoadDomain() {
  const std::string path = InstallFolderFile("serv.domain");
  if (!ToolBox::File::IsFile(path)) return ZYLInsHttpServerWin::kDefaultHost;
  Logger::Info("[ZYLInsHttpServer::LoadDomain] An HTTP server's domain file was found here: " + Quoted(path));
  std::string line;
  if (!ReadFirstLine(path, line)) {
    Logger::Error("[ZYLInsHttpServer::LoadDomain] Failed to open this file: " + Quoted(path));
    return ZYLInsHttpServerWin::kDefaultHost;
  }
  if (line.empty()) return ZYLInsHttpServerWin::kDefaultHost;
  Logger::Debug("[ZYLInsHttpServer::LoadDomain] Domain to use: [" + line + "]");
  return line;
}

// The daemon's own set-up. The other constructor takes the front end, the worker count and the
// queue limits from its caller, so the same server can run with a different handler or smaller
// limits.
ZYLInsHttpServerWin::ZYLInsHttpServerWin()
    : ZYLInsHttpServerWin(&LauncherFrontEnd::HandleRequest, kMaxWorkers, DaemonQueueLimits()) {}

ZYLInsHttpServerWin::ZYLInsHttpServerWin(FrontEnd frontEnd, std::size_t maxWorkers,
                                         platform::HttpQueueLimits queueLimits)
    : frontEnd_(std::move(frontEnd)),
      maxWorkers_(maxWorkers),
      queueLimits_(queueLimits),
      shares_(CallerShares::Limits{}, platform::CurrentUserId()) {
  Configure();
}

// Runs once, from the constructor, after the base class has settled httpPort and httpUrl.
// Everything it fills, above all urls, is later read by several threads without a lock, so it must
// not be changed while the server runs.
void ZYLInsHttpServerWin::Configure() {
  domain = kDefaultHost;
  bindingStore_ = InstallFolderFile(kBindingStoreName);
  if (!httpUrl.empty()) urls.push_back(httpUrl);
  domain = LoadDomain();
  httpsPort = PortFromEnvironment("ZYLLD_BasePort", "[ZYLInsHttpServerWin]");
  if (httpsPort == -1) httpsPort = ResolvePort("server.port.https");
  if (httpsPort != -1) {
    Logger::Info("[ZYLInsHttpServerWin] HTTPS port in use: [" + std::to_string(httpsPort) + "]");
    httpsUrl = "https://" + domain + ":" + std::to_string(httpsPort) + "/";
  }
  if (httpsPort == -1) return;
  if (httpPort != -1 && httpPort == httpsPort) {
    Logger::Warn("[ZYLInsHttpServerWin] The HTTP and HTTPS ports are setup to the same value [" +
                 std::to_string(httpsPort) + "], HTTPS interface deactivated!");
    // Both values are cleared, so nothing later takes the HTTP port for an HTTPS one. HTTP keeps
    // the port, as its URL is already in the list.
    httpsPort = -1;
    httpsUrl.clear();
    return;
  }
  // HTTPS is served only with a certificate bound to this very port. Without one, httpsPort and
  // httpsUrl keep their values, so httpsActive, not the port, tells whether HTTPS is on. Being in
  // urls also makes the address one of OwnOrigins, from which a POST is accepted.
  if (CheckPortCertificate(httpsPort) && !httpsUrl.empty()) {
    urls.push_back(httpsUrl);
    httpsActive = true;
  }
}

// The stop has to happen in this class: once the base destructor runs, the queue, the workers and
// this StopInt are gone. A server that was never run has no queue, so StopInt returns at once
// without its five-second wait.
ZYLInsHttpServerWin::~ZYLInsHttpServerWin() { Stop(); }

// Walks the stored bindings by index until one carries the Launcher's application id and the
// wanted port. With entries of ours for ports 8443 and 9443 and 9443 wanted, the first is only
// logged and the second ends the search. Entries of other applications are passed over, even on
// the same port. A result other than success or damaged data ends the walk.
bool ZYLInsHttpServerWin::CheckPortCertificate(int port) {
  const std::string prefix = "[ZYLInsHttpServerWin/CheckPortCertificate] ";
  bool seen = false;
  bool bound = false;
  for (std::size_t token = 0; !bound; ++token) {
    platform::CertificateBinding binding;
    const std::uint32_t rc = platform::QueryCertificateBinding(bindingStore_, token, binding);
    if (rc == platform::kHttpInvalidData) {
      // One damaged file does not hide the bindings behind it.
      Logger::Internal(prefix + "HttpQueryServiceConfiguration failed! (" + std::to_string(rc) + ")");
      continue;
    }
    if (rc != platform::kHttpOk) {
      Logger::Internal(prefix + "HttpQueryServiceConfiguration 1st call failed! (" + std::to_string(rc) + ")");
      break;
    }
    const std::string appText = platform::BindingAppId(binding);
    Logger::Internal(prefix + "Service certificate config entry: [" + std::to_string(binding.port) + "/" +
                     Bounded(appText) + "]");
    if (appText != kLauncherAppId) continue;
    seen = true;
    if (binding.port == port) {
      bound = true;
    } else {
      Logger::Debug(prefix + "The SSL certificate is bound to the port [" + std::to_string(binding.port) +
                    "] while the selected port is [" + std::to_string(port) + "]");
    }
  }
  if (!seen) Logger::Debug(prefix + "Cannot find Launcher's certificate.");
  if (bound) {
    Logger::Debug(prefix + "We found the Launcher's certificate properly bound to the given port [" +
                  std::to_string(port) + "]; ready to activate the HTTPS interface.");
    return true;
  }
  Logger::Debug(prefix + "Either we cannot find Launcher's certificate or it isn't bound to the given port [" +
                std::to_string(port) + "]; the HTTPS interface won't be activated.");
  return false;
}

// --- Run and stop --------------------------------------------------------------------

bool ZYLInsHttpServer::Run() {
  // Run blocks until the server has stopped, so it needs a thread of its own. The flag it tests is
  // set by EnterRunning, just before the receive loop, not here.
  if (running.load()) {
    Logger::Debug("[ZYLInsHttpServer::Run] Server already running...");
    return true;
  }
  Logger::Debug("[ZYLInsHttpServer::Run] Server starting...");
  if (httpPort == -1) {
    Logger::Error("[ZYLInsHttpServer::Run] Invalid HTTP port to bind [" + std::to_string(httpPort) + "]!");
    return false;
  }
  const bool result = RunInt();
  Logger::Debug("[ZYLInsHttpServer::Run] Server stopped: [" + BoolText(result) + "]");
  return result;
}

// Test and set happen under the mutex that Stop also takes, so a stop cannot slip in between.
// Either Stop came first and this returns false, or running is already true and Stop clears it,
// which ends the loop. A Run after a Stop therefore leaves the loop before its first request.
bool ZYLInsHttpServer::EnterRunning() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (stopRequested_) return false;
  running.store(true);
  return true;
}

bool ZYLInsHttpServer::Stop() {
  bool wasRunning;
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopRequested_ = true;
    // The exchange tells this call whether it was the one that ended the run. The lock is dropped
    // before StopInt, which may wait for RunInt to finish: a run still starting needs the same
    // mutex in EnterRunning, and would hang there until the wait timed out.
    wasRunning = running.exchange(false);
  }
  bool result = true;
  if (wasRunning) {
    Logger::Debug("[ZYLInsHttpServer::Stop] HTTP server stopping...");
    result = StopInt();
  } else {
    Logger::Internal("[ZYLInsHttpServer::Stop] HTTP server is not running.");
    // A run that is still starting sees the stop before its loop begins; a
    // queue it already opened is shut so that nothing waits on it.
    StopInt();
  }
  Logger::Debug("[ZYLInsHttpServer::Stop] HTTP server stop status: [" + BoolText(result) + "]");
  return result;
}

bool ZYLInsHttpServerWin::StopInt() {
  std::shared_ptr<platform::HttpQueue> queue;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // A copy of the pointer keeps the queue alive during Shutdown, even if RunInt drops its own
    // hold at the same moment.
    queue = hReqQueue;
  }
  if (!running.load() && !queue) return true;  // nothing started yet: the kept stop does the rest
  Logger::Internal("[ZYLInsHttpServerWin::StopInt] Stopping HTTP server...");
  if (queue) queue->Shutdown();
  // RunInt releases this semaphore as its very last step, so getting it means the clean-up is
  // done. After five seconds the call gives up and returns false, while the run may still be
  // finishing its requests.
  if (!runSemaphore.try_acquire_for(std::chrono::milliseconds(5000))) {
    Logger::Error("[ZYLInsHttpServerWin::StopInt] Failed to stop HTTP server! (WAIT_TIMEOUT)");
    return false;
  }
  Logger::Debug("[ZYLInsHttpServerWin::StopInt] HTTP server successfully stopped!");
  return true;
}

bool ZYLInsHttpServerWin::RunInt() {
  std::uint32_t last = 0;
  // Request bodies go back to the system once answered.
  platform::MapLargeBlocksApart();
  try {
    auto queue = std::make_shared<platform::HttpQueue>(bindingStore_, queueLimits_);
    // Created before the hand-over is set, because HandOverAtOnce runs on network threads and uses
    // workers_ straight away.
    workers_ = std::make_unique<RequestWorkers>(maxWorkers_);
    queue->SetHandOver([this](platform::HttpRequest& request) { return HandOverAtOnce(request); });
    Logger::Debug("[ZYLInsHttpServerWin::RunInt] HTTP layer successfully initialized!");
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      // From here on Stop, on another thread, can find the queue and shut it. A stop that came
      // earlier found none and is caught by EnterRunning instead.
      hReqQueue = queue;
    }
    Logger::Debug("[ZYLInsHttpServerWin::RunInt] HttpCreateHttpHandle succeeded!");
  } catch (const std::exception&) {
    // The loop is then skipped but the clean-up still runs, perhaps with no workers or no queue;
    // hence its null checks.
    last = kErrorNotEnoughMemory;
    Logger::Error("[ZYLInsHttpServerWin::RunInt] HttpInitialize failed: " + std::to_string(last));
  }
  if (last == 0) {
    std::string failures;
    bool served = false;
    for (const std::string& url : urls) {
      Logger::Debug("[ZYLInsHttpServerWin::RunInt] Trying to add URL: " + url);
      // Read without queueMutex_, since only RunInt, on this thread, changes hReqQueue. A URL that
      // fails does not stop the others: HTTP can be served although HTTPS was refused, and the
      // reverse.
      const std::uint32_t rc = hReqQueue->AddUrl(url);
      if (rc == 0) {
        Logger::Debug("[ZYLInsHttpServerWin::RunInt] HttpAddUrl succeeded: " + url);
        served = true;
      } else {
        Logger::Error(UrlAddResultText(url, rc));
        const std::string name = UrlAddErrorName(rc);
        failures += (failures.empty() ? "" : ", ") + url + " " + (name.empty() ? "Rc " + std::to_string(rc) : name);
      }
    }
    // The server runs on without a URL (the kernel service's way), but a
    // daemon that serves nothing must not look healthy to the service
    // manager: its status and standard error say so.
    if (!served && !urls.empty()) {
      ServiceReport::Crippled("[ZYLInsHttpServerWin::RunInt] The daemon serves no URL and runs on serving nothing: " +
                                  failures,
                              "serves no URL (" + failures + ")");
    }
    Logger::ThrowEvent(Logger::kInfo, std::to_string(httpsActive ? httpsPort : httpPort), 2, false);
    last = DoReceiveRequests();
    if (last != 0) {
      Logger::Error("[ZYLInsHttpServerWin::RunInt] DoReceiveRequests failed: " + std::to_string(last));
    } else {
      Logger::Debug("[ZYLInsHttpServerWin::RunInt] DoReceiveRequests succeeded!");
    }
  }

  // Clean-up, on every path. The workers end before the queue closes, so
  // every request that was handed on gets its answer.
  Logger::ThrowEvent(Logger::kInfo, "", 3, false);
  if (workers_) workers_->Join();
  std::shared_ptr<platform::HttpQueue> queue;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Taken away under the lock, so an answer sent from now on finds no queue and gets
    // kHttpConnectionInvalid in SendHttpResponse.
    queue = std::move(hReqQueue);
    hReqQueue.reset();
  }
  // A request answered on a network thread may still hold the queue; the
  // last hold must be this thread's, for the queue ends those threads.
  while (answeringHere_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (queue) {
    for (const std::string& url : urls) {
      const std::uint32_t rc = queue->RemoveUrl(url);
      if (rc != 0) {
        Logger::Error("[ZYLInsHttpServerWin::RunInt] HttpRemoveUrl failed [" + std::to_string(rc) + "]!");
      } else {
        Logger::Debug("[ZYLInsHttpServerWin::RunInt] URL removed: " + url);
      }
    }
    queue.reset();  // closes every connection and ends the network threads
    Logger::Debug("[ZYLInsHttpServerWin::RunInt] HTTP Queue Handle closed!");
  }
  // Only after the queue is gone: its network threads call HandOverAtOnce, which uses workers_, so
  // the pool has to outlive them.
  workers_.reset();
  Logger::Debug("[ZYLInsHttpServerWin::RunInt] HttpTerminate succeeded!");
  // One release per run, the count never above one (a stop that came before
  // the loop did not wait for it).
  (void)runSemaphore.try_acquire();
  runSemaphore.release();
  return last == 0;
}

// Serves the requests that HandOverAtOnce left to the loop. It may wait up to kWorkerWait for a
// free worker, which a network thread should not do. An abort or an ordinary stop returns 0.
std::uint32_t ZYLInsHttpServerWin::DoReceiveRequests() {
  Logger::Debug("[ZYLInsHttpServerWin::DoReceiveRequests] Started");
  if (!EnterRunning()) {
    Logger::Debug("[ZYLInsHttpServerWin::DoReceiveRequests] HTTP server loop break!");
    Logger::Debug("[ZYLInsHttpServerWin::DoReceiveRequests] Server is shutdown...");
    return 0;
  }
  std::uint32_t rc = 0;
  // An optional, so that the scope can end and begin in the middle of a pass: it is dropped before
  // the blocking Receive, so waiting is charged to nobody, and opened again once the sender is
  // known.
  std::optional<RequestCaller::Scope> caller;
  while (running.load()) {
    Logger::Debug("[ZYLInsHttpServerWin::DoReceiveRequests] Waiting for request...");
    platform::HttpRequest request;
    caller.reset();
    rc = hReqQueue->Receive(request);
    // What the loop logs about a request (up to its next wait, which the
    // request's hand-over brought about) draws on its sender's share.
    caller.emplace(request.peerUid);
    if (rc != 0) {
      Logger::Debug("[ZYLInsHttpServerWin::DoReceiveRequests] HttpReceiveHttpRequest aborted (ERROR_OPERATION_ABORTED)!");
      if (rc == platform::kHttpOperationAborted) break;
      continue;
    }
    bool mayWait = false;
    if (Screen(request, mayWait)) {
      // The task gets its own copy of the request: the local one ends with this pass, and is still
      // needed below for the refusal if no worker comes free.
      const bool started =
          workers_->TryRun([this, request, mayWait] { HandleConnection(request, mayWait); }, kWorkerWait);
      if (!started) {
        // Screen took this share and HandleConnection, which would have given it back, never ran.
        // Without this line the account would lose one place with each such refusal, until all its
        // requests were refused.
        shares_.Give(request.peerUid, mayWait);
        Logger::Warn("[ZYLInsHttpServerWin::DoReceiveRequests] Too many requests are being handled (" +
                     std::to_string(maxWorkers_) + "); request refused with 503.");
        SendHttpResponse(request, 503, "Service Unavailable", "", "");
      }
    }
    // Only now may a later request pass this one on the direct way.
    for (int left = toLoop_.load(); left > 0 && !toLoop_.compare_exchange_weak(left, left - 1);) {
    }
  }
  Logger::Debug("[ZYLInsHttpServerWin::DoReceiveRequests] HTTP server loop break!");
  // Another code is returned only when the last Receive failed for a different reason and running
  // was cleared before the next try; as long as the server runs, such a failure just leads to
  // another Receive.
  if (rc == platform::kHttpOperationAborted || rc == 0) {
    Logger::Debug("[ZYLInsHttpServerWin::DoReceiveRequests] Server is shutdown...");
    return 0;
  }
  return rc;
}

// True means that the request may be handled and that a share is now held, which the caller must
// pass on to HandleConnection or give back. False means that the refusal has already been sent, so
// the caller must not answer again. Admit comes first, so a request it refuses takes no share.
bool ZYLInsHttpServerWin::Screen(const platform::HttpRequest& request, bool& mayWait) {
  Logger::Debug("[ZYLInsHttpServerWin::DoReceiveRequests] Request caught with URL " + Bounded(request.fullUrl) +
                "! (byteRead: " + std::to_string(request.target.size() + request.body.size()) + ")");
  if (!Admit(request)) return false;
  std::string urlPath;
  std::string urlOption;
  SplitTarget(request.target, urlPath, urlOption);
  mayWait = LauncherFrontEnd::MayWait(urlPath, request.body);
  if (!shares_.TryTake(request.peerUid, mayWait)) {
    Logger::Warn("[ZYLInsHttpServerWin::DoReceiveRequests] The account [" + std::to_string(request.peerUid) +
                 "] holds its whole share of the requests handled at once" +
                 (mayWait ? " (or of those that may wait)" : "") + "; request refused with 503.");
    SendHttpResponse(request, 503, "Service Unavailable", "", "");
    return false;
  }
  return true;
}

// Called by the queue on the network thread that read the request. True means the request is taken
// care of, false leaves it to the receive loop. It tries to answer on this thread first, then to
// pass the request to a worker.
bool ZYLInsHttpServerWin::HandOverAtOnce(platform::HttpRequest& request) {
  // Requests left to the loop go first: while one waits there, later ones
  // queue behind it.
  if (!running.load() || toLoop_.load() > 0) {
    // toLoop_ keeps the order of arrival. If A finds no worker, it becomes 1; B sees that and goes
    // to the loop too, making 2. The loop takes one off after dealing with each, and only at 0 may
    // C go the direct way. Requests that arrive before the loop has begun are counted in the same
    // way.
    ++toLoop_;
    return false;
  }
  if (AnswerHere(request)) return true;
  // Moved into a shared holder, so that both the task and this function can reach it: if no worker
  // takes the task, the request is moved back below, as the loop still has to serve it. After a
  // successful hand-over it must not be touched here.
  auto held = std::make_shared<platform::HttpRequest>(std::move(request));
  const bool started = workers_->TryRun([this, held] {
    bool mayWait = false;
    {
      const RequestCaller::Scope caller(held->peerUid);
      if (!Screen(*held, mayWait)) return;
    }
    HandleConnection(*held, mayWait);
  });
  // Every worker is busy: the receive loop takes the request and waits for one.
  if (!started) {
    request = std::move(*held);
    ++toLoop_;
  }
  return started;
}

// True means the request is done with, be it answered or refused by Screen; false means nothing
// was done with it and another way must be found. Requests that may wait are turned down here,
// because they would tie up a network thread.
bool ZYLInsHttpServerWin::AnswerHere(const platform::HttpRequest& request) {
  const unsigned threads = std::max(1u, queueLimits_.networkThreads);
  std::string urlPath;
  std::string urlOption;
  SplitTarget(request.target, urlPath, urlOption);
  if (LauncherFrontEnd::MayWait(urlPath, request.body)) return false;
  unsigned inside = answeringHere_.load();
  do {
    // Keeps one network thread free for the connections: with 5 threads a fourth answer may start
    // (3 + 1 < 5), a fifth may not (4 + 1 >= 5), and with a single thread none may. A failed
    // exchange reloads inside, so the limit is tested again on the current count and two threads
    // cannot both take the last place.
    if (inside + 1 >= threads) return false;
  } while (!answeringHere_.compare_exchange_weak(inside, inside + 1));
  // Takes the count down on every way out, an exception included. RunInt waits for it to reach 0
  // before it closes the queue, so one missed decrement would keep the shutdown waiting for ever.
  struct Leave {
    std::atomic<unsigned>& count;
    ~Leave() { --count; }
  } leave{answeringHere_};
  bool mayWait = false;
  {
    const RequestCaller::Scope caller(request.peerUid);
    if (!Screen(request, mayWait)) return true;
  }
  HandleConnection(request, mayWait);
  return true;
}

bool ZYLInsHttpServerWin::Admit(const platform::HttpRequest& request) {
  const std::string prefix = "[ZYLInsHttpServerWin::DoReceiveRequests] ";
  bool loopback;
  if (request.localIsIpv6) {
    Logger::Debug(prefix + "IPV6 mode!");
    loopback = request.localAddress == "::1";
  } else {
    Logger::Debug(prefix + "IPV4 mode!");
    loopback = request.localAddress == "127.0.0.1";
  }
  const std::string address = request.localAddress.empty() ? "NULL" : request.localAddress;
  Logger::Debug(prefix + "HttpReceiveHttpRequest successful! (local ip: " + address + ")");
  if (!loopback) {
    Logger::Debug(prefix + "Invalid IP address: " + address + ". Only Loopback is allowed");
    SendHttpResponse(request, 401, "Unauthorized", "", "");
    return false;
  }
  if (request.versionMajor != 1 || request.versionMinor != 1) {
    Logger::Debug(prefix + "Invalid HTTP version: " + std::to_string(request.versionMajor) + "." +
                  std::to_string(request.versionMinor));
    const std::uint32_t rc = SendHttpResponse(request, 505, "HTTP Version not supported", "", "");
    if (rc != 0) {
      Logger::Warn(prefix + "Failed to send HTTP 505 response due to error: " + std::to_string(rc));
    }
    return false;
  }
  // Only a POST that names an origin is tested, against the server's own addresses and the
  // certified domain. A POST without one passes, as do other verbs; for those, CorsHeaders decides
  // whether a browser lets the calling page read the answer.
  if (request.verb == "POST" && request.hasOrigin &&
      !IsAllowedOrigin(request.origin, OwnOrigins(), CertifiedDomain())) {
    Logger::Warn(prefix + "Refused a POST from the origin [" + Bounded(request.origin) + "]: it is not allowed.");
    SendHttpResponse(request, 403, "Forbidden", "", "");
    return false;
  }
  if (request.body.empty()) {
    Logger::Debug(prefix + "No body to get for this request!");
  } else {
    Logger::Debug(prefix + "Trying to retrieve the body of the request. Count: [1]...");
  }
  return true;
}

// --- The workers ---------------------------------------------------------------------

FrontEndResponse ZYLInsHttpServerWin::AnswerFor(const platform::HttpRequest& request, unsigned& status,
                                                std::string& reason) {
  const std::string prefix = "[ZYLInsHttpServerWin::HandleConnection] ";
  try {
    std::string urlPath;
    std::string urlOption;
    SplitTarget(request.target, urlPath, urlOption);
    const std::string verb = VerbToString(request.verb);
    // What the request asks, once (the closing line says how it ended).
    if (Logger::IsOn(Logger::kDebug)) {
      Logger::Debug(prefix + "urlPath: " + Quoted(Bounded(urlPath)) + " // urlOption: [" + Bounded(urlOption) +
                        "] // reqVerb: " + verb + " // reqBody: " + Bounded(request.body),
                    true);
    }
    // Status and reason are set only after the front end has returned. If it throws, the catch
    // below logs the exception and the client still gets an answer: status 500 with a JSON body of
    // return code 13. The front end sees the verb as VerbToString gives it, not as it was sent.
    FrontEndResponse answer = frontEnd_(urlPath, urlOption, request.body, verb);
    status = 200;
    reason = "OK";
    return answer;
  } catch (...) {
    ToolBox::LogExceptionPtr(std::current_exception(), prefix + "Exception thrown: ", true);
  }
  status = 500;
  reason = "InternalError";
  return {"application/json", ReturnCode::BuildJSONReponseObject(13, nullptr, "")};
}

// Needs a share already taken by Screen for the same account and the same mayWait: share takes
// over that hold and gives it back on every way out, or earlier through Release. The scope also
// carries callerGone, which the scopes opened for screening do not.
void ZYLInsHttpServerWin::HandleConnection(const platform::HttpRequest& request, bool mayWait) {
  const RequestCaller::Scope caller(request.peerUid, request.callerGone);
  CallerShares::Taken share(shares_, request.peerUid, mayWait);
  const std::string prefix = "[ZYLInsHttpServerWin::HandleConnection] ";
  const std::string id = std::to_string(request.id);
  ToolBox::Timer timer(true);
  // Stays 0 when the server was already stopping, so a 0 in the closing log line marks a request
  // that did not reach the front end.
  unsigned status = 0;
  std::string code = "-";
  try {
    if (!running.load()) {
      Logger::Warn(prefix + "The HTTP server is being stopped. Request can't be processed.");
    } else {
      std::string reason;
      status = 200;
      const FrontEndResponse answer = AnswerFor(request, status, reason);
      // The work is done: the account's next request may come as soon as it
      // has this answer.
      share.Release();
      code = AnswerCode(answer.body);
      const std::uint32_t rc = SendHttpResponse(request, status, reason, answer.body, answer.contentType);
      if (rc != 0) Logger::Error(prefix + "SendHttpResponse failed! (rc: " + std::to_string(rc) + ")");
    }
  } catch (...) {
    ToolBox::LogExceptionPtr(std::current_exception(), prefix + "Exception thrown: ", true);
  }
  timer.Stop();
  // One line per request for the operator: what was asked and how it ended.
  if (Logger::IsOn(Logger::kDebug)) {
    // The query is cut off here; the debug line in AnswerFor has it as urlOption.
    const std::string target = request.target.substr(0, request.target.find('?'));
    Logger::Debug(prefix + "Request handled [id: " + id + "] " + VerbToString(request.verb) + " " +
                  Quoted(Bounded(target)) + " -> " + std::to_string(status) + " (code " + code + ") in " +
                  timer.ToString());
  }
}

std::vector<std::string> ZYLInsHttpServerWin::OwnOrigins() const {
  std::vector<std::string> origins;
  for (const std::string& url : urls) origins.push_back(url.substr(0, url.size() - 1));  // without the "/"
  return origins;
}

std::vector<std::pair<std::string, std::string>> ZYLInsHttpServerWin::CorsHeaders(
    const platform::HttpRequest& request) const {
  std::vector<std::pair<std::string, std::string>> headers;
  // The caller's own origin is sent back, not "*", and only if it is allowed. For another origin
  // the header is missing, and a browser then keeps the answer from the page's script.
  if (request.hasOrigin && IsAllowedOrigin(request.origin, OwnOrigins(), CertifiedDomain())) {
    headers.emplace_back("Access-Control-Allow-Origin", request.origin);
  }
  headers.emplace_back("Access-Control-Allow-Methods", "POST, GET");
  return headers;
}

std::uint32_t ZYLInsHttpServerWin::SendHttpResponse(const platform::HttpRequest& request, unsigned status,
                                                    std::string reason, const std::string& body,
                                                    const std::string& contentType) {
  const std::string prefix = "[ZYLInsHttpServerWin::SendHttpResponse] ";
  if (Logger::IsOn(Logger::kInternal))
    Logger::Internal(prefix + "Trying to send packet:\n\n#With this HTTP_REQUEST:\n-ConnectionId:[" +
                       std::to_string(request.connectionId) + "]\n-RequestId:[" + std::to_string(request.id) +
                       "]\n-Verb:[" + Bounded(request.verb) + "]\n-pRawUrl:[" + Bounded(request.target) +
                       "]\n#With this content:\n[" + Bounded(body) + "]",
                   true);
  if (reason.empty()) {
    Logger::Warn(prefix + "No reason has been given :'(... Using placeholder value.");
    reason = "NO_REASON";
  }
  platform::HttpResponse response;
  response.status = status;
  response.reason = reason;
  response.contentType = contentType;
  response.headers = CorsHeaders(request);
  response.body = body;
  if (!contentType.empty()) Logger::Deep(prefix + "Header [1]: " + contentType);
  for (const auto& [name, value] : response.headers) {
    Logger::Deep(prefix + "Unknown header: " + name + "=" + Bounded(value));
  }
  std::shared_ptr<platform::HttpQueue> queue;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // The copy keeps the queue alive during Send, and the lock is not held while sending, so
    // workers with answers ready do not wait for each other. RunInt relies on such copies being
    // gone before it closes the queue: it joins the workers and waits for answeringHere_ to reach
    // 0.
    queue = hReqQueue;
  }
  const std::uint32_t rc = queue ? queue->Send(request.id, response) : platform::kHttpConnectionInvalid;
  if (rc != 0) Logger::Error(prefix + "HttpSendHttpResponse failed! (rc: " + std::to_string(rc) + ")");
  return rc;
}

// The comparison is exact, as HTTP methods are case-sensitive: "GET" comes back unchanged, "get"
// becomes the unknown text. The front end and the closing log line therefore see one of these
// names or that fixed text, never free text from the client.
std::string ZYLInsHttpServerWin::VerbToString(const std::string& verb) {
  static const char* const kKnown[] = {"OPTIONS", "GET",      "HEAD",      "POST",  "PUT",  "DELETE",
                                       "TRACE",   "CONNECT",  "TRACK",     "MOVE",  "COPY", "PROPFIND",
                                       "PROPPATCH", "MKCOL",  "LOCK",      "UNLOCK", "SEARCH"};
  for (const char* known : kKnown) {
    if (verb == known) return verb;
  }
  return "(HTTPError::UnknownVerb)";
}
