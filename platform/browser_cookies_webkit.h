// The WebKitGTK cookie jar, made by the WebKitGTK backend for its web context
// (library platform_browser).
#pragma once

#include <memory>

#include "platform/browser_cookies.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace platform {

std::unique_ptr<BrowserCookies> MakeWebKitBrowserCookies(WebKitWebContext* context);

}  // namespace platform
