// QALSysHTTPRequest: one HTTP/1.x message on the hub's local server, a
// request read from a native application or an answer the hub writes back.
// Its serialised form is the wire format of the hub's server, byte for byte.
//
// Results are HRESULT-style codes (0 success, E_FAIL failure, 1 where an
// operation says so); nothing throws. Buffers that a message hands out
// (GetBody copies, Receive pieces) are allocated with std::malloc and freed by
// the caller with std::free; a body given with SetBody mode 0 is taken over
// and freed with std::free too.
//
// Safety rules this message keeps beyond the layout it follows:
// - Header names match at line starts without regard to case; a length is
//   digits only and at most 2^62; a value or reason holding CR or LF is
//   refused (it would start a header line of its own in the serialised form).
// - GetQueryParameter matches a name only at a pair start ("?" or "&") and
//   ends the value at the next "&".
// - A port above 65535 is refused; GetURI needs room for the terminating NUL.
// - A received body is never read past the bytes the message holds: a body
//   longer than the receive buffer stays on the connection and Receive hands
//   it out in pieces of at most the buffer size as it arrives; chunks longer
//   than the buffer come out in pieces as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QALSockets;
class QALSysSHMessageReader;

// The header fields a message reads; the others stay in the raw header only.
enum class QALSysHTTPField : std::uint8_t {
  kOther, kConnection, kUserAgent, kAccept, kContentType, kCookie, kSetCookie, kContentLength, kTransferEncoding
};

// Where a field the message reads lies in a received header (its value, as
// an offset and a length in the header text), as the framing reader found it.
struct QALSysHTTPFieldAt {
  QALSysHTTPField field;
  std::uint32_t offset;
  std::uint32_t length;
};

// The fields of one received header, in order; `complete` is false when
// there were more than the list holds (the message then reads the text).
struct QALSysHTTPFieldList {
  static constexpr std::size_t kCapacity = 24;
  QALSysHTTPFieldAt at[kCapacity];
  std::size_t count = 0;
  bool complete = true;
  void Add(QALSysHTTPField field, std::size_t offset, std::size_t length) {
    if (count == kCapacity) {
      complete = false;
      return;
    }
    at[count++] = {field, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)};
  }
};

// Result codes used by the message and the SH protocol.
inline constexpr int kQALSysOk = 0;
inline constexpr int kQALSysFalse = 1;
inline constexpr int kQALSysFail = static_cast<int>(0x80004005u);

// Method indexes.
enum : int {
  kQALSysMethNone = 0,
  kQALSysMethGet = 1,
  kQALSysMethPost = 2,
  kQALSysMethPut = 3,
  kQALSysMethHead = 4,
  kQALSysMethOptions = 5,
  kQALSysMethAnswer = 6,
  kQALSysMethDelete = 7,
  kQALSysMethPatch = 8,
  kQALSysMethLink = 9,
  kQALSysMethConnect = 10,
};

// Flag bits of a message.
enum : std::uint32_t {
  kQALSysHttpBodyOwned = 0x1,
  kQALSysHttpDefaultUserAgent = 0x10000000,
  kQALSysHttpKeepAlive = 0x20000000,
  kQALSysHttpAnswer = 0x40000000,
  kQALSysHttpBodySizeOnly = 0x80000000,
};

// Choice bits of GetURI.
enum : int {
  kQALSysUriWithHost = 0x8,
  kQALSysUriWithQuery = 0x10,
};

// The status table: row number, code and reason. The order is interface.
struct QALSysHttpStatusRow {
  int code;
  const char* reason;
};
inline constexpr int kQALSysHttpStatusRows = 41;
const QALSysHttpStatusRow& QALSysHttpStatus(int row);
// The method name of an index (null for 0, 6 and unknown indexes).
const char* QALSysHttpMethodName(int index);

// A cookie of a message's list.
struct QALSysHTTPCookie {
  std::string name;
  std::string value;
  std::optional<std::string> path;
};

// The identity of the SH protocol: the address of its one name text.
const void* QALSysSHProtocolId();

class QALSysHTTPRequest {
 public:
  QALSysHTTPRequest();
  QALSysHTTPRequest(const QALSysHTTPRequest&) = delete;
  QALSysHTTPRequest& operator=(const QALSysHTTPRequest&) = delete;

  virtual const void* GetProtocolId();
  virtual ~QALSysHTTPRequest();
  virtual void SetUserFlag(unsigned char flag);
  virtual unsigned char GetUserFlag();
  virtual void SetUserData(void* data);
  virtual void* GetUserData();
  // Option bit 0x400 with index 6: the answer announces its length only.
  virtual int SetMethod(int index, int optionBits = 0);
  virtual int SetStatus(int row);
  virtual int SetReason(const char* reason);
  virtual int SetURI(const char* uri);
  virtual int AddQueryParameter(const char* name, const char* value);
  virtual int AppendToURI(const char* text);
  virtual int ResetHeaderFlag(int kind);
  virtual int SetHeaderFlag(int kind);
  virtual int SetHeader(int kind, const char* value);
  virtual int SetTransferMode(int mode, std::uint16_t argument);
  virtual int GetTransferMode(int* mode, std::uint16_t* argument);
  virtual int GetChunkSize(std::uint64_t* size);
  virtual std::uint64_t GetChunkLineLength();
  virtual int IsChunked();
  virtual int WaitForNextChunk(QALSockets* socket);
  virtual int ReadChunk(void* buffer, std::uint64_t length);
  virtual int ReadChunkData(void* buffer, std::uint64_t length);
  virtual int ReadChunkIntoBody();
  // The next piece of a received body (std::malloc'd; the caller frees it);
  // length 0 and no buffer at its end.
  virtual int Receive(QALSockets* socket, void** buffer, std::size_t size, std::size_t* length);
  virtual int GetHeader(int kind, char* buffer, std::size_t length);
  virtual int GetHeaderLength(int kind, std::size_t* length);
  // Mode 0 takes `bytes` (std::malloc'd), 2 refers to them, others copy.
  virtual int SetBody(const void* bytes, std::uint64_t length, int mode);
  virtual const char* GetMethod();
  virtual int GetMethodIndex(int* index);
  virtual int GetStatus(int* row);
  virtual int GetReason(char* buffer, std::size_t length, std::size_t* needed);
  virtual int GetURI(char* buffer, std::size_t length, std::size_t* needed, int choiceBits);
  virtual int GetHost(char* buffer, std::size_t length, std::uint16_t* port);
  virtual int GetQueryParameter(const char* name, char* buffer, std::size_t length, std::size_t* valueLength);
  // Option bit 1 only looks, 2 requires an owned body. *state is -1 when the
  // caller now owns (and frees) the bytes handed out.
  virtual int GetBody(const void** bytes, std::uint64_t* length, int* state, int optionBits);
  virtual int Serialize(char* buffer, std::size_t capacity, std::size_t* size);
  virtual int ComputeSize(std::size_t* size);
  virtual int GetBodyLength(std::uint64_t* length);
  virtual int Parse(const char* text, std::size_t headerLength, std::size_t bytesRead);
  // Parse of a received header that the message keeps as it is (moved in,
  // not copied). `fields`: where the fields the message reads lie in it, as
  // the framing reader found them (null, or not complete: the message finds
  // them itself).
  int ParseReceivedHeader(std::string header, const QALSysHTTPFieldList* fields = nullptr);
  virtual int Dump(void* stream, const char* title, int optionBits);
  // Sends this message as a request; with option 0x200 reads the answer into
  // *answer (the caller deletes it). A socket made here is handed back
  // through *socket (the caller frees it) unless it was closed.
  virtual int Send(int optionBits, QALSysHTTPRequest** answer, QALSockets** socket, unsigned* error);
  virtual int SetVersion(int version);
  virtual int GetVersion();

  // The cookies parsed with the message, in order (copies).
  std::vector<QALSysHTTPCookie> Cookies() const;
  std::uint32_t Flags() const { return flags_; }

  // Called by the SH protocol on a received message: the connection's reader
  // that holds the rest of the body (chunked, or longer than the buffer).
  void AttachReader(std::shared_ptr<QALSysSHMessageReader> reader, bool chunked);

 private:
  friend class QALSysSHRequest;
  // The common send path of this message and of QALSysSHRequest::Send.
  int SendOver(int optionBits, QALSysHTTPRequest** answer, QALSockets** socket, unsigned* error, bool shRequest);

 private:
  template <class Sink>
  bool Build(Sink& sink);
  void ClearBody();
  // SetURI and SetHeader on text that need not end with a NUL. `checked`:
  // the framing reader has already refused every control byte of the text
  // (CR, LF, NUL), so it is not looked through again.
  int SetTarget(std::string_view text, bool checked = false);
  // `parsed`: the text lies in the raw header, which the message keeps, so
  // the line refers to it rather than copying it.
  int StoreHeader(int kind, std::string_view text, bool checked = false, bool parsed = false);
  // Before the raw header is replaced: the lines and cookies that refer to it
  // take copies of their texts.
  void KeepParsedTexts();
  // What the header lines set, gathered field by field.
  struct HeaderFields {
    bool keepAlive = false, userAgent = false, accept = false, contentType = false, cookie = false;
    bool transferEncoding = false, hasLength = false, conflicting = false, chunked = false;
    std::uint64_t length = 0;
  };
  void ParseHeaderLines(std::string_view lines, HeaderFields& fields);
  void TakeField(QALSysHTTPField field, std::string_view value, bool checked, HeaderFields& fields);
  void EndHeaderFields(HeaderFields& fields);
  void ParseRequestCookies(std::string_view value) const;
  // Splits the Cookie line a Parse left whole into the cookie list.
  void TakePendingCookies() const;
  void ParseAnswerCookie(std::string_view value);
  int ReadFirstChunkLine(std::string_view after);
  // Parses the header held in rawHeader_; `after` holds the bytes read
  // beyond it.
  int ParseHeld(std::string_view after, std::size_t bytesRead, const QALSysHTTPFieldList* fields);

  int methodIndex_ = 0;
  const char* methodName_ = nullptr;
  int statusIndex_ = 7;
  std::optional<std::string> target_;
  // A stored header line: its name ("Accept: ", from a static table) and
  // value. The value of a parsed line is a view of the raw header; a value set
  // through SetHeader (or kept by KeepParsedTexts) is the message's own copy.
  struct HeaderLine {
    std::string_view name;  // empty: no line stored
    std::string_view parsed;
    std::string own;
    bool isParsed = false;
    std::string_view Value() const { return isParsed ? parsed : std::string_view(own); }
    std::size_t Size() const { return name.empty() ? 0 : name.size() + Value().size(); }
  };
  HeaderLine userAgentLine_;
  HeaderLine acceptLine_;
  HeaderLine contentTypeLine_;
  std::optional<std::string> reason_;
  char* body_ = nullptr;
  std::uint64_t bodyLength_ = 0;
  std::uint64_t bytesAvailable_ = 0;
  std::uint64_t readOffset_ = 0;
  std::optional<std::string> host_;
  std::uint16_t port_ = 0;
  // A parsed cookie: views of the raw header, or of keptCookieText_ once a
  // later Parse has replaced the header it came from.
  struct CookieAt {
    std::string_view name;
    std::string_view value;
    std::optional<std::string_view> path;
  };
  // (Filled from pendingCookies_ on the first read of the list, hence mutable.)
  mutable std::vector<CookieAt> cookies_;
  // A parsed request's Cookie value (in the raw header) not split yet.
  mutable std::optional<std::string_view> pendingCookies_;
  std::string keptCookieText_;
  std::string extensionChunk_;
  std::string rawHeader_;
  std::uint32_t flags_ = kQALSysHttpDefaultUserAgent | kQALSysHttpKeepAlive;
  int transferMode_ = 0;
  std::uint64_t currentChunkSize_ = 0;
  std::uint16_t transferArgument_ = 0;
  int version_ = 11;
  unsigned char userFlag_ = 0;
  void* userData_ = nullptr;
  std::uint64_t chunkLineLength_ = 0;
  // Received messages: the connection's reader, the current chunk (or body
  // piece) and whether the last chunk was met.
  std::shared_ptr<QALSysSHMessageReader> reader_;
  std::string chunk_;
  bool lastChunkMet_ = false;
};
