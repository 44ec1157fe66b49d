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
// KORD stream mode (SetConnectionParameters after BeginRequest): the body
// goes out as KORD packets (zyl_sys_kord_packet.h), one per HTTP chunk, to
// the URL's "KordChunked" entry point; Read reassembles the answer's packets
// and delivers their payloads; Ping tells a live server from a dead one (the
// 302 row of GetRequestStatus).
//
// Choices beyond the plain layout:
// - HEAD goes out as a request without body through the client and its
//   answer headers are read (it is not refused as unsupported).
// - "Content-Type:" in added header text is found without regard to case.
// - A chunked body's final piece counts an HTTP error status as success with
//   keep-error-body, as the first piece does (the hub relays every answer).
// - KORD: the server's lengths are checked before anything is allocated for
//   them (zyl_kord::Stream); an answer that ends inside a packet fails the
//   read; a logon request that does not fit one packet fails before anything
//   is sent; a ping object never pings again on a 302 (no endless recursion);
//   the session id is not traced and the security token never.
// - Exchange dumps hold whole exchanges: their folder and files are private
//   (ZYLSysExchangeDump), the header and URL dumps are masked with the
//   stack's trace mask, and a warning names the folder when dumps start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Sysweld/QALSysTS00.m/qal_sys_ref_counted.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_stopwatch.h"

class QALHttpClientBase;
class QALSysRefCounted;
class ZYLSysExchangeDump;
class ZYLSysKordParameterTable;
class ZYLSysTracer;
namespace zyl_kord {
class Stream;
}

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
// KORD defaults: the largest packet sent (header included), the largest the
// server is asked to send.
inline constexpr std::uint32_t kZYLSysKordPacketSize = 5242880;
inline constexpr std::uint32_t kZYLSysKordServerPacketSize = 1048576;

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
  // caller frees it; null when empty). 1 at the body's end. In KORD mode
  // *length is, on entry, the most bytes wanted (E_INVALIDARG when 0), and the
  // pieces are the decoded packets' payloads.
  ZYLSysResult Read(char** buffer, std::size_t* length);
  // Whether Read would give the rest of the body without waiting on the
  // network (never in KORD mode).
  bool BodyHeld() const;
  // Deletes the current client.
  void ReleaseClient();

  // KORD mode on or off, the KORD settings back to their defaults (with the
  // environment's overrides). 0.
  ZYLSysResult SetKORDMode(bool on);
  // KORD mode on with the settings of `table` (call after BeginRequest). 0,
  // or E_FAIL for a null table or a zero packet size (the object fails).
  ZYLSysResult SetConnectionParameters(const ZYLSysKordParameterTable* table);
  // `count` ping exchanges with this object's URL; *failedPercent the share
  // of failed exchanges, *roundTrip -1 when all failed, the one time in
  // microseconds for count 1, else the successful ones' average in whole
  // milliseconds. 0 when the last exchange succeeded, else E_FAIL.
  ZYLSysResult Ping(int count, int* failedPercent, std::int64_t* roundTrip);
  // KORD mode's check of the answer: the status and the "X-KORD" header.
  ZYLSysResult HasXKordHeader();
  // The environment switches read once per process, read again (tests).
  static void ReloadKordEnvironmentForTest();

  // The status judgement: result 0 for 200 with a KORD answer, else E_FAIL
  // with the error texts set (see the table in the implementation).
  ZYLSysResult GetRequestStatus(ZYLSysResult result, int status, bool kordAnswer);
  // Plain mode's check of the answer (the identity service's header, then
  // the status).
  ZYLSysResult HasIdrennalHeader();
  void SetError(const char* category, const char* code);

  std::string ErrorCategory() const;
  std::string ErrorCode() const;
  // The parameters of the last server error packet, joined with " - ".
  std::string ErrorMessage() const;
  bool KordMode() const { return kordMode_; }
  std::size_t MaxPacketSize() const { return maxPacketSize_; }
  std::uint32_t CompressionTrigger() const { return compressionTrigger_; }
  std::uint32_t BufferedFlag() const { return bufferedFlag_; }
  const std::string& ProcessorName() const { return processorName_; }
  // The URL the first packet of a KORD request goes to.
  std::string KordUrl() const;
  // The connection texts taken from the parameters (shown in the trace).
  struct KordConnection {
    std::string protocol, server, sessionId, rootUri;
  };
  KordConnection Connection() const { return {protocol_, server_, sessionId_, rootUri_}; }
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
  // KORD mode's request headers: "SecurityToken" and "Accept-Encoding".
  void AddSecurityToken();
  void AddKordHeaders();
  void InitKord();
  void ResetKordSettings();
  ZYLSysResult FinishPacket(bool last, std::size_t* size);
  ZYLSysResult ReadKord(char** buffer, std::size_t* length);
  ZYLSysResult ReceiveFirstPacket();
  ZYLSysResult ReceiveFullPacket();
  // The next block of the answer into the stream buffer; *none when the
  // answer has ended.
  ZYLSysResult ReceiveNextChunk(bool* none);
  ZYLSysResult StoreNextPacketFromBuffer();
  std::string DumpName() const;
  // The answer's status (false, with the error texts set, when it has none)
  // and whether it carries a header.
  bool AnswerStatus(int* status, ZYLSysResult* queried);
  bool HasAnswerHeader(const char* name);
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
  std::string errorCategory_, errorCode_, errorMessage_;  // guarded by the process-wide error mutex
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
  // Made at the first lap: most requests send no body and never time one
  // (reading the thread's CPU time is a system call).
  std::optional<ZYLSysStopwatch> stopwatch_;
  std::function<std::int64_t()> lap_;
  bool failed_ = false;
  bool keepErrorBody_ = false;
  bool contentTypeGiven_ = false;
  bool skipChecks_ = false;
  bool firstReadDone_ = false;
  bool lengthAsked_ = false;
  bool kordMode_ = false;
  // KORD settings (kept across requests; reset by SetKORDMode and by
  // BeginRequest after a KORD request).
  bool logon_ = false;
  bool pingOn_ = true;
  std::uint32_t maxServerPacketSize_ = kZYLSysKordServerPacketSize;
  std::uint32_t compressionTrigger_ = 0;
  std::uint32_t bufferedFlag_ = 0;
  std::string processorName_, logonUserName_, extraUrlParameters_;
  std::string protocol_, server_, sessionId_, rootUri_;
  bool previousWasKord_ = false;
  // This object is a ping's: a 302 does not ping again.
  bool pinging_ = false;
  // Compression scratch, kept across packets.
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t scratchSize_ = 0;
  // Receive side.
  std::unique_ptr<zyl_kord::Stream> stream_;
  std::string decoded_;
  std::size_t readPosition_ = 0;
  bool endOfStream_ = false;
  bool clientDone_ = false;
};
