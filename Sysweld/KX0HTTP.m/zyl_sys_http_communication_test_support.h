// Test support of the communication client: a holder of an object's
// reference and the read of a whole answer body.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication.h"

namespace http_testing {

struct ComRelease {
  void operator()(ZYLSysHTTPCommunication* object) const { object->Release(); }
};
using Com = std::unique_ptr<ZYLSysHTTPCommunication, ComRelease>;

// Reads the answer's body to its end (or the first result that is not 0);
// the last result in *result.
inline std::string ReadAll(ZYLSysHTTPCommunication& com, ZYLSysResult* result) {
  std::string body;
  for (int i = 0; i < 1000; ++i) {
    char* piece = nullptr;
    std::size_t length = 0;
    *result = com.Read(&piece, &length);
    if (piece != nullptr) body.append(piece, length);
    std::free(piece);
    if (*result != S_OK) break;
  }
  return body;
}

}  // namespace http_testing
