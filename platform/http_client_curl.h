// The libcurl backend of the HTTP client layer (rules in http_client.h).
//
// One libcurl multi handle; each request is an easy handle in it. One thread
// at a time does the work on it (every libcurl call on the multi handle or an
// easy handle in it, and the delivery of notices): a caller that waits for
// its own pending operation when nobody else is at work, otherwise the
// engine thread. Other callers' threads only change the layer's tables under
// its mutex and tell the thread at work (or wake the engine thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace platform {

class CurlHttpBackend : public HttpBackend {
 public:
  // The process's backend, made (with its engine thread) on first use.
  static CurlHttpBackend& Instance();
};

// The test seams of the layer (see http_client.h), as read from the
// environment when the build has them (`hooksCompiled`): without them both
// are empty whatever the environment says.
struct HttpTestSeams {
  std::string caFile;
  std::vector<std::string> connectTo;
};
HttpTestSeams ReadHttpTestSeams(bool hooksCompiled);
// Whether this build reads the test seams (ORVALON_TEST_HOOKS).
bool HttpTestSeamsCompiled();

}  // namespace platform
