// The libcurl backend of the HTTP client layer (rules in http_client.h).
//
// One engine thread owns one libcurl multi handle; each request is an easy
// handle in it. Callers' threads only change the layer's tables under its
// mutex and wake the engine; every libcurl call on a multi or easy handle
// and every notice happens on the engine thread.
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
