// The page the daemon serves on "iframe": its built-in page, or the file that
// the configuration variable IFRAME_PATH names.
#pragma once

#include <string>

namespace ToolBox {

// The page to serve. The built-in page is buffered once for the life of the
// process; a page file is read anew on every call.
std::string GetIframe();

// The built-in page (served_page.h) for the configured certified domain.
std::string BuiltInIframePage();

}  // namespace ToolBox
