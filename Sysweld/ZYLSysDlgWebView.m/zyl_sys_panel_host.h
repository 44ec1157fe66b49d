// The process's one login-panel UI thread (platform/browser_host.h): every
// login window and the web context live on it. The WebKitGTK backend is the
// default; tests hand a scripted one before the first use.
#pragma once

#include <chrono>
#include <functional>

#include "platform/browser_host.h"

class ZYLSysTracer;

// The web panel's tracer "ZYLSysDlgWebView" (null when tracing is off).
ZYLSysTracer* ZYLSysWebViewTrace();

platform::BrowserHost& ZYLSysPanelHost();
// How long a caller waits for one request of the UI thread (a window and its
// view, a navigation, a close) before it gives up; the engine's first start
// is the slowest of them.
std::chrono::milliseconds ZYLSysPanelRequestDeadline();

// Tests only: the backend of the next host, the requests' deadline, and a
// fresh start (the host is stopped and every value settled once per process
// is forgotten).
void ZYLSysSetPanelBackendFactory(platform::BrowserHost::Factory factory);
void ZYLSysSetPanelRequestDeadline(std::chrono::milliseconds deadline);
void ZYLSysResetPanelForTests();
// Values settled once per process register how they are forgotten.
void ZYLSysAddPanelReset(std::function<void()> reset);
