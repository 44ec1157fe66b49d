// The libcurl backend of the HTTP client layer (rules in http_client.h).
//
// Sixty-four engines (kCurlEngineCount), each a libcurl multi handle with its
// own connection pool, thread (started with its first work) and tables; each request is an easy handle in
// the engine its handle value names (value modulo the count of engines) for
// its whole life: when it opens, the engine of its thread's last request if
// that engine has no other, else the least loaded one.
// Sessions and connections have a copy in every engine. In each engine one
// thread at a time does the work (every libcurl call on its multi handle or
// an easy handle in it, and the delivery of its notices): a caller that waits
// for its own pending operation when nobody else is at work there, otherwise
// the engine's thread. Other callers' threads only change the engine's tables
// under its mutex and tell the thread at work (or wake the engine's thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace platform {

inline constexpr unsigned kCurlEngineCount = 64;

class CurlHttpBackend : public HttpBackend {
 public:
  // The process's backend, made on first use (each engine's thread with its first work).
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
