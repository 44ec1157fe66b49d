// Arbitrary header blocks through the driver's response analysis: every
// AnalyseResponse, every GetResponseHeaders query id (with and without the
// number modifier, every Set-Cookie index, a named header) and AfterSend.
// Checks what they promise: a success hands out a NUL-terminated value of
// the stated length (or a 4-byte number), a location is a NUL-terminated
// text, an index only moves forward, and nothing reads outside the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_offline_driver_test_support.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

using FuzzDriver = QALHttpOfflineDriver;

constexpr unsigned kQueries[] = {1, 5, 9, 11, 19, 20, 22, 23, 33, 37, 40, 41, 42, 43, 47, 54, 63, 128, 0xFFFF, 7, 99};

void Query(FuzzDriver& driver, unsigned query, const char* name, std::size_t* index) {
  char* value = nullptr;
  std::size_t length = 0;
  const std::size_t before = index != nullptr ? *index : 0;
  const ZYLSysResult result = driver.GetResponseHeaders(&value, &length, index, query, name);
  if (result >= 0) {
    Require(value != nullptr);
    if ((query & 0x20000000u) != 0 && ((query & 0xFFFF) == 5 || (query & 0xFFFF) == 19)) {
      Require(length == sizeof(int));
    } else if ((query & 0x0FFFFFFFu) != 20) {
      Require(std::strlen(value) <= length && value[length] == '\0');
    }
    if (index != nullptr && (query & 0xFFFF) != 19) Require(*index > before);
  } else {
    Require(value == nullptr);
  }
  std::free(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  FuzzDriver* driver = new FuzzDriver;

  // AnalyseResponse on its own copy (it lowers the names in place).
  std::string copy = text;
  int minor = 0, status = 0, chunked = 0, keepAlive = 0, bodyExpected = 0, isText = 0;
  std::size_t bodyLength = 0;
  char* location = nullptr;
  const ZYLSysResult result =
      driver->AnalyseResponse("http://h.test/a/b?x", "GET", copy.data(), copy.size(), &minor, &status, &bodyLength,
                              &chunked, &keepAlive, &location, &bodyExpected, &isText, 0);
  if (location != nullptr) Require(std::strlen(location) < 1 << 20);
  if (result == 0) Require(status >= 100 && status <= 999);
  if (chunked != 0) Require(bodyLength == 0);
  std::free(location);

  driver->SetResponse(text);
  for (const unsigned query : kQueries) {
    for (const unsigned modifier : {0u, 0x20000000u, 0x80000000u}) {
      Query(*driver, query | modifier, nullptr, nullptr);
    }
  }
  Query(*driver, 0xFFFF, "X-Custom", nullptr);
  Query(*driver, 0xFFFF, "content-length:", nullptr);
  std::size_t index = 0;
  for (int i = 0; i < 64; ++i) {
    char* value = nullptr;
    std::size_t length = 0;
    if (driver->GetResponseHeaders(&value, &length, &index, 43, nullptr) < 0) break;
    std::free(value);
  }

  driver->SetResponse(text);
  int afterStatus = 0;
  void* body = nullptr;
  std::size_t afterLength = 0;
  char* afterLocation = nullptr;
  driver->AfterSend("http://h.test/a/b?x", "GET", &afterStatus, 0, &afterLocation, &body, &afterLength, nullptr);
  std::free(afterLocation);
  std::free(body);
  driver->Release();
  return 0;
}
