#include "launcher/web/iframe_page.h"

#include <mutex>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"

namespace ToolBox {

namespace {

// A placeholder with the page's title and body text; the communication
// script comes with the served page itself.
const std::string kBuiltInPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Communication iFrame</title>\n"
    "</head>\n"
    "<body>Communication iFrame</body>\n"
    "</html>\n";

// The page buffer: empty until the built-in page is first served, then that
// page for the life of the process. Guarded by gPageMutex.
std::mutex gPageMutex;
std::string gPageBuffer;

std::string BufferedBuiltInPage() {
  std::lock_guard<std::mutex> lock(gPageMutex);
  if (gPageBuffer.empty()) gPageBuffer = kBuiltInPage;
  return gPageBuffer;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

const std::string& BuiltInIframePage() { return kBuiltInPage; }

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
    return kBuiltInPage;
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
    return kBuiltInPage;
  }
  return page;
}

}  // namespace ToolBox
