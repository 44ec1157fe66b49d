// A driver without a network for fuzz targets and benchmarks: the response
// headers are whatever the caller gives it, the body is empty, and every
// network operation fails.
#pragma once

#include <cstddef>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"

class QALHttpOfflineDriver : public QALHttpDriverBase {
 public:
  QALHttpOfflineDriver() : QALHttpDriverBase(nullptr, 1, 1) { hubPort_ = 0; }
  // A new response: its headers, not yet analysed.
  void SetResponse(const std::string& text) {
    StoreRawResponseHeaders(text);
    headersAnalysed_ = false;
    transferMode_ = kQALHttpTransferUnknown;
    connectionState_.reset(new QALHttpConnectionState);
  }
  char GetType() override { return 'D'; }
  ZYLSysResult AnalysePath(const char*, std::string*, int*, std::string*, std::string*) override { return E_FAIL; }
  ZYLSysResult Authenticate(const char*, int, const char*, std::size_t) override { return S_FALSE; }
  ZYLSysResult BeginSendRequest(int, std::size_t, int) override { return E_FAIL; }
  ZYLSysResult VqHttpInternetWriteFile(const void*, std::size_t, std::size_t*) override { return E_FAIL; }
  ZYLSysResult VqHttpOpenRequest(const char*, const char*, const char**, unsigned) override { return E_FAIL; }
  ZYLSysResult GetBody(unsigned, std::size_t* length, char** body) override {
    *body = QALHttpCopyText("");
    *length = 0;
    return 0;
  }
};
