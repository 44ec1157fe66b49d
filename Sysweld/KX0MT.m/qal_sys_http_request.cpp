/*
 * Holds one HTTP/1.x message, request or answer, and moves it between fields, wire text and
 * sockets. Setters fill the fields when a message is composed; parsing fills the same fields from
 * received text, where header values and cookies are at first views into the stored raw header and
 * so must be copied out before that header is replaced. Writing runs one template twice, first to
 * count bytes and then to copy them. Body bytes come from a held buffer, from chunks or from an
 * attached reader. The send routine at the end connects if needed, sends, optionally waits for the
 * answer and settles who keeps the socket.
 */
#include "Sysweld/KX0MT.m/qal_sys_http_request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_message_reader.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_open_sockets.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

// Targets and hosts over their limit are refused, while a header value over its limit is cut to
// fit. The target limit applies to the stored text as a whole, so it also bounds later appends.
constexpr std::size_t kLongestTarget = 2048;
constexpr std::size_t kLongestHost = 511;
constexpr std::size_t kLongestHeaderValue = 1000;
constexpr std::size_t kLongestTraceExcerpt = 4096;
// 2^62 is 4611686018427387904, which has 19 digits; ReadLength relies on that for its digit limit.
constexpr std::uint64_t kLargestLength = std::uint64_t{1} << 62;
constexpr const char* kDefaultUserAgent = "User-Agent: VqHttp/1.0";

// The position of a row is what statusIndex_, SetStatus and GetStatus carry, not the code itself:
// row 0 is 200 and row 10 is 404. Moving a row changes the meaning of indexes held by callers. The
// codes are not sorted, so ParseHeld searches from the top.
constexpr QALSysHttpStatusRow kStatusTable[kQALSysHttpStatusRows] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {203, "Non-Authoritative Information"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {303, "See Other"},
    {305, "Use Proxy"},
    {306, "No Longer Used"},
    {307, "Temporary Redirect"},
    {402, "Payment Required"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {504, "Gateway timeout"},
    {505, "HTTP Version Not Supported"},
    {100, "Continue"},
    {101, "Switching Protocols"},
};

// The slot number is the method index, and the table of prefixes in ParseHeld must use the same
// numbers. The two null slots have no request name of their own.
constexpr const char* kMethodNames[] = {nullptr, "GET",    "POST",  "PUT",  "HEAD",   "OPTIONS",
                                        nullptr, "DELETE", "PATCH", "LINK", "CONNECT"};

ZYLSysTracer* RequestTracer() { return QALSocketTracer(QALSocketChannel::kHttpRequest); }

// At most a bounded, masked excerpt of outside text reaches a trace.
std::string ForTrace(std::string_view text) {
  // The cut comes before the masking, so the masking work is bounded however long the text is.
  return QALHttpMaskForTrace(text.substr(0, std::min(text.size(), kLongestTraceExcerpt)));
}

// (Two memchr scans: find_first_of with a set looks every byte up in the set.)
bool HasLineBreak(std::string_view text) {
  // A CR or LF inside a value would end its line on the wire and turn the rest into further header
  // lines, so the setters refuse such text.
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

// The text a C string made of `text` would hold: up to its first NUL.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// A cookie value holds neither a blank nor a ';'.
bool IsCookieValue(std::string_view value) {
  return value.find(';') == std::string_view::npos && value.find(' ') == std::string_view::npos;
}

// Changes ASCII letters only and ignores the locale, which suits HTTP names and tokens.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for `b` and would otherwise
  // read past it.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view TrimBlanks(std::string_view text) {
  text = SkipBlanks(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a comma-separated list holds `token` (any case).
bool ListHolds(std::string_view list, std::string_view token) {
  // Takes one element per round. For "close, Keep-Alive" the first round compares "close" and the
  // second "Keep-Alive" without its leading blank. Elements must match whole, so "keep-alive-x"
  // does not count.
  while (true) {
    const std::size_t comma = list.find(',');
    // Without a comma, `comma` is npos and substr takes the whole remainder, so the last element
    // needs no case of its own.
    if (EqualsNoCase(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// A Content-Length value: digits only, at most 2^62.
bool ReadLength(std::string_view text, std::uint64_t& value) {
  // 19 digits give at most 10^19 - 1, which fits in 64 bits, so the loop below cannot overflow.
  // Leading zeros count towards the limit.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // `value` is written on success only; after a refusal the caller still has what it put there.
  if (number > kLargestLength) return false;
  value = number;
  return true;
}

std::string Hex(std::uint64_t value) {
  // 64 bits need at most 16 hex digits and a NUL, so 24 bytes are enough.
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Decimal(std::uint64_t value) {
  // The largest 64-bit number has 20 decimal digits, which with the NUL still fits.
  char text[24];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return text;
}

// One of the two receivers Build can write to. It adds up sizes and stores nothing, so a message
// can be measured without a buffer.
struct CountSink {
  std::size_t size = 0;
  void Put(std::string_view text) { size += text.size(); }
};

// Copies to a moving position and checks no bound: the buffer must hold the size a CountSink run
// gave for the same message.
struct WriteSink {
  char* at;
  void Put(std::string_view text) {
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
};

// Copies `text` and a NUL into a caller's buffer of `length` bytes.
bool CopyOut(std::string_view text, char* buffer, std::size_t length) {
  // All or nothing: if the text and its NUL do not fit, the buffer stays untouched. "OK" needs a
  // length of 3.
  if (buffer == nullptr || length < text.size() + 1) return false;
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

}  // namespace

// An index outside the table yields a row with code 0 and an empty reason, so callers always get a
// valid reference.
const QALSysHttpStatusRow& QALSysHttpStatus(int row) {
  static constexpr QALSysHttpStatusRow kNone{0, ""};
  return row >= 0 && row < kQALSysHttpStatusRows ? kStatusTable[row] : kNone;
}

// Returns null both outside the range and for the unnamed slots, so callers must test the result.
const char* QALSysHttpMethodName(int index) {
  return index >= 0 && index <= kQALSysMethConnect ? kMethodNames[index] : nullptr;
}

QALSysHTTPRequest::QALSysHTTPRequest() {
  if (ZYLSysTracer* tracer = RequestTracer()) tracer->Print("QALSysHTTPRequest::QALSysHTTPRequest");
}

QALSysHTTPRequest::~QALSysHTTPRequest() {
  if (ZYLSysTracer* tracer = RequestTracer()) tracer->Print("QALSysHTTPRequest::~QALSysHTTPRequest");
  ClearBody();
}

const void* QALSysHTTPRequest::GetProtocolId() { return QALSysSHProtocolId(); }

void QALSysHTTPRequest::SetUserFlag(unsigned char flag) { userFlag_ = flag; }
unsigned char QALSysHTTPRequest::GetUserFlag() { return userFlag_; }
void QALSysHTTPRequest::SetUserData(void* data) { userData_ = data; }
void* QALSysHTTPRequest::GetUserData() { return userData_; }

// Frees the body only if it is owned; a borrowed one is just forgotten. Owned bodies are released
// with free, so they must come from malloc or calloc. bodyLength_ and bytesAvailable_ keep their
// values, and the caller sets them as it needs.
void QALSysHTTPRequest::ClearBody() {
  if ((flags_ & kQALSysHttpBodyOwned) && body_ != nullptr) std::free(body_);
  body_ = nullptr;
  flags_ &= ~kQALSysHttpBodyOwned;
  readOffset_ = 0;
}

// A bad index leaves the object without a method, and Build then refuses to write it.
int QALSysHTTPRequest::SetMethod(int index, int optionBits) {
  if (index < 0 || index > kQALSysMethConnect) {
    methodIndex_ = kQALSysMethNone;
    return kQALSysFail;
  }
  // An answer has no target or host, so both are dropped, and the answer flag makes the target
  // setters fail from here on. Choosing a request index later does not clear that flag.
  if (index == kQALSysMethAnswer) {
    target_.reset();
    host_.reset();
    flags_ |= kQALSysHttpAnswer;
    // With this bit SetBody records only the length. SendOver uses it for the answer to a HEAD
    // request, which announces a length but carries no body.
    if (optionBits & 0x400) flags_ |= kQALSysHttpBodySizeOnly;
  }
  methodIndex_ = index;
  return kQALSysOk;
}

// Takes a row of the status table, not a code, and stores it unchecked; Build and QALSysHttpStatus
// test the range when the row is used.
int QALSysHTTPRequest::SetStatus(int row) {
  statusIndex_ = row;
  return kQALSysOk;
}

// A reason set here takes the place of the table's text in Build and GetReason.
int QALSysHTTPRequest::SetReason(const char* reason) {
  if (reason == nullptr || HasLineBreak(reason)) return kQALSysFail;
  reason_ = reason;
  return kQALSysOk;
}

int QALSysHTTPRequest::SetURI(const char* uri) {
  if (uri == nullptr) return kQALSysFail;
  return SetTarget(uri);
}

int QALSysHTTPRequest::SetTarget(std::string_view text, bool checked) {
  if (flags_ & kQALSysHttpAnswer) return kQALSysFail;
  // The length is measured before leading blanks are skipped, so they count towards the limit.
  if (text.size() > kLongestTarget || (!checked && HasLineBreak(text))) return kQALSysFail;
  if (ZYLSysTracer* tracer = RequestTracer()) {
    tracer->Print("\tQALSysHTTPRequest::SetURI (URI=<%s>)", ForTrace(text).c_str());
  }
  text = SkipBlanks(text);
  constexpr std::string_view kHttp = "http://";
  if (text.substr(0, kHttp.size()) != kHttp) {
    target_ = std::string(text);
    return kQALSysOk;
  }
  const std::string_view afterScheme = text.substr(kHttp.size());
  // The host ends at the first ':' or '/'; if neither occurs, find_first_of gives npos and the
  // minimum turns that into the end of the text.
  const std::size_t hostEnd = std::min(afterScheme.find_first_of(":/"), afterScheme.size());
  const std::string_view host = afterScheme.substr(0, hostEnd);
  if (host.size() > kLongestHost) return kQALSysFail;
  std::string_view rest = afterScheme.substr(hostEnd);
  std::uint32_t port = 0;
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    const std::size_t digitsEnd = std::min(rest.find('/'), rest.size());
    const std::string_view digits = rest.substr(0, digitsEnd);
    if (digits.size() > 5) return kQALSysFail;
    for (char c : digits) {
      if (c < '0' || c > '9') return kQALSysFail;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 0xFFFF) return kQALSysFail;
    rest.remove_prefix(digitsEnd);
  }
  // Nothing has been stored up to here, so a refused absolute URI leaves the previous host, port
  // and target as they were.
  host_ = std::string(host);
  port_ = static_cast<std::uint16_t>(port);
  if (QALGetEnvU("ZYLSysProxyMode")) {
    target_ = std::string(text);  // proxy mode: the hub forwards absolute targets
  } else if (rest.empty()) {
    target_.reset();
  } else {
    target_ = std::string(rest);
  }
  return kQALSysOk;
}

int QALSysHTTPRequest::AddQueryParameter(const char* name, const char* value) {
  if ((flags_ & kQALSysHttpAnswer) || name == nullptr || value == nullptr || !target_) return kQALSysFail;
  const std::size_t nameLength = std::strlen(name);
  const std::size_t valueLength = std::strlen(value);
  // The 3 covers '?', '=' and one spare byte: a 2040-byte target still takes a 3-byte name with a
  // 2-byte value, since that makes exactly 2048.
  if (nameLength + valueLength + target_->size() + 3 > kLongestTarget) return kQALSysFail;
  if (HasLineBreak(name) || HasLineBreak(value)) return kQALSysFail;
  target_->append("?").append(name).append("=").append(value);
  return kQALSysOk;
}

int QALSysHTTPRequest::AppendToURI(const char* text) {
  // There must already be a target to extend; this method does not start one.
  if ((flags_ & kQALSysHttpAnswer) || text == nullptr || !target_) return kQALSysFail;
  const std::size_t length = std::strlen(text);
  if (target_->size() + length + 1 > kLongestTarget || HasLineBreak(text)) return kQALSysFail;
  target_->append(text);
  return kQALSysOk;
}

// Kinds 0 and 2 are the ones kept as flags; for other kinds nothing changes and the call still
// succeeds.
int QALSysHTTPRequest::ResetHeaderFlag(int kind) {
  if (kind == 0) flags_ &= ~kQALSysHttpKeepAlive;
  if (kind == 2) flags_ &= ~kQALSysHttpDefaultUserAgent;
  return kQALSysOk;
}

int QALSysHTTPRequest::SetHeaderFlag(int kind) {
  if (kind == 0) flags_ |= kQALSysHttpKeepAlive;
  if (kind == 2) flags_ |= kQALSysHttpDefaultUserAgent;
  return kQALSysOk;
}

int QALSysHTTPRequest::SetHeader(int kind, const char* value) {
  if (value == nullptr) return kQALSysFail;
  return StoreHeader(kind, value);
}

// Shared by SetHeader and the parser. With `parsed` the line keeps a view into rawHeader_ instead
// of a copy, which costs nothing but lasts only as long as that header; KeepParsedTexts turns such
// views into own strings. `checked` skips the scan for line breaks.
int QALSysHTTPRequest::StoreHeader(int kind, std::string_view text, bool checked, bool parsed) {
  if (!checked && HasLineBreak(text)) return kQALSysFail;
  // A 1200-byte value is stored as its first 1000 bytes. Kinds 2 and 4 still compare or read the
  // full text.
  const std::string_view kept = text.substr(0, std::min(text.size(), kLongestHeaderValue));
  auto store = [kept, parsed](HeaderLine& line, std::string_view name) {
    // The name also marks the line as in use: Build and GetHeader take an empty name to mean that
    // the header was never set.
    line.name = name;
    line.isParsed = parsed;
    if (parsed) {
      line.parsed = kept;
    } else {
      line.own.assign(kept);  // (the room of the value it replaces is reused)
    }
  };
  switch (kind) {
    case 1:
      store(acceptLine_, "Accept: ");
      return kQALSysOk;
    case 2:
      // The comparison is with the whole default line, its "User-Agent: " prefix included, so that
      // the flag can stand for it without storing any text.
      if (text == kDefaultUserAgent) {
        flags_ |= kQALSysHttpDefaultUserAgent;
      } else {
        flags_ &= ~kQALSysHttpDefaultUserAgent;
        store(userAgentLine_, "User-Agent: ");
      }
      return kQALSysOk;
    case 3:
      store(contentTypeLine_, "Content-Type: ");
      return kQALSysOk;
    // The value is kept as a number in bodyLength_ and not as a line; Build writes it out again
    // from there.
    case 4: {
      std::uint64_t length = 0;
      if (!ReadLength(text, length)) return kQALSysFail;
      bodyLength_ = length;
      return kQALSysOk;
    }
    // Turns keep-alive off whatever the value says.
    case 5:
      flags_ &= ~kQALSysHttpKeepAlive;
      return kQALSysOk;
    default:
      return kQALSysFail;
  }
}

// Build gives the modes their meaning: 0 announces a Content-Length, 1 writes the header and the
// first chunk, 2 writes a further chunk alone and 3 writes the last chunk with the end mark. The
// mode is not checked here; Build refuses one outside 0 to 3.
int QALSysHTTPRequest::SetTransferMode(int mode, std::uint16_t argument) {
  transferMode_ = mode;
  transferArgument_ = argument;
  return kQALSysOk;
}

int QALSysHTTPRequest::GetTransferMode(int* mode, std::uint16_t* argument) {
  if (mode != nullptr) *mode = transferMode_;
  if (argument != nullptr) *argument = transferArgument_;
  return kQALSysOk;
}

// A size of 0 means that no chunk is waiting, either because none has been read yet, the last one
// was consumed or the end was reached.
int QALSysHTTPRequest::GetChunkSize(std::uint64_t* size) {
  if (transferMode_ == 0 || size == nullptr) return kQALSysFail;
  *size = currentChunkSize_;
  return kQALSysOk;
}

std::uint64_t QALSysHTTPRequest::GetChunkLineLength() { return chunkLineLength_; }

int QALSysHTTPRequest::IsChunked() { return transferMode_ != 0 ? -1 : 0; }

// From here on the reader supplies the body. For a chunked body the size taken from the first
// chunk line is reset to 0; otherwise WaitForNextChunk would take that chunk as already in memory
// and never ask the reader. For other bodies the transfer mode stays as it is.
void QALSysHTTPRequest::AttachReader(std::shared_ptr<QALSysSHMessageReader> reader, bool chunked) {
  reader_ = std::move(reader);
  if (chunked) {
    transferMode_ = 1;
    transferArgument_ = 1;
    currentChunkSize_ = 0;
    chunkLineLength_ = 0;
    chunk_.clear();
    lastChunkMet_ = false;
  }
}

// Makes chunk_ and currentChunkSize_ describe the next unread chunk. The end of the body is
// reported as success with a size of 0, so callers must look at the size as well as the result.
int QALSysHTTPRequest::WaitForNextChunk(QALSockets* socket) {
  if (socket == nullptr || transferMode_ == 0) return kQALSysFail;
  if (ZYLSysTracer* tracer = RequestTracer()) tracer->Print("\tQALSysHTTPRequest::WaitForNextChunk");
  if (socket->GetExternalProtocolId() != QALSysSHProtocolId()) {
    // A foreign protocol hands the next chunk over through its extension
    // operation 1, into a std::string.
    std::string next;
    if (socket->ExtOperation(this, 1, &next) != 0) return kQALSysFail;
    // The copy has to come before the move, which leaves `next` without its text.
    extensionChunk_ = next;
    chunk_ = std::move(next);
    currentChunkSize_ = chunk_.size();
    return kQALSysOk;
  }
  if (currentChunkSize_ > 0) return kQALSysOk;  // the current chunk is still unread
  // Reading on after the end would wait for bytes of this message that never come, or take those
  // of the next one.
  if (lastChunkMet_) return kQALSysOk;
  if (!reader_) return kQALSysFail;
  const QALSysSHMessageReader::Status read = reader_->ReadBodyPiece(*socket, chunk_);
  if (read != QALSysSHMessageReader::Status::kOk) {
    // After a failed read the position in the stream is unknown, so the connection cannot carry
    // another message and is ended.
    QALSysSHEndConnection(*socket, read == QALSysSHMessageReader::Status::kRefused);
    return kQALSysFail;
  }
  currentChunkSize_ = chunk_.size();
  // An empty piece is the reader's sign for the end of the body, and it is remembered so that
  // later calls do not touch the socket.
  if (chunk_.empty()) lastChunkMet_ = true;
  return kQALSysOk;
}

int QALSysHTTPRequest::ReadChunk(void* buffer, std::uint64_t length) { return ReadChunkData(buffer, length); }

// Hands over the whole chunk or nothing. A buffer that is too small gives kQALSysFalse and leaves
// the chunk in place, so the caller can get the size from GetChunkSize and try again.
int QALSysHTTPRequest::ReadChunkData(void* buffer, std::uint64_t length) {
  if (currentChunkSize_ == 0) return kQALSysFail;
  if (length < currentChunkSize_) return kQALSysFalse;
  if (buffer == nullptr) return kQALSysFail;
  std::memcpy(buffer, chunk_.data(), static_cast<std::size_t>(currentChunkSize_));
  chunk_.clear();
  // Setting the size to 0 marks the chunk as consumed, which is what lets WaitForNextChunk fetch
  // the next one.
  currentChunkSize_ = 0;
  chunkLineLength_ = 0;
  return kQALSysOk;
}

// Moves the waiting chunk into the body, replacing what was there, so that GetBody can deliver it.
int QALSysHTTPRequest::ReadChunkIntoBody() {
  if (currentChunkSize_ == 0) return kQALSysFail;
  const std::uint64_t size = currentChunkSize_;
  // Chunks of equal size in a row reuse the buffer; it holds exactly as many bytes as are about to
  // be copied. In other cases a new one is made with room for a closing NUL.
  if (!((flags_ & kQALSysHttpBodyOwned) && body_ != nullptr && bytesAvailable_ == size)) {
    ClearBody();
    body_ = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
    if (body_ == nullptr) return kQALSysFail;
    body_[size] = '\0';
    flags_ |= kQALSysHttpBodyOwned;
  }
  bytesAvailable_ = size;
  bodyLength_ = size;
  readOffset_ = 0;
  return ReadChunk(body_, size);
}

// Delivers the next piece of the body from one of three sources: a chunk, the held body or the
// attached reader. The buffer handed out becomes the caller's and must be released with free.
// Success with a null buffer and length 0 means there is nothing more. `size` is only traced and
// does not limit the piece.
int QALSysHTTPRequest::Receive(QALSockets* socket, void** buffer, std::size_t size, std::size_t* length) {
  ZYLSysTracer* tracer = QALSocketTracer(QALSocketChannel::kShRequest);
  if (tracer != nullptr) {
    tracer->Print("QALSysHTTPRequest::Receive (Sock=<Ox%p>, Buff=<Ox%p>, Size=<%zd>, sizeRead=<Ox%p>)",
                  static_cast<void*>(socket), static_cast<void*>(buffer), static_cast<ssize_t>(size),
                  static_cast<void*>(length));
  }
  if (socket == nullptr || buffer == nullptr || length == nullptr) return kQALSysFail;
  *buffer = nullptr;
  *length = 0;
  int result = kQALSysOk;
  if (transferMode_ != 0) {
    result = WaitForNextChunk(socket);
    if (result == kQALSysOk && currentChunkSize_ > 0) {
      const std::uint64_t chunkSize = currentChunkSize_;
      // The extra zeroed byte puts a NUL behind the data, so text bodies can be read as C strings;
      // it is not counted in the length.
      void* piece = std::calloc(static_cast<std::size_t>(chunkSize) + 1, 1);
      if (piece == nullptr) return kQALSysFail;
      ReadChunk(piece, chunkSize);
      *buffer = piece;
      *length = static_cast<std::size_t>(chunkSize);
      if (tracer != nullptr) {
        tracer->Print("QALSysHTTPRequest::Receive (Sock=<Ox%p>, Buff=<Ox%p>, Size=<%zd>, sizeRead=<%zd>)",
                      static_cast<void*>(socket), piece, static_cast<ssize_t>(size), static_cast<ssize_t>(*length));
      }
    }
  } else if (body_ != nullptr && bytesAvailable_ > 0) {
    const void* bytes = nullptr;
    std::uint64_t bodyLength = 0;
    int state = 0;
    // Option 2 refuses a borrowed body, because the caller is going to free what it receives. Bit
    // 1 is left out, so a body handed out whole also leaves this object.
    result = GetBody(&bytes, &bodyLength, &state, 2);
    if (result == kQALSysOk) {
      *buffer = const_cast<void*>(bytes);
      *length = static_cast<std::size_t>(bodyLength);
    }
  } else if (reader_ && !reader_->BodyDone()) {
    // Here the body has a known length and is still partly on the socket; each call passes on as
    // much as the reader returns in one piece.
    std::string piece;
    const QALSysSHMessageReader::Status read = reader_->ReadBodyPiece(*socket, piece);
    if (read != QALSysSHMessageReader::Status::kOk) {
      QALSysSHEndConnection(*socket, read == QALSysSHMessageReader::Status::kRefused);
      result = kQALSysFail;
    } else if (!piece.empty()) {
      void* copy = std::malloc(piece.size() + 1);
      if (copy == nullptr) return kQALSysFail;
      std::memcpy(copy, piece.data(), piece.size());
      static_cast<char*>(copy)[piece.size()] = '\0';
      *buffer = copy;
      *length = piece.size();
    }
  }
  if (tracer != nullptr) {
    tracer->Print("QALSysHTTPRequest::Receive (Sock=<Ox%p>, Buff=<Ox%p>, Size=<%zd>, sizeRead=<%zd>) Error=<Ox%x>",
                  static_cast<void*>(socket), *buffer, static_cast<ssize_t>(size), static_cast<ssize_t>(*length),
                  static_cast<unsigned>(result));
  }
  return result;
}

// Writes the complete header line for kinds 0 to 3, the header block without its first line for 6
// and the whole raw header for 7. kQALSysFalse with an empty string means the header is absent;
// kQALSysFail means a bad kind or a buffer too small.
int QALSysHTTPRequest::GetHeader(int kind, char* buffer, std::size_t length) {
  // A stored line: its name and value, one after the other.
  auto copyLine = [buffer, length](const HeaderLine& line) {
    if (line.name.empty()) return CopyOut({}, buffer, length) ? kQALSysFalse : kQALSysFail;
    const std::string_view value = line.Value();
    if (buffer == nullptr || length < line.name.size() + value.size() + 1) return kQALSysFail;
    std::memcpy(buffer, line.name.data(), line.name.size());
    return CopyOut(value, buffer + line.name.size(), length - line.name.size()) ? kQALSysOk : kQALSysFail;
  };
  std::string_view text;
  bool present = true;
  switch (kind) {
    case 0:
      present = (flags_ & kQALSysHttpKeepAlive) != 0;
      if (present) text = "Connection: Keep-Alive";
      break;
    case 1:
      return copyLine(acceptLine_);
    case 2:
      if (flags_ & kQALSysHttpDefaultUserAgent) {
        text = kDefaultUserAgent;
        break;
      }
      return copyLine(userAgentLine_);
    case 3:
      return copyLine(contentTypeLine_);
    case 6: {
      // A header without any CRLF is just a first line, so nothing remains to be returned.
      const std::size_t firstLineEnd = rawHeader_.find("\r\n");
      text = firstLineEnd == std::string::npos ? std::string_view() : std::string_view(rawHeader_).substr(firstLineEnd + 2);
      break;
    }
    case 7:
      text = rawHeader_;
      break;
    default:
      return kQALSysFail;
  }
  if (text.empty()) present = false;
  if (!CopyOut(text, buffer, length)) return kQALSysFail;
  return present ? kQALSysOk : kQALSysFalse;
}

// The lengths leave out the closing NUL, so a buffer for GetHeader must be one byte longer.
int QALSysHTTPRequest::GetHeaderLength(int kind, std::size_t* length) {
  if (length == nullptr) return kQALSysFail;
  switch (kind) {
    // "Connection: Keep-Alive" has 22 characters; the length is given whether or not the flag is
    // set.
    case 0:
      *length = 22;
      return kQALSysOk;
    case 1:
      *length = acceptLine_.Size();
      return kQALSysOk;
    case 2:
      // The length of what GetHeader writes for kind 2.
      *length = (flags_ & kQALSysHttpDefaultUserAgent) ? std::strlen(kDefaultUserAgent) : userAgentLine_.Size();
      return *length == 0 ? kQALSysFalse : kQALSysOk;
    case 3:
      *length = contentTypeLine_.Size();
      return kQALSysOk;
    case 6: {
      const std::size_t firstLineEnd = rawHeader_.find("\r\n");
      *length = firstLineEnd == std::string::npos ? 0 : rawHeader_.size() - firstLineEnd - 2;
      return kQALSysOk;
    }
    case 7:
      *length = rawHeader_.size();
      return kQALSysOk;
    default:
      return kQALSysFail;
  }
}

// `mode` settles ownership: 0 takes over the buffer, which must come from malloc; 2 borrows it, so
// the caller has to keep it alive while it is in use here; other values copy it and add a NUL.
int QALSysHTTPRequest::SetBody(const void* bytes, std::uint64_t length, int mode) {
  ClearBody();
  if (flags_ & kQALSysHttpBodySizeOnly) {
    bodyLength_ = length;
    bytesAvailable_ = 0;
    // The bytes are not wanted, but mode 0 has made them this object's to release.
    if (mode == 0 && bytes != nullptr) std::free(const_cast<void*>(bytes));
    return kQALSysOk;
  }
  bytesAvailable_ = bytes != nullptr ? length : 0;
  // A length set earlier survives. With a Content-Length of 100 and 40 bytes given here, Build
  // announces 100 and writes the 40 at hand, leaving the rest to be sent separately.
  if (bodyLength_ == 0) bodyLength_ = length;
  if (bytes == nullptr) return kQALSysOk;
  if (mode == 0) {
    body_ = static_cast<char*>(const_cast<void*>(bytes));
    flags_ |= kQALSysHttpBodyOwned;
  } else if (mode == 2) {
    body_ = static_cast<char*>(const_cast<void*>(bytes));
  } else {
    body_ = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (body_ == nullptr) {
      // Without this the object would claim bytes it does not hold.
      bytesAvailable_ = 0;
      return kQALSysFail;
    }
    if (length > 0) std::memcpy(body_, bytes, static_cast<std::size_t>(length));
    body_[length] = '\0';
    flags_ |= kQALSysHttpBodyOwned;
  }
  return kQALSysOk;
}

// A name left by parsing goes before the one the index gives, so a parsed answer reports "HTTP".
const char* QALSysHTTPRequest::GetMethod() {
  const char* name = methodName_ != nullptr ? methodName_ : QALSysHttpMethodName(methodIndex_);
  if (ZYLSysTracer* tracer = RequestTracer()) {
    tracer->Print("\tQALSysHTTPRequest::GetMethod (Method=<%s>)", name != nullptr ? name : "(null)");
  }
  return name;
}

int QALSysHTTPRequest::GetMethodIndex(int* index) {
  if (index == nullptr) return kQALSysFail;
  *index = methodIndex_;
  return kQALSysOk;
}

int QALSysHTTPRequest::GetStatus(int* row) {
  if (row == nullptr) return kQALSysFail;
  *row = statusIndex_;
  return kQALSysOk;
}

// `needed` includes the closing NUL, unlike in GetURI, and is filled in even when the buffer is
// too small.
int QALSysHTTPRequest::GetReason(char* buffer, std::size_t length, std::size_t* needed) {
  const std::string_view reason = reason_ ? std::string_view(*reason_) : std::string_view(QALSysHttpStatus(statusIndex_).reason);
  if (needed != nullptr) *needed = reason.size() + 1;
  return CopyOut(reason, buffer, length) ? kQALSysOk : kQALSysFail;
}

// Puts the URI together from host, port and target as the choice bits ask. `needed` leaves out the
// closing NUL, so the buffer must be one byte longer than it says.
int QALSysHTTPRequest::GetURI(char* buffer, std::size_t length, std::size_t* needed, int choiceBits) {
  ZYLSysTracer* tracer = RequestTracer();
  if (tracer != nullptr) {
    tracer->Print("\tQALSysHTTPRequest::GetURI (URI=<%p>, BufferLen=<%d>)", static_cast<void*>(buffer),
                  static_cast<int>(length));
  }
  if (flags_ & kQALSysHttpAnswer) {
    if (buffer != nullptr && length > 0) buffer[0] = '\0';
    if (needed != nullptr) *needed = 0;
    return kQALSysOk;
  }
  std::string text;
  if ((choiceBits & kQALSysUriWithHost) && host_ && !host_->empty()) {
    text = "http://" + *host_;
    if (port_ != 0) {
      text += ':';
      text += std::to_string(port_);
    }
  }
  if (target_) {
    std::string_view target(*target_);
    // Without the query bit the target ends before its first '?'; if there is none, substr with
    // npos keeps it whole.
    if (!(choiceBits & kQALSysUriWithQuery)) target = target.substr(0, target.find('?'));
    text += target;
  }
  if (needed != nullptr) *needed = text.size();
  if (tracer != nullptr) {
    tracer->Print("\tQALSysHTTPRequest::GetURI (URI=<%s>, BufferLen=<%d>, NeededSize=<%d>)", ForTrace(text).c_str(),
                  static_cast<int>(length), static_cast<int>(text.size()));
  }
  // A null buffer of length 0 is a question for the size and fails only if there is nowhere to put
  // it.
  if (buffer == nullptr && length == 0) return needed != nullptr ? kQALSysOk : kQALSysFail;
  return CopyOut(text, buffer, length) ? kQALSysOk : kQALSysFail;
}

// A buffer that is too short gets a cut host name and the call still succeeds: "server" with a
// length of 4 becomes "ser". The buffer may be null if its length is 0 and a port is asked for.
int QALSysHTTPRequest::GetHost(char* buffer, std::size_t length, std::uint16_t* port) {
  const bool hasHost = host_ && !host_->empty();
  if (!hasHost && port_ == 0) return kQALSysFail;
  if (buffer == nullptr && (length != 0 || port == nullptr)) return kQALSysFail;
  if (buffer != nullptr && length > 0) {
    const std::string_view host = hasHost ? std::string_view(*host_) : std::string_view();
    const std::size_t copied = std::min(host.size(), length - 1);
    if (copied > 0) std::memcpy(buffer, host.data(), copied);
    buffer[copied] = '\0';
  }
  // A known host without a port means the HTTP default, 80; GetURI leaves such a port out instead.
  if (port != nullptr) *port = (port_ == 0 && hasHost) ? 80 : port_;
  return kQALSysOk;
}

// Finds the first pair with the given name and copies its value as it stands in the target,
// without decoding escapes. `valueLength` gets the full length even if the value is cut, and a cut
// value counts as failure.
int QALSysHTTPRequest::GetQueryParameter(const char* name, char* buffer, std::size_t length, std::size_t* valueLength) {
  if ((flags_ & kQALSysHttpAnswer) || name == nullptr || (buffer == nullptr && length != 0) || !target_) {
    return kQALSysFail;
  }
  const std::string_view target(*target_);
  const std::string_view wanted(name);
  const std::size_t queryStart = target.find('?');
  if (wanted.empty() || queryStart == std::string_view::npos) return kQALSysFail;
  // A name counts only at the start of a pair, so that one field is never
  // read out of another ("Url" inside "IdrennaUrl").
  std::size_t at = queryStart;
  std::string_view value;
  bool found = false;
  while (at != std::string_view::npos && at < target.size()) {
    // `at` rests on the '?' or '&' before the pair, so the pair begins one further on.
    const std::size_t start = at + 1;
    const std::size_t pairEnd = std::min(target.find('&', start), target.size());
    const std::string_view pair = target.substr(start, pairEnd - start);
    // The name must be followed by '=' or by the end of the pair. In "?a&b=2" the name "a" is
    // found with an empty value, while "b" gives "2".
    if (pair.substr(0, wanted.size()) == wanted && (pair.size() == wanted.size() || pair[wanted.size()] == '=')) {
      value = pair.size() > wanted.size() ? pair.substr(wanted.size() + 1) : std::string_view();
      found = true;
      break;
    }
    at = pairEnd < target.size() ? pairEnd : std::string_view::npos;
  }
  if (!found) return kQALSysFail;
  if (valueLength != nullptr) *valueLength = value.size();
  // For a value that is not empty this returns kQALSysFail, but `valueLength` is already set and
  // tells how large a buffer to bring.
  if (buffer == nullptr) return value.empty() ? kQALSysOk : kQALSysFail;
  const std::size_t copied = std::min(value.size(), length - 1);
  if (copied > 0) std::memcpy(buffer, value.data(), copied);
  buffer[copied] = '\0';
  return copied == value.size() ? kQALSysOk : kQALSysFail;
}

// Bit 1 of the options looks at the body and leaves it here; without it a body handed out whole
// leaves the object. Bit 2 insists on an owned body. A state of -1 tells the caller that it must
// free the bytes; with 0 they still belong to someone else.
int QALSysHTTPRequest::GetBody(const void** bytes, std::uint64_t* length, int* state, int optionBits) {
  if (bytes == nullptr || length == nullptr) return kQALSysFail;
  if ((optionBits & 2) && !(flags_ & kQALSysHttpBodyOwned)) return kQALSysFail;
  if (state != nullptr) *state = 0;
  const std::uint64_t held = body_ != nullptr ? bytesAvailable_ : 0;
  if (held > bodyLength_) {
    // More bytes than the length: hand out a copy of the next body-length
    // bytes, never past what is held.
    const std::uint64_t from = std::min(readOffset_, held);
    const std::uint64_t count = std::min(bodyLength_, held - from);
    char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(count) + 1));
    if (copy == nullptr) return kQALSysFail;
    if (count > 0) std::memcpy(copy, body_ + from, static_cast<std::size_t>(count));
    copy[count] = '\0';
    readOffset_ = from + count;
    *bytes = copy;
    *length = count;
    if (state != nullptr) *state = -1;
    return kQALSysOk;
  }
  *bytes = body_;
  *length = held;
  // Ownership passes along with the pointer, so the flag is cleared to keep ClearBody from freeing
  // bytes the caller now has. With the lengths at 0, a second call gives null and 0.
  if (!(optionBits & 1)) {
    if (state != nullptr && (flags_ & kQALSysHttpBodyOwned) && body_ != nullptr) *state = -1;
    body_ = nullptr;
    flags_ &= ~kQALSysHttpBodyOwned;
    readOffset_ += held;
    bodyLength_ = 0;
    bytesAvailable_ = 0;
  }
  return kQALSysOk;
}

// Writes the message to the sink in wire order. It runs once for counting and once for copying, so
// both runs must produce the same bytes: what it writes may depend on the object's state but not
// on the sink. It can return false after some output, and the caller must then discard that.
template <class Sink>
bool QALSysHTTPRequest::Build(Sink& sink) {
  // Cookies still waiting as raw text have to be split first, or they would be missing from the
  // output.
  TakePendingCookies();
  if (methodIndex_ == kQALSysMethNone || transferMode_ < 0 || transferMode_ > 3) return false;
  const bool answer = (flags_ & kQALSysHttpAnswer) != 0 || methodIndex_ == kQALSysMethAnswer;
  // The body never exceeds the announced length or the bytes at hand, whichever is smaller.
  const std::uint64_t bodyBytes = body_ != nullptr ? std::min(bodyLength_, bytesAvailable_) : 0;
  // Later chunks have no header, just a size line: 26 bytes are introduced by "1a" and CRLF.
  if (transferMode_ == 2 || transferMode_ == 3) {
    sink.Put(Hex(bodyLength_));
    sink.Put("\r\n");
  } else {
    if (!answer) {
      const char* name = QALSysHttpMethodName(methodIndex_);
      if (name == nullptr) name = methodName_;
      if (name == nullptr) return false;
      sink.Put(name);
      sink.Put(" ");
      if (target_) sink.Put(*target_);
      sink.Put(" ");
    }
    sink.Put(version_ == 10 ? "HTTP/1.0" : "HTTP/1.1");
    if (answer) {
      // SetStatus accepts any row, so this test is what keeps the table access in range.
      if (statusIndex_ < 0 || statusIndex_ >= kQALSysHttpStatusRows) return false;
      // A three-digit code with its two blanks and the NUL takes 6 bytes.
      char code[8];
      std::snprintf(code, sizeof code, " %03d ", kStatusTable[statusIndex_].code);
      sink.Put(code);
      sink.Put(reason_ ? std::string_view(*reason_) : std::string_view(kStatusTable[statusIndex_].reason));
    }
    sink.Put("\r\n");
    // HTTP/1.1 requires a Host line in requests, so "localhost" is written when no host is known;
    // HTTP/1.0 has no such rule.
    if (!answer && version_ != 10) {
      sink.Put("Host: ");
      if (host_ && !host_->empty()) {
        sink.Put(std::string_view(*host_).substr(0, std::min<std::size_t>(host_->size(), 4086)));
        if (port_ != 0) {
          sink.Put(":");
          sink.Put(std::to_string(port_));
        }
      } else {
        sink.Put("localhost");
      }
      sink.Put("\r\n");
    }
    // The absence of keep-alive is spelled out for HTTP/1.0 only; a 1.1 message then has no
    // Connection line.
    if (flags_ & kQALSysHttpKeepAlive) {
      sink.Put("Connection: Keep-Alive\r\n");
    } else if (version_ == 10) {
      sink.Put("Connection: Close\r\n");
    }
    if (flags_ & kQALSysHttpDefaultUserAgent) {
      sink.Put(kDefaultUserAgent);
      sink.Put("\r\n");
    }
    for (const HeaderLine* line : {&userAgentLine_, &acceptLine_, &contentTypeLine_}) {
      if (line->name.empty()) continue;
      sink.Put(line->name);
      sink.Put(line->Value());
      sink.Put("\r\n");
    }
    // An answer needs one Set-Cookie line per cookie, with "/" as the path if none is stored. A
    // request puts its cookies on one line, joined by the same "; " that ParseRequestCookies
    // splits at.
    if (methodIndex_ == kQALSysMethAnswer) {
      for (const CookieAt& cookie : cookies_) {
        sink.Put("Set-Cookie: ");
        sink.Put(cookie.name);
        sink.Put("=");
        sink.Put(cookie.value);
        sink.Put("; path=");
        sink.Put(cookie.path ? *cookie.path : std::string_view("/"));
        sink.Put("\r\n");
      }
    } else if (!cookies_.empty()) {
      sink.Put("Cookie: ");
      for (std::size_t i = 0; i < cookies_.size(); ++i) {
        if (i > 0) sink.Put("; ");
        sink.Put(cookies_[i].name);
        sink.Put("=");
        sink.Put(cookies_[i].value);
      }
      sink.Put("\r\n");
    }
    // The announced length is bodyLength_, not the number of bytes written below, so a message can
    // state the size of a body it does not carry.
    if (transferMode_ == 0) {
      sink.Put("Content-Length: ");
      sink.Put(Decimal(bodyLength_));
    } else {
      sink.Put("Transfer-Encoding: chunked");
    }
    sink.Put("\r\n\r\n");
    if (transferMode_ == 1) {
      const std::string line = Hex(bodyLength_);
      // Two hex digits and the CRLF make 4, for example for a chunk of 26 bytes.
      chunkLineLength_ = line.size() + 2;
      sink.Put(line);
      sink.Put("\r\n");
    }
  }
  if (bodyBytes > 0) sink.Put(std::string_view(body_, static_cast<std::size_t>(bodyBytes)));
  // Chunk data is closed by its own CRLF, which the chunk size does not count.
  if (transferMode_ != 0) sink.Put("\r\n");
  // With an empty last chunk the size line "0" and the CRLF above already form the end mark, so a
  // second one would be read as the start of something else.
  if (transferMode_ == 3 && bodyLength_ != 0) sink.Put("0\r\n\r\n");
  return true;
}

// Measures by running Build with a sink that stores nothing, so the result matches what Serialize
// writes.
int QALSysHTTPRequest::ComputeSize(std::size_t* size) {
  CountSink counter;
  if (!Build(counter)) return kQALSysFail;
  if (size != nullptr) *size = counter.size;
  return kQALSysOk;
}

// Measures first and writes only if everything fits. `size` is set before the buffer is tested, so
// a call with a null buffer fails but still tells the size. No NUL is added.
int QALSysHTTPRequest::Serialize(char* buffer, std::size_t capacity, std::size_t* size) {
  std::size_t needed = 0;
  if (ComputeSize(&needed) != kQALSysOk) return kQALSysFail;
  if (size != nullptr) *size = needed;
  if (buffer == nullptr || capacity < needed) return kQALSysFail;
  WriteSink writer{buffer};
  return Build(writer) ? kQALSysOk : kQALSysFail;
}

int QALSysHTTPRequest::GetBodyLength(std::uint64_t* length) {
  if (length == nullptr) return kQALSysFail;
  *length = bodyLength_;
  return kQALSysOk;
}

// Splits a Cookie value at "; " and appends the usable pairs as views into the given text, which
// must outlive them. From "$Version=1; a=1; b=x y" only "a" is kept: the first name begins with
// '$' and the last value contains a blank.
void QALSysHTTPRequest::ParseRequestCookies(std::string_view value) const {
  // Room for every pair at once rather than a copy of the list per growth.
  std::size_t pairs = 1;
  // Counts separators, so "a=1; b=2" makes 2. Pairs skipped later make this too high, which costs
  // only a little room.
  for (std::size_t at = value.find("; "); at != std::string_view::npos; at = value.find("; ", at + 2)) ++pairs;
  cookies_.reserve(cookies_.size() + pairs);
  while (!value.empty()) {
    const std::size_t separator = value.find("; ");
    const std::string_view pair = value.substr(0, separator);
    value = separator == std::string_view::npos ? std::string_view() : value.substr(separator + 2);
    const std::size_t equals = pair.find('=');
    // Names starting with '$' are attributes of the older cookie syntax, not cookies. A pair
    // without '=' is passed over as well, and the rest of the list is still read.
    if (equals == std::string_view::npos || pair.empty() || pair.front() == '$') continue;
    const std::string_view name = pair.substr(0, equals);
    if (name.size() == 5 && (name.substr(1) == "Path" || name.substr(1) == "path" || name.substr(1) == "PATH")) continue;
    const std::string_view cookieValue = pair.substr(equals + 1);
    if (!IsCookieValue(cookieValue)) continue;
    cookies_.push_back({name, cookieValue, std::nullopt});
  }
}

// Splits the remembered Cookie value the first time someone needs it. The view points into
// rawHeader_, so this must happen before that string changes. Clearing it first ensures the same
// pairs are not added twice.
void QALSysHTTPRequest::TakePendingCookies() const {
  if (!pendingCookies_) return;
  const std::string_view value = *pendingCookies_;
  pendingCookies_.reset();
  ParseRequestCookies(value);
}

// Keeps a cookie only if a path attribute directly follows its value. "id=7; path=/app" gives name
// "id", value "7" and path "/app". In "id=7; secure; path=/" the value would be "7; secure", which
// holds a ';', so that cookie is dropped.
void QALSysHTTPRequest::ParseAnswerCookie(std::string_view value) {
  value = SkipBlanks(value);
  const std::size_t equals = value.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view name = value.substr(0, equals);
  const std::string_view rest = value.substr(equals + 1);
  std::size_t pathAt = std::string_view::npos;
  for (const char* attribute : {"; path=", "; Path=", "; PATH="}) {
    pathAt = rest.find(attribute);
    // Stopping at the first spelling found keeps the next search from overwriting the position
    // with npos.
    if (pathAt != std::string_view::npos) break;
  }
  if (pathAt == std::string_view::npos) return;
  const std::string_view cookieValue = rest.substr(0, pathAt);
  if (!IsCookieValue(cookieValue)) return;
  // 7 is the length of "; path=", the same for the three spellings.
  cookies_.push_back({name, cookieValue, rest.substr(pathAt + 7)});
}

// Returns copies, so the result stays valid when another header is parsed or this object goes
// away.
std::vector<QALSysHTTPCookie> QALSysHTTPRequest::Cookies() const {
  TakePendingCookies();
  std::vector<QALSysHTTPCookie> copies;
  copies.reserve(cookies_.size());
  for (const CookieAt& cookie : cookies_) {
    copies.push_back({std::string(cookie.name), std::string(cookie.value),
                      cookie.path ? std::optional<std::string>(*cookie.path) : std::nullopt});
  }
  return copies;
}

// Turns the views into rawHeader_ into text of the object's own. Both parse entries call it before
// they replace the header; otherwise header lines and cookies from the previous one would point at
// freed or overwritten memory.
void QALSysHTTPRequest::KeepParsedTexts() {
  for (HeaderLine* line : {&userAgentLine_, &acceptLine_, &contentTypeLine_}) {
    if (!line->isParsed) continue;
    line->own.assign(line->parsed);
    line->parsed = {};
    line->isParsed = false;
  }
  // A list not yet split is a view of the old header too, so it becomes cookies now and is moved
  // with the others.
  TakePendingCookies();
  if (cookies_.empty()) return;
  // Every cookie text (of this header or kept from an earlier one) moves into
  // one new string; the views are set again from offsets once it is in place.
  std::size_t size = 0;
  for (const CookieAt& cookie : cookies_) size += cookie.name.size() + cookie.value.size() + (cookie.path ? cookie.path->size() : 0);
  std::string kept;
  kept.reserve(size);
  struct Offsets {
    std::size_t name, value, path;
  };
  std::vector<Offsets> offsets;
  offsets.reserve(cookies_.size());
  for (const CookieAt& cookie : cookies_) {
    // Cookies a=1 and bc=2 give the text "a1bc2", with the names at 0 and 2 and the values at 1
    // and 4.
    Offsets at{kept.size(), 0, 0};
    kept.append(cookie.name);
    at.value = kept.size();
    kept.append(cookie.value);
    at.path = kept.size();
    if (cookie.path) kept.append(*cookie.path);
    offsets.push_back(at);
  }
  // Older cookies may still point into keptCookieText_, so it is replaced only after their text
  // has been copied. The new views are taken from the member after the move, because moving a
  // short string can put its characters at another address.
  keptCookieText_ = std::move(kept);
  const std::string_view text(keptCookieText_);
  for (std::size_t i = 0; i < cookies_.size(); ++i) {
    CookieAt& cookie = cookies_[i];
    // The old view no longer points at valid text, but its size is still right and is all that is
    // read from it.
    cookie.name = text.substr(offsets[i].name, cookie.name.size());
    cookie.value = text.substr(offsets[i].value, cookie.value.size());
    if (cookie.path) cookie.path = text.substr(offsets[i].path, cookie.path->size());
  }
}

namespace {

// One comparison at most per line: the names differ in length or first letter.
QALSysHTTPField Classify(std::string_view name) {
  using Field = QALSysHTTPField;
  // front() must not be called on an empty name, which a line starting with ':' produces.
  if (name.empty()) return Field::kOther;
  const char first = Lower(name.front());
  auto is = [name](std::string_view known, Field field) { return EqualsNoCase(name, known) ? field : Field::kOther; };
  // The length picks the candidates, so a new name has to go under its own length and be told
  // apart from others there by its first letter. The comparison ignores case, as HTTP field names
  // require.
  switch (name.size()) {
    case 6:
      return first == 'a' ? is("Accept", Field::kAccept) : is("Cookie", Field::kCookie);
    case 10:
      return first == 'c' ? is("Connection", Field::kConnection)
             : first == 'u' ? is("User-Agent", Field::kUserAgent)
                            : is("Set-Cookie", Field::kSetCookie);
    case 12:
      return is("Content-Type", Field::kContentType);
    case 14:
      return is("Content-Length", Field::kContentLength);
    case 17:
      return is("Transfer-Encoding", Field::kTransferEncoding);
    default:
      return Field::kOther;
  }
}

}  // namespace

// Used when no finished field list is at hand. Lines may end in CRLF or a bare LF, and those
// without a colon, the closing empty line among them, are skipped without an error.
void QALSysHTTPRequest::ParseHeaderLines(std::string_view lines, HeaderFields& fields) {
  while (!lines.empty()) {
    const std::size_t lineEnd = lines.find('\n');
    std::string_view line = lines.substr(0, lineEnd);
    lines = lineEnd == std::string_view::npos ? std::string_view() : lines.substr(lineEnd + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    TakeField(Classify(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)), false, fields);
  }
}

// Takes in one field for both parse routes. The first usable User-Agent, Accept, Content-Type and
// Cookie wins; fields that decide where the body ends are compared instead, and a contradiction is
// noted for ParseHeld. Text that is not `checked` is cut at its first NUL. methodIndex_ must be
// set before, since the cookie cases depend on it.
void QALSysHTTPRequest::TakeField(QALSysHTTPField field, std::string_view value, bool checked,
                                  HeaderFields& fields) {
  switch (field) {
    case QALSysHTTPField::kConnection:
      fields.keepAlive = fields.keepAlive || ListHolds(value, "keep-alive");
      break;
    case QALSysHTTPField::kUserAgent:
      // A value refused by StoreHeader, such as one with a CR in the middle, leaves the mark
      // unset, so a later line of the same name can still be taken.
      if (!fields.userAgent) fields.userAgent = StoreHeader(2, checked ? value : UpToNul(value), checked, true) == kQALSysOk;
      break;
    case QALSysHTTPField::kAccept:
      if (!fields.accept) fields.accept = StoreHeader(1, checked ? value : UpToNul(value), checked, true) == kQALSysOk;
      break;
    case QALSysHTTPField::kContentType:
      if (!fields.contentType) {
        fields.contentType = StoreHeader(3, checked ? value : UpToNul(value), checked, true) == kQALSysOk;
      }
      break;
    case QALSysHTTPField::kCookie:
      if (methodIndex_ != kQALSysMethAnswer && !fields.cookie) {
        // Split into pairs when the list is first read (few received requests are
        // serialised again).
        fields.cookie = true;
        pendingCookies_ = value;
      }
      break;
    case QALSysHTTPField::kSetCookie:
      // Set-Cookie has a meaning in answers only, so in a request it is ignored.
      if (methodIndex_ == kQALSysMethAnswer) ParseAnswerCookie(value);
      break;
    case QALSysHTTPField::kContentLength: {
      std::uint64_t value64 = 0;
      // Repeating the same length is accepted: 10 and 10 agree, while 10 and 20 conflict, as does
      // a value that is not a plain number.
      if (!ReadLength(value, value64) || (fields.hasLength && value64 != fields.length)) fields.conflicting = true;
      fields.hasLength = true;
      fields.length = value64;
      break;
    }
    case QALSysHTTPField::kTransferEncoding:
      if (fields.transferEncoding) fields.conflicting = true;
      fields.transferEncoding = true;
      fields.chunked = ListHolds(value, "chunked");
      break;
    case QALSysHTTPField::kOther:
      break;
  }
}

// Applies what can be decided only after the last field has been seen. A message with both a
// length and a transfer encoding has two answers to where its body ends, so it counts as
// conflicting.
void QALSysHTTPRequest::EndHeaderFields(HeaderFields& fields) {
  if (fields.hasLength && fields.transferEncoding) fields.conflicting = true;
  if (fields.hasLength && !fields.conflicting) bodyLength_ = fields.length;
  // The flag is set both ways, so keep-alive from an earlier message on this object does not carry
  // over.
  if (fields.keepAlive) {
    flags_ |= kQALSysHttpKeepAlive;
  } else {
    flags_ &= ~kQALSysHttpKeepAlive;
  }
  // Without this, a message that had no User-Agent line would gain the default one when written
  // out again.
  if (!fields.userAgent) flags_ &= ~kQALSysHttpDefaultUserAgent;
}

// Reads the size line at the start of the body. "1a;x=1" with its CRLF gives size 26 and a line
// length of 8. A size of 0 returns kQALSysFalse, since the body then ends at once.
int QALSysHTTPRequest::ReadFirstChunkLine(std::string_view after) {
  currentChunkSize_ = 0;
  chunkLineLength_ = 0;
  const std::size_t lineEnd = after.find("\r\n");
  if (lineEnd == std::string_view::npos) return kQALSysFail;
  // An extension after ';' is not part of the size. A ';' found beyond the line end belongs to the
  // data, hence the minimum.
  const std::string_view digits = after.substr(0, std::min(after.find(';'), lineEnd));
  std::uint64_t size = 0;
  std::size_t count = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    // If the top four bits are in use, multiplying by 16 would push them out. Leading zeros do no
    // harm, as the test looks at the number and not at the count of digits.
    if (size >> 60) return kQALSysFail;  // beyond 64 bits
    size = size * 16 + static_cast<std::uint64_t>(digit);
    ++count;
  }
  if (count == 0) return kQALSysFail;
  currentChunkSize_ = size;
  chunkLineLength_ = lineEnd + 2;
  return size == 0 ? kQALSysFalse : kQALSysOk;
}

// `text` holds bytesRead bytes, of which the first headerLength are the header. The bytes behind
// it are looked at for the first chunk line but are not stored as a body.
int QALSysHTTPRequest::Parse(const char* text, std::size_t headerLength, std::size_t bytesRead) {
  if (text == nullptr || headerLength > bytesRead) return kQALSysFail;
  KeepParsedTexts();
  rawHeader_.assign(text, headerLength);
  return ParseHeld(std::string_view(text + headerLength, bytesRead - headerLength), bytesRead, nullptr);
}

// Takes over the header string instead of copying it. The field list is used only if it is
// complete; otherwise the lines are parsed here. Its offsets count from the start of this header.
int QALSysHTTPRequest::ParseReceivedHeader(std::string header, const QALSysHTTPFieldList* fields) {
  // The size must be read before the string is moved away.
  const std::size_t size = header.size();
  KeepParsedTexts();
  rawHeader_ = std::move(header);
  return ParseHeld(std::string_view(), size, fields != nullptr && fields->complete ? fields : nullptr);
}

// Reads rawHeader_, which must already be in place because the stored views point into it. The
// first line is handled before the fields, as it decides between request and answer. Returns
// kQALSysFalse when the first chunk is empty, and fails when neither a length nor chunked encoding
// tells where the body ends.
int QALSysHTTPRequest::ParseHeld(std::string_view after, std::size_t bytesRead, const QALSysHTTPFieldList* found) {
  bytesAvailable_ = bytesRead;
  // Cleared so that an unknown method does not inherit the one from the previous message.
  methodIndex_ = kQALSysMethNone;
  methodName_ = nullptr;
  const std::string_view header(rawHeader_);
  const std::size_t firstLineEnd = header.find("\r\n");
  const std::string_view firstLine = header.substr(0, firstLineEnd);
  const std::string_view lines =
      firstLineEnd == std::string_view::npos ? std::string_view() : header.substr(firstLineEnd + 2);
  int result = kQALSysOk;
  if (firstLine.substr(0, 4) == "HTTP") {
    SetMethod(kQALSysMethAnswer, 0);
    methodName_ = "HTTP";
    std::size_t at = firstLine.find(' ');
    if (at == std::string_view::npos) return kQALSysFail;
    std::string_view rest = SkipBlanks(firstLine.substr(at));
    const std::string_view code = rest.substr(0, 3);
    int number = -1;
    // From "HTTP/1.1 404 Not Found" this makes 404. Anything but three digits leaves -1, which
    // matches no row and fails below.
    if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      number = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
    int row = -1;
    for (int i = 0; i < kQALSysHttpStatusRows; ++i) {
      if (kStatusTable[i].code == number) {
        row = i;
        break;
      }
    }
    // A code missing from the table, such as 429, fails the whole answer, because the status is
    // kept as a row.
    if (row < 0) return kQALSysFail;
    statusIndex_ = row;
    at = rest.find(' ');
    const std::string_view reason = at == std::string_view::npos ? std::string_view() : SkipBlanks(rest.substr(at));
    // The table's own text is not stored again; an absent reason_ means that Build and GetReason
    // take it from the table.
    if (reason == kStatusTable[row].reason) {
      reason_.reset();
    } else {
      reason_ = std::string(reason);
    }
  } else {
    static constexpr struct {
      const char* prefix;
      int index;
    } kRecognised[] = {{"GET ", 1},  {"POST", 2},   {"PUT ", 3},    {"HEAD ", 4},    {"OPTIONS ", 5},
                       {"DELETE ", 7}, {"PATCH ", 8}, {"LINK ", 9}, {"CONNECT ", 10}};
    for (const auto& method : kRecognised) {
      if (firstLine.substr(0, std::strlen(method.prefix)) == method.prefix) {
        methodIndex_ = method.index;
        methodName_ = kMethodNames[method.index];
        break;
      }
    }
    const std::size_t versionAt = firstLine.find(" HTTP/1");
    const std::size_t blank = firstLine.find(' ');
    if (versionAt == std::string_view::npos || blank == std::string_view::npos) return kQALSysFail;
    std::size_t start = blank;
    while (start < versionAt && (firstLine[start] == ' ' || firstLine[start] == '\t')) ++start;
    // In "GET /a HTTP/1.1" the first blank is at 3 and the version at 6, so the target is the two
    // characters from 4.
    const std::string_view target = firstLine.substr(start, versionAt > start ? versionAt - start : 0);
    const bool checked = found != nullptr;  // the reader's parser took only printable bytes
    // A refused target is remembered but does not stop the parse, so the header fields are still
    // filled in.
    if (SetTarget(checked ? target : UpToNul(target), checked) != kQALSysOk) result = kQALSysFail;
  }
  HeaderFields fields;
  if (found != nullptr) {
    for (std::size_t i = 0; i < found->count; ++i) {
      const QALSysHTTPFieldAt& at = found->at[i];
      TakeField(at.field, header.substr(at.offset, at.length), true, fields);
    }
  } else {
    ParseHeaderLines(lines, fields);
  }
  EndHeaderFields(fields);
  // This comes before any use of the body fields, since contradictory ones cannot be relied on to
  // find the end of the body.
  if (fields.conflicting) return kQALSysFail;
  if (fields.chunked) {
    transferMode_ = 1;
    transferArgument_ = 1;
    const int chunkResult = ReadFirstChunkLine(after);
    return result != kQALSysOk ? result : chunkResult;
  }
  if (!fields.hasLength) return kQALSysFail;
  return result;
}

int QALSysHTTPRequest::Dump(void*, const char*, int) { return kQALSysOk; }

int QALSysHTTPRequest::Send(int optionBits, QALSysHTTPRequest** answer, QALSockets** socket, unsigned* error) {
  return SendOver(optionBits, answer, socket, error, false);
}

int QALSysHTTPRequest::SetVersion(int version) {
  version_ = version;
  return kQALSysOk;
}

int QALSysHTTPRequest::GetVersion() { return version_; }

// Connects if needed, sends and, with option bit 0x200, waits for the answer. A null or empty
// `socket` makes this call create one. An answer stored in `answer` belongs to the caller; without
// that pointer it is deleted here. `shRequest` changes the trace text and keeps a socket made here
// from being handed back.
int QALSysHTTPRequest::SendOver(int optionBits, QALSysHTTPRequest** answer, QALSockets** socket, unsigned* error,
                                bool shRequest) {
  ZYLSysTracer* tracer = QALSocketTracer(QALSocketChannel::kShRequest);
  const std::string target = target_ ? ForTrace(*target_) : std::string("null");
  auto report = [&](const char* step, unsigned code, int protocolError) {
    if (tracer == nullptr) return;
    if (shRequest) {
      tracer->ReportError("QALSysSHRequest", 0, "QALSysSHRequest::Send CSSHReq::Send:%p:%s error::%x:%x",
                          static_cast<void*>(this), step, code, static_cast<unsigned>(protocolError));
    } else {
      tracer->ReportError("QALSysHTTPRequest", 0, "QALSysHTTPRequest::Send CSHPReq::Send:%p:%s error:%s:%x:%x",
                          static_cast<void*>(this), step, target.c_str(), code, static_cast<unsigned>(protocolError));
    }
  };
  QALSockets* used = socket != nullptr ? *socket : nullptr;
  bool made = false;
  if (used == nullptr) {
    used = new QALSockets();
    QALSysSHProtocol* protocol = new QALSysSHProtocol();
    used->SetExternalProtocol(protocol);
    protocol->Release();
    QALSysSHOpenSockets::Instance().Add(used);
    made = true;
    if (!shRequest && socket != nullptr) *socket = used;
  }
  // A socket made here and not handed back is this call's to free.
  auto dropMade = [&] {
    if (made && (shRequest || socket == nullptr)) QALSysSHOpenSockets::Instance().CloseAndDelete(used);
  };
  unsigned code = kQALSockOk;
  int protocolError = 0;
  // A handler of -1 means no connection yet; an open socket passed in by the caller is used as it
  // is.
  if (used->GetHandler() == -1) {
    code = used->ConnectWithProtocol(this, protocolError);
    if (code != kQALSockOk) report("cwp", code, protocolError);
  }
  if (code == kQALSockOk) {
    code = used->SendWithProtocol(this, protocolError);
    if (code != kQALSockOk) report("swp", code, protocolError);
  }
  // Ends here after a failure or when no answer is wanted, without writing to `answer`. A socket
  // already handed back stays with the caller, even after a failure.
  if (!(optionBits & 0x200) || code != kQALSockOk) {
    if (error != nullptr) *error = code;
    dropMade();
    return code == kQALSockOk ? kQALSysOk : kQALSysFail;
  }
  void* received = nullptr;
  // An answer to HEAD may announce a length although no body follows. Its object is therefore
  // prepared in advance to keep just the length.
  if (methodIndex_ == kQALSysMethHead) {
    auto* headAnswer = new QALSysSHRequest();
    headAnswer->SetMethod(kQALSysMethAnswer, 0x400);
    received = headAnswer;
  }
  code = used->ReceiveWithProtocol(received, protocolError);
  // The answer is handed over before success is judged, so the caller may have an object to
  // release even when this call fails.
  if (answer != nullptr) {
    *answer = static_cast<QALSysHTTPRequest*>(received);
  } else {
    delete static_cast<QALSysHTTPRequest*>(received);
  }
  const bool good = code == kQALSockOk && received != nullptr && received != this;
  // Decides whether the connection outlives the exchange. A socket made here is deleted unless it
  // was handed back and keep-alive is on, and the caller's pointer is then set to null so that it
  // does not dangle. A socket brought by the caller is closed when keep-alive is off but never
  // deleted.
  if (socket == nullptr || !(flags_ & kQALSysHttpKeepAlive) || shRequest) {
    if (made) {
      QALSysSHOpenSockets::Instance().CloseAndDelete(used);
      if (socket != nullptr && !shRequest) *socket = nullptr;
    } else if (socket == nullptr || !(flags_ & kQALSysHttpKeepAlive)) {
      used->Close();
    }
  }
  if (!good) {
    report("rwp", code, protocolError);
    // The receive can report no error and still bring no answer; a code of its own keeps the
    // caller from seeing success next to a failed result.
    if (error != nullptr) *error = code != kQALSockOk ? code : kQALSockReceiveFailed;
    return kQALSysFail;
  }
  if (error != nullptr) *error = kQALSockOk;
  return kQALSysOk;
}
