// The front end: turns one request that reached the daemon's loopback server
// into one answer. The server calls HandleRequest on the request's own thread
// and sends back the content type and body it returns.
#pragma once

#include <string>

struct FrontEndResponse {
  std::string contentType;
  std::string body;
};

class LauncherFrontEnd {
 public:
  // urlPath and urlOption are the URL after its leading "/", split at the
  // first "?"; verb is the server's verb text ("GET", "POST", ...). May throw:
  // the server then answers 500 with the code-13 body.
  static FrontEndResponse HandleRequest(const std::string& urlPath, const std::string& urlOption,
                                        const std::string& body, const std::string& verb);
};
