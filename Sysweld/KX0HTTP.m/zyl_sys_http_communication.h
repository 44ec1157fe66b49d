// ZYLSysHTTPCommunication: the request/response client through which the hub
// sends one request to the platform and streams the answer back. Each request
// gets a fresh HTTP client (QALHttpClient); the body is collected and goes
// out in chunks of the maximum packet size (65000 bytes) while it is written,
// or in one piece at EndRequest when it is shorter; the answer's headers are
// read at EndRequest and its body piece by piece with Read.
//
// Call order: SetClientName, SetUrl, SetMethod, BeginRequest, options and
// AddRequestHeaders, Write any number of times, EndRequest,
// GetResponseHeaders, Read until it reports the end, then Release (the
// reference) or BeginRequest for the next request. One thread uses an object
// at a time.
//
// Results: 0 or positive success, negative failure; 0x800710D2 when the
// mode's client is missing. A failed step marks the object failed: Write,
// SendAChunk, InternalEndRequest and Read fail until the next BeginRequest
// (with keep-error-body, Read goes on).
//
// Plain HTTP mode only: the KORD stream mode (packets, compression, ping)
// enters through the hooks marked KORD below.
//
// Choices beyond the plain layout:
// - HEAD goes out as a request without body through the client and its
//   answer headers are read (it is not refused as unsupported).
// - "Content-Type:" in added header text is found without regard to case.
// - A chunked body's final piece counts an HTTP error status as success with
//   keep-error-body, as the first piece does (the hub relays every answer).
// - Exchange dumps hold whole exchanges: their folder and files are private
//   (ZYLSysExchangeDump), the header and URL dumps are masked with the
//   stack's trace mask, and a warning names the folder when dumps start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Sysweld/QALSysTS00.m/qal_sys_ref_counted.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_stopwatch.h"

class QALHttpClientBase;
class QALSysRefCounted;
class ZYLSysExchangeDump;
class ZYLSysTracer;

// The code of a missing client.
inline constexpr ZYLSysResult kZYLSysHttpComNoClient = static_cast<ZYLSysResult>(0x800710D2u);
// Option ids the object looks at.
inline constexpr unsigned kZYLSysHttpComOptionAutoDelete = 10002;
inline constexpr unsigned kZYLSysHttpComOptionTiming = 10004;
inline constexpr unsigned kZYLSysHttpComOptionSkipChecks = 10005;
inline constexpr unsigned kZYLSysHttpComOptionRequestFlags = 0x800000;
inline constexpr unsigned kZYLSysHttpComOptionKeepErrorBody = 0x80000000u;
// Request flags of a new request (keep the connection).
inline constexpr unsigned kZYLSysHttpComKeepConnection = 0x400000;
// The largest packet in plain mode.
inline constexpr std::size_t kZYLSysHttpComPacketSize = 65000;
// A buffered piece goes out when this many microseconds passed since the last.
inline constexpr std::int64_t kZYLSysHttpComFlushMicroseconds = 15000000;

class ZYLSysHTTPCommunication : public QALSysRefCounted {
 public:
  // Mode 0 synchronous (the hub), 1 asynchronous (the KORD ping); any other
  // makes every client operation fail.
  explicit ZYLSysHTTPCommunication(int mode);

  ZYLSysResult SetUrl(const std::string& url);
  ZYLSysResult SetMethod(const std::string& method);
  ZYLSysResult SetClientName(const std::string& name);
  ZYLSysResult SetOptions(unsigned id, const void* buffer, std::size_t length);
  ZYLSysResult GetOptions(unsigned id, void* buffer, std::size_t* length);
  // `flags`: 0x80000000 replace, 0x40000000 coalesce.
  ZYLSysResult AddRequestHeaders(const char* text, unsigned flags);
  ZYLSysResult BeginRequest();
  ZYLSysResult Write(const void* bytes, std::size_t length);
  ZYLSysResult EndRequest();
  // The client's answer headers (query 22 raw, 0x20000013 status number,
  // 0xFFFF the header `name`); *value is std::malloc'd, the caller frees it.
  ZYLSysResult GetResponseHeaders(char** value, std::size_t* length, std::size_t* index, unsigned query,
                                  const char* name);
  // The next piece of the answer's body into *buffer (std::malloc'd, the
  // caller frees it; null when empty). 1 at the body's end.
  ZYLSysResult Read(char** buffer, std::size_t* length);
  // Deletes the current client.
  void ReleaseClient();

  // The status judgement: result 0 for 200 with a KORD answer, else E_FAIL
  // with the error texts set (see the table in the implementation).
  ZYLSysResult GetRequestStatus(ZYLSysResult result, int status, bool kordAnswer);
  // Plain mode's check of the answer (the identity service's header, then
  // the status).
  ZYLSysResult HasIdrennalHeader();
  void SetError(const char* category, const char* code);

  std::string ErrorCategory() const;
  std::string ErrorCode() const;
  const std::string& RawAnswerHeaders() const { return rawAnswerHeaders_; }
  bool Failed() const { return failed_; }
  int ChunkCount() const { return chunkCount_; }
  QALHttpClientBase* Client() const { return client_.get(); }
  ZYLSysExchangeDump* Dump() const { return dump_.get(); }

  // The lap clock of the flush rule: microseconds since its previous call
  // (tests set their own; null restores the stopwatch).
  void SetLapClock(std::function<std::int64_t()> lap);

 protected:
  ~ZYLSysHTTPCommunication() override;

 private:
  ZYLSysResult NoClient(const char* label);
  ZYLSysResult DecorateAndSendAChunk(bool last);
  ZYLSysResult SendAChunk(const char* buffer, std::size_t size, bool last);
  ZYLSysResult StartRequest(const char* url, const char* buffer, std::size_t size, bool last);
  ZYLSysResult CallVerb(const char* url, const char* buffer, std::size_t size, ZYLSysResult optionResult);
  ZYLSysResult InternalEndRequest();
  void AddAcceptLanguage();
  // KORD hooks (stream mode): nothing in plain mode.
  void AddSecurityToken() {}
  void AddKordHeaders() {}
  // Keep-error-body: an HTTP error status answered negated counts as 0.
  ZYLSysResult KeepErrorStatus(ZYLSysResult result, const char* label);
  void DumpPiece(const char* suffix, const void* bytes, std::size_t length);
  std::int64_t Lap();
  void RestartFlushClock();
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  int mode_;
  ZYLSysTracer* tracer_ = nullptr;
  std::mutex objectMutex_;
  std::unique_ptr<QALHttpClientBase> client_;
  std::unique_ptr<ZYLSysExchangeDump> dump_;
  QALSysRefCounted* timingObserver_ = nullptr;
  std::string url_, method_, clientName_;
  std::string errorCategory_, errorCode_;  // guarded by the process-wide error mutex
  std::string rawAnswerHeaders_;
  ZYLSysResult lastError_ = 0;
  // Send buffer (plain mode: payload only).
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t buffered_ = 0;
  std::size_t headerLength_ = 0;
  std::size_t maxPacketSize_ = kZYLSysHttpComPacketSize;
  int chunkCount_ = 0;
  unsigned requestFlags_ = kZYLSysHttpComKeepConnection;
  // Flush clock: microseconds since the last chunk went out; it counts once
  // a chunk has gone out.
  std::int64_t flushClock_ = 0;
  bool flushCounting_ = false;
  ZYLSysStopwatch stopwatch_;
  std::function<std::int64_t()> lap_;
  bool failed_ = false;
  bool keepErrorBody_ = false;
  bool contentTypeGiven_ = false;
  bool skipChecks_ = false;
  bool firstReadDone_ = false;
  bool lengthAsked_ = false;
  bool kordMode_ = false;
};
