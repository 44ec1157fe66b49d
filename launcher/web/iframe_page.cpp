#include "launcher/web/iframe_page.h"

#include <mutex>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/web/origin_rule.h"
#include "launcher/web/served_page.h"
#include "launcher/web/zyl_ins_http_server.h"
#include "launcher/foundation/toolbox_text.h"

namespace ToolBox {

namespace {

// The page buffer: empty until the built-in page is first served, then that
// page for the life of the process. Guarded by gPageMutex.
std::mutex gPageMutex;
std::string gPageBuffer;

std::string BufferedBuiltInPage() {
  std::lock_guard<std::mutex> lock(gPageMutex);
  if (gPageBuffer.empty()) gPageBuffer = BuiltInIframePage();
  return gPageBuffer;
}

using ToolBox::Quoted;

}  // namespace

std::string BuiltInIframePage() {
  // The HTTPS host is the one the running server was configured with
  // ("serv.domain"), so that the page's calls reach its HTTPS binding.
  const std::shared_ptr<ZYLInsHttpServer> server = LauncherCore::GetServer();
  const std::string host = server && !server->domain.empty() ? server->domain : ZYLInsHttpServerWin::kDefaultHost;
  return ServedPage::Text(CertifiedDomain(), host);
}

std::string GetIframe() {
  {
    std::lock_guard<std::mutex> lock(gPageMutex);
    if (!gPageBuffer.empty()) {
      Logger::Debug("[ToolBox::GetIframe] iFrame already buffered! Using the current buffer");
      return gPageBuffer;
    }
  }
  std::string path;
  if (!Config::GetConfigVariableValue(Config::IFRAME_PATH, path)) return BufferedBuiltInPage();
  if (!File::IsExisting(path)) {
    Logger::Error("[ToolBox::GetIframe] Config variable pointing out to a specific iFrame that does not exist: " +
                  Quoted(path));
    return BuiltInIframePage();
  }
  Logger::Debug("[ToolBox::GetIframe] Config variable pointing out to a specific iFrame: " + Quoted(path));
  std::vector<std::string> lines;
  std::string page;
  if (File::ReadLines(path, lines)) {
    for (const std::string& line : lines) page += line + "\r\n";
  } else {
    Logger::Error("[ToolBox::GetIframe] Config variable pointing out to a specific iFrame file " + Quoted(path) +
                  " that we failed to read.");
  }
  if (page.empty()) {
    Logger::Error("[ToolBox::GetIframe] Config variable pointing out to a specific iFrame file " + Quoted(path) +
                  " that is empty.");
    return BuiltInIframePage();
  }
  return page;
}

}  // namespace ToolBox
