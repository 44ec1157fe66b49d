#include "Sysweld/Meridock.m/hub_program.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_server.h"
#include "Sysweld/Meridock.m/hub_commands.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_watched_process.h"
#include "Sysweld/SecuredSockets/qal_secured_sockets.h"
#include "platform/environment.h"
#include "platform/runtime_dir.h"
#include "platform/service.h"

namespace {

ZYLSysTracer* g_hubTrace = nullptr;

// The port whose credentials file this process published (0: none), for the
// ends that do not pass through the loop's end. The mutex makes publishing
// and removing one step each: an end that comes while the file is being
// written (the parent of a watched child gone at that moment) removes it once
// it is there.
std::mutex g_credentialsMutex;
int g_credentialsPort = 0;  // guarded by g_credentialsMutex

bool PublishCredentials(int port, std::string& token) {
  std::lock_guard lock(g_credentialsMutex);
  if (ZYLSysWriteHubCredentials(port, token) != 0) return false;
  g_credentialsPort = port;
  return true;
}

void RemoveCredentials() {
  std::lock_guard lock(g_credentialsMutex);
  if (g_credentialsPort != 0) ZYLSysRemoveHubCredentials(g_credentialsPort);
  g_credentialsPort = 0;
}

// The main thread's loop (in place of a window message loop): posted work
// runs in order until a quit is asked.
class MainLoop {
 public:
  static MainLoop& Instance() {
    static MainLoop* loop = new MainLoop;  // lives until the process ends
    return *loop;
  }
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return quit_ || !work_.empty(); });
      if (work_.empty()) break;
      std::function<void()> next = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      next();
      lock.lock();
    }
    ended_ = true;
  }
  void Quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake_.notify_all();
  }
  bool Post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (quit_ || ended_) return false;
    work_.push_back(std::move(work));
    wake_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool quit_ = false;
  bool ended_ = false;
};

// An option of the table counts only with a value ("-Name=value").
bool OptionValue(const char* name, std::string& value) {
  int count = 0;
  value.clear();
  return ZYLSysTSGetArg(name, &count, &value) == 0 && count == 1;
}

bool OptionPresent(const char* name) {
  int count = 0;
  return ZYLSysTSGetArg(name, &count, nullptr) == 0;
}

// A decimal option's low 16 bits (0 when absent or not a number).
unsigned LowSixteenBits(const char* name) {
  std::string value;
  int number = 0;
  if (!OptionValue(name, value) || std::sscanf(value.c_str(), "%d", &number) != 1) return 0;
  return static_cast<unsigned>(number) & 0xFFFFu;
}

// The test mode: logs in to the data-management application at `url` and,
// when asked, selects the role and fetches the URL; the status is the exit
// code.
[[noreturn]] void RunTestMode(const std::string& url) {
  ZYLSysLoginRequest login(1, nullptr);
  int status = login.LoginLattix(url.c_str(), nullptr, nullptr, nullptr, 0, nullptr);
  HubTrace("server:Test mode LoginLattix returned %d", status);
  const char* step = "the login";
  if (OptionPresent("KelvaultTestSelectRole") && status >= 0 && status != 2) {
    login.SetSecurityContext(url.c_str(), nullptr, true);
    ZYLSysHTTPCommunication* fetch = new ZYLSysHTTPCommunication(0);
    fetch->SetUrl(url);
    fetch->SetMethod("GET");
    fetch->BeginRequest();
    fetch->EndRequest();
    char* headers = nullptr;
    std::size_t length = 0;
    std::size_t index = 0;
    fetch->GetResponseHeaders(&headers, &length, &index, 22, nullptr);
    std::free(headers);
    while (true) {
      char* piece = nullptr;
      std::size_t size = 0;
      status = fetch->Read(&piece, &size);
      std::free(piece);
      if (status < 0 || size == 0) break;
    }
    fetch->Release();
    HubTrace("server:Test mode last read returned %d", status);
    step = "the last read";
  }
  if (status != 0) std::fprintf(stderr, "Meridock: test mode: %s answered %d\n", step, status);
  std::fflush(nullptr);
  ::_exit(status);
}

// The server thread: the server's main function, directly or as a watched
// child, then the main thread's loop is told to end.
void HubServerThread(int mode, int argc, char** argv) {
  if (mode == 1) {
    ZYLSysProcess::Handle child = nullptr;
    ZYLSysProcess::InstallChild(&child, argc, argv, -1,
                                [](int count, char** values, ZYLSysChildRecord*, void*) {
                                  return HubServerMain(count, values, nullptr, nullptr);
                                },
                                nullptr, HubExitCallback, nullptr);
    if (child == nullptr) HubFatal(2, "unable to run as a watched child", 0, nullptr);
    ZYLSysProcess::UninstallChild(&child);  // after the main function returned
  } else {
    HubServerMain(argc, argv, nullptr, nullptr);
  }
  HubQuit();
}

}  // namespace

bool HubTracing() {
  return g_hubTrace != nullptr && g_hubTrace->IsBound() && g_hubTrace->IsEnabled() && g_hubTrace->IsActive();
}

void HubTrace(const char* format, ...) {
  if (g_hubTrace == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  g_hubTrace->VPrint(kZYLSysTraceInformation, nullptr, 0, format, arguments);
  va_end(arguments);
}

void HubRunUntilQuit() { MainLoop::Instance().Run(); }
void HubQuit() { MainLoop::Instance().Quit(); }
bool HubPostToMainThread(std::function<void()> work) { return MainLoop::Instance().Post(std::move(work)); }

int HubPutEnv(const char* text) {
  if (text == nullptr) return -1;
  const std::string entry = text;
  const std::size_t equals = entry.find('=');
  if (equals == std::string::npos || equals == 0) return -1;
  platform::SetEnvironmentVariable(entry.substr(0, equals), entry.substr(equals + 1));
  return 0;
}

int HubUnsetEnv(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  platform::SetEnvironmentVariable(name, "");
  return 0;
}

void HubUsage(const char* program) {
  std::fprintf(stderr, "usage: %s [-Port=<numport>] [-Verbose]  [-MaxTime=<timeout>]\n", program);
  std::fprintf(stderr, "        port has to be above 1024\n");
  std::fprintf(stderr, "        maxtime is expressed in seconds\n");
  std::exit(1);
}

void HubFatal(int code, const char* text, unsigned lastSocketError, QALSysSHServer* server, const char* reason) {
  std::fprintf(stderr, "Meridock: %s\n", reason != nullptr ? reason : text != nullptr ? text : "");
  if (g_hubTrace != nullptr) {
    g_hubTrace->Print("server:%s\nserver:Exiting with code %d\n", text != nullptr ? text : "", code);
    if (lastSocketError != 0) {
      g_hubTrace->Print("server:Last QALSockets service returned Error code =0x%x\n", lastSocketError);
    }
  }
  RemoveCredentials();
  delete server;
  ZYLSysTrace::ReleaseTracer(&g_hubTrace);
  std::exit(code);
}

void HubExitCallback(int flag, int, int) {
  if (flag != 0) return;
  RemoveCredentials();
  std::fflush(nullptr);
  ::_exit(0);
}

int HubServerMain(int argc, char** argv, void*, void*) {
  // Proxy mode keeps absolute request targets and allows CONNECT; the hub's
  // own HTTP goes straight to the platform, never back to a hub.
  HubPutEnv("ZYLSysProxyMode=1");
  for (const char* name : {"ZYLCommunicationHub", "QALHTTP_TYPE_PROXY", "http_proxy", "QALHttpProxy",
                           "QALHttpProxyPort"}) {
    HubUnsetEnv(name);
  }
  ZYLSysTSInitArgs(argc, argv);

  std::string testUrl;
  if (OptionPresent("KelvaultUrl")) {
    OptionValue("KelvaultUrl", testUrl);
    RunTestMode(testUrl);
  }

  const unsigned port = LowSixteenBits("Port");
  const unsigned maxTime = LowSixteenBits("MaxTime");
  ZYLSysTSRemoveArg("Verbose");
  if (OptionPresent("h") || OptionPresent("help") || OptionPresent("?") || port <= 1024) {
    HubUsage(argc > 0 && argv[0] != nullptr ? argv[0] : "Meridock");
  }
  std::string tls, certificate, key;
  const bool secure = OptionValue("TLS", tls);
  OptionValue("CertPath", certificate);
  OptionValue("KeyPath", key);
  // The paths stay valid for the life of the process: the server keeps
  // pointers to them.
  static std::string certificatePath, keyPath;
  certificatePath = certificate;
  keyPath = key;

  if (secure && (certificatePath.empty() || keyPath.empty())) {
    HubFatal(2, "unable to create Server", 0, nullptr,
             "-TLS needs the server's certificate and its key: -CertPath=<file> and -KeyPath=<file>");
  }

  QALSysRegisterSecuredSockets();
  QALSysSHServer* server =
      secure ? QALSysSHServerSecure::Create(static_cast<std::uint16_t>(port), certificatePath.c_str(),
                                            keyPath.c_str(), "127.0.0.1", nullptr)
             : QALSysSHServer::Create(static_cast<std::uint16_t>(port), "127.0.0.1");
  if (server == nullptr) {
    const std::string reason = "unable to create Server on 127.0.0.1:" + std::to_string(port) +
                               (secure ? " (the port is taken, or the certificate or key cannot be used)" : "");
    HubFatal(2, "unable to create Server", 0, nullptr, reason.c_str());
  }
  if (!certificatePath.empty() && !keyPath.empty()) {
    QALSysSHServer::SetCertificate(server, certificatePath.c_str(), keyPath.c_str());
  }

  std::string token;
  if (!PublishCredentials(server->GetPort(), token)) {
    const std::string folder = platform::RuntimeDirectory();
    const std::string reason = folder.empty() ? "unable to publish the hub's credentials: no runtime folder "
                                                "(XDG_RUNTIME_DIR is not set)"
                                              : "unable to publish the hub's credentials in " + folder;
    HubFatal(2, "unable to publish the hub's credentials", 0, server, reason.c_str());
  }
  QALSysSHServer::RequireProxyAuthorization(QALHttpHubProxyAuthorization(token));
  HubSetCommandPort(server->GetPort());
  HubTrace("server:Listening on 127.0.0.1:%d%s", server->GetPort(), secure ? " (TLS)" : "");
  std::string allowHttp;
  if (platform::GetEnvironmentVariable("ZYL_ALLOW_HTTP_IN_HUB", allowHttp)) {
    // The session's cookies go out in the clear on such requests.
    std::fprintf(stderr, "Meridock: warning: ZYL_ALLOW_HTTP_IN_HUB is set: plain http is kept for loopback "
                         "upstreams only\n");
    HubTrace("server:Warning: ZYL_ALLOW_HTTP_IN_HUB is set: plain http is kept for loopback upstreams only");
  }

  {
    // SIGTERM and SIGINT end the loop like the stop command.
    platform::ConsoleStopWatcher stopWatcher([server] { server->RequestStop(); });
    static int userData = 0;
    QALSysSHServer::Loop(server, HubRequestCallback, &userData, maxTime > 0 ? static_cast<int>(maxTime) * 1000 : -1);
  }
  RemoveCredentials();
  delete server;
  return 0;
}

int HubMain(int argc, char** argv) {
  platform::HoldStopSignals();
  ZYLSysTrace::CreateTracer(&g_hubTrace, "HUBTRACE");
  std::string value;
  const int mode = platform::GetEnvironmentVariable("ZYLCommunicationHub", value) ? std::atoi(value.c_str()) : 0;
  std::thread serverThread;
  try {
    serverThread = std::thread(HubServerThread, mode, argc, argv);
  } catch (const std::system_error&) {
    HubFatal(2, "unable to start the server thread", 0, nullptr);
  }
  HubRunUntilQuit();
  serverThread.join();
  HubTrace("server:Exiting...");
  ZYLSysTrace::ReleaseTracer(&g_hubTrace);
  return 0;
}
