// Feeds arbitrary bytes to the loopback server's way in: the request queue's
// parsing and checks, then, for a request it would hand on, the server's
// routing to the front end and the headers of the answer. Nothing may crash,
// and the answer's status must be one the server sends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/foundation/toolbox_env.h"
#include "launcher/web/zyl_ins_http_server.h"
#include "platform/http_queue.h"

namespace {

ZYLInsHttpServerWin& Server() {
  static ZYLInsHttpServerWin* server = [] {
    // The log lines of every request go nowhere; the fuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    ToolBox::SetEnv("ZYLLD_BasePortHttp", "48460");
    return new ZYLInsHttpServerWin();
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ZYLInsHttpServerWin& server = Server();
  platform::HttpQueueLimits limits;
  limits.maxBodyBytes = 4096;
  limits.maxHeaderBytes = 2048;
  platform::HttpRequest request;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const unsigned refused = platform::ParseHttpRequestForTests(server.httpUrl, bytes, limits, request);
  if (refused != 0) {
    if (refused != 400 && refused != 413 && refused != 431) std::abort();
    return 0;
  }
  if (request.target.empty() || request.target[0] != '/') std::abort();
  unsigned status = 0;
  std::string reason;
  const FrontEndResponse answer = server.AnswerFor(request, status, reason);
  if (status != 200 && status != 500) std::abort();
  if (status == 500 && answer.contentType != "application/json") std::abort();
  for (const auto& [name, value] : server.CorsHeaders(request)) {
    if (value == "*") std::abort();
  }
  return 0;
}
