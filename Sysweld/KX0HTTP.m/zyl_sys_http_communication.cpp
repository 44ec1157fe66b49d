#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_exchange_dump.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

// The request id every trace line of the class starts with.
std::atomic<std::uint32_t> gRequestId{0};
// Guards the error texts of every object.
std::mutex gErrorMutex;
// Guards making the exchange dump at construction.
std::mutex gDumpMutex;

constexpr const char* kDumpVariable = "QALComKordTraceFilePath";
constexpr std::size_t kFirstBufferSize = 512000;
constexpr unsigned kCoalesce = 0x40000000u;
constexpr unsigned kReplace = 0x80000000u;
constexpr unsigned kRequestIdOption = 0x10000000u;
constexpr unsigned kQueryRawHeaders = 22;
constexpr unsigned kQueryStatusNumber = 0x20000013u;
constexpr unsigned kQueryLengthNumber = 0x20000005u;
constexpr unsigned kQueryCustom = 0xFFFF;
constexpr const char* kKordError = "RUZKordError";
constexpr const char* kTimeoutCode = "ERR_KordHTTPServerTimeout_141038";

bool EqualsNoCase(const std::string& a, const char* b) {
  const std::size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool ContainsNoCase(const char* text, const char* word) {
  const std::size_t length = std::strlen(word);
  for (const char* at = text; *at != '\0'; ++at) {
    if (strncasecmp(at, word, length) == 0) return true;
  }
  return false;
}

// The asynchronous client of mode 1 (the KORD ping): the base client with
// its driver and no callback.
class AsyncClient : public QALHttpClientBase {
 public:
  explicit AsyncClient(const char* name) {
    CreateDriver(name, 1, 1, false);
    SetCallback(nullptr);
  }
};

// The status rows that only set an error: status, code.
struct StatusRow {
  int status;
  const char* code;
};
constexpr StatusRow kStatusRows[] = {
    {400, "ERR_KordHTTPBadRequest_141031"},
    {401, "ERR_KordHTTPUnauthorized_141032"},
    {402, "ERR_KordHTTPPaymentRequired_141033"},
    {403, "ERR_KordHTTPForbidden_141034"},
    {404, "ERR_KordHTTPNotFound_141035"},
    {405, "ERR_KordHTTPMethodNotAllowed_141036"},
    {406, "ERR_KordHTTPNotAcceptable_141036"},
    {407, "ERR_KordHTTPProxyAuthFailed_141037"},
    {408, "ERR_KordHTTPServerTimeout_141038"},
    {409, "ERR_KordHTTPConflict_141039"},
    {410, "ERR_KordHTTPGone_141039"},
    {411, "ERR_KordHTTPLengthRequired_141039"},
    {412, "ERR_KordHTTPPreconditionFailed_141039"},
    {413, "ERR_KordHTTPRequestEntityTooLarge_141039"},
    {414, "ERR_KordHTTPRequestURITooLong_141039"},
    {415, "ERR_KordHTTPUnsupportedMediaType_141039"},
    {416, "ERR_KordHTTPRequestedRangeNotSatisfiable_141039"},
    {417, "ERR_KordHTTPExpectationFailed_141039"},
    {500, "ERR_KordHTTPInternalServerError_141042"},
    {501, "ERR_KordHTTPNotImplemented_141043"},
    {502, "ERR_KordHTTPBadGateway_141043"},
    {503, "ERR_KordHTTPServiceUnavailable_141047"},
    {504, "ERR_KordHTTPGatewayTimeout_141044"},
    {505, "ERR_KordUnSupportedHTTPLevel_141045"},
};

}  // namespace

ZYLSysHTTPCommunication::ZYLSysHTTPCommunication(int mode) : mode_(mode) {
  QALHttpTools::GetArchTracer(&tracer_);
  {
    std::lock_guard<std::mutex> lock(gDumpMutex);
    std::string base;
    if (QALGetEnvU(kDumpVariable, &base) && !base.empty()) {
      Trace("[%08u]RUZKordComStreamHTTPChunkedCltCommon::RUZKordComStreamHTTPChunkedCltCommon "
            "(QALComKordTraceFilePath activated)",
            gRequestId.load());
      auto dump = std::make_unique<ZYLSysExchangeDump>(kZYLSysExchangeDumpShared);
      const ZYLSysResult set = dump->SetFolder(base);
      if (set < 0) {
        if (tracer_ != nullptr) {
          tracer_->ReportError(__FILE__, __LINE__, "exchange dumps off: folder under <%s> refused (0x%x)",
                               QALHttpMaskForTrace(base.substr(0, 512)).c_str(), static_cast<unsigned>(set));
        }
      } else {
        if (tracer_ != nullptr) {
          tracer_->PrintWarning("exchange dumps on: whole exchanges (bodies included) are written to <%s>",
                                QALHttpMaskForTrace(ZYLSysExchangeDump::ProcessFolder().substr(0, 512)).c_str());
        }
        dump_ = std::move(dump);
      }
    }
  }
  Trace("[%08u]ZYLSysHTTPCommunication::ZYLSysHTTPCommunication <0x%p>", gRequestId.load(), static_cast<void*>(this));
}

ZYLSysHTTPCommunication::~ZYLSysHTTPCommunication() {
  ReleaseClient();
  if (timingObserver_ != nullptr) timingObserver_->Release();
  Trace("[%08u]ZYLSysHTTPCommunication::~ZYLSysHTTPCommunication <0x%p>", gRequestId.load(), static_cast<void*>(this));
  ZYLSysTrace::ReleaseTracer(&tracer_);
}

void ZYLSysHTTPCommunication::Trace(const char* format, ...) {
  if (tracer_ == nullptr || !tracer_->IsEnabled()) return;
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  tracer_->Print("%s", line);
}

ZYLSysResult ZYLSysHTTPCommunication::NoClient(const char* label) {
  failed_ = true;
  return QALHttpTools::ReportError(gRequestId.load(), &tracer_, label, "No Client", kZYLSysHttpComNoClient, false);
}

ZYLSysResult ZYLSysHTTPCommunication::SetUrl(const std::string& url) {
  if (url.empty()) return E_FAIL;
  url_ = url;
  return S_OK;
}

ZYLSysResult ZYLSysHTTPCommunication::SetMethod(const std::string& method) {
  if (method.empty()) return E_FAIL;
  method_ = method;
  return S_OK;
}

ZYLSysResult ZYLSysHTTPCommunication::SetClientName(const std::string& name) {
  clientName_ = name;
  return S_OK;
}

ZYLSysResult ZYLSysHTTPCommunication::SetOptions(unsigned id, const void* buffer, std::size_t length) {
  Trace("[%08u]\tZYLSysHTTPCommunication::SetOptions <0x%x, 0x%p, %zd>", gRequestId.load(), id, buffer,
        static_cast<ssize_t>(length));
  switch (id) {
    case kZYLSysHttpComOptionAutoDelete:
      if (length == 4) return S_OK;
      Trace("[%08u]\tZYLSysHTTPCommunication::SetOptions (E_INVALIDARG iLen for QALHTTP_OPTION_SET_CALLBACK_AUTO_DELETE)",
            gRequestId.load());
      return E_INVALIDARG;
    case kZYLSysHttpComOptionTiming: {
      auto* observer = static_cast<QALSysRefCounted*>(const_cast<void*>(buffer));
      if (observer != nullptr) observer->AddRef();
      if (timingObserver_ != nullptr) timingObserver_->Release();
      timingObserver_ = observer;
      if (!client_) return NoClient("\tZYLSysHTTPCommunication::SetOptions");
      return client_->SetOptions(id, buffer, length);
    }
    case kZYLSysHttpComOptionSkipChecks:
      skipChecks_ = true;
      return S_OK;
    case kZYLSysHttpComOptionRequestFlags:
      if (length != 4 || buffer == nullptr) return E_INVALIDARG;
      std::memcpy(&requestFlags_, buffer, 4);
      return E_FAIL;  // nothing is passed on (callers ignore the result)
    case kZYLSysHttpComOptionKeepErrorBody:
      keepErrorBody_ = true;
      [[fallthrough]];
    default:
      if (!client_) return NoClient("\tZYLSysHTTPCommunication::SetOptions");
      return client_->SetOptions(id, buffer, length);
  }
}

ZYLSysResult ZYLSysHTTPCommunication::GetOptions(unsigned id, void* buffer, std::size_t* length) {
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::GetOptions");
  return client_->GetOptions(id, buffer, length);
}

ZYLSysResult ZYLSysHTTPCommunication::AddRequestHeaders(const char* text, unsigned flags) {
  if (text != nullptr && ContainsNoCase(text, "Content-Type:")) contentTypeGiven_ = true;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::AddRequestHeaders");
  return client_->AddRequestHeaders(text, flags);
}

void ZYLSysHTTPCommunication::ReleaseClient() {
  Trace("[%08u]\tZYLSysHTTPCommunication::Release", gRequestId.load());
  std::lock_guard<std::mutex> lock(objectMutex_);
  client_.reset();
}

ZYLSysResult ZYLSysHTTPCommunication::BeginRequest() {
  requestFlags_ = kZYLSysHttpComKeepConnection;
  gRequestId.store(QALHttpTools::NextRequestId());
  const std::uint32_t id = gRequestId.load();
  Trace("[%08u]\tZYLSysHTTPCommunication::BeginRequest", id);
  ReleaseClient();
  {
    std::lock_guard<std::mutex> lock(objectMutex_);
    const char* name = clientName_.empty() ? nullptr : clientName_.c_str();
    if (mode_ == 0) {
      client_.reset(new (std::nothrow) QALHttpClient(name, 1, 1));
    } else if (mode_ == 1) {
      client_.reset(new (std::nothrow) AsyncClient(name));
    } else {
      QALHttpTools::ReportError(id, &tracer_, "\tZYLSysHTTPCommunication::GetHttpClient",
                                "ZYLSysHTTPCommunication_Default", kZYLSysHttpComNoClient, false);
    }
    if (client_) {
      const std::uint64_t requestId = id;
      client_->SetOptions(kRequestIdOption, &requestId, sizeof requestId);
    }
  }
  if (!client_) {
    return QALHttpTools::ReportError(id, &tracer_, "\tZYLSysHTTPCommunication::BeginRequest", "No Client",
                                     kZYLSysHttpComNoClient, false);
  }
  {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    errorCategory_.clear();
    errorCode_.clear();
    rawAnswerHeaders_.clear();
  }
  kordMode_ = false;  // (the KORD state of a previous request is reset by the stream mode)
  keepErrorBody_ = false;
  client_->SetOptions(kZYLSysHttpComOptionTiming, nullptr, 0);
  client_->SetCallback(nullptr);
  if (timingObserver_ != nullptr) {
    timingObserver_->Release();
    timingObserver_ = nullptr;
  }
  if (url_.empty() || method_.empty()) return E_INVALIDARG;
  if (dump_) dump_->Next();
  buffer_.reset();
  capacity_ = 0;
  chunkCount_ = 0;
  buffered_ = 0;
  headerLength_ = 0;
  flushClock_ = 0;
  flushCounting_ = false;
  lastError_ = 0;
  failed_ = false;
  firstReadDone_ = false;
  lengthAsked_ = false;
  contentTypeGiven_ = false;
  skipChecks_ = false;
  const std::int32_t keep = 1;
  client_->SetOptions(kZYLSysHttpComOptionKeepErrorBody, &keep, sizeof keep);
  return S_OK;
}

void ZYLSysHTTPCommunication::RestartFlushClock() {
  Lap();
  flushClock_ = 0;
  flushCounting_ = true;
}

std::int64_t ZYLSysHTTPCommunication::Lap() {
  if (lap_) return lap_();
  std::int64_t wall = 0;
  stopwatch_.Elapsed(&wall, nullptr);
  return wall;
}

void ZYLSysHTTPCommunication::SetLapClock(std::function<std::int64_t()> lap) { lap_ = std::move(lap); }

ZYLSysResult ZYLSysHTTPCommunication::Write(const void* bytes, std::size_t length) {
  if (failed_ || method_ == "GET") return E_FAIL;
  if (bytes == nullptr || length == 0) return E_INVALIDARG;
  const std::size_t needed = length + buffered_ + headerLength_;
  if (!buffer_ || capacity_ < needed) {
    std::size_t size = !buffer_ ? std::max(kFirstBufferSize, needed) : std::max(capacity_ * 2, needed);
    size = std::min(size, maxPacketSize_);
    if (size > capacity_) {
      std::unique_ptr<char[]> larger(new (std::nothrow) char[size]);
      if (!larger) return E_OUTOFMEMORY;
      if (buffered_ + headerLength_ > 0) std::memcpy(larger.get(), buffer_.get(), buffered_ + headerLength_);
      buffer_ = std::move(larger);
      capacity_ = size;
    }
  }
  if (flushCounting_) flushClock_ += Lap();
  const char* next = static_cast<const char*>(bytes);
  std::size_t left = length;
  ZYLSysResult result = S_OK;
  if (left + buffered_ + headerLength_ >= capacity_) {
    while (left + buffered_ + headerLength_ >= capacity_) {
      if (capacity_ <= headerLength_) return E_FAIL;  // no room for payload
      const std::size_t room = capacity_ - headerLength_ - buffered_;
      std::memcpy(buffer_.get() + headerLength_ + buffered_, next, room);
      buffered_ += room;
      next += room;
      left -= room;
      result = DecorateAndSendAChunk(false);
      RestartFlushClock();
      buffered_ = 0;
      if (result < 0) return result;
    }
  } else if (flushClock_ >= kZYLSysHttpComFlushMicroseconds && buffered_ > 0) {
    result = DecorateAndSendAChunk(false);
    Trace("[%08u]\tZYLSysHTTPCommunication::Write FLUSH!!!!!!!!!! (HR <0x%x>)", gRequestId.load(),
          static_cast<unsigned>(result));
    RestartFlushClock();
    buffered_ = 0;
    if (result < 0) return result;
  }
  if (left > 0) {
    std::memcpy(buffer_.get() + headerLength_ + buffered_, next, left);
    buffered_ += left;
  }
  return result;
}

void ZYLSysHTTPCommunication::DumpPiece(const char* suffix, const void* bytes, std::size_t length) {
  if (dump_) dump_->Append(suffix, bytes, length);
}

ZYLSysResult ZYLSysHTTPCommunication::DecorateAndSendAChunk(bool last) {
  Trace("[%08u]\tZYLSysHTTPCommunication::DecorateAndSendAChunk <%d>", gRequestId.load(), last ? 1 : 0);
  ++chunkCount_;
  DumpPiece("HTTP.txt", buffer_.get(), buffered_);
  return SendAChunk(buffer_.get(), headerLength_ + buffered_, last);
}

ZYLSysResult ZYLSysHTTPCommunication::KeepErrorStatus(ZYLSysResult result, const char* label) {
  if (keepErrorBody_) {
    Trace("[%08u]%s (Keep_HTTP_Error = <%d>)", gRequestId.load(), label, static_cast<int>(result));
    failed_ = false;
    if (result >= -699 && result <= -400) result = S_OK;
  }
  return result;
}

ZYLSysResult ZYLSysHTTPCommunication::SendAChunk(const char* buffer, std::size_t size, bool last) {
  Trace("[%08u]\tZYLSysHTTPCommunication::SendAChunk <0x%p, %d, %d>", gRequestId.load(), static_cast<const void*>(buffer),
        static_cast<int>(size), last ? 1 : 0);
  if (failed_) return E_FAIL;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::SendAChunk");
  ZYLSysResult result;
  if (chunkCount_ == 1) {
    result = StartRequest(nullptr, buffer, size, last);
    if (timingObserver_ != nullptr) {
      client_->SetOptions(kZYLSysHttpComOptionTiming, timingObserver_, sizeof(void*));
      timingObserver_->Release();
      timingObserver_ = nullptr;
    }
  } else {
    // (An empty piece is not sent: the client would take it for the end.)
    result = size > 0 ? client_->SendRawData(buffer, size) : S_OK;
    if (result < 0) failed_ = true;
  }
  if (last && chunkCount_ != 1 && result >= 0) {
    // The end of the chunked body; the answer's status comes with it.
    ++chunkCount_;
    result = KeepErrorStatus(client_->SendRawData(nullptr, 0), "\tZYLSysHTTPCommunication::SendAChunk");
    if (result < 0) failed_ = true;
  }
  return result;
}

void ZYLSysHTTPCommunication::AddAcceptLanguage() {
  // The locale module ("KX0GROUP") is not part of this system: no
  // Accept-Language header is added.
}

ZYLSysResult ZYLSysHTTPCommunication::CallVerb(const char* url, const char* buffer, std::size_t size,
                                               ZYLSysResult optionResult) {
  const int postFlags = contentTypeGiven_ ? 7 : 5;
  const void* data = size > 0 ? buffer : nullptr;
  if (EqualsNoCase(method_, "POST")) return client_->PostData(url, requestFlags_, data, size, postFlags, nullptr);
  if (EqualsNoCase(method_, "GET")) return client_->Get(url, requestFlags_, nullptr);
  if (EqualsNoCase(method_, "GETSEGTMENT")) return client_->GetRange(url, requestFlags_, 0, 0, 100, nullptr);
  if (EqualsNoCase(method_, "HEAD")) return client_->Head(url);
  if (EqualsNoCase(method_, "PUT")) {
    return client_->Put(url, requestFlags_, data, size, postFlags, nullptr, nullptr, nullptr);
  }
  if (EqualsNoCase(method_, "PATCH")) {
    return client_->Patch(url, requestFlags_, data, size, postFlags, nullptr, nullptr, nullptr);
  }
  if (EqualsNoCase(method_, "OPTIONS")) return client_->Options(url, requestFlags_);
  if (EqualsNoCase(method_, "DELETE")) return client_->Delete(url, requestFlags_, nullptr);
  if (EqualsNoCase(method_, "LINK")) return client_->Link(url, requestFlags_, nullptr);
  return optionResult;  // nothing is sent
}

ZYLSysResult ZYLSysHTTPCommunication::StartRequest(const char* url, const char* buffer, std::size_t size, bool last) {
  const char* target = url != nullptr && *url != '\0' ? url : url_.c_str();
  ZYLSysResult result;
  if (last) {
    AddAcceptLanguage();
    AddSecurityToken();
    AddKordHeaders();
    const std::int32_t bodyMode = 0x10000;
    const ZYLSysResult option = client_->SetOptions(kQALHttpOptionBodyMode, &bodyMode, sizeof bodyMode);
    client_->AddRequestHeaders("Cache-control: no-cache\r\n", kCoalesce);
    AddAcceptLanguage();
    result = CallVerb(target, buffer, size, option);
  } else {
    result = client_->OpenRequest(method_.c_str(), target, kZYLSysHttpComKeepConnection, nullptr);
    if (result >= 0) {
      client_->AddRequestHeaders("Cache-control: no-cache\r\n", kCoalesce);
      AddAcceptLanguage();
      AddSecurityToken();
      AddKordHeaders();
      const std::int32_t bodyMode = 0x10000;
      client_->SetOptions(kQALHttpOptionBodyMode, &bodyMode, sizeof bodyMode);
      if (!contentTypeGiven_) client_->AddRequestHeaders("Content-Type: application/octetstream\r\n", kCoalesce);
      result = client_->SendRequest(nullptr, 0);
      if (result >= 0) result = client_->SendRawData(buffer, size);
    }
  }
  result = KeepErrorStatus(result, "\tZYLSysHTTPCommunication::StartRequest");
  if (result < 0) {
    failed_ = true;
    QALHttpTools::ReportError(gRequestId.load(), &tracer_, "\tZYLSysHTTPCommunication::StartRequest",
                              "Error StartRequest", result, false);
  }
  return result;
}

ZYLSysResult ZYLSysHTTPCommunication::InternalEndRequest() {
  Trace("[%08u]\tZYLSysHTTPCommunication::InternalEndRequest", gRequestId.load());
  if (failed_) return E_FAIL;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::InternalEndRequest");
  ZYLSysResult result;
  if (method_ == "GET" || method_ == "DELETE" || method_ == "LINK" || method_ == "OPTIONS" || method_ == "HEAD") {
    if (dump_) {
      const std::string text = "URL:" + QALHttpMaskForTrace(url_);
      DumpPiece((method_ + ".txt").c_str(), text.data(), text.size());
    }
    chunkCount_ = 1;
    result = StartRequest(nullptr, nullptr, 0, true);
  } else {
    result = DecorateAndSendAChunk(true);
    chunkCount_ = 0;
    buffered_ = 0;
  }
  if (mode_ == 0 && result >= 0) {
    char* headers = nullptr;
    std::size_t length = 0;
    if (client_->GetResponseHeaders(&headers, &length, nullptr, kQueryRawHeaders, nullptr) >= 0 && headers != nullptr) {
      rawAnswerHeaders_.assign(headers, length);
      const std::string masked = QALHttpMaskForTrace(rawAnswerHeaders_);
      DumpPiece("HTTP_AnswerHeader.txt", masked.data(), masked.size());
    }
    std::free(headers);
  }
  if (result < 0) failed_ = true;
  return result;
}

ZYLSysResult ZYLSysHTTPCommunication::EndRequest() {
  Trace("[%08u]\tZYLSysHTTPCommunication::EndRequest", gRequestId.load());
  const ZYLSysResult result = InternalEndRequest();
  if (result < 0) {
    QALHttpTools::ReportError(gRequestId.load(), &tracer_, "\tZYLSysHTTPCommunication::EndRequest", "Error", result,
                              false);
  }
  return result;
}

ZYLSysResult ZYLSysHTTPCommunication::GetResponseHeaders(char** value, std::size_t* length, std::size_t* index,
                                                         unsigned query, const char* name) {
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::GetResponseHeaders");
  return client_->GetResponseHeaders(value, length, index, query, name);
}

ZYLSysResult ZYLSysHTTPCommunication::Read(char** buffer, std::size_t* length) {
  if (buffer == nullptr || length == nullptr) return E_INVALIDARG;
  *buffer = nullptr;
  *length = 0;
  if (failed_ && !keepErrorBody_) return E_FAIL;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::Read");
  if (!firstReadDone_) {
    firstReadDone_ = true;
    if (!skipChecks_) {
      const ZYLSysResult checked = HasIdrennalHeader();
      if (checked < 0 && !keepErrorBody_) {
        lastError_ = checked;
        return checked;
      }
    }
  }
  // The answer to HEAD has no body, whatever length it announces.
  if (EqualsNoCase(method_, "HEAD")) return 1;
  if (!lengthAsked_) {
    // The announced length, as a number: the client's piecewise download
    // counts the body against it.
    lengthAsked_ = true;
    char* value = nullptr;
    std::size_t valueLength = 0;
    client_->GetResponseHeaders(&value, &valueLength, nullptr, kQueryLengthNumber, nullptr);
    std::free(value);
  }
  int done = 0;
  ZYLSysResult result = client_->DownloadEx(kQALHttpStepMode, length, buffer, &done);
  if (result < 0) {
    lastError_ = result;
    return result;
  }
  if (*length > 0) DumpPiece("HTTPAnswer.txt", *buffer, *length);
  return done != 0 ? 1 : result;
}

ZYLSysResult ZYLSysHTTPCommunication::HasIdrennalHeader() {
  Trace("\tZYLSysHTTPCommunication::HasIdrennalHeader");
  if (mode_ == 2) return S_OK;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::HasIdrennalHeader");
  char* value = nullptr;
  std::size_t length = 0;
  const ZYLSysResult queried = client_->GetResponseHeaders(&value, &length, nullptr, kQueryStatusNumber, nullptr);
  int status = 0;
  const bool hasStatus = queried >= 0 && value != nullptr && length == sizeof(int);
  if (hasStatus) std::memcpy(&status, value, sizeof(int));
  std::free(value);
  if (!hasStatus) {
    SetError(kKordError, "ERR_KordNoHttpstatusCode_141074");
    return E_FAIL;
  }
  value = nullptr;
  length = 0;
  std::size_t index = 0;
  const ZYLSysResult identity = client_->GetResponseHeaders(&value, &length, &index, kQueryCustom, "X-VQ-IAM-VERSION: ");
  std::free(value);
  if (identity >= 0) {
    // The answer comes from the identity service: the session must log in again.
    SetError(kKordError, kTimeoutCode);
    return E_FAIL;
  }
  return GetRequestStatus(queried, status, true);
}

ZYLSysResult ZYLSysHTTPCommunication::GetRequestStatus(ZYLSysResult result, int status, bool kordAnswer) {
  Trace("[%08u]\tZYLSysHTTPCommunication::GetRequestStatus (HR=<0x%x>, HttpStatus=<%d>, IsKORDAnswer=<%s>",
        gRequestId.load(), static_cast<unsigned>(result), status, kordAnswer ? "True" : "False");
  if (status == 200) {
    if (kordAnswer) return S_OK;
    // (The stream mode also forgets every cookie of the store here.)
    SetError(kKordError, kTimeoutCode);
    return E_FAIL;
  }
  if (status == 302) {
    // The stream mode pings (Part of the KORD mode); without it the session
    // is taken as timed out.
    SetError(kKordError, kTimeoutCode);
    return E_FAIL;
  }
  for (const StatusRow& row : kStatusRows) {
    if (row.status == status) {
      SetError(kKordError, row.code);
      return E_FAIL;
    }
  }
  if (status >= 201 && status <= 399) {
    SetError(kKordError, "ERR_KordUnsupportedHttpStatus_141075");
  } else {
    SetError("QALComKordError", "QALComKord_151001");
  }
  return E_FAIL;
}

void ZYLSysHTTPCommunication::SetError(const char* category, const char* code) {
  {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    errorCategory_ = category != nullptr ? category : "";
    errorCode_ = code != nullptr ? code : "";
  }
  if (tracer_ != nullptr) {
    tracer_->ReportError("ZYLSysHTTPCommunication", __LINE__, "[%08u]\tZYLSysHTTPCommunication::SetError <Error=%s/%s>",
                         gRequestId.load(), category != nullptr ? category : "", code != nullptr ? code : "");
  }
}

std::string ZYLSysHTTPCommunication::ErrorCategory() const {
  std::lock_guard<std::mutex> lock(gErrorMutex);
  return errorCategory_;
}

std::string ZYLSysHTTPCommunication::ErrorCode() const {
  std::lock_guard<std::mutex> lock(gErrorMutex);
  return errorCode_;
}
