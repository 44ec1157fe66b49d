// The driver root: fields, verbs, the request-header map, the send path with
// its re-sends, URL preparation for the hub, and the traces. The response
// analysis is in qal_http_response.cpp.
#include "Sysweld/KX0HTTP.m/qal_http_driver.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_http_url.h"
#include "Sysweld/KX0HTTP.m/qal_sys_url.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

constexpr const char* kSendLabel = "QALHttpDriver::InternalHttpSendDataEx";
// At most this many redirect and authentication re-sends per verb call.
constexpr int kMaxRetries = 10;

// A text shorter than the prefix compares unequal, because substr clamps its length. The
// comparison is case-sensitive, which matters to the scheme tests in the send path.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Folds case byte by byte on copies of the characters, so the views stay as they are. The length
// test comes first, which keeps b[i] in range.
bool EqualsAnyCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    QALHttpTools::ToLowerAscii(&x);
    QALHttpTools::ToLowerAscii(&y);
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The Content-Type line of a verb's content type (none for 6 and 7).
const char* ContentTypeLine(int contentType) {
  switch (contentType) {
    case 0: return "Content-Type: application/x-www-form-urlencoded\r\n";
    case 1: return "Content-Type: text/HTML\r\n";
    case 3: return "Content-Type: text/xml\r\n";
    case 4: return "Content-Type: text/xml;charset=utf-8\r\n";
    case 5: return "Content-Type: application/octetstream\r\n";
    case 6:
    case 7: return nullptr;
    // Any other number, 2 for example, ends here as text/plain. Each line carries its own "\r\n"
    // because the send path hands it over as header text.
    default: return "Content-Type: text/plain\r\n";
  }
}

// Read once per process.
std::int32_t GlobalConnectTimeout() {
  // The function-local static is initialised once, even with several threads, so a later change of
  // the environment is not seen. Both returns of the lambda must have the same type, hence the
  // cast. Text that does not start with a number gives 0.
  static const std::int32_t timeout = [] {
    std::string value;
    if (!QALGetEnvU("QALHttpGlobalConnectTimeout", &value)) return kQALHttpDefaultConnectTimeout;
    return static_cast<std::int32_t>(std::atoi(value.c_str()));
  }();
  return timeout;
}

// Scheme, host (lower case) and port of a URL, for the same-origin test.
struct Origin {
  bool valid = false;
  int scheme = 0;
  std::string host;
  int port = 0;
};

Origin OriginOf(std::string_view url) {
  Origin origin;
  QALHttpUrl parsed(url.data(), url.size());
  if (parsed.status != 0) return origin;
  origin.valid = true;
  origin.scheme = parsed.components.schemeNumber;
  if (parsed.components.hostName != nullptr) origin.host = parsed.components.hostName;
  origin.port = parsed.components.port;
  return origin;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  const Origin x = OriginOf(a);
  const Origin y = OriginOf(b);
  return x.valid && y.valid && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualsAnyCase(host, "localhost") || host == "::1" || host == "[::1]") return true;
  return StartsWith(host, "127.");
}

// ---- RFC 3986 reference resolution ------------------------------------------

struct Reference {
  std::string_view scheme, authority, path, query, fragment;
  bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
};

// Cuts the text in a fixed order: scheme, fragment, query, authority, and the rest is the path.
// The fragment goes before the query so that the "?" in "p#x?y" stays in the fragment. The query
// goes before the authority so that the "/" in "//host?x=/a" does not end the host.
Reference SplitReference(std::string_view text) {
  Reference ref;
  // A scheme is ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) before the first ":".
  const std::size_t colon = text.find_first_of(":/?#");
  // The first delimiter found must be the colon itself. In "a/b:c" the slash comes first, so the
  // text is a path and not a scheme "a/b".
  if (colon != std::string_view::npos && colon > 0 && text[colon] == ':' &&
      std::isalpha(static_cast<unsigned char>(text[0]))) {
    bool ok = true;
    for (std::size_t i = 1; i < colon; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      ref.scheme = text.substr(0, colon);
      ref.hasScheme = true;
      text.remove_prefix(colon + 1);
    }
  }
  const std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    ref.fragment = text.substr(hash + 1);
    ref.hasFragment = true;
    text = text.substr(0, hash);
  }
  const std::size_t question = text.find('?');
  if (question != std::string_view::npos) {
    ref.query = text.substr(question + 1);
    ref.hasQuery = true;
    text = text.substr(0, question);
  }
  if (StartsWith(text, "//")) {
    text.remove_prefix(2);
    const std::size_t slash = text.find('/');
    ref.authority = text.substr(0, slash);
    ref.hasAuthority = true;
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  ref.path = text;
  return ref;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (StartsWith(input, "../")) {
      input.remove_prefix(3);
    } else if (StartsWith(input, "./")) {
      input.remove_prefix(2);
    } else if (StartsWith(input, "/./")) {
      // Takes two of the three characters, so the second slash stays to open the next segment:
      // "/./a" becomes "/a".
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (StartsWith(input, "/../") || input == "/..") {
      // For "/../x" three characters go and "/x" remains; a final "/.." becomes "/" so that the
      // path still ends in a slash. With nothing left in the output the erase starts at 0, so
      // "/../x" cannot climb above the root and gives "/x".
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = std::string_view();
    } else {
      // The search starts behind a leading slash, which belongs to the segment being moved.
      // Started at 0 it would find that same slash, move nothing, and the loop would not end.
      const std::size_t next = input.find('/', input.front() == '/' ? 1 : 0);
      output.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

}  // namespace

// ---- Free functions ------------------------------------------------------------

std::string QALHttpResolveReference(std::string_view base, std::string_view reference) {
  const Reference b = SplitReference(base);
  Reference r = SplitReference(reference);
  if (!b.hasScheme) return std::string(reference);
  // "http:g" against an http base is relative (the backward-compatible
  // reading RFC 3986 section 5.2.2 allows, as browsers and Python read it).
  if (r.hasScheme && !r.hasAuthority && EqualsAnyCase(r.scheme, b.scheme)) r.hasScheme = false;
  std::string scheme, authority, path, query;
  bool hasAuthority = false, hasQuery = false;
  scheme = r.hasScheme ? r.scheme : b.scheme;
  // A reference with a scheme or an authority names its own authority.
  if (r.hasScheme || r.hasAuthority) {
    hasAuthority = r.hasAuthority;
    authority = r.authority;
    path = RemoveDotSegments(r.path);
    hasQuery = r.hasQuery;
    query = r.query;
  } else {
    {
      hasAuthority = b.hasAuthority;
      authority = b.authority;
      if (r.path.empty()) {
        path = b.path;
        hasQuery = r.hasQuery || b.hasQuery;
        query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          path = RemoveDotSegments(r.path);
        } else {
          // Merge (5.2.3): the base path up to its last "/", or "/" for a
          // base with an authority and an empty path.
          std::string merged;
          if (b.hasAuthority && b.path.empty()) {
            merged = "/" + std::string(r.path);
          } else {
            const std::size_t last = b.path.rfind('/');
            // The base "/a/b" keeps "/a/", so the reference "c" gives "/a/c". The slash must be
            // kept, hence last + 1.
            merged = (last == std::string_view::npos ? std::string() : std::string(b.path.substr(0, last + 1))) +
                     std::string(r.path);
          }
          path = RemoveDotSegments(merged);
        }
        hasQuery = r.hasQuery;
        query = r.query;
      }
    }
  }
  std::string out = scheme + ":";
  if (hasAuthority) out += "//" + authority;
  out += path;
  if (hasQuery) out += "?" + query;
  if (r.hasFragment) out += "#" + std::string(r.fragment);
  return out;
}

int QALHttpHubCredentialsPort(std::string_view url, int hubPort) {
  if (hubPort == 0) return 0;
  QALHttpUrl parsed(url.data(), url.size());
  if (parsed.status != 0 || parsed.components.hostName == nullptr) return 0;
  if (!IsLoopbackHost(parsed.components.hostName)) return hubPort;
  return parsed.components.port == hubPort ? hubPort : 0;
}

// 300 and 304 are left out on purpose of the send path: they are not followed, and since they lie
// between 200 and 399 they do not count as errors there either.
bool QALHttpIsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The copy comes from malloc, so its owner must release it with free and not with delete. The
// result is null when memory runs out.
char* QALHttpCopyText(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// AddHubCredentials uses this both to set the header and to recognise it later by comparing the
// whole value, so the same token must give the same text each time.
std::string QALHttpHubProxyAuthorization(std::string_view token) {
  const std::string credentials = "hub:" + std::string(token);
  std::string encoded;
  QALSysBase64Encode(credentials.data(), credentials.size(), &encoded);
  return "Basic " + encoded;
}

// ---- Header map ----------------------------------------------------------------

const std::string* QALHttpHeaderMap::Find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

// An existing name keeps its place in the list, and a new one goes to the end. Text writes the
// headers in that order.
void QALHttpHeaderMap::Set(std::string_view name, std::string_view value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

// Takes out every match. The send path passes anyCase for credentials, because a caller may have
// spelled "authorization" its own way and an exact match would leave it in.
void QALHttpHeaderMap::Remove(std::string_view name, bool anyCase) {
  std::erase_if(entries_, [&](const auto& entry) {
    return anyCase ? EqualsAnyCase(entry.first, name) : entry.first == name;
  });
}

std::string QALHttpHeaderMap::Text() const {
  std::string text;
  for (const auto& entry : entries_) text += entry.first + ": " + entry.second + "\r\n";
  return text;
}

// ---- Life ----------------------------------------------------------------------

QALHttpDriver::QALHttpDriver() {
  connectTimeout_ = GlobalConnectTimeout();
  hubPort_ = GetZYLCommunicationHubPort();
  // One mutex shared by all drivers, so two constructors do not ask for the tracer at the same
  // time. The lock is held until the constructor ends.
  static std::mutex tracerMutex;
  std::lock_guard<std::mutex> lock(tracerMutex);
  QALHttpTools::GetArchTracer(&tracer_);
}

QALHttpDriver::~QALHttpDriver() { ZYLSysTrace::ReleaseTracer(&tracer_); }

ZYLSysResult QALHttpDriver::Report(const char* label, const char* text, ZYLSysResult code) {
  return QALHttpTools::ReportError(requestId_.load(), &tracer_, label, text, code, false);
}

void QALHttpDriver::TraceLine(const char* format, ...) {
  if (tracer_ == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  tracer_->VPrint(0, nullptr, 0, format, arguments);
  va_end(arguments);
}

// Returns an empty string without a tracer, which spares the masking work: the arguments of
// TraceLine are evaluated before it can see that there is nothing to trace to.
std::string QALHttpDriver::Masked(std::string_view text) const {
  return tracer_ != nullptr ? QALHttpMaskForTrace(text) : std::string();
}

bool QALHttpDriver::CallbackIsAsynchronous() { return callback_ != nullptr && callback_->IsAsynchronous(); }

// The flag keeps a null URL apart from an empty one, since both leave redirectUrl_ empty.
void QALHttpDriver::SetRedirectUrl(const char* url) {
  hasRedirectUrl_ = url != nullptr;
  redirectUrl_ = url != nullptr ? url : "";
}

// A null or empty text selects the driver's own agent, and the member stays empty if there is
// none. Line ends and blanks behind a given text are cut, so "Agent/1 \r\n" is stored as
// "Agent/1"; a line end left in would break the header it goes into.
void QALHttpDriver::ManageUerAgent(const char* text) {
  userAgent_.clear();
  if (text == nullptr || *text == '\0') {
    const char* agent = QALHttpTools::GetDriverUserAgent(GetType(), tracer_, requestId_.load());
    if (agent != nullptr) userAgent_ = agent;
    return;
  }
  std::size_t end = std::strlen(text);
  while (end > 1 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
  userAgent_.assign(text, end);
}

// ---- Verbs -----------------------------------------------------------------------

namespace {
// The verbs' bodyLength is an int; the send path works with size_t.
struct LengthOut {
  explicit LengthOut(int* target) : target_(target) {}
  ~LengthOut() {
    if (target_ != nullptr) *target_ = static_cast<int>(static_cast<std::uint32_t>(value));
  }
  std::size_t* Get() { return target_ != nullptr ? &value : nullptr; }
  std::size_t value = 0;
  int* target_;
};
}  // namespace

ZYLSysResult QALHttpDriver::Get(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive) {
  // Each public verb starts the count of re-sends at 0. SendVerb must not do it, because the send
  // path calls SendVerb again for a re-send and the limit would then never be reached.
  retryCount_ = 0;
  LengthOut length(bodyLength);
  return SendVerb("GET", url, flags, nullptr, nullptr, 0, kQALHttpContentNone, keepAlive, body, length.Get(), nullptr);
}

ZYLSysResult QALHttpDriver::Head(const char* url, unsigned flags, ZYLSysStat* record) {
  retryCount_ = 0;
  if (url == nullptr || record == nullptr) return E_INVALIDARG;
  // kQALHttpNoStatRecord is a marker and not a record: it must not be written through. With it the
  // verb ends after the send and reports its result alone.
  const bool wanted = record != kQALHttpNoStatRecord;
  if (wanted) *record = ZYLSysStat();
  ZYLSysResult result =
      SendVerb("HEAD", url, flags, nullptr, nullptr, 0, kQALHttpContentNone, nullptr, nullptr, nullptr, nullptr);
  if (result < 0 || !wanted) return result;
  char* value = nullptr;
  std::size_t length = 0;
  result = GetResponseHeaders(&value, &length, nullptr, 5, nullptr);
  if (result < 0 || value == nullptr || length == 0) {
    std::free(value);
    return E_FAIL;
  }
  unsigned long long size = 0;
  std::sscanf(value, "%llu", &size);
  std::free(value);
  // A size above 0 is stored together with mode 0x8180. A header that reads as 0, or that is not a
  // number, gives mode 0x4180 and leaves the size as the reset above set it. A missing or empty
  // header has already ended in E_FAIL.
  if (size > 0) {
    record->size = static_cast<std::int64_t>(size);
    record->mode = 0x8180;
  } else {
    record->mode = 0x4180;
  }
  return 0;
}

ZYLSysResult QALHttpDriver::Options(const char* url, unsigned flags) {
  retryCount_ = 0;
  if (url == nullptr) return E_INVALIDARG;
  return SendVerb("OPTIONS", url, flags, nullptr, nullptr, 0, kQALHttpContentNone, nullptr, nullptr, nullptr,
                  nullptr);
}

ZYLSysResult QALHttpDriver::Delete(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive) {
  retryCount_ = 0;
  LengthOut length(bodyLength);
  return SendVerb("DELETE", url, flags, nullptr, nullptr, 0, kQALHttpContentNone, keepAlive, body, length.Get(),
                  nullptr);
}

ZYLSysResult QALHttpDriver::Link(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive) {
  retryCount_ = 0;
  LengthOut length(bodyLength);
  return SendVerb("LINK", url, flags, nullptr, nullptr, 0, kQALHttpContentNone, keepAlive, body, length.Get(),
                  nullptr);
}

ZYLSysResult QALHttpDriver::GetRange(const char* url, unsigned flags, int mode, int start, std::size_t countOrEnd,
                                     void** body, int* bodyLength, int* keepAlive) {
  retryCount_ = 0;
  char range[2048];
  const long long count = static_cast<long long>(countOrEnd);
  if (mode == 0) {
    // The last byte of a range is inclusive, hence the - 1: start 100 and count 50 ask for
    // "bytes=100-149". The sum is made in long long so that it does not overflow an int.
    std::snprintf(range, sizeof range, "Accept-Ranges: bytes\r\nRange: bytes=%d-%lld\r\n", start,
                  static_cast<long long>(start) + count - 1);
  } else if (mode == 2) {
    // Start 0 asks for the first bytes up to the end given, like any other
    // start (the suffix form "-end" would ask for the last bytes instead).
    std::snprintf(range, sizeof range, "Accept-Ranges: bytes\r\nRange: bytes=%d-%lld\r\n", start, count);
  } else {
    return E_INVALIDARG;
  }
  LengthOut length(bodyLength);
  return SendVerb("GET", url, flags, range, nullptr, 0, kQALHttpContentNone, keepAlive, body, length.Get(), nullptr);
}

ZYLSysResult QALHttpDriver::PostStream(const char* url, unsigned flags, int contentType, QALHttpStreamer* streamer,
                                       int* keepAlive, void** body, int* bodyLength) {
  retryCount_ = 0;
  LengthOut length(bodyLength);
  return SendVerb("POST", url, flags, nullptr, nullptr, 0, contentType, keepAlive, body, length.Get(), streamer);
}

ZYLSysResult QALHttpDriver::Post(const char* url, unsigned flags, const void* data, std::size_t length,
                                 int contentType, int* keepAlive, void** body, int* bodyLength) {
  retryCount_ = 0;
  LengthOut out(bodyLength);
  return SendVerb("POST", url, flags, nullptr, data, length, contentType, keepAlive, body, out.Get(), nullptr);
}

ZYLSysResult QALHttpDriver::Put(const char* url, unsigned flags, const void* data, std::size_t length,
                                int contentType, int* keepAlive, void** body, int* bodyLength) {
  retryCount_ = 0;
  LengthOut out(bodyLength);
  return SendVerb("PUT", url, flags, nullptr, data, length, contentType, keepAlive, body, out.Get(), nullptr);
}

ZYLSysResult QALHttpDriver::Patch(const char* url, unsigned flags, const void* data, std::size_t length,
                                  int contentType, int* keepAlive, void** body, int* bodyLength) {
  retryCount_ = 0;
  LengthOut out(bodyLength);
  return SendVerb("PATCH", url, flags, nullptr, data, length, contentType, keepAlive, body, out.Get(), nullptr);
}

// Both the public verbs and the re-sends of InternalHttpSendDataEx come through here. The request
// is noted in the members first, because steps such as PreModificationOnUrl and AddHubCredentials
// read currentUrl_ and take no URL of their own. The synchronous way then sends and clears these
// members again.
ZYLSysResult QALHttpDriver::SendVerb(const char* verb, const char* url, unsigned flags, const char* extraHeaders,
                                     const void* data, std::size_t length, int contentType, int* keepAlive,
                                     void** body, std::size_t* bodyLength, QALHttpStreamer* streamer) {
  currentVerb_ = verb != nullptr ? verb : "";
  currentUrl_ = url != nullptr ? url : "";
  requestFlags_ = flags;
  contentType_ = contentType;
  inClientCall_ = true;
  if (CallbackIsAsynchronous()) {
    // Without a worker in time no callback would ever come: the caller gets
    // the time-out code at once.
    if (GetThreads() == kQALHttpQueueTimeout) return kQALHttpQueueTimeout;
    endOfDownload_ = false;
    asynchronousStarted_ = true;
    keepErrorBody_ = 1;
    StartCBThread(true, 0);
    // ResetRequest is not run on this way: the verb, URL, flags and content type stored above must
    // outlast the return, as the work goes on after it. The 0 says that the request was started,
    // not that it succeeded.
    return 0;
  }
  const ZYLSysResult result = InternalHttpSendDataEx(verb, url, flags, extraHeaders, data, length, contentType,
                                                     keepAlive, body, bodyLength, streamer);
  ResetRequest();
  return result;
}

// Leaves retryCount_ alone, so the limit on re-sends holds across nested calls. The header map is
// kept during a client call because a re-send needs the headers gathered so far;
// InternalHttpSendDataEx clears the map itself at its end.
void QALHttpDriver::ResetRequest() {
  contentLength_ = 0;
  bytesReceived_ = 0;
  currentVerb_.clear();
  currentUrl_.clear();
  requestFlags_ = 0;
  contentType_ = kQALHttpContentNone;
  asynchronousStarted_ = false;
  bodyMode_ = 1;
  if (!inClientCall_) headers_.Clear();
}

// Checks the whole text first and stores it in a second pass, so a refused text leaves the map
// unchanged. With the comma mode, "Accept: b" on top of a stored "Accept: a" gives "a, b"; with
// the replace mode it gives "b".
ZYLSysResult QALHttpDriver::StoreRequestHeaders(std::string_view text, unsigned mode) {
  if (text.empty()) return 0;
  const char* separator = nullptr;
  switch (mode) {
    case kQALHttpHeaderJoinSemicolon: separator = "; "; break;
    case kQALHttpHeaderJoinComma: separator = ", "; break;
    case kQALHttpHeaderReplace: break;
    default: return kQALHttpInvalidHeaderMode;
  }
  // Once split at "\r\n", no name or value may hold CR, LF or NUL: each would
  // end the header line early on the wire (or cut it), so outside text could
  // add headers of its own. The whole text is refused before anything of it
  // is stored.
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find("\r\n");
    // The length 3 is needed because the set itself holds a NUL, at which a plain C string would
    // end. "A: 1\nB: 2\r\n" is refused for its lone "\n".
    if (rest.substr(0, end).find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return E_INVALIDARG;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    // A line without a colon becomes a name with an empty value: substr with npos takes the whole
    // line.
    const std::string_view name = TrimBlanks(line.substr(0, colon));
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : TrimBlanks(line.substr(colon + 1));
    const std::string* existing = headers_.Find(name);
    if (existing == nullptr || separator == nullptr) {
      headers_.Set(name, value);
    } else {
      // The joined text is built as a new string before Set runs, so it does not matter that
      // existing points to the very entry Set overwrites.
      headers_.Set(name, *existing + separator + std::string(value));
    }
  }
  return 0;
}

ZYLSysResult QALHttpDriver::Cancel() {
  TraceLine("[%08u]\tQALHttpDriver::Cancel", requestId_.load());
  StopThreads();
  return 0;
}

bool QALHttpDriver::ServerCredentialsFor(bool secure, std::string_view host, int port) {
  std::string origin = secure ? "https://" : "http://";
  for (const char c : host) origin += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  origin += ":" + std::to_string(port);
  if (credentialsOrigin_.empty()) credentialsOrigin_ = origin;
  return credentialsOrigin_ == origin;
}

ZYLSysResult QALHttpDriver::GetCredentials(std::string* user, std::string* password, std::string* domain) {
  if (user == nullptr || password == nullptr || domain == nullptr) {
    return Report("QALHttpDriver::GetCredentials", "(E_INVALIDARG)", E_INVALIDARG);
  }
  // A negative code, which the callers' "< 0" tests read as failure: this class has no credentials
  // of its own to give. The three strings are left untouched.
  return -1;
}

ZYLSysResult QALHttpDriver::GetBodyKnownLength(std::size_t* length, char** body) {
  char* value = nullptr;
  std::size_t valueLength = 0;
  int chunked = 0;
  // A failed lookup or a missing header leaves chunked at 0. The free below covers each case, as
  // free accepts null.
  if (GetResponseHeaders(&value, &valueLength, nullptr, 63, nullptr) >= 0 && value != nullptr &&
      std::strstr(value, "chunked") != nullptr) {
    chunked = 1;
  }
  std::free(value);
  return GetBody(static_cast<unsigned>(chunked), length, body);
}

// ---- Traces ----------------------------------------------------------------------

void QALHttpDriver::Trace(const void* data, std::size_t length, int isText) {
  if (tracer_ == nullptr || data == nullptr) return;
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriver::Trace", id);
  // At most the first 1 KiB of a body is traced.
  constexpr std::size_t kShown = 1024;
  const std::size_t shown = length < kShown ? length : kShown;
  if (isText != 0) {
    TraceLine("[%08u]\tQALHttpDriver::Trace (RECEIVE: %zd)", id, length);
    // The text is masked as a whole before it is cut into lines: a secret that lay across two
    // lines could otherwise slip past the mask.
    const std::string masked = QALHttpMaskForTrace(std::string_view(static_cast<const char*>(data), shown));
    std::size_t at = 0;
    // Stops with at most 511 characters left for the closing line, so the unsigned subtraction
    // cannot go below 0. A masked text of 1024 characters gives two lines of 511 and a last one of
    // 2.
    for (; masked.size() - at > 511; at += 511) TraceLine("[%08u]\t%.511s", id, masked.c_str() + at);
    TraceLine("[%08u]\tQALHttpDriver::Trace (%s)", id, masked.c_str() + at);
    return;
  }
  TraceLine("[%08u]\tQALHttpDriver::Trace (RECEIVE : %zd octets)", id, length);
  // Bytes that are not called text may still hold header lines or URLs: they
  // are masked like text before they are rendered.
  const auto masked = [data](std::size_t start, std::size_t end) {
    return QALHttpMaskForTrace(std::string_view(static_cast<const char*>(data) + start, end - start));
  };
  if (length <= 100) {
    const std::string part = masked(0, length);
    // The end is the size of the masked part and not the original length, since masking may change
    // the length.
    ComputeTrace(part.data(), 0, part.size());
  } else {
    const std::string head = masked(0, 50);
    ComputeTrace(head.data(), 0, head.size());
    TraceLine("[%08u]\tQALHttpDriver::Trace ....", id);
    const std::string tail = masked(length - 50, length);
    ComputeTrace(tail.data(), 0, tail.size());
  }
}

// Writes printable ASCII as it is and any other byte as hex in brackets, so "OK\r\n" shows as
// "OK[0D][0A]". A zero byte becomes "[00]" and does not cut the trace short. One byte takes at
// most four characters, which is what the reserve counts on.
void QALHttpDriver::ComputeTrace(const void* data, std::size_t start, std::size_t end) {
  if (tracer_ == nullptr || data == nullptr || end <= start) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(4 * (end - start) + 5);
  for (std::size_t i = start; i < end; ++i) {
    if (bytes[i] >= 32 && bytes[i] <= 126) {
      text.push_back(static_cast<char>(bytes[i]));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "[%02X]", bytes[i]);
      text += hex;
    }
  }
  TraceLine("[%08u]\tQALHttpDriver::ComputeTrace (%s)", requestId_.load(), text.c_str());
}

// ---- URL preparation -----------------------------------------------------------

ZYLSysResult QALHttpDriver::PreModificationOnUrl() {
  const std::uint32_t id = requestId_.load();
  std::string& url = currentUrl_;
  TraceLine("[%08u]\tQALHttpDriver::PreModificationOnUrl url=<%s>", id, Masked(url).c_str());
  if (url.empty()) return E_FAIL;
  const bool ws = StartsWith(url, "wss:") || StartsWith(url, "ws:/");
  if (url.size() < 8 && !StartsWith(url, "http") && !ws) return E_FAIL;
  std::size_t hostStart = ws ? 5 : 7;
  if (url.size() < hostStart) return E_FAIL;
  const bool secure = url[hostStart - 3] == 's';
  if (secure) hostStart += 1;
  // Another scheme (ftp://) has its host after its own "://".
  const std::size_t schemeEnd = url.find("://");
  if (!secure && schemeEnd != std::string::npos && schemeEnd + 3 != hostStart) hostStart = schemeEnd + 3;
  if (secure && HubOn()) {
    url.replace(0, hostStart, ws ? "ws://" : "http://");
    hostStart = ws ? 5 : 7;
    TraceLine("[%08u]\tQALHttpDriver::PreModificationOnUrl with ZYLCommunicationHub url=<%s>", id,
              Masked(url).c_str());
    // The hub must not take a secure request for a plain one: a marker left
    // by an earlier plain request of this call goes.
    headers_.Remove("X-ZYL-HTTP", true);
  } else if (!secure && HubOn()) {
    // The replace mode keeps the value at "true" when a re-send comes by again; a join mode would
    // make it "true, true".
    AddRequestHeaders("X-ZYL-HTTP: true\r\n", kQALHttpHeaderReplace);
  }
  const std::size_t hostEnd = url.find_first_of(":/?", hostStart);
  if (hostEnd != std::string::npos) {
    std::string host = url.substr(hostStart, hostEnd - hostStart);
    std::string lower = host;
    for (char& c : lower) QALHttpTools::ToLowerAscii(&c);
    const std::size_t at = url.find(host);
    if (at != std::string::npos && !host.empty()) url.replace(at, host.size(), lower);
  }
  // Depends on the scheme by way of hostStart: 7 for http, 8 for https. A URL just rewritten for
  // the hub has 7, so an explicit ":443/" stays in it. The ws forms start at 5 or 6 and keep their
  // port.
  const char* defaultPort = hostStart == 7 ? ":80/" : hostStart == 8 ? ":443/" : nullptr;
  if (defaultPort != nullptr) {
    const std::size_t at = url.find(defaultPort);
    if (at != std::string::npos) url.replace(at, std::strlen(defaultPort), "/");
  }
  const std::size_t kord = url.find("Kord+Request");
  if (kord != std::string::npos) url.replace(kord, 12, "Kord%20Request");
  return 0;
}

// ---- Hub credentials -------------------------------------------------------------

void QALHttpDriver::AddHubCredentials(bool reread) {
  const int port = QALHttpHubCredentialsPort(currentUrl_, hubPort_);
  // Cleared first, so that each early return below leaves it false. The 407 handling in the send
  // path trusts this flag to tell whether the hub's token went out.
  carriesHubToken_ = false;
  if (port == 0) {
    // A Proxy-Authorization meant for the hub never goes anywhere else.
    if (hubTokenPort_ != 0) {
      const std::string* value = headers_.Find("Proxy-Authorization");
      // Compares the value before removing it, so a Proxy-Authorization that the caller set for a
      // proxy of its own stays in place.
      if (value != nullptr && *value == QALHttpHubProxyAuthorization(hubToken_)) headers_.Remove("Proxy-Authorization");
    }
    return;
  }
  // The token is read once per port and then reused. With reread it is fetched again even if the
  // port is the same, which is how a replaced token is picked up after a 407.
  if (reread || hubTokenPort_ != port) {
    std::string token;
    if (GetZYLCommunicationHubCredentials(port, token) != 0) {
      TraceLine("[%08u]\tQALHttpDriver::InternalHttpSendDataEx (no credentials of the hub on port %d)",
                requestId_.load(), port);
      hubTokenPort_ = 0;
      hubToken_.clear();
      return;
    }
    hubTokenPort_ = port;
    hubToken_ = token;
  }
  headers_.Set("Proxy-Authorization", QALHttpHubProxyAuthorization(hubToken_));
  carriesHubToken_ = true;
}

// ---- Send path -----------------------------------------------------------------

ZYLSysResult QALHttpDriver::InternalHttpSendDataEx(const char* verb, const char* url, unsigned flags,
                                                   const char* extraHeaders, const void* data, std::size_t length,
                                                   int contentType, int* keepAlive, void** body,
                                                   std::size_t* bodyLength, QALHttpStreamer* streamer) {
  const std::uint32_t id = requestId_.load();
  endOfDownload_ = false;
  TraceLine("[%08u]\tQALHttpDriver::InternalHttpSendDataEx url=<%s>", id,
            Masked(url != nullptr ? url : "").c_str());
  if (url == nullptr) return Report(kSendLabel, "Url || Offline", E_INVALIDARG);
  TraceLine("[%08u]\tQALHttpDriver::IsOffline", id);
  const bool offline = ZYLSysTSGetArgEx("offline", nullptr, nullptr, nullptr) == 0;
  TraceLine("[%08u]\tQALHttpDriver::IsOffline WorkOffline=<%s>", id, offline ? "true" : "false");
  if (offline) return Report(kSendLabel, "Url || Offline", E_INVALIDARG);
  // The body comes from the data or from the streamer, not from both, and a request without a
  // content type must not carry data or a length.
  if ((streamer != nullptr && data != nullptr) ||
      (contentType == kQALHttpContentNone && (data != nullptr || length != 0))) {
    return Report(kSendLabel, "Other args error", E_INVALIDARG);
  }
  if (body != nullptr) {
    // On entry *body must be null or come from malloc, because it is freed here; an uninitialised
    // pointer would break this. In a nested re-send this same step releases the body of the answer
    // that led to it.
    std::free(*body);
    *body = nullptr;
  }
  if (bodyLength != nullptr) *bodyLength = 0;
  // From the fourth send of one verb call on, authentication is switched off, so wrong credentials
  // cannot use up all the re-sends.
  const unsigned noAuth = retryCount_ >= 3 ? kQALHttpFlagNoAuthentication : 0;
  const char* contentTypeLine = ContentTypeLine(contentType);
  const auto releaseWorkers = [this] {
    if (retryCount_ == 0) StartThreads(false, 0);
  };

  ZYLSysResult result = OpenRequest(verb, url, flags, nullptr);
  if (result < 0) {
    releaseWorkers();
    return Report(kSendLabel, "OpenRequest", result);
  }
  // The default is added only when none is stored yet. Otherwise the join mode would put two types
  // into one header, such as "application/json, text/plain".
  if (contentTypeLine != nullptr && headers_.Find("Content-Type") == nullptr) {
    result = AddRequestHeaders(contentTypeLine, kQALHttpHeaderJoinComma);
    if (result < 0) {
      releaseWorkers();
      return Report(kSendLabel, "AddRequestHeaders(ContentType)", result);
    }
  }
  char ridLine[48];
  std::snprintf(ridLine, sizeof ridLine, "X-ZYL-HTTP-RID: %u\r\n", id);
  // Replaces the value, since on a re-send the map still holds the line of the earlier send. The
  // buffer has room: 16 characters of name, at most 10 digits, the line end and the final NUL make
  // 29.
  AddRequestHeaders(ridLine, kQALHttpHeaderReplace);
  if (extraHeaders != nullptr) {
    result = AddRequestHeaders(extraHeaders, kQALHttpHeaderJoinComma);
    if (result < 0) {
      releaseWorkers();
      return Report(kSendLabel, "AddRequestHeaders(iHeaders)", result);
    }
  }
  // Comes after the caller's headers on purpose: when the hub applies, its Proxy-Authorization
  // replaces one that the caller passed.
  AddHubCredentials(false);
  analyseFlags_ = noAuth | flags;
  const int sendLength = (contentType == kQALHttpContentNone || headers_.Find("Transfer-Encoding") != nullptr) ? 0 : 1;

  if (streamer != nullptr) {
    result = SendRequest(streamer);
  } else if (CallbackIsAsynchronous()) {
    result = ModeWrite(sendLength);
  } else {
    result = SendRequest(data, length, sendLength);
  }
  if (result < 0) {
    releaseWorkers();
    return Report(kSendLabel, "SendRequest", result);
  }
  result = CloseRequest();
  if (result < 0) {
    releaseWorkers();
    return Report(kSendLabel, "CloseRequest", result);
  }

  int status = 0;
  // Owned by this function once AfterSend has filled it, so each way out from here on has to free
  // it.
  char* location = nullptr;
  result = AfterSend(requestUrl_.c_str(), verb, &status, noAuth | flags, &location, body, bodyLength, keepAlive);
  TraceLine("[%08u]\tQALHttpDriver::InternalHttpSendDataEx verb=<%s>, httprc=<%i>, flags=<%x>", id,
            verb != nullptr ? verb : "", status, noAuth | flags);
  if (result < 0) {
    std::free(location);
    releaseWorkers();
    return Report(kSendLabel, "AfterSend", result);
  }
  // Judged by the URL the caller asked for, not by the one rewritten for the
  // hub.
  const bool plainUrl = !StartsWith(requestUrl_, "https") && !StartsWith(requestUrl_, "wss");
  bool plainLocation = true;
  if (location != nullptr) {
    plainLocation = !StartsWith(location, "https") && !StartsWith(location, "wss");
    SetRedirectUrl(location);
  }
  const bool redirect = QALHttpIsRedirectStatus(status);
  const bool authentication = status == 401 || status == 407;
  // Counts re-sends and not sends: with a limit of 10 one verb call can go out 11 times. Past the
  // limit, or with kQALHttpFlagNoRedirect, the answer is handled below as the final one.
  if (retryCount_ < kMaxRetries && (flags & kQALHttpFlagNoRedirect) == 0 && (redirect || authentication)) {
    bool follow = true;
    if (redirect && location != nullptr) {
      // A redirect from a secure URL to a plain one is refused, as the request would continue
      // unencrypted.
      if (!plainUrl && plainLocation) {
        std::free(location);
        StartThreads(false, 0);
        return Report(kSendLabel, "Redirect HTTPS to HTTP", E_FAIL);
      }
      // Headers that prove who the caller is stay with the origin they were meant for. A change of
      // scheme, host or port is enough to drop them, and so is a location that does not parse.
      if (!SameOrigin(requestUrl_, location)) {
        headers_.Remove("Authorization", true);
        headers_.Remove("Proxy-Authorization", true);
        headers_.Remove("Cookie", true);
        driverCookie_ = false;
      }
      // Going from plain to secure without the hub is not done here. The caller gets a code of its
      // own and finds the target in the redirect URL stored above.
      if (!HubOn() && plainUrl && !plainLocation) {
        std::free(location);
        StartThreads(false, 0);
        return kQALHttpSwitchToRedirectUrl;
      }
    }
    if (authentication) {
      // Re-sent only when the authentication step asked for it, or once when
      // the hub refused a token it has since replaced.
      follow = authenticationAskedResend_;
      if (!follow && status == 407 && carriesHubToken_) {
        // Copied because AddHubCredentials overwrites hubToken_. If the hub still offers the same
        // token, a re-send would get the same 407, so none is made.
        const std::string previous = hubToken_;
        AddHubCredentials(true);
        follow = carriesHubToken_ && hubToken_ != previous;
      }
    }
    if (follow) {
      resend_ = true;
      // Must be raised before the nested SendVerb, which reads it for the limit and for switching
      // off authentication.
      ++retryCount_;
      std::string nextVerb = verb != nullptr ? verb : "";
      const void* nextData = data;
      std::size_t nextLength = length;
      int nextType = contentType;
      QALHttpStreamer* nextStreamer = streamer;
      // A POST answered with 303 goes on as a GET without a body, while after 307 or 308 it stays
      // a POST with the same data. A HEAD keeps its verb after 303. With the hub on, 301 and 302
      // turn into a GET as well.
      const bool toGet = (status == 303 && nextVerb != "HEAD") || (HubOn() && (status == 301 || status == 302));
      if (HubOn() && (status == 301 || status == 302)) {
        headers_.Clear();
        driverCookie_ = false;
        nextType = 7;
      }
      if (toGet) {
        nextVerb = "GET";
        nextData = nullptr;
        nextLength = 0;
        nextStreamer = nullptr;
        if (nextType != 7) nextType = kQALHttpContentNone;
        // The next request has no body, so the headers that describe one must go too; a leftover
        // Content-Length would announce data that does not come.
        headers_.Remove("Content-Type", true);
        headers_.Remove("Content-Length", true);
        headers_.Remove("Transfer-Encoding", true);
      }
      // The caller's extra headers are in the map already: passing them again
      // would join each value to itself.
      const std::string target = location != nullptr ? std::string(location) : requestUrl_;
      std::free(location);
      result = SendVerb(nextVerb.c_str(), target.c_str(), noAuth | flags, nullptr, nextData, nextLength, nextType,
                        keepAlive, body, bodyLength, nextStreamer);
      ResetRequest();
      headers_.Clear();
      driverCookie_ = false;
      if (result < 0) return Report(kSendLabel, "HttpSendDataEx", result);
      return result;
    }
  }
  std::free(location);
  if (result > 0) {
    releaseWorkers();
  } else {
    // Without a callback, an HTTP error becomes a negative result, so 404 returns as -404. With a
    // callback the result stays as it is.
    if (callback_ == nullptr && (status < 200 || status > 399)) result = -status;
    if ((flags & kQALHttpFlagNoRedirect) != 0 && redirect) {
      // The caller asked to see redirects itself, so the redirect counts as success; its target
      // was stored by SetRedirectUrl above.
      result = 0;
      StartThreads(false, 0);
    } else if (result == 0 || keepErrorBody_ != 0) {
      StartThreads(true, 0);
    } else {
      releaseWorkers();
    }
  }
  headers_.Clear();
  driverCookie_ = false;
  if (result == 0) return 0;
  // When error bodies are not kept, the caller gets null and length 0 along with the code.
  // Otherwise the body stays in *body despite the error, and the caller has to free it.
  if (keepErrorBody_ == 0 && body != nullptr) {
    std::free(*body);
    *body = nullptr;
    if (bodyLength != nullptr) *bodyLength = 0;
  }
  if (result > 0) return result;
  return Report(kSendLabel, "HttpSendDataEx exit", result);
}

// Kept here so the user-information rule lives beside the send path that
// relies on it: the URL without "user:password@", and the Authorization line
// it asked for (empty when it had none).
std::string QALHttpStripUserInformation(std::string_view url, std::string* authorization) {
  if (authorization != nullptr) authorization->clear();
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t authorityStart = scheme + 3;
  const std::size_t authorityEnd = QALSysUrlAuthorityEnd(url, authorityStart);
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  if (authorization != nullptr) {
    const std::string_view info = authority.substr(0, at);
    const std::size_t colon = info.find(':');
    const std::string user = QALHttpTools::PercentDecode(info.substr(0, colon));
    const std::string password = colon == std::string_view::npos ? std::string() : QALHttpTools::PercentDecode(info.substr(colon + 1));
    const std::string credentials = user + ":" + password;
    std::string encoded;
    QALSysBase64Encode(credentials.data(), credentials.size(), &encoded);
    *authorization = "Authorization: Basic " + encoded + "\r\n";
  }
  return std::string(url.substr(0, authorityStart)) + std::string(url.substr(authorityStart + at + 1));
}
