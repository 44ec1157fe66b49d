#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/environment.h"
#include "platform/private_file.h"
#include "platform/process_watch.h"
#include "platform/random.h"
#include "platform/runtime_dir.h"

namespace {

constexpr int kFreePortAttempts = 100;
constexpr std::size_t kCredentialsCap = 4096;
constexpr int kCredentialsWaitMs = 5000;

// Traces of this file go to the HTTP tools' tracer, taken for each call.
class HubTrace {
 public:
  HubTrace() { QALHttpTools::GetArchTracer(&tracer_); }
  ~HubTrace() { ZYLSysTrace::ReleaseTracer(&tracer_); }
  template <typename... Args>
  void Print(const char* format, Args... args) {
    if (tracer_ != nullptr) tracer_->Print(format, args...);
  }

 private:
  ZYLSysTracer* tracer_ = nullptr;
};

int FindFreePortFromZero() {
  int start = 0;
  return ZYLSysFindFreeLocalPort(&start);
}

}  // namespace

int ZYLSysHubPortFromValue(const char* value, int (*findFreePort)()) {
  if (value == nullptr) return 0;
  const int n = std::atoi(value);
  HubTrace trace;
  if (n == 1) {
    const int port = findFreePort();
    trace.Print("[ZYLCommunicationHub] GetZYLCommunicationHubPort Lambda GetFreePort=<%d>", port);
    return port;
  }
  trace.Print("[ZYLCommunicationHub] GetZYLCommunicationHubPort Lambda EnvPort=<%d>", n);
  return n > 1024 && n <= 0xFFFF ? n : 0;
}

int GetZYLCommunicationHubPort() {
  HubTrace().Print("[ZYLCommunicationHub] GetZYLCommunicationHubPort");
  static const int port = [] {
    std::string value;
    const bool set = platform::GetEnvironmentVariable("ZYLCommunicationHub", value);
    return ZYLSysHubPortFromValue(set ? value.c_str() : nullptr, FindFreePortFromZero);
  }();
  HubTrace().Print("[ZYLCommunicationHub] GetZYLCommunicationHubPort END port=<%d>", port);
  return port;
}

bool IsZYLCommunicationHubOn() {
  const bool on = GetZYLCommunicationHubPort() != 0;
  HubTrace().Print("[ZYLCommunicationHub] IsZYLCommunicationHubOn <%s>\n", on ? "TRUE" : "FALSE");
  return on;
}

int SetZYLCommunicationHubEnv(const char* portText) {
  static std::once_flag once;
  std::call_once(once, [portText] {
    HubTrace trace;
    trace.Print("[ZYLCommunicationHub] SetZYLCommunicationHubEnv");
    const int port = GetZYLCommunicationHubPort();
    if (port != 0) {
      const std::string text =
          portText != nullptr && *portText != '\0' ? std::string(portText) : std::to_string(port);
      const std::string proxy = "http://127.0.0.1:" + text;
      const std::string windowsProxy = "http=" + proxy + ";https=" + proxy;
      trace.Print("[ZYLCommunicationHub] SetZYLCommunicationHubEnv Lambda PROXY_WIN=<%s>", windowsProxy.c_str());
      platform::SetEnvironmentVariable("QALHTTP_TYPE_PROXY", windowsProxy);
      platform::SetEnvironmentVariable("DisableQalHttpClientFirstRequest", "1");
      trace.Print("[ZYLCommunicationHub] SetZYLCommunicationHubEnv Lambda PROXY=<127.0.0.1:%s>", text.c_str());
      platform::SetEnvironmentVariable("QALHttpProxy", "127.0.0.1");
      platform::SetEnvironmentVariable("QALHttpProxyPort", text);
    }
    trace.Print("[ZYLCommunicationHub] SetZYLCommunicationHubEnv END");
  });
  return 0;
}

int ZYLSysFindFreeLocalPort(int* start) {
  int holder = 0;
  if (start == nullptr) start = &holder;
  int port = 0;
  for (int attempt = 0; attempt < kFreePortAttempts; ++attempt) {
    const int wanted = *start == 0 ? 0 : *start + 1;
    if (wanted > 0xFFFF) return 0;
    QALSocketConnector connector(static_cast<std::uint16_t>(wanted), 10, kQALFamilyIPv4);
    const unsigned declared = connector.Declare("127.0.0.1");
    port = static_cast<int>(connector.GetPort());
    if (declared == kQALSockOk) return port;
    if (port == 0xFFFF) return port;
    *start = port;
  }
  return 0;
}

int ZYLSysPerfCounterStart(std::int64_t* start) {
  if (start == nullptr) return -1;
  *start = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count();
  return 0;
}

int ZYLSysPerfCounterElapsed(std::int64_t start, std::int64_t* microseconds) {
  if (microseconds == nullptr) return -1;
  std::int64_t now = 0;
  ZYLSysPerfCounterStart(&now);
  *microseconds = (now - start) / 1000;
  return 0;
}

// --- Credentials ------------------------------------------------------------------

std::string ZYLSysHubCredentialsPath(int port) {
  const std::string folder = platform::RuntimeDirectory();
  if (folder.empty() || port <= 0 || port > 0xFFFF) return {};
  return folder + "/meridock-" + std::to_string(port) + ".cred";
}

int ZYLSysWriteHubCredentials(int port, std::string& token) {
  token.clear();
  const std::string path = ZYLSysHubCredentialsPath(port);
  if (path.empty() || platform::MakePrivateFolder(platform::RuntimeDirectory())) return -1;
  const std::string fresh = platform::RandomHex(32);
  if (fresh.empty()) return -1;
  const std::string content = "port=" + std::to_string(port) + "\npid=" + std::to_string(::getpid()) +
                              "\ntoken=" + fresh + "\n";
  if (platform::ReplacePrivateFile(path, content)) return -1;
  token = fresh;
  return 0;
}

namespace {

struct HubCredentials {
  int port = 0;
  long pid = 0;
  std::string token;
};

// port=, pid= and token= lines; false for anything else or a missing one.
bool ParseCredentials(const std::string& content, HubCredentials& out) {
  std::istringstream lines(content);
  std::string line;
  bool port = false, pid = false, token = false;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    const std::string name = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    const bool digits = !value.empty() && value.size() <= 10 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    if (name == "port" && digits) {
      out.port = std::atoi(value.c_str());
      port = true;
    } else if (name == "pid" && digits) {
      out.pid = std::atol(value.c_str());
      pid = true;
    } else if (name == "token" && value.size() == 64 &&
               value.find_first_not_of("0123456789abcdef") == std::string::npos) {
      out.token = value;
      token = true;
    } else {
      return false;
    }
  }
  return port && pid && token;
}

enum class ReadOutcome { kGood, kRefused, kNotYet };

ReadOutcome ReadOnce(int port, HubCredentials& credentials) {
  const std::string path = ZYLSysHubCredentialsPath(port);
  if (path.empty()) return ReadOutcome::kRefused;
  std::string content;
  if (platform::Error error = platform::ReadPrivateFile(path, kCredentialsCap, content)) {
    return error.code == platform::kFileNotFound ? ReadOutcome::kNotYet : ReadOutcome::kRefused;
  }
  if (!ParseCredentials(content, credentials)) return ReadOutcome::kRefused;
  // A file of another port or of a hub that is gone may be replaced by the
  // hub that is starting now.
  if (credentials.port != port || credentials.pid <= 0 ||
      platform::IsProcessGone(static_cast<std::uint32_t>(credentials.pid))) {
    return ReadOutcome::kNotYet;
  }
  return ReadOutcome::kGood;
}

}  // namespace

int ZYLSysRemoveHubCredentials(int port) {
  const std::string path = ZYLSysHubCredentialsPath(port);
  if (path.empty()) return -1;
  std::string content;
  HubCredentials credentials;
  if (platform::ReadPrivateFile(path, kCredentialsCap, content) || !ParseCredentials(content, credentials) ||
      credentials.pid != ::getpid()) {
    return -1;
  }
  return platform::RemoveOwnRegularFile(platform::RuntimeDirectory(), path.substr(path.rfind('/') + 1)) ? -1 : 0;
}

int ZYLSysReadHubCredentials(int port, std::string& token, int waitMs) {
  token.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  for (;;) {
    HubCredentials credentials;
    switch (ReadOnce(port, credentials)) {
      case ReadOutcome::kGood:
        token = credentials.token;
        return 0;
      case ReadOutcome::kRefused:
        return -1;
      case ReadOutcome::kNotYet:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int GetZYLCommunicationHubCredentials(int port, std::string& token) {
  return ZYLSysReadHubCredentials(port, token, kCredentialsWaitMs);
}
