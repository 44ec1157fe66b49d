// The login panels' DPI helpers on GDK. GTK applies the monitor's integer
// scale itself and reports the desktop's text resolution (Xft.dpi) already
// divided by it, so a size in 96-DPI units times that resolution / 96 counts
// the scale once. The process counts as per-monitor aware, version 2: there
// is nothing to bind by name and setting a thread's context has no effect.
#pragma once

#include <cstdint>

#include "platform/browser_host.h"

using ZYLSysDpiAwarenessContext = std::intptr_t;
inline constexpr ZYLSysDpiAwarenessContext kZYLSysDpiUnaware = -1;
inline constexpr ZYLSysDpiAwarenessContext kZYLSysDpiSystemAware = -2;
inline constexpr ZYLSysDpiAwarenessContext kZYLSysDpiPerMonitorAware = -3;
inline constexpr ZYLSysDpiAwarenessContext kZYLSysDpiPerMonitorAwareV2 = -4;

bool ZYLSysAreDpiAwarenessContextsEqual(ZYLSysDpiAwarenessContext a, ZYLSysDpiAwarenessContext b);
// -4 for this process; the handle is not used.
ZYLSysDpiAwarenessContext ZYLSysGetDpiAwarenessContextForProcess(void* process);
// Changes nothing; answers the context the thread keeps (-4).
ZYLSysDpiAwarenessContext ZYLSysSetThreadDpiAwarenessContext(ZYLSysDpiAwarenessContext context);
// 2 (per-monitor aware).
int ZYLSysGetProcessDpiAwareness();
// The desktop's text resolution as the panel UI thread read it; 96 when it
// sets none or there is no display. The window does not change it.
unsigned ZYLSysGetDpiForWindow(platform::BrowserWindowId window);
// value × dpi / 96, rounded to the nearest (MulDiv).
int ZYLSysScaleForDpi(int value, unsigned dpi);
