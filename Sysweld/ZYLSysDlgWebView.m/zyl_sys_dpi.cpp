// The login panels' DPI helpers (see the header).
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dpi.h"

#include <cstdint>

#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"

bool ZYLSysAreDpiAwarenessContextsEqual(ZYLSysDpiAwarenessContext a, ZYLSysDpiAwarenessContext b) { return a == b; }

ZYLSysDpiAwarenessContext ZYLSysGetDpiAwarenessContextForProcess(void*) { return kZYLSysDpiPerMonitorAwareV2; }

ZYLSysDpiAwarenessContext ZYLSysSetThreadDpiAwarenessContext(ZYLSysDpiAwarenessContext) {
  return kZYLSysDpiPerMonitorAwareV2;
}

int ZYLSysGetProcessDpiAwareness() { return 2; }

unsigned ZYLSysGetDpiForWindow(platform::BrowserWindowId) {
  platform::BrowserHost& host = ZYLSysPanelHost();
  // Without a living UI thread there is no resolution to read; 96 makes the scale factor 1.
  if (!host.Alive()) return 96;
  const unsigned dpi = host.TextDpi();
  return dpi == 0 ? 96 : dpi;
}

int ZYLSysScaleForDpi(int value, unsigned dpi) {
  // Multiplied in 64 bits, as two large 32-bit factors would overflow an int.
  const std::int64_t product = static_cast<std::int64_t>(value) * static_cast<std::int64_t>(dpi);
  // Adding 48, half of 96, rounds to the nearest. Negatives are mirrored: at 144 DPI, 1 gives 192
  // / 96 = 2 and -1 gives -2.
  const std::int64_t rounded = product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96);
  return static_cast<int>(rounded);
}
