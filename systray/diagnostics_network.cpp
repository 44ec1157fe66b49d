// The diagnostics' checks over the network stack: the daemon's served page
// through the HTTP client layer, the resolution of the HTTPS host name with
// one connection per address, and the desktop's proxy settings with their
// automatic configuration script.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/http_client.h"
#include "platform/proxy_script.h"
#include "platform/proxy_settings.h"
#include "platform/tcp_socket.h"
#include "systray/diagnostics.h"

namespace systray {

namespace {

constexpr const char* kAgent = "VqLauncher Tester Client";
// Appended to the URL given to CheckHttpConnection, which therefore has to come without a trailing
// slash; CheckProxyScript asks the script about the same page.
constexpr const char* kServedPage = "/iframe";
// Used in two places: as the layer's receive, send and connect time-outs in Fetch, and as the
// deadline of one address in CheckUrlResolution.
constexpr std::uint64_t kStepTimeoutMs = 5000;
// A pending step of the layer ends by its own time-outs; this bounds the wait
// should a notice never come.
constexpr auto kNoticeWait = std::chrono::seconds(30);
// A proxy script is a small text; a longer one is not read.
constexpr std::size_t kMaxProxyScriptBytes = 1024 * 1024;

constexpr std::uint32_t kAccessSystemSettings = 0;
constexpr std::uint32_t kAccessDirect = 1;

// The parts of a URL the checks build ("scheme://host:port/path").
struct UrlParts {
  bool secure = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

bool SplitUrl(const std::string& url, UrlParts& parts) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return false;
  const std::string scheme = url.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https") return false;
  parts.secure = scheme == "https";
  const std::size_t hostStart = schemeEnd + 3;
  // find answers npos when there is no path; the minimum turns that into the end of the string, so
  // the authority is the whole rest and the path stays empty.
  const std::size_t pathStart = std::min(url.find('/', hostStart), url.size());
  std::string authority = url.substr(hostStart, pathStart - hostStart);
  parts.path = url.substr(pathStart);
  unsigned port = parts.secure ? 443 : 80;
  const std::size_t colon = authority.rfind(':');
  // In a bare "[::1]" the last colon belongs to the address: a ']' follows it, so it is not taken
  // for a port separator. In "[::1]:8080" nothing follows but digits, and the port is read.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    // The length limit comes before the conversion: five digits are at most 99999, which
    // std::stoul can hold, and the range check further down turns away what exceeds 65535.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    port = static_cast<unsigned>(std::stoul(digits));
    authority.resize(colon);
  }
  // The layer gets the address without its brackets; the size test keeps a mere "[]" as it is.
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']')
    authority = authority.substr(1, authority.size() - 2);
  if (authority.empty() || port == 0 || port > 65535) return false;
  parts.host = authority;
  parts.port = static_cast<std::uint16_t>(port);
  return true;
}

// One GET through the client layer, step by step as the checks report them.
// Every handle is closed on every path: request, connection, session.
class Fetch {
 public:
  // The step the constructor was in when it ended. kSetUp means that there is no session or
  // connection, kOpenRequest and kSend that this step failed with error(), kDone that an answer is
  // ready for Status and Body.
  enum class Stage { kSetUp, kOpenRequest, kSend, kDone };

  // The whole exchange runs in the constructor, which returns at the first step that fails. stage_
  // is moved on before a step is tried, so that it names the failing step, and the destructor
  // closes whatever handles were opened up to then.
  Fetch(std::uint32_t accessType, const UrlParts& url) : layer_(platform::HttpLayer()) {
    platform::HttpSessionSettings settings;
    settings.userAgent = kAgent;
    settings.accessType = accessType;
    session_ = layer_.OpenSession(settings);
    if (session_ == 0) return;
    connection_ = layer_.Connect(session_, url.host, url.port, nullptr);
    if (connection_ == 0) return;
    layer_.SetOption(connection_, platform::HttpOption::kReceiveTimeout, kStepTimeoutMs);
    layer_.SetOption(connection_, platform::HttpOption::kSendTimeout, kStepTimeoutMs);
    layer_.SetOption(connection_, platform::HttpOption::kConnectTimeout, kStepTimeoutMs);
    stage_ = Stage::kOpenRequest;
    request_ = layer_.OpenRequest(connection_, "GET", url.path, url.secure ? platform::kHttpRequestSecure : 0, nullptr);
    if (request_ == 0) {
      error_ = platform::HttpLastError();
      return;
    }
    layer_.AddRequestHeaders(request_, "Accept: */*", platform::http_add::kAdd | platform::http_add::kReplace);
    // Registered before the request is sent, so that the notice of the first pending step finds
    // its receiver. It may run on another thread, hence the lock; notices other than a completed
    // request are passed over.
    layer_.SetStatusCallback(request_, [this](const platform::HttpNotice& notice) {
      if (notice.status != platform::http_notice::kRequestComplete) return;
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      noticeError_ = notice.error;
      noticeResult_ = notice.result;
      changed_.notify_all();
    });
    stage_ = Stage::kSend;
    // Arm comes before the call, not after it: the notice may arrive before the call returns, and
    // clearing done_ at that point would lose it.
    Arm();
    if (!Complete(layer_.SendRequest(request_, 0))) return;
    Arm();
    if (!Complete(layer_.EndRequest(request_))) return;
    stage_ = Stage::kDone;
  }

  ~Fetch() {
    if (request_ != 0) layer_.CloseHandle(request_);
    if (connection_ != 0) layer_.CloseHandle(connection_);
    if (session_ != 0) layer_.CloseHandle(session_);
  }

  Stage stage() const { return stage_; }
  std::uint32_t error() const { return error_; }

  // The final answer's status; 0 when it cannot be read.
  unsigned Status() {
    std::string block;
    if (!layer_.QueryRawHeaders(request_, false, &block)) return 0;
    // Takes up to three digits after the first space: "HTTP/1.1 404" goes 4, 40, 404. A character
    // that is no digit gives 0, which CheckHttpConnection reports like another wrong status.
    const std::size_t space = block.find(' ');
    if (space == std::string::npos) return 0;
    unsigned status = 0;
    for (std::size_t i = space + 1; i < block.size() && i < space + 4; ++i) {
      if (block[i] < '0' || block[i] > '9') return 0;
      status = status * 10 + static_cast<unsigned>(block[i] - '0');
    }
    return status;
  }

  // The body, up to `limit` bytes; false when it fails or is longer.
  bool Body(std::size_t limit, std::string& body) {
    body.clear();
    // Alternates between asking how much is ready and reading it, until either says 0 bytes. Both
    // calls may answer at once or stay pending; in the second case the number comes with the
    // notice.
    for (;;) {
      std::uint32_t count = 0;
      Arm();
      if (!layer_.QueryDataAvailable(request_, &count)) {
        if (!Wait()) return false;
        count = static_cast<std::uint32_t>(noticeResult_);
      }
      if (count == 0) return true;
      const std::size_t want = std::min<std::size_t>(count, 65536);
      // Compared before the body grows, so the limit also bounds the memory used. A body of
      // exactly `limit` bytes still passes.
      if (body.size() + want > limit) return false;
      const std::size_t at = body.size();
      body.resize(at + want);
      std::size_t read = 0;
      Arm();
      if (!layer_.Read(request_, body.data() + at, want, &read)) {
        if (!Wait()) return false;
        read = static_cast<std::size_t>(noticeResult_);
      }
      // Room for `want` bytes was made ahead of the read; a shorter read cuts the body back to
      // what arrived, so the next piece joins on without a gap.
      body.resize(at + read);
      if (read == 0) return true;
    }
  }

 private:
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }
  // After a call that answered false: waits for its notice when pending.
  bool Wait() {
    // Read first, since it tells a pending call from a failed one; any code but kPending is final
    // and stays in error_ for the report.
    error_ = platform::HttpLastError();
    if (error_ != platform::http_error::kPending) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a notice that came before this wait began: done_ is then already true
    // and the wait ends at once.
    if (!changed_.wait_for(lock, kNoticeWait, [this] { return done_; })) {
      error_ = platform::http_error::kTimeout;
      return false;
    }
    error_ = noticeError_;
    return error_ == 0;
  }
  bool Complete(bool answered) {
    if (answered) return true;
    return Wait();
  }

  platform::HttpBackend& layer_;
  platform::HttpHandle session_ = 0, connection_ = 0, request_ = 0;
  Stage stage_ = Stage::kSetUp;
  std::uint32_t error_ = 0;
  std::mutex mutex_;  // guards the notice's fields below
  std::condition_variable changed_;
  bool done_ = false;
  std::uint32_t noticeError_ = 0;
  std::uint64_t noticeResult_ = 0;
};

}  // namespace

CheckResult DiagnosticChecker::CheckHttpConnection(const std::string& url) {
  UrlParts parts;
  if (!SplitUrl(url + kServedPage, parts)) return CheckResult::CannotCheck;
  Fetch fetch(kAccessSystemSettings, parts);
  switch (fetch.stage()) {
    case Fetch::Stage::kSetUp:
      return CheckResult::CannotCheck;
    case Fetch::Stage::kOpenRequest:
      reporter()->Failure("Failed to connect to the Launcher (HttpOpenRequest " + std::to_string(fetch.error()) + ")");
      return CheckResult::Failed;
    case Fetch::Stage::kSend:
      reporter()->Failure("Failed to connect to the Launcher (HttpSendRequest " + std::to_string(fetch.error()) + ")");
      return CheckResult::Failed;
    case Fetch::Stage::kDone:
      break;
  }
  // A finished exchange is not yet a success: 200 alone passes, and success writes no line here.
  const unsigned status = fetch.Status();
  if (status == 200) return CheckResult::Passed;
  reporter()->Failure("Failed to connect to the Launcher (Header status: " + std::to_string(status) + ")");
  return CheckResult::Failed;
}

// Every address of the host name, in the resolver's order, gets one
// connection with a deadline of its own.
CheckResult DiagnosticChecker::CheckUrlResolution() {
  // httpsPort is -1 until a port is known, and the cast below would turn that into 65535.
  if (httpsPort < 1 || httpsPort > 65535) return CheckResult::CannotCheck;
  const auto port = static_cast<std::uint16_t>(httpsPort);
  std::vector<platform::TcpEndpoint> endpoints;
  bool found = false;
  if (!httpsHostName.empty() && !platform::TcpResolve(httpsHostName.c_str(), port, AF_UNSPEC, false, endpoints)) {
    for (const platform::TcpEndpoint& endpoint : endpoints) {
      const std::string address = platform::TcpAddressText(endpoint);
      if (address.empty()) continue;
      // Set before the connection is tried: the check is about the name resolving, so it passes
      // even when each connection fails. An address whose socket cannot be opened counts as found
      // but gets no line.
      found = true;
      platform::UniqueFd socket;
      if (platform::TcpOpen(endpoint.family, socket)) continue;
      const std::string where = "Connection to the address " + address + " on port " + std::to_string(port);
      if (platform::TcpConnect(socket.Get(), endpoint, platform::TcpDeadlineIn(std::chrono::milliseconds(kStepTimeoutMs))))
        reporter()->Failure(where + " failed.");
      else
        reporter()->Success(where + " successful.");
    }
  }
  if (found) return CheckResult::Passed;
  reporter()->Failure("Launcher URL failed to resolve to any IP. Please reinstall the MSI.");
  return CheckResult::Failed;
}

platform::ProxySettings DiagnosticChecker::ProxySettingsInUse() {
  platform::ProxySettings settings;
  // The variables are consulted only when the desktop's settings cannot be read. A desktop that is
  // readable and has no proxy set still takes precedence over them.
  if (!platform::ReadDesktopProxySettings(settings)) settings = platform::EnvironmentProxySettings();
  return settings;
}

CheckResult DiagnosticChecker::CheckProxy() {
  const platform::ProxySettings settings = ProxySettingsInUse();
  CheckResult result = CheckResult::Passed;
  if (settings.automatic && !settings.scriptUrl.empty()) {
    result = CheckProxyScript(settings.scriptUrl);
    reporter()->Info("Automatic proxy configuration script in use: " + settings.scriptUrl);
  }
  // The manual proxy is judged after the script and can only worsen the result: a host missing
  // from the bypass list makes it Failed, while a listed one leaves the script's result standing,
  // CannotCheck included.
  if (settings.manual && !settings.server.empty()) {
    if (platform::BypassListNames(settings.bypass, httpsHostName)) {
      reporter()->Success("Launcher URL is in the bypass list.");
    } else {
      reporter()->Failure("Vantorix Launcher URL resolution failed.");
      reporter()->Info("Requests to the Vantorix Launcher URL are redirected to a proxy by a local proxy configuration");
      result = CheckResult::Failed;
    }
    reporter()->Info("Proxy server in use: " + settings.server);
  }
  return result;
}

// The script is fetched directly (never through a proxy, never with
// credentials) and evaluated in a child process of its own.
CheckResult DiagnosticChecker::CheckProxyScript(const std::string& scriptUrl) {
  UrlParts parts;
  std::string script;
  if (!SplitUrl(scriptUrl, parts)) return CheckResult::Passed;
  {
    Fetch fetch(kAccessDirect, parts);
    // The order matters: Status and Body need the open request that kDone stands for. A script
    // that cannot be fetched or is too long yields no finding, hence Passed without a line.
    if (fetch.stage() != Fetch::Stage::kDone || fetch.Status() != 200 || !fetch.Body(kMaxProxyScriptBytes, script))
      return CheckResult::Passed;
  }
  const std::string target = "https://" + httpsHostName + ":" + std::to_string(httpsPort) + kServedPage;
  switch (platform::EvaluateProxyScript(script, target, httpsHostName)) {
    case platform::ProxyScriptAnswer::kDirect:
      reporter()->Success("Vantorix Launcher URL is properly resolved by the proxy configuration script.");
      return CheckResult::Passed;
    case platform::ProxyScriptAnswer::kProxy:
      reporter()->Failure("Vantorix Launcher URL resolution failed.");
      reporter()->Info("Requests to the Vantorix Launcher URL are redirected to a proxy by the proxy configuration script.");
      return CheckResult::Failed;
    case platform::ProxyScriptAnswer::kOther:
      return CheckResult::CannotCheck;
    // An evaluation that fails is treated like a script that could not be fetched: Passed, without
    // a line. kOther differs, as there the script did answer, but not in a usable form.
    case platform::ProxyScriptAnswer::kFailed:
      break;
  }
  return CheckResult::Passed;
}

}  // namespace systray
