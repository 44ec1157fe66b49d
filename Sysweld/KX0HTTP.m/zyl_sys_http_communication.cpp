/*
 * Carries one HTTP or KORD exchange at a time over a client that BeginRequest makes anew. Write
 * gathers payload in a buffer; a full or long-waiting buffer goes through DecorateAndSendAChunk to
 * SendAChunk, which starts the request with the first piece and streams the others. EndRequest
 * sends the last piece, and Read checks the status before it delivers the body, unpacking packets
 * in KORD mode. SetConnectionParameters belongs between BeginRequest and the first Write. A failed
 * step sets failed_, which stops further sending until the next BeginRequest. Request id, error
 * mutex and environment switches are shared by all objects.
 */
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_exchange_dump.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_kord_packet.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_kord_parameters.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

// The request id every trace line of the class starts with.
std::atomic<std::uint32_t> gRequestId{0};
// Guards the error texts of every object.
std::mutex gErrorMutex;
// Guards making the exchange dump at construction.
std::mutex gDumpMutex;

constexpr const char* kDumpVariable = "QALComKordTraceFilePath";
// The size of the first buffer, unless the first Write needs more or the packet size allows less.
constexpr std::size_t kFirstBufferSize = 512000;
constexpr unsigned kCoalesce = 0x40000000u;
constexpr unsigned kReplace = 0x80000000u;
constexpr unsigned kRequestIdOption = 0x10000000u;
constexpr unsigned kQueryRawHeaders = 22;
// The answer to this query is a binary int and not text; AnswerStatus checks its length for that
// reason.
constexpr unsigned kQueryStatusNumber = 0x20000013u;
constexpr unsigned kQueryLengthNumber = 0x20000005u;
constexpr unsigned kQueryCustom = 0xFFFF;
constexpr std::size_t kReadBlock = 4096;
constexpr const char* kKordError = "RUZKordError";
constexpr const char* kTimeoutCode = "ERR_KordHTTPServerTimeout_141038";

// tolower is undefined for negative values, so the characters pass through unsigned char first.
bool EqualsNoCase(const std::string& a, const char* b) {
  const std::size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// strncasecmp stops at the end of the text, so a try near the end does not read past it.
bool ContainsNoCase(const char* text, const char* word) {
  const std::size_t length = std::strlen(word);
  for (const char* at = text; *at != '\0'; ++at) {
    if (strncasecmp(at, word, length) == 0) return true;
  }
  return false;
}

// The KORD switches of the environment, read once per process.
struct KordEnvironment {
  bool forceBigEndian = false;      // "QALComKordForceBE"
  std::string forcedServerUrl;      // "RUZKordComForceServerUrl"
  bool noPing = false;              // "ZYLSysHTTPCommunicationNoPing"
  bool bufferedMode = false;        // "ZYLPLMKordBufferedMode"
  int packetSize = 0;               // "QALKORDPACKETSIZE" (0: not set)
  int serverPacketSize = 0;         // "QALKORDSERVERPACKETSIZE"
  int compressionTrigger = 0;       // "QALKORDCOMPRESSIONTRIGGER"
};
std::mutex gKordEnvironmentMutex;
bool gKordEnvironmentRead = false;
KordEnvironment gKordEnvironment;

// A numeric variable counts when it is non-empty and not 0.
int NumberFromEnvironment(const char* name) {
  // Text that is no number counts as 0, that is, as not set. A negative number is passed on, and
  // the callers have to deal with it.
  std::string value;
  if (!QALGetEnvU(name, &value) || value.empty()) return 0;
  return std::atoi(value.c_str());
}

// The reference is used after the lock is gone. That holds because the values are written once;
// the reload for tests must not run while another thread still uses them.
const KordEnvironment& Kord() {
  std::lock_guard<std::mutex> lock(gKordEnvironmentMutex);
  if (!gKordEnvironmentRead) {
    KordEnvironment read;
    read.forceBigEndian = QALGetEnvU("QALComKordForceBE");
    QALGetEnvU("RUZKordComForceServerUrl", &read.forcedServerUrl);
    read.noPing = QALGetEnvU("ZYLSysHTTPCommunicationNoPing");
    read.bufferedMode = QALGetEnvU("ZYLPLMKordBufferedMode");
    read.packetSize = NumberFromEnvironment("QALKORDPACKETSIZE");
    read.serverPacketSize = NumberFromEnvironment("QALKORDSERVERPACKETSIZE");
    read.compressionTrigger = NumberFromEnvironment("QALKORDCOMPRESSIONTRIGGER");
    gKordEnvironment = read;
    gKordEnvironmentRead = true;
  }
  return gKordEnvironment;
}

// The text of `text` after `from` up to the first of `ends` (or its end).
std::string Between(const std::string& text, std::size_t from, const char* ends) {
  if (from == std::string::npos || from > text.size()) return "";
  const std::size_t end = text.find_first_of(ends, from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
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
// Several codes end in the same number, such as those for 405 and 406, so only the whole text
// tells them apart. 200 and 302 are missing because GetRequestStatus handles them before it looks
// here.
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
      // For every object after the first this answers S_OK with the folder that is already set, so
      // all of them write to one place.
      const ZYLSysResult set = dump->SetFolder(base);
      // A refused folder leaves dump_ empty; the object works on without dumps.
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

// The tracer goes last, because ReleaseClient and the trace line before it still use it.
ZYLSysHTTPCommunication::~ZYLSysHTTPCommunication() {
  ReleaseClient();
  if (timingObserver_ != nullptr) timingObserver_->Release();
  Trace("[%08u]ZYLSysHTTPCommunication::~ZYLSysHTTPCommunication <0x%p>", gRequestId.load(), static_cast<void*>(this));
  ZYLSysTrace::ReleaseTracer(&tracer_);
}

// Nothing is formatted while tracing is off. Longer lines are cut at 1023 characters, and the
// finished text is printed through "%s" so that a percent sign in a URL is not read as a format.
void ZYLSysHTTPCommunication::Trace(const char* format, ...) {
  if (tracer_ == nullptr || !tracer_->IsEnabled()) return;
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  tracer_->Print("%s", line);
}

// Sets failed_ as well, so a caller that ignores the answer is stopped at the next Write or send.
ZYLSysResult ZYLSysHTTPCommunication::NoClient(const char* label) {
  failed_ = true;
  return QALHttpTools::ReportError(gRequestId.load(), &tracer_, label, "No Client", kZYLSysHttpComNoClient, false);
}

// An empty URL is refused and the former one stays in place.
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

// Takes effect with the next BeginRequest, where the name is handed to the new client.
ZYLSysResult ZYLSysHTTPCommunication::SetClientName(const std::string& name) {
  clientName_ = name;
  return S_OK;
}

// Some options are kept in this object, some go to the client, and some do both. BeginRequest
// resets what is kept here, so options for a request have to be set after it.
ZYLSysResult ZYLSysHTTPCommunication::SetOptions(unsigned id, const void* buffer, std::size_t length) {
  Trace("[%08u]\tZYLSysHTTPCommunication::SetOptions <0x%x, 0x%p, %zd>", gRequestId.load(), id, buffer,
        static_cast<ssize_t>(length));
  switch (id) {
    case kZYLSysHttpComOptionAutoDelete:
      // The length is all that is looked at; nothing is stored.
      if (length == 4) return S_OK;
      Trace("[%08u]\tZYLSysHTTPCommunication::SetOptions (E_INVALIDARG iLen for QALHTTP_OPTION_SET_CALLBACK_AUTO_DELETE)",
            gRequestId.load());
      return E_INVALIDARG;
    case kZYLSysHttpComOptionTiming: {
      auto* observer = static_cast<QALSysRefCounted*>(const_cast<void*>(buffer));
      // The new observer is retained before the old one is released. In the other order, passing
      // the same observer again could destroy it.
      if (observer != nullptr) observer->AddRef();
      if (timingObserver_ != nullptr) timingObserver_->Release();
      timingObserver_ = observer;
      // The observer is kept even without a client.
      if (!client_) return NoClient("\tZYLSysHTTPCommunication::SetOptions");
      return client_->SetOptions(id, buffer, length);
    }
    case kZYLSysHttpComOptionSkipChecks:
      // Set whatever the buffer holds; there is no way to switch it off again before the next
      // BeginRequest.
      skipChecks_ = true;
      return S_OK;
    case kZYLSysHttpComOptionRequestFlags:
      if (length != 4 || buffer == nullptr) return E_INVALIDARG;
      // Copied as bytes, so the caller's buffer needs no particular alignment.
      std::memcpy(&requestFlags_, buffer, 4);
      return E_FAIL;  // nothing is passed on (callers ignore the result)
    case kZYLSysHttpComOptionKeepErrorBody:
      // This class and the client both have to know, so the option is noted here and then passed
      // on by the default branch.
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
  // Noted so that StartRequest adds no Content-Type of its own and CallVerb picks its other set of
  // flags.
  if (text != nullptr && ContainsNoCase(text, "Content-Type:")) contentTypeGiven_ = true;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::AddRequestHeaders");
  return client_->AddRequestHeaders(text, flags);
}

// Takes objectMutex_ itself, so it must not be called with that lock held; BeginRequest calls it
// before its own lock.
void ZYLSysHTTPCommunication::ReleaseClient() {
  Trace("[%08u]\tZYLSysHTTPCommunication::Release", gRequestId.load());
  std::lock_guard<std::mutex> lock(objectMutex_);
  client_.reset();
}

// Replaces the client and clears what the last exchange left behind. URL and method are checked
// only after the client is made, so after E_INVALIDARG there is a client, but the buffers and
// flags further down are still the old ones.
ZYLSysResult ZYLSysHTTPCommunication::BeginRequest() {
  requestFlags_ = kZYLSysHttpComKeepConnection;
  // The id belongs to the process, so trace lines of all objects show that of the newest request.
  // The local copy keeps one value through this call.
  gRequestId.store(QALHttpTools::NextRequestId());
  const std::uint32_t id = gRequestId.load();
  Trace("[%08u]\tZYLSysHTTPCommunication::BeginRequest", id);
  ReleaseClient();
  {
    std::lock_guard<std::mutex> lock(objectMutex_);
    const char* name = clientName_.empty() ? nullptr : clientName_.c_str();
    if (mode_ == 0) {
      // A failed allocation leaves client_ null, and the check further down answers "No Client".
      client_.reset(new (std::nothrow) QALHttpClient(name, 1, 1));
    } else if (mode_ == 1) {
      client_.reset(new (std::nothrow) AsyncClient(name));
    } else {
      QALHttpTools::ReportError(id, &tracer_, "\tZYLSysHTTPCommunication::GetHttpClient",
                                "ZYLSysHTTPCommunication_Default", kZYLSysHttpComNoClient, false);
    }
    if (client_) {
      // Widened to 64 bits, because the option is passed with the size of this variable.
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
    errorMessage_.clear();
    rawAnswerHeaders_.clear();
  }
  // KORD mode lasts for one request. Its settings are cleared here, so a KORD caller has to give
  // its connection parameters again after each BeginRequest.
  if (kordMode_) InitKord();
  kordMode_ = false;
  keepErrorBody_ = false;
  client_->SetOptions(kZYLSysHttpComOptionTiming, nullptr, 0);
  client_->SetCallback(nullptr);
  // An observer that was set but not yet handed to a client is dropped here.
  if (timingObserver_ != nullptr) {
    timingObserver_->Release();
    timingObserver_ = nullptr;
  }
  if (url_.empty() || method_.empty()) return E_INVALIDARG;
  // Comes after the check above, so a request refused for its URL or method uses up no dump
  // number.
  if (dump_) dump_->Next();
  // The old buffer is given up, so every request starts again with the first buffer size and the
  // packet limit in force by then.
  buffer_.reset();
  capacity_ = 0;
  stream_.reset();
  decoded_.clear();
  // clear alone would keep the memory of a large former answer.
  decoded_.shrink_to_fit();
  readPosition_ = 0;
  endOfStream_ = false;
  clientDone_ = false;
  chunkCount_ = 0;
  buffered_ = 0;
  headerLength_ = 0;
  flushClock_ = 0;
  // Waiting time is counted only after a first piece has gone out, so the first piece is never
  // sent because of time.
  flushCounting_ = false;
  lastError_ = 0;
  failed_ = false;
  firstReadDone_ = false;
  lengthAsked_ = false;
  contentTypeGiven_ = false;
  skipChecks_ = false;
  // The client gets this option with every request, while keepErrorBody_ stays false until the
  // caller asks for it. Only that member decides whether this class turns an error status into
  // success.
  const std::int32_t keep = 1;
  client_->SetOptions(kZYLSysHttpComOptionKeepErrorBody, &keep, sizeof keep);
  return S_OK;
}

// The lap is taken and dropped, so the time spent on the send before it does not count towards the
// next flush.
void ZYLSysHTTPCommunication::RestartFlushClock() {
  Lap();
  flushClock_ = 0;
  flushCounting_ = true;
}

// Write adds the answers up, so each one has to be the time since the call before. The first call
// only starts the stopwatch and answers 0.
std::int64_t ZYLSysHTTPCommunication::Lap() {
  if (lap_) return lap_();
  if (!stopwatch_) {
    stopwatch_.emplace();
    return 0;
  }
  std::int64_t wall = 0;
  stopwatch_->Elapsed(&wall, nullptr);
  return wall;
}

// Replaces the stopwatch; the function given must also answer the microseconds since its last
// call.
void ZYLSysHTTPCommunication::SetLapClock(std::function<std::int64_t()> lap) { lap_ = std::move(lap); }

// Copies the bytes behind the header and the payload already waiting. Whatever fills the buffer is
// sent at once and the rest stays for the next Write or for EndRequest, so S_OK does not mean that
// the bytes have left.
ZYLSysResult ZYLSysHTTPCommunication::Write(const void* bytes, std::size_t length) {
  if (failed_ || method_ == "GET") return E_FAIL;
  if (bytes == nullptr || length == 0) return E_INVALIDARG;
  const std::size_t needed = length + buffered_ + headerLength_;
  if (!buffer_ || capacity_ < needed) {
    // The buffer doubles or grows to what is needed: with 512000 bytes and 600000 needed it
    // becomes 1024000.
    std::size_t size = !buffer_ ? std::max(kFirstBufferSize, needed) : std::max(capacity_ * 2, needed);
    // The buffer never outgrows one packet, so a full buffer is also a full packet. When more is
    // needed than the limit allows, the loop below sends in pieces.
    size = std::min(size, maxPacketSize_);
    if (size > capacity_) {
      std::unique_ptr<char[]> larger(new (std::nothrow) char[size]);
      if (!larger) return E_OUTOFMEMORY;
      // The header is at the front and the payload follows without a gap, so one copy moves both.
      if (buffered_ + headerLength_ > 0) std::memcpy(larger.get(), buffer_.get(), buffered_ + headerLength_);
      buffer_ = std::move(larger);
      capacity_ = size;
    }
  }
  if (kordMode_ && headerLength_ == 0) {
    // The packet header stays in front of every packet of the request.
    Trace("[%08u]\tZYLSysHTTPCommunication::CreateHeader", gRequestId.load());
    // The header's length depends on the processor name, so the name must not change once the
    // first bytes are written.
    const std::size_t header = zyl_kord::HeaderLength(processorName_.size());
    // At least one byte must be left for payload, or the sending loop could make no progress.
    if (header >= capacity_) return E_FAIL;
    // Source and target can overlap, hence memmove. The header was not part of `needed` above, but
    // the comparisons below count it and send earlier when room is short.
    if (buffered_ > 0) std::memmove(buffer_.get() + header, buffer_.get(), buffered_);
    zyl_kord::BuildHeader(reinterpret_cast<std::uint8_t*>(buffer_.get()), processorName_,
                          static_cast<std::uint32_t>(chunkCount_), maxServerPacketSize_, compressionTrigger_,
                          Kord().forceBigEndian);
    headerLength_ = header;
  }
  // Stays at 0 until RestartFlushClock has run once.
  if (flushCounting_) flushClock_ += Lap();
  const char* next = static_cast<const char*>(bytes);
  std::size_t left = length;
  ZYLSysResult result = S_OK;
  // A buffer filled exactly is sent too. With 1000 bytes of room in all, 300 waiting and 1900
  // written, 700 bytes complete the first piece, 1000 make the second and 200 stay behind.
  if (left + buffered_ + headerLength_ >= capacity_) {
    while (left + buffered_ + headerLength_ >= capacity_) {
      if (capacity_ <= headerLength_) return E_FAIL;  // no room for payload
      const std::size_t room = capacity_ - headerLength_ - buffered_;
      std::memcpy(buffer_.get() + headerLength_ + buffered_, next, room);
      buffered_ += room;
      next += room;
      left -= room;
      // Sent as not the last, even when no byte is left: whether more follows is known only in
      // EndRequest.
      result = DecorateAndSendAChunk(false);
      RestartFlushClock();
      // Cleared after the send, which still reads it. On failure the piece is gone as well;
      // failed_ or the error answer ends the request.
      buffered_ = 0;
      if (result < 0) return result;
    }
  } else if (flushClock_ >= kZYLSysHttpComFlushMicroseconds && buffered_ > 0) {
    // The payload that has waited goes out by itself; the new bytes are buffered afterwards and
    // wait for the next occasion.
    result = DecorateAndSendAChunk(false);
    Trace("[%08u]\tZYLSysHTTPCommunication::Write FLUSH!!!!!!!!!! (HR <0x%x>)", gRequestId.load(),
          static_cast<unsigned>(result));
    RestartFlushClock();
    buffered_ = 0;
    if (result < 0) return result;
  }
  if (left > 0) {
    // Both branches above leave fewer bytes than there is room for, so this copy fits.
    std::memcpy(buffer_.get() + headerLength_ + buffered_, next, left);
    buffered_ += left;
  }
  return result;
}

// The result is ignored on purpose: a dump that cannot be written must not fail the exchange.
void ZYLSysHTTPCommunication::DumpPiece(const char* suffix, const void* bytes, std::size_t length) {
  if (dump_) dump_->Append(suffix, bytes, length);
}

ZYLSysResult ZYLSysHTTPCommunication::DecorateAndSendAChunk(bool last) {
  Trace("[%08u]\tZYLSysHTTPCommunication::DecorateAndSendAChunk <%d>", gRequestId.load(), last ? 1 : 0);
  // Counted before the piece is sent, because SendAChunk knows the first piece by the value 1 and
  // the packet header carries the number.
  ++chunkCount_;
  if (kordMode_) {
    std::size_t size = 0;
    const ZYLSysResult finished = FinishPacket(last, &size);
    if (finished < 0) return finished;
    return SendAChunk(buffer_.get(), size, last);
  }
  DumpPiece("HTTP.txt", buffer_.get(), buffered_);
  // Without any Write the buffer is null and the size 0, which a plain request may have.
  return SendAChunk(buffer_.get(), headerLength_ + buffered_, last);
}

std::string ZYLSysHTTPCommunication::DumpName() const {
  return processorName_.empty() ? std::string("ZQRL") : processorName_;
}

// Fills the packet's fields in front of the buffered payload, compressing the
// payload when it is longer than the trigger and compression makes it
// shorter; *size is the packet's length.
ZYLSysResult ZYLSysHTTPCommunication::FinishPacket(bool last, std::size_t* size) {
  // A KORD request needs at least one Write, since that is where the header is built. After a full
  // packet has gone out the header is still there, so a last packet without payload is possible.
  if (!buffer_ || headerLength_ == 0) return E_FAIL;
  const bool bigEndian = Kord().forceBigEndian;
  auto* packet = reinterpret_cast<std::uint8_t*>(buffer_.get());
  std::uint8_t* payload = packet + headerLength_;
  const std::size_t plainLength = buffered_;
  // Dumped before compression, so the file holds the payload as the caller wrote it.
  DumpPiece((DumpName() + ".txt").c_str(), payload, plainLength);
  std::size_t payloadLength = plainLength;
  bool compressed = false;
  // With a trigger of 0, every payload that is not empty is tried.
  if (plainLength > compressionTrigger_) {
    Trace("[%08u]\tZYLSysHTTPCommunication::compress", gRequestId.load());
    const std::size_t bound = QALSysCompressBound(plainLength);
    // The scratch space only grows and serves the later packets again.
    if (scratchSize_ < bound) {
      scratch_.reset(new (std::nothrow) std::uint8_t[bound]);
      // Without memory the size goes back to 0 and the packet travels uncompressed.
      scratchSize_ = scratch_ ? bound : 0;
    }
    if (scratch_) {
      std::size_t packed = scratchSize_;
      const ZYLSysResult result = QALSysCompress(payload, plainLength, scratch_.get(), &packed);
      // A result that is not shorter is reported but does no harm: the compressor wrote into the
      // scratch space, so the plain payload is still in place and is sent.
      if (result < 0 || packed >= plainLength) {
        QALHttpTools::ReportError(gRequestId.load(), &tracer_, "\tZYLSysHTTPCommunication::compress",
                                  "QALSysCompress", result < 0 ? result : E_FAIL, false);
      } else {
        // Fits, because the packed length is below the plain one.
        std::memcpy(payload, scratch_.get(), packed);
        payloadLength = packed;
        compressed = true;
      }
    }
  }
  // The mask confines the server packet size to its own bits, so it cannot touch the flags joined
  // to it.
  std::uint32_t flags = (maxServerPacketSize_ & zyl_kord::kServerPacketSizeMask) | bufferedFlag_;
  // Both the connection parameters and the environment can switch this flag off.
  if (pingOn_ && !Kord().noPing) flags |= zyl_kord::kPingOn;
  if (last) flags |= zyl_kord::kLastPacket;
  // The header is built once per request, so length, packet number and flags have to be filled in
  // again for every packet.
  zyl_kord::FinishHeader(packet, processorName_.size(), static_cast<std::uint32_t>(payloadLength),
                         static_cast<std::uint32_t>(chunkCount_), compressed, static_cast<std::uint32_t>(plainLength),
                         flags, bigEndian);
  *size = headerLength_ + payloadLength;
  return S_OK;
}

// When the caller wants error bodies, results from -699 to -400 become S_OK: -404 does, -399 stays
// a failure. failed_ is cleared in either case, so the callers set it again when the result is
// still negative.
ZYLSysResult ZYLSysHTTPCommunication::KeepErrorStatus(ZYLSysResult result, const char* label) {
  if (keepErrorBody_) {
    Trace("[%08u]%s (Keep_HTTP_Error = <%d>)", gRequestId.load(), label, static_cast<int>(result));
    failed_ = false;
    if (result >= -699 && result <= -400) result = S_OK;
  }
  return result;
}

// The first piece opens the request through StartRequest and later ones are raw data. When the
// last of several pieces is sent, an empty send closes the body and brings the status.
ZYLSysResult ZYLSysHTTPCommunication::SendAChunk(const char* buffer, std::size_t size, bool last) {
  Trace("[%08u]\tZYLSysHTTPCommunication::SendAChunk <0x%p, %d, %d>", gRequestId.load(), static_cast<const void*>(buffer),
        static_cast<int>(size), last ? 1 : 0);
  if (failed_) return E_FAIL;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::SendAChunk");
  ZYLSysResult result;
  if (chunkCount_ == 1) {
    // A first packet that is not the last means that more would follow, so the check can be made
    // before anything is sent.
    if (kordMode_ && logon_ && !last) {
      // A logon request goes out as one packet; nothing of it is sent.
      failed_ = true;
      QALHttpTools::ReportError(gRequestId.load(), &tracer_, "\tZYLSysHTTPCommunication::SendAChunk",
                                "Logon request larger than one packet", E_FAIL, false);
      return E_FAIL;
    }
    const std::string url = kordMode_ ? KordUrl() : url_;
    result = StartRequest(url.c_str(), buffer, size, last);
    // Handed over once the request has started, whatever its result, and this object's own
    // reference is then given up.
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
  // A request of a single piece was sent whole by StartRequest, so it needs no closing send. After
  // a failure none is tried.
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

// Sends the whole request in one call. The method is compared without regard to case, and one that
// is not listed is answered with the result of the option set before.
ZYLSysResult ZYLSysHTTPCommunication::CallVerb(const char* url, const char* buffer, std::size_t size,
                                               ZYLSysResult optionResult) {
  // Follows whether the caller added a Content-Type.
  const int postFlags = contentTypeGiven_ ? 7 : 5;
  // An empty body is passed as null, even when a buffer exists.
  const void* data = size > 0 ? buffer : nullptr;
  if (EqualsNoCase(method_, "POST")) return client_->PostData(url, requestFlags_, data, size, postFlags, nullptr);
  if (EqualsNoCase(method_, "GET")) return client_->Get(url, requestFlags_, nullptr);
  // The spelling is part of the interface: a caller has to use exactly this word.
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

// Two ways to start: when the first piece is also the last, CallVerb sends it whole. Otherwise the
// request is opened, its headers are sent, and this piece begins a body whose length is not yet
// known.
ZYLSysResult ZYLSysHTTPCommunication::StartRequest(const char* url, const char* buffer, std::size_t size, bool last) {
  // InternalEndRequest passes null for requests without a body and means url_.
  std::string target = url != nullptr && *url != '\0' ? url : url_;
  // KordUrl adds parameters only when there is a processor name, so only then does this one follow
  // with an ampersand.
  if (kordMode_ && Kord().forceBigEndian) target += processorName_.empty() ? "?SBE=True" : "&SBE=True";
  ZYLSysResult result;
  if (last) {
    AddAcceptLanguage();
    // The headers have to be in place before CallVerb, which sends at once.
    AddSecurityToken();
    AddKordHeaders();
    const std::int32_t bodyMode = 0x10000;
    const ZYLSysResult option = client_->SetOptions(kQALHttpOptionBodyMode, &bodyMode, sizeof bodyMode);
    client_->AddRequestHeaders("Cache-control: no-cache\r\n", kCoalesce);
    AddAcceptLanguage();
    result = CallVerb(target.c_str(), buffer, size, option);
  } else {
    result = client_->OpenRequest(method_.c_str(), target.c_str(), kZYLSysHttpComKeepConnection, nullptr);
    // Headers are added only to a request that was opened.
    if (result >= 0) {
      client_->AddRequestHeaders("Cache-control: no-cache\r\n", kCoalesce);
      AddAcceptLanguage();
      AddSecurityToken();
      AddKordHeaders();
      const std::int32_t bodyMode = 0x10000;
      client_->SetOptions(kQALHttpOptionBodyMode, &bodyMode, sizeof bodyMode);
      // Here this class sets the default type itself; on the other path the flags of CallVerb
      // stand for that choice.
      if (!contentTypeGiven_) client_->AddRequestHeaders("Content-Type: application/octetstream\r\n", kCoalesce);
      result = client_->SendRequest(nullptr, 0);
      // The first piece follows only when the headers went out, and its result stands for the
      // whole start.
      if (result >= 0) result = client_->SendRawData(buffer, size);
    }
  }
  // Runs before the failure check, because it can turn an error status into success when the
  // caller wants the error body.
  result = KeepErrorStatus(result, "\tZYLSysHTTPCommunication::StartRequest");
  if (result < 0) {
    failed_ = true;
    QALHttpTools::ReportError(gRequestId.load(), &tracer_, "\tZYLSysHTTPCommunication::StartRequest",
                              "Error StartRequest", result, false);
  }
  return result;
}

// Requests without a body are sent here in one go, while the others send what is still buffered as
// their last piece. Then the answer's headers are fetched.
ZYLSysResult ZYLSysHTTPCommunication::InternalEndRequest() {
  Trace("[%08u]\tZYLSysHTTPCommunication::InternalEndRequest", gRequestId.load());
  if (failed_) return E_FAIL;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::InternalEndRequest");
  ZYLSysResult result;
  if (method_ == "GET" || method_ == "DELETE" || method_ == "LINK" || method_ == "OPTIONS" || method_ == "HEAD") {
    if (dump_) {
      // There is no payload to dump, so the file records the masked URL.
      const std::string text = "URL:" + QALHttpMaskForTrace(url_);
      DumpPiece((method_ + ".txt").c_str(), text.data(), text.size());
    }
    // Set by hand, because this path does not go through DecorateAndSendAChunk.
    chunkCount_ = 1;
    result = StartRequest(nullptr, nullptr, 0, true);
  } else {
    // The piece can be empty. If exactly 1000 bytes filled a buffer of 1000, Write has sent them
    // already; a plain request then sends only the end of the body, a KORD request a packet
    // without payload.
    result = DecorateAndSendAChunk(true);
    // ReceiveNextChunk uses the same counter for the pieces of the answer.
    chunkCount_ = 0;
    buffered_ = 0;
  }
  if (mode_ == 0 && result >= 0) {
    char* headers = nullptr;
    std::size_t length = 0;
    // Missing headers are no failure; the result of the request stays as it is.
    if (client_->GetResponseHeaders(&headers, &length, nullptr, kQueryRawHeaders, nullptr) >= 0 && headers != nullptr) {
      rawAnswerHeaders_.assign(headers, length);
      // Masked only for a dump: every forwarded request passes here.
      if (dump_) {
        const std::string masked = QALHttpMaskForTrace(rawAnswerHeaders_);
        DumpPiece(((kordMode_ ? DumpName() : std::string("HTTP")) + "_AnswerHeader.txt").c_str(), masked.data(),
                  masked.size());
      }
    }
    // The text was allocated for the caller; free accepts null, so it may stand outside the
    // condition.
    std::free(headers);
  }
  // Keeps Read from delivering a body, unless the caller asked for error bodies.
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

// Delivers the next piece of the body. The caller frees *buffer with free, and 1 means that the
// end is reached. In plain mode *length is output only; in KORD mode it also says how much is
// wanted.
ZYLSysResult ZYLSysHTTPCommunication::Read(char** buffer, std::size_t* length) {
  if (buffer == nullptr || length == nullptr) return E_INVALIDARG;
  *buffer = nullptr;
  // Has to come before *length is cleared, since ReadKord still needs the capacity in it.
  if (kordMode_) return ReadKord(buffer, length);
  *length = 0;
  if (failed_ && !keepErrorBody_) return E_FAIL;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::Read");
  // The status is checked once, before any byte of the body is handed out.
  if (!firstReadDone_) {
    firstReadDone_ = true;
    if (!skipChecks_) {
      const ZYLSysResult checked = HasIdrennalHeader();
      // With error bodies wanted, a bad status does not end the read. The error texts are set all
      // the same.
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
  // The last bytes can arrive together with 1, so a caller has to take *length bytes before it
  // stops.
  return done != 0 ? 1 : result;
}

// KORD answers are excluded because their body is packets to be decoded and not the payload
// itself. The order of the tests protects the driver from a null client.
bool ZYLSysHTTPCommunication::BodyHeld() const {
  return !kordMode_ && client_ && client_->Driver() != nullptr && client_->Driver()->WholeBodyHeld();
}

// The check for plain answers. It passes true as the last argument of GetRequestStatus, so a 200
// needs no KORD header here.
ZYLSysResult ZYLSysHTTPCommunication::HasIdrennalHeader() {
  Trace("\tZYLSysHTTPCommunication::HasIdrennalHeader");
  if (mode_ == 2) return S_OK;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::HasIdrennalHeader");
  int status = 0;
  ZYLSysResult queried = 0;
  if (!AnswerStatus(&status, &queried)) return E_FAIL;
  // Looked at before the status, because such an answer can come with 200 and would pass for a
  // good one.
  if (HasAnswerHeader("X-VQ-IAM-VERSION: ")) {
    // The answer comes from the identity service: the session must log in again.
    SetError(kKordError, kTimeoutCode);
    return E_FAIL;
  }
  return GetRequestStatus(queried, status, true);
}

// Turns a status into S_OK or E_FAIL with an error text. Only 200 with a KORD answer succeeds: 404
// takes its table row, 204 the text for unsupported statuses, and 418, which has no row, the
// general one.
ZYLSysResult ZYLSysHTTPCommunication::GetRequestStatus(ZYLSysResult result, int status, bool kordAnswer) {
  Trace("[%08u]\tZYLSysHTTPCommunication::GetRequestStatus (HR=<0x%x>, HttpStatus=<%d>, IsKORDAnswer=<%s>",
        gRequestId.load(), static_cast<unsigned>(result), status, kordAnswer ? "True" : "False");
  if (status == 200) {
    if (kordAnswer) return S_OK;
    // Not the platform's KORD server (a portal or a login page answered):
    // the session's cookies are no good any more.
    SetError(kKordError, kTimeoutCode);
    QALSysBurnCookies();
    return E_FAIL;
  }
  if (status == 302) {
    // A redirection: a live server means the session timed out, a dead one
    // that the server did. A ping object does not ping again.
    int failedPercent = 0;
    std::int64_t roundTrip = 0;
    // The test of pinging_ comes first and keeps a ping from starting another one. The ping sends
    // one exchange and blocks until it is over.
    const bool alive = !pinging_ && Ping(1, &failedPercent, &roundTrip) >= 0;
    SetError(kKordError, alive ? "ERR_KordHTTPServerSessionTimeout_141048" : kTimeoutCode);
    return E_FAIL;
  }
  for (const StatusRow& row : kStatusRows) {
    if (row.status == status) {
      SetError(kKordError, row.code);
      return E_FAIL;
    }
  }
  // 302 was handled above and the table starts at 400, so the rest of this range ends here.
  if (status >= 201 && status <= 399) {
    SetError(kKordError, "ERR_KordUnsupportedHttpStatus_141075");
  } else {
    SetError("QALComKordError", "QALComKord_151001");
  }
  return E_FAIL;
}

void ZYLSysHTTPCommunication::SetError(const char* category, const char* code) {
  {
    // The lock covers the texts only and is released before the trace line. errorMessage_ is left
    // alone; the packet decoder sets it separately.
    std::lock_guard<std::mutex> lock(gErrorMutex);
    errorCategory_ = category != nullptr ? category : "";
    errorCode_ = code != nullptr ? code : "";
  }
  if (tracer_ != nullptr) {
    tracer_->ReportError("ZYLSysHTTPCommunication", __LINE__, "[%08u]\tZYLSysHTTPCommunication::SetError <Error=%s/%s>",
                         gRequestId.load(), category != nullptr ? category : "", code != nullptr ? code : "");
  }
}

// The getters answer copies made under the lock, so a text stays whole while another thread sets a
// new error.
std::string ZYLSysHTTPCommunication::ErrorCategory() const {
  std::lock_guard<std::mutex> lock(gErrorMutex);
  return errorCategory_;
}

std::string ZYLSysHTTPCommunication::ErrorMessage() const {
  std::lock_guard<std::mutex> lock(gErrorMutex);
  return errorMessage_;
}

std::string ZYLSysHTTPCommunication::ErrorCode() const {
  std::lock_guard<std::mutex> lock(gErrorMutex);
  return errorCode_;
}

// ---- KORD mode -------------------------------------------------------------------------

void ZYLSysHTTPCommunication::ReloadKordEnvironmentForTest() {
  // Only marks the switches as unread; the next call of Kord() reads them again.
  std::lock_guard<std::mutex> lock(gKordEnvironmentMutex);
  gKordEnvironmentRead = false;
}

// Sets the KORD defaults, including the KORD packet size. A caller that goes back to plain mode
// has to set the plain size afterwards.
void ZYLSysHTTPCommunication::ResetKordSettings() {
  protocol_.clear();
  server_.clear();
  sessionId_.clear();
  rootUri_.clear();
  processorName_.clear();
  extraUrlParameters_.clear();
  logonUserName_.clear();
  maxPacketSize_ = kZYLSysKordPacketSize;
  maxServerPacketSize_ = kZYLSysKordServerPacketSize;
  compressionTrigger_ = 0;
  bufferedFlag_ = 0;
  logon_ = false;
  pingOn_ = true;
}

void ZYLSysHTTPCommunication::InitKord() {
  Trace("[%08u]\tZYLSysHTTPCommunication::InitKord", gRequestId.load());
  ResetKordSettings();
  // KORD mode ends with this reset: the next request is plain until its
  // SetConnectionParameters, and plain requests go out in plain-size chunks.
  maxPacketSize_ = kZYLSysHttpComPacketSize;
  endOfStream_ = false;
}

// Clears all connection settings first, so it has to come before any of them is set.
ZYLSysResult ZYLSysHTTPCommunication::SetKORDMode(bool on) {
  Trace("[%08u]\tZYLSysHTTPCommunication::SetKORDMode <%d>", gRequestId.load(), on ? 1 : 0);
  Trace("[%08u]RUZKordComStreamHTTPChunkedCltCommon::RUZKordComStreamHTTPChunkedCltCommon", gRequestId.load());
  kordMode_ = on;
  ResetKordSettings();
  // (Plain mode keeps its own packet size.)
  if (!on) maxPacketSize_ = kZYLSysHttpComPacketSize;
  const KordEnvironment& environment = Kord();
  // The packet size from the environment applies to KORD mode alone; the two settings below are
  // taken over in either mode.
  if (on && environment.packetSize > 0) maxPacketSize_ = static_cast<std::size_t>(environment.packetSize);
  if (environment.serverPacketSize > 0) maxServerPacketSize_ = static_cast<std::uint32_t>(environment.serverPacketSize);
  if (environment.compressionTrigger > 0) {
    compressionTrigger_ = static_cast<std::uint32_t>(environment.compressionTrigger);
  }
  return S_OK;
}

// Takes the settings in rising order of weight: defaults, then the table, then the environment.
// Without a table nothing changes.
ZYLSysResult ZYLSysHTTPCommunication::SetConnectionParameters(const ZYLSysKordParameterTable* table) {
  const std::uint32_t id = gRequestId.load();
  Trace("[%08u]\tZYLSysHTTPCommunication::SetConnectionParameters <0x%p, 0x%p>", id, static_cast<void*>(this),
        static_cast<const void*>(table));
  if (table == nullptr) return E_FAIL;
  // Comes first because it resets every setting read below.
  SetKORDMode(true);
  auto find = [&](const char* key) { return table->Find(QALUnicodeString(key)); };
  auto text = [&](const char* key, const char* fallback) {
    const char* value = find(key);
    return std::string(value != nullptr ? value : fallback);
  };
  // Only the exact text "YES" counts, as only "NO" switches the ping flag off.
  if (const char* value = find("IsLogon"); value != nullptr && std::strcmp(value, "YES") == 0) logon_ = true;
  if (const char* value = find("IsPingOn"); value != nullptr && std::strcmp(value, "NO") == 0) pingOn_ = false;
  if (const char* value = find("StandAloneServerUrl"); value != nullptr) {
    const std::string url = value;
    const std::size_t scheme = url.find("http");
    const std::size_t separator = url.find("://");
    // The order is compared because "http" might first occur behind the separator, and the length
    // below would then wrap around.
    if (scheme != std::string::npos && separator != std::string::npos && scheme <= separator) {
      protocol_ = url.substr(scheme, separator - scheme);
    }
    const std::size_t host = separator == std::string::npos ? std::string::npos : separator + 3;
    server_ = Between(url, host, "/?");
    if (host != std::string::npos) {
      const std::size_t afterServer = host + server_.size();
      const std::size_t kord = url.find("/Kord", afterServer);
      // Without "/Kord" the root is everything behind the server, a query included.
      rootUri_ = url.substr(afterServer, kord == std::string::npos ? std::string::npos : kord - afterServer);
    }
    const std::size_t session = url.find("SessionID=");
    // npos is passed on as it is; adding 10 would wrap it to 9 and read the session from the wrong
    // place.
    sessionId_ = Between(url, session == std::string::npos ? session : session + 10, "&");
  } else {
    protocol_ = text("Protocol", "http");
    server_ = text("ZOVEServer", "");
    sessionId_ = text("SessionID", "");
    rootUri_ = text("URIPrefix", "");
    // One slash at the end is dropped.
    if (!rootUri_.empty() && rootUri_.back() == '/') rootUri_.pop_back();
  }
  // (The session id is a credential: only whether there is one is traced.)
  Trace("[%08u]\tZYLSysHTTPCommunication::SetConnectionParameters (Protocol <%s> Server <%s> SessionId <%s> RootURI <%s>)",
        id, protocol_.substr(0, 64).c_str(), QALHttpMaskForTrace(server_.substr(0, 256)).c_str(),
        sessionId_.empty() ? "" : "***", QALHttpMaskForTrace(rootUri_.substr(0, 256)).c_str());
  logonUserName_ = text("LogonUserName", "");
  extraUrlParameters_ = text("KORDHTTPParameters", "");

  // Works in 64 bits so that a negative size stays negative until the check below. Text that is no
  // number becomes 0 and is refused there too.
  auto sized = [&](const char* key, const char* variable, std::int64_t current) {
    std::int64_t value = current;
    if (const char* given = find(key); given != nullptr) value = std::atoi(given);
    // Read afresh and not taken from Kord(). Any number but 0 wins over the table, even a negative
    // one, which then fails the check.
    const int fromEnvironment = NumberFromEnvironment(variable);
    if (fromEnvironment != 0) {
      Trace("[%08u]\tZYLSysHTTPCommunication::SetConnectionParameters (GetEnv Detected for %s)", id,
            "MaxPacketSize");
      value = fromEnvironment;
    }
    return value;
  };
  const std::int64_t packetSize = sized("MaxPacketSize", "QALKORDPACKETSIZE", static_cast<std::int64_t>(maxPacketSize_));
  const std::int64_t serverSize = sized("MaxServerPacketSize", "QALKORDSERVERPACKETSIZE", maxServerPacketSize_);
  // (A negative size is as unusable as 0.)
  if (packetSize <= 0 || serverSize <= 0) {
    if (tracer_ != nullptr) {
      tracer_->ReportError("ZYLSysHTTPCommunication", __LINE__,
                           "[%08u]\tZYLSysHTTPCommunication::SetConnectionParameters (ERROR MaxPacket size is null)", id);
    }
    // Stops the request even if the caller ignores the answer: Write refuses from here on.
    failed_ = true;
    return E_FAIL;
  }
  maxPacketSize_ = static_cast<std::size_t>(packetSize);
  maxServerPacketSize_ = static_cast<std::uint32_t>(serverSize);
  // The trigger in the table counts only when this second key is present, with any value.
  if (find("AuthorizedCompressionTrigger") != nullptr) {
    if (const char* given = find("CompressionTrigger"); given != nullptr) {
      // Without the lower bound, -1 would become 4294967295 and no payload would be compressed.
      compressionTrigger_ = static_cast<std::uint32_t>(std::max(0, std::atoi(given)));
    }
  }
  // The environment needs no such permission and wins over the table.
  if (const int trigger = NumberFromEnvironment("QALKORDCOMPRESSIONTRIGGER"); trigger > 0) {
    Trace("[%08u]\tZYLSysHTTPCommunication::SetConnectionParameters (GetEnv Detected for %s)", id,
          "CompressionTrigger");
    compressionTrigger_ = static_cast<std::uint32_t>(trigger);
  }
  // With the default the name is empty only if the table says so, and an empty name makes KordUrl
  // answer the plain URL.
  processorName_ = text("KordProcessorClass", "RUZKordComStreamProcessor");
  // The presence of the key is enough; its value is not read.
  if (Kord().bufferedMode || find("KordBufferedMode") != nullptr) {
    bufferedFlag_ = zyl_kord::kBufferedMode;
    Trace("[%08u]\tZYLSysHTTPCommunication::SetConnectionParameters (KordBufferedMode!!!!!)", id);
  } else {
    bufferedFlag_ = 0;
  }
  Trace("[%08u]\tZYLSysHTTPCommunication::SetConnectionParameters (MaxPacketSize <%d> CompressionTrigger <%d> "
        "ProcessorName <%s>)",
        id, static_cast<int>(maxPacketSize_), static_cast<int>(compressionTrigger_),
        processorName_.substr(0, 256).c_str());
  return S_OK;
}

std::string ZYLSysHTTPCommunication::KordUrl() const {
  if (processorName_.empty()) return url_;
  const std::string& forced = Kord().forcedServerUrl;
  std::string url = forced.empty() ? url_ : forced;
  // A forced URL is taken as it stands, without the path and the command added to the normal one.
  if (forced.empty()) {
    if (url.empty() || url.back() != '/') url += "/";
    url += "KordChunked?cmd=Kord+Request";
  }
  if (!logonUserName_.empty()) url += "&LogonUser=" + logonUserName_;
  url += "&ProcName=" + processorName_;
  // Appended unchanged, so the extra text has to bring its own ampersand.
  url += extraUrlParameters_;
  return url;
}

void ZYLSysHTTPCommunication::AddSecurityToken() {
  if (!kordMode_ || !client_) return;
  std::string token;
  // Without a token the request goes out without this header; that is no error.
  if (ZYLSysTSGetArgEx("SecurityToken", nullptr, nullptr, &token) < 0 || token.empty()) return;
  // (The value is never traced: the stack's trace mask hides it.)
  client_->AddRequestHeaders(("SecurityToken: " + token + "\r\n").c_str(), kCoalesce);
}

void ZYLSysHTTPCommunication::AddKordHeaders() {
  if (!kordMode_ || !client_) return;
  Trace("[%08u]\tZYLSysHTTPCommunication::AddKordHeaders", gRequestId.load());
  // Sets the header for KORD requests alone; plain ones leave at the guard above.
  client_->AddRequestHeaders("Accept-Encoding: KORD\r\n", kCoalesce);
}

// The check for KORD answers. A 200 without the header came from some other server, and
// GetRequestStatus then reports a timeout and drops the session's cookies.
ZYLSysResult ZYLSysHTTPCommunication::HasXKordHeader() {
  Trace("[%08u]\tZYLSysHTTPCommunication::HasXKordHeader", gRequestId.load());
  if (mode_ == 2) return S_OK;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::HasXKordHeader");
  int status = 0;
  ZYLSysResult queried = 0;
  if (!AnswerStatus(&status, &queried)) return E_FAIL;
  return GetRequestStatus(queried, status, HasAnswerHeader("X-KORD: "));
}

// Fetches the status as a number. When there is none, *status stays as it was, the error text is
// set and false is answered, so the callers return without looking at *status.
bool ZYLSysHTTPCommunication::AnswerStatus(int* status, ZYLSysResult* queried) {
  char* value = nullptr;
  std::size_t length = 0;
  *queried = client_->GetResponseHeaders(&value, &length, nullptr, kQueryStatusNumber, nullptr);
  // The length must be that of an int, or the copy below could read past the value.
  const bool hasStatus = *queried >= 0 && value != nullptr && length == sizeof(int);
  if (hasStatus) std::memcpy(status, value, sizeof(int));
  std::free(value);
  if (!hasStatus) SetError(kKordError, "ERR_KordNoHttpstatusCode_141074");
  return hasStatus;
}

// Only whether the header exists matters, so its value is freed unread.
bool ZYLSysHTTPCommunication::HasAnswerHeader(const char* name) {
  char* value = nullptr;
  std::size_t length = 0;
  std::size_t index = 0;
  const bool present = client_->GetResponseHeaders(&value, &length, &index, kQueryCustom, name) >= 0;
  std::free(value);
  return present;
}

// Moves one piece of the answer into the stream. *none stays true when no bytes came, and both
// callers take that for the end of the answer.
ZYLSysResult ZYLSysHTTPCommunication::ReceiveNextChunk(bool* none) {
  Trace("[%08u]\tZYLSysHTTPCommunication::ReceiveNextChunk", gRequestId.load());
  *none = true;
  if (clientDone_) return S_OK;
  char* piece = nullptr;
  std::size_t length = kReadBlock;
  int done = 0;
  const ZYLSysResult result = client_->DownloadEx(kQALHttpStepMode, &length, &piece, &done);
  // Noted before the bytes are stored, since the last piece can arrive together with the end.
  if (done != 0) clientDone_ = true;
  ZYLSysResult appended = S_OK;
  if (result >= 0 && piece != nullptr && length > 0) {
    ++chunkCount_;
    *none = false;
    // Compared only to trace that the stream's memory has grown.
    const std::size_t before = stream_->Capacity();
    appended = stream_->Append(piece, length);
    if (stream_->Capacity() != before) {
      Trace("[%08u]\tZYLSysHTTPCommunication::TryRealloc <%d>", gRequestId.load(),
            static_cast<int>(stream_->Capacity()));
    }
  }
  std::free(piece);
  // An error of the download goes before one of the stream.
  if (result < 0) return result;
  return appended;
}

// Checks the status, makes the stream and fetches the first piece, which need not hold a whole
// packet. Answers 1 when the answer has no body.
ZYLSysResult ZYLSysHTTPCommunication::ReceiveFirstPacket() {
  Trace("[%08u]\tZYLSysHTTPCommunication::ReceiveFirstPacket", gRequestId.load());
  if (!skipChecks_) {
    const ZYLSysResult checked = HasXKordHeader();
    if (checked < 0) {
      lastError_ = checked;
      return checked;
    }
  }
  // The announced length, as a number: the client's piecewise download
  // counts the body against it.
  char* value = nullptr;
  std::size_t valueLength = 0;
  client_->GetResponseHeaders(&value, &valueLength, nullptr, kQueryLengthNumber, nullptr);
  std::free(value);
  // The receive limit: the largest packet either side may send.
  const std::uint32_t limit =
      static_cast<std::uint32_t>(std::min<std::size_t>(std::max<std::size_t>(maxPacketSize_, maxServerPacketSize_),
                                                       0xFFFFFFFFu));
  // Has to exist before ReceiveNextChunk, which appends to it. The limit is cut to 32 bits because
  // the stream takes no larger one.
  stream_ = std::make_unique<zyl_kord::Stream>(limit, Kord().forceBigEndian);
  bool none = true;
  const ZYLSysResult result = ReceiveNextChunk(&none);
  if (result >= 0 && none) {
    endOfStream_ = true;
    return 1;
  }
  return result;
}

// Alternates between looking into the stream and fetching another piece, until a packet is whole,
// the answer ends or something fails.
ZYLSysResult ZYLSysHTTPCommunication::ReceiveFullPacket() {
  Trace("[%08u]\tZYLSysHTTPCommunication::ReceiveFullPacket", gRequestId.load());
  for (;;) {
    bool complete = false;
    // The stream is asked before anything is fetched: one piece can hold several packets, and the
    // later ones then need no download.
    const ZYLSysResult checked = stream_->IsPacketInBuffer(&complete);
    Trace("[%08u]\tZYLSysHTTPCommunication::IsPacketInBuffer (StreamBuffCurSize=<%d>, TotalStreamBuffCurSize=<%d>)",
          gRequestId.load(), static_cast<int>(stream_->Buffered()), static_cast<int>(stream_->Capacity()));
    if (checked < 0) return checked;
    if (complete) return StoreNextPacketFromBuffer();
    bool none = true;
    const ZYLSysResult result = ReceiveNextChunk(&none);
    if (result < 0) return result;
    if (none) {
      endOfStream_ = true;
      // An answer that ends inside a packet is cut short, not complete.
      return stream_->Buffered() == 0 ? S_OK : E_FAIL;
    }
  }
}

// Takes one packet out of the stream. Data goes to decoded_, an error packet sets the error texts
// and answers E_FAIL, and a skipped packet answers S_OK with no data, so ReadKord goes on to the
// next.
ZYLSysResult ZYLSysHTTPCommunication::StoreNextPacketFromBuffer() {
  Trace("[%08u]\tZYLSysHTTPCommunication::StoreNextPacketFromBuffer", gRequestId.load());
  zyl_kord::Packet packet;
  const ZYLSysResult result = stream_->StoreNextPacketFromBuffer(&packet);
  // Tested before `result`, so that the server's own error text is kept whatever the decoder
  // answered.
  if (packet.isError) {
    if (packet.errorDecoded) {
      for (const std::string& parameter : packet.error.parameters) {
        Trace("[%08u]\tZYLSysHTTPCommunication::BuildErrorFromStream (Server_Error=%s)", gRequestId.load(),
              parameter.substr(0, 256).c_str());
      }
      Trace("[%08u]\tZYLSysHTTPCommunication::BuildErrorFromStream <%s, %s>", gRequestId.load(),
            packet.error.category.substr(0, 256).c_str(), packet.error.code.substr(0, 256).c_str());
      SetError(packet.error.category.c_str(), packet.error.code.c_str());
      {
        // Set after SetError, which handles category and code only.
        std::lock_guard<std::mutex> lock(gErrorMutex);
        errorMessage_ = packet.error.message;
      }
      DumpPiece((DumpName() + "Answer.txt").c_str(), packet.error.message.data(), packet.error.message.size());
    }
    // Set here so that ReadKord, which fills only an empty lastError_, keeps it.
    lastError_ = E_FAIL;
    return E_FAIL;
  }
  if (result < 0) {
    // An uncompressed packet that fails with plain E_FAIL is not reported as an uncompress error;
    // it is still answered.
    if (packet.compressed || result != E_FAIL) {
      QALHttpTools::ReportError(gRequestId.load(), &tracer_, "\tZYLSysHTTPCommunication::uncompress",
                                "QALSysUncompress", result, false);
    }
    return result;
  }
  if (packet.skipped) return S_OK;
  Trace("[%08u]\tZYLSysHTTPCommunication::StoreData <0x%p>", gRequestId.load(), static_cast<void*>(this));
  // Replaces the payload before it, so that one must have been delivered in full; ReadKord asks
  // for a packet only then.
  decoded_.assign(reinterpret_cast<const char*>(packet.payload.data()), packet.payload.size());
  readPosition_ = 0;
  DumpPiece((DumpName() + "Answer.txt").c_str(), decoded_.data(), decoded_.size());
  return S_OK;
}

// In KORD mode *length is, on entry, the most bytes wanted (the caller's
// capacity); *buffer receives at most that many payload bytes.
ZYLSysResult ZYLSysHTTPCommunication::ReadKord(char** buffer, std::size_t* length) {
  const std::size_t capacity = *length;
  *length = 0;
  if (failed_) return E_FAIL;
  // The first read past the end answers 1 and sets failed_, so a further one answers E_FAIL.
  if (endOfStream_ && readPosition_ >= decoded_.size()) {
    failed_ = true;
    return 1;
  }
  if (capacity == 0) return E_INVALIDARG;
  if (!client_) return NoClient("\tZYLSysHTTPCommunication::Read");
  ZYLSysResult result = S_OK;
  if (!firstReadDone_) {
    firstReadDone_ = true;
    result = ReceiveFirstPacket();
    Trace("[%08u]\tZYLSysHTTPCommunication::ReadKord (ReceiveFirstPacket HR <0x%x>)", gRequestId.load(),
          static_cast<unsigned>(result));
    if (result < 0) {
      failed_ = true;
      return result;
    }
    // The answer had no packets at all; this is the end and not a failure.
    if (result == 1) return 1;
  }
  // Taken from malloc, because the caller releases it with free.
  char* out = static_cast<char*>(std::malloc(capacity));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::size_t delivered = 0;
  // A read can span packets. With 10 bytes wanted and packets of 6 and 8, it takes 6 and 4, and
  // the remaining 4 wait in decoded_ for the next read.
  while (delivered < capacity && result == S_OK) {
    if (readPosition_ < decoded_.size()) {
      const std::size_t taken = std::min(capacity - delivered, decoded_.size() - readPosition_);
      std::memcpy(out + delivered, decoded_.data() + readPosition_, taken);
      delivered += taken;
      readPosition_ += taken;
      continue;
    }
    if (endOfStream_) break;
    // Emptied before the next packet is fetched: a skipped packet or the end of the answer stores
    // nothing, and the old payload would be delivered a second time.
    decoded_.clear();
    readPosition_ = 0;
    result = ReceiveFullPacket();
    if (result < 0) {
      Trace("[%08u]\tZYLSysHTTPCommunication::ReadKord (ReceiveFullPacket HR <0x%x>)", gRequestId.load(),
            static_cast<unsigned>(result));
    }
  }
  if (result < 0) {
    Trace("[%08u]\tZYLSysHTTPCommunication::ReadKord (HR end <0x%x>)", gRequestId.load(),
          static_cast<unsigned>(result));
    failed_ = true;
    // An earlier error is the cause and must not be replaced by the one that followed from it.
    if (lastError_ == 0) lastError_ = result;
    if (delivered == 0) {
      std::free(out);
      return result;
    }
    // The payload before the failure is delivered; the failure answers the
    // next read (the error texts are set already).
    result = S_OK;
  }
  // No failure and no bytes: the answer ended at a packet boundary.
  if (delivered == 0) {
    std::free(out);
    out = nullptr;
    if (endOfStream_) {
      failed_ = true;
      return 1;
    }
  }
  *buffer = out;
  *length = delivered;
  // A read that reaches the end with data answers S_OK; the 1 comes with the next read.
  return result;
}

// Sends `count` small KORD exchanges to the same URL through an object of its own, so the client
// and answer of this one stay untouched. The answer is that of the last exchange: one failure
// followed by two successes gives S_OK and 33 percent.
ZYLSysResult ZYLSysHTTPCommunication::Ping(int count, int* failedPercent, std::int64_t* roundTrip) {
  Trace("[%08u]\tZYLSysHTTPCommunication::Ping", gRequestId.load());
  // These values stand when the count is refused below.
  if (failedPercent != nullptr) *failedPercent = 100;
  if (roundTrip != nullptr) *roundTrip = -1;
  if (count <= 0) return E_INVALIDARG;
  ZYLSysKordParameterTable table;
  table.Add(QALUnicodeString("KordProcessorClass"), "RUZKordComServicesProcessor");
  table.Add(QALUnicodeString("MaxPacketSize"), "5000000");
  // The trigger lies above the packet size, so with these values no payload is compressed.
  table.Add(QALUnicodeString("CompressionTrigger"), "8000000");
  table.Add(QALUnicodeString("AuthorizedCompressionTrigger"), "YES");
  auto* pinger = new ZYLSysHTTPCommunication(1);
  // Keeps a 302 answer to the ping from starting a further ping inside GetRequestStatus.
  pinger->pinging_ = true;
  pinger->SetClientName(clientName_);
  ZYLSysResult result = E_FAIL;
  int failures = 0;
  std::int64_t sumMs = 0;
  std::int64_t lastMicroseconds = -1;
  for (int i = 0; i < count; ++i) {
    bool ok = false;
    std::int64_t microseconds = 0;
    pinger->SetUrl(url_);
    pinger->SetMethod("POST");
    // Both calls are repeated in each round, because BeginRequest ends KORD mode and clears its
    // settings.
    if (pinger->BeginRequest() >= 0 && pinger->SetConnectionParameters(&table) >= 0) {
      std::uint8_t value[4];
      // Uses the byte order that the packet headers of this process have.
      zyl_kord::WriteWord(value, 2, Kord().forceBigEndian);
      if (pinger->Write(value, sizeof value) >= 0) {
        // Started after Write, since four bytes are only buffered; the network is first used in
        // EndRequest.
        const auto start = std::chrono::steady_clock::now();
        pinger->EndRequest();
        if (!pinger->Failed()) {
          char* piece = nullptr;
          std::size_t length = 4;
          pinger->Read(&piece, &length);
          std::free(piece);
          // The time covers sending and the first four bytes of the answer, but not the second
          // read.
          microseconds =
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
          piece = nullptr;
          length = 8;
          pinger->Read(&piece, &length);
          std::free(piece);
          // The exchange counts only when the second read brings all 8 bytes, so the answer must
          // hold at least 12.
          ok = length == 8;
        }
      }
    }
    Trace("[%08u]\tZYLSysHTTPCommunication::Ping (exchange %d: %s)", gRequestId.load(), i + 1, ok ? "ok" : "failed");
    if (ok) {
      // Summed in whole milliseconds; an exchange of 1900 microseconds adds 1.
      sumMs += microseconds / 1000;
      lastMicroseconds = microseconds;
      result = S_OK;
    } else {
      ++failures;
      result = E_FAIL;
    }
  }
  pinger->Release();
  // Integer division: 1 failure in 3 gives 33.
  if (failedPercent != nullptr) *failedPercent = failures * 100 / count;
  if (roundTrip != nullptr) {
    // The unit depends on the count: one exchange answers its time in microseconds, several the
    // mean of the successful ones in milliseconds. This test also keeps the division below from
    // dividing by 0.
    if (failures == count) {
      *roundTrip = -1;
    } else if (count == 1) {
      *roundTrip = lastMicroseconds;
    } else {
      *roundTrip = sumMs / (count - failures);
    }
  }
  return result;
}
