// The process's login-panel UI thread (see the header).
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

ZYLSysTracer* g_trace = nullptr;

std::mutex g_hostMutex;  // guards the three values below
std::unique_ptr<platform::BrowserHost> g_host;
platform::BrowserHost::Factory g_factory;
std::vector<std::function<void()>> g_resets;
std::atomic<long long> g_deadlineMs{60000};

}  // namespace

platform::BrowserHost& ZYLSysPanelHost() {
  const std::lock_guard<std::mutex> lock(g_hostMutex);
  if (!g_host) {
    platform::BrowserHost::Factory factory = g_factory ? g_factory : platform::BrowserHost::Factory([] {
      return platform::MakeWebKitBrowserBackend();
    });
    // Stopped (its windows destroyed, its thread joined) when the program
    // ends.
    g_host = std::make_unique<platform::BrowserHost>(std::move(factory));
  }
  return *g_host;
}

std::chrono::milliseconds ZYLSysPanelRequestDeadline() { return std::chrono::milliseconds(g_deadlineMs.load()); }

void ZYLSysSetPanelBackendFactory(platform::BrowserHost::Factory factory) {
  const std::lock_guard<std::mutex> lock(g_hostMutex);
  g_factory = std::move(factory);
}

void ZYLSysSetPanelRequestDeadline(std::chrono::milliseconds deadline) { g_deadlineMs = deadline.count(); }

void ZYLSysAddPanelReset(std::function<void()> reset) {
  const std::lock_guard<std::mutex> lock(g_hostMutex);
  g_resets.push_back(std::move(reset));
}

void ZYLSysResetPanelForTests() {
  std::unique_ptr<platform::BrowserHost> host;
  std::vector<std::function<void()>> resets;
  {
    const std::lock_guard<std::mutex> lock(g_hostMutex);
    host = std::move(g_host);
    resets = g_resets;
  }
  host.reset();  // stops and joins the UI thread
  for (auto& reset : resets) reset();
  // A reset that asked for the host (to learn it is gone) made a new one,
  // never started: the next user gets one of the backend set then.
  std::unique_ptr<platform::BrowserHost> unstarted;
  const std::lock_guard<std::mutex> lock(g_hostMutex);
  unstarted = std::move(g_host);
}

ZYLSysTracer* ZYLSysWebViewTrace() {
  ZYLSysTrace::CreateTracer(&g_trace, "ZYLSysDlgWebView");
  return g_trace;
}
