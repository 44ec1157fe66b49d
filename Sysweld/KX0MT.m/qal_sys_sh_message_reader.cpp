#include "Sysweld/KX0MT.m/qal_sys_sh_message_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <variant>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "Sysweld/KX0MT.m/qal_sys_http_request.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

constexpr std::uint64_t kLargestLength = std::uint64_t{1} << 62;
constexpr std::size_t kFirstBufferSize = 16384;
constexpr std::size_t kLargestSpare = 1 << 20;

// One receive buffer kept per thread when its reader ends: the next reader of
// the thread that needs one of that size takes it rather than asking the
// allocator (and, for a large one past its trim threshold, the system) for
// the memory again.
struct SpareBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};
thread_local SpareBuffer tSpare;

std::unique_ptr<char[]> TakeBuffer(std::size_t size) {
  if (tSpare.size == size) {
    tSpare.size = 0;
    return std::move(tSpare.bytes);
  }
  return std::make_unique_for_overwrite<char[]>(size);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A Transfer-Encoding value the hub accepts: a list whose last coding is
// "chunked" and which names it once.
bool EndsWithOneChunked(std::string_view value) {
  int chunked = 0;
  bool lastIsChunked = false;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view coding = Trim(value.substr(0, comma));
    if (!coding.empty()) {
      lastIsChunked = EqualsNoCase(coding, "chunked");
      if (lastIsChunked) ++chunked;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return chunked == 1 && lastIsChunked;
}

}  // namespace

// The framing state shared by the request and the answer parser.
struct QALSysSHMessageReader::Parser {
  virtual ~Parser() = default;
  virtual std::size_t Put(const char* data, std::size_t size, error_code& ec) = 0;
  virtual void PutEof(error_code& ec) = 0;
  virtual bool HeaderDone() const = 0;
  virtual bool Done() const = 0;
  virtual bool Chunked() const = 0;
  virtual bool NeedEof() const = 0;
  virtual std::optional<std::uint64_t> Length() const = 0;

  // Where body bytes go: appended to `out`, or written at `data` + `*size`.
  // Bytes the socket already put in their place are only counted.
  std::string* out = nullptr;
  char* data = nullptr;
  std::size_t* size = nullptr;
  void Deliver(const char* bytes, std::size_t count) {
    if (out != nullptr) {
      out->append(bytes, count);
    } else if (data != nullptr) {
      if (bytes != data + *size) std::memcpy(data + *size, bytes, count);
      *size += count;
    }
  }
  // The bytes of the current put: a field value outside them was joined
  // from folded lines by the parser.
  const char* inputBegin = nullptr;
  const char* inputEnd = nullptr;
  // Where the current put starts in the header text (the parser takes the
  // start line and whole field lines before the header is complete).
  std::size_t headerOffset = 0;
  // The fields the message reads, where the header holds them.
  QALSysHTTPFieldList fields;
  std::uint64_t chunkLeft = 0;  // bytes of the current chunk still to come
  bool chunkEnded = false;      // the current chunk's last byte was delivered
  bool inHeader = true;         // trailer fields come after the header
  bool transferEncoding = false;
  std::optional<std::uint64_t> length;
  std::string refusal;
};

namespace {

template <bool isRequest>
class Framer final : public QALSysSHMessageReader::Parser {
 public:
  Framer(std::size_t headerLimit, bool headAnswer) : beast_(*this) {
    beast_.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, 0xFFFFFFFFu)));
    // Bodies stream out in pieces, so the parser sets them no limit. (The
    // largest count rather than none: this Boost compares a length with an
    // unset limit as exceeding it.)
    beast_.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast_.eager(false);             // one step per put: header, chunk line, body piece
    if (headAnswer) beast_.skip(true);
  }

  std::size_t Put(const char* data, std::size_t size, error_code& ec) override {
    inputBegin = data;
    inputEnd = data + size;
    return beast_.put(boost::asio::const_buffer(data, size), ec);
  }
  void PutEof(error_code& ec) override { beast_.put_eof(ec); }
  bool HeaderDone() const override { return beast_.is_header_done(); }
  bool Done() const override { return beast_.is_done(); }
  bool Chunked() const override { return beast_.chunked(); }
  bool NeedEof() const override { return beast_.need_eof(); }
  std::optional<std::uint64_t> Length() const override {
    if (beast_.chunked()) return std::nullopt;
    if (auto value = beast_.content_length()) return *value;
    if (!beast_.need_eof()) return 0;
    return std::nullopt;
  }

 private:
  // Beast's parser, calling back into this framing state. A member rather
  // than a second base class: GCC 12 at -O3 miscompiles the parser's
  // speculatively devirtualised call of a field callback reached through the
  // this-adjusting thunk a second base needs (it called memcpy in its place).
  class Beast final : public http::basic_parser<isRequest> {
   public:
    explicit Beast(Framer& framer) : framer_(framer) {}

   private:
    void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(http::field field, string_view name, string_view value, error_code& ec) override {
      framer_.OnField(field, name, value, ec);
    }
    void on_header_impl(error_code&) override { framer_.inHeader = false; }
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override {
      framer_.Deliver(body.data(), body.size());
      return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
      framer_.chunkLeft = size;
      framer_.chunkEnded = size == 0;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
      framer_.Deliver(body.data(), body.size());
      framer_.chunkLeft -= std::min<std::uint64_t>(framer_.chunkLeft, body.size());
      if (framer_.chunkLeft == 0) framer_.chunkEnded = true;
      return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Framer& framer_;
  };

  void Refuse(error_code& ec, const char* why, http::error code) {
    refusal = why;
    ec = code;
  }

  static QALSysHTTPField Known(http::field field) {
    switch (field) {
      case http::field::connection: return QALSysHTTPField::kConnection;
      case http::field::user_agent: return QALSysHTTPField::kUserAgent;
      case http::field::accept: return QALSysHTTPField::kAccept;
      case http::field::content_type: return QALSysHTTPField::kContentType;
      case http::field::cookie: return QALSysHTTPField::kCookie;
      case http::field::set_cookie: return QALSysHTTPField::kSetCookie;
      case http::field::content_length: return QALSysHTTPField::kContentLength;
      case http::field::transfer_encoding: return QALSysHTTPField::kTransferEncoding;
      default: return QALSysHTTPField::kOther;
    }
  }

  // A value continued on a folded line (obs-fold): the parser joins the
  // parts in its own buffer, or, when the first line holds nothing, the value
  // starts on a later line than its name.
  bool Folded(string_view name, string_view value) const {
    const auto at = reinterpret_cast<std::uintptr_t>(value.data());
    if (at < reinterpret_cast<std::uintptr_t>(inputBegin) || at > reinterpret_cast<std::uintptr_t>(inputEnd)) {
      return true;
    }
    // (The gap after the name is a few blanks when nothing is folded.)
    for (const char* gap = name.data() + name.size(); gap < value.data(); ++gap) {
      if (*gap == '\n') return true;
    }
    return false;
  }

  void OnField(http::field field, string_view name, string_view value, error_code& ec) {
    if (!inHeader) return;
    if (Folded(name, value)) return Refuse(ec, "folded header line", http::error::bad_value);
    const QALSysHTTPField known = Known(field);
    if (known != QALSysHTTPField::kOther) {
      fields.Add(known, headerOffset + static_cast<std::size_t>(value.data() - inputBegin), value.size());
    }
    if (field == http::field::content_length) {
      const std::string_view digits(value.data(), value.size());
      if (digits.empty() || digits.size() > 19 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Refuse(ec, "Content-Length is not a number", http::error::bad_content_length);
      }
      std::uint64_t number = 0;
      for (char c : digits) number = number * 10 + static_cast<std::uint64_t>(c - '0');
      if (number > kLargestLength) return Refuse(ec, "Content-Length above 2^62", http::error::bad_content_length);
      if (length && *length != number) return Refuse(ec, "two different Content-Lengths", http::error::bad_content_length);
      length = number;
    } else if (field == http::field::transfer_encoding) {
      if (transferEncoding) return Refuse(ec, "two Transfer-Encoding lines", http::error::bad_transfer_encoding);
      transferEncoding = true;
      if (isRequest && !EndsWithOneChunked(std::string_view(value.data(), value.size()))) {
        return Refuse(ec, "Transfer-Encoding does not end with chunked", http::error::bad_transfer_encoding);
      }
    }
    if (length && transferEncoding) {
      Refuse(ec, "Content-Length with Transfer-Encoding", http::error::bad_transfer_encoding);
    }
  }


  Beast beast_;
};

}  // namespace

// The current message's parser, made in place for each message (one
// allocation with the reader, small enough for the allocator's per-thread
// cache).
struct QALSysSHMessageReader::Parsers {
  std::variant<std::monostate, Framer<true>, Framer<false>> current;
};

// The reader and its parsers in one allocation.
struct QALSysSHMessageReader::Held final : QALSysSHMessageReader {
  explicit Held(std::size_t bufferSize) : QALSysSHMessageReader(bufferSize) { parsers_ = &parsers; }
  Parsers parsers;
};

std::shared_ptr<QALSysSHMessageReader> QALSysSHMessageReader::Make(std::size_t bufferSize) {
  return std::make_shared<Held>(bufferSize);
}

QALSysSHMessageReader::QALSysSHMessageReader(std::size_t bufferSize) : bufferSize_(std::max<std::size_t>(bufferSize, 16)) {}

QALSysSHMessageReader::~QALSysSHMessageReader() {
  if (capacity_ >= kFirstBufferSize && capacity_ <= kLargestSpare && tSpare.size == 0) {
    tSpare.bytes = std::move(buffer_);
    tSpare.size = capacity_;
  }
}

const QALSysHTTPFieldList* QALSysSHMessageReader::Fields() const {
  return parser_ && parser_->HeaderDone() ? &parser_->fields : nullptr;
}

bool QALSysSHMessageReader::IsChunked() const { return parser_ && parser_->HeaderDone() && parser_->Chunked(); }

std::optional<std::uint64_t> QALSysSHMessageReader::ContentLength() const {
  if (!parser_ || !parser_->HeaderDone()) return std::nullopt;
  return parser_->Length();
}

bool QALSysSHMessageReader::BodyDone() const { return !parser_ || parser_->Done(); }

QALSysSHMessageReader::Status QALSysSHMessageReader::Fill(QALSockets& socket, bool withinMessage) {
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_ && capacity_ < bufferSize_) {
    // 16 KiB holds nearly every header; a larger one gets the whole buffer
    // at once rather than a copy per doubling.
    const std::size_t grown = std::min(bufferSize_, capacity_ == 0 ? kFirstBufferSize : bufferSize_);
    auto larger = TakeBuffer(grown);
    if (end_ > 0) std::memcpy(larger.get(), buffer_.get(), end_);
    buffer_ = std::move(larger);
    capacity_ = grown;
  }
  std::size_t length = capacity_ - end_;
  const unsigned result = socket.BasicReceive2(buffer_.get() + end_, length, 0);
  if ((result != kQALSockOk && result != kQALSockShort) || length == 0) {
    return withinMessage ? Status::kFailed : Status::kClosed;
  }
  end_ += length;
  return Status::kOk;
}

QALSysSHMessageReader::Status QALSysSHMessageReader::ReadHeader(QALSockets& socket, bool headAnswer) {
  header_.clear();
  refusal_.clear();
  if (stopped_) return Status::kClosed;
  if (parser_ && !parser_->Done()) {
    // The previous message still has body bytes on the connection: they
    // cannot be told from a next request.
    stopped_ = true;
    refusal_ = "the previous message was not read to its end";
    return Status::kClosed;
  }
  parser_ = nullptr;
  std::size_t scanned = 0;     // bytes after begin_ already checked for a bare LF or a NUL
  std::size_t lineLength = 0;  // bytes of the current header line so far
  bool lineStart = false;      // a line after the first starts at `scanned`
  while (true) {
    std::size_t held = end_ - begin_;
    if (!parser_ && held > 0) {
      const std::size_t compared = std::min<std::size_t>(held, 5);
      const bool answer = std::memcmp(buffer_.get() + begin_, "HTTP/", compared) == 0;
      if (!answer || compared == 5) {
        if (answer) {
          parser_ = &parsers_->current.emplace<Framer<false>>(bufferSize_, headAnswer);
        } else {
          parser_ = &parsers_->current.emplace<Framer<true>>(bufferSize_, false);
        }
      }
    }
    if (parser_) {
      // The parser checks every byte it takes (a bare LF, a NUL or another
      // control byte is refused, a folded line is refused by the field
      // callback); it takes the start line and whole field lines as they come.
      error_code ec;
      parser_->headerOffset = header_.size();
      const std::size_t used = parser_->Put(buffer_.get() + begin_, held, ec);
      header_.append(buffer_.get() + begin_, used);
      begin_ += used;
      held -= used;  // (the parser may take the lines it has read before the header is whole)
      scanned -= std::min(scanned, used);
      if (!ec && parser_->HeaderDone()) return Status::kOk;
      if (ec && ec != http::error::need_more) {
        refusal_ = parser_->refusal.empty() ? ec.message() : parser_->refusal;
        stopped_ = true;
        return Status::kRefused;
      }
      if (header_.size() + (end_ - begin_) >= bufferSize_) {
        refusal_ = "header longer than the buffer";
        stopped_ = true;
        return Status::kRefused;
      }
    }
    // The header is not complete yet: what the parser has not taken is checked now, so a
    // peer that sends a bad header slowly is refused as the bad byte arrives
    // rather than at its deadline. A header line ends with CRLF; a bare LF, a
    // NUL or a folded line (one that starts with a blank: the header could
    // be read two ways) is refused. (Line by line with memchr, then one
    // memchr for a NUL over the lines this pass checked.)
    const char* base = buffer_.get() + begin_;
    const std::size_t checkedFrom = scanned;
    while (scanned < held) {
      if (lineStart && (base[scanned] == ' ' || base[scanned] == '\t')) {
        refusal_ = "folded header line";
        stopped_ = true;
        return Status::kRefused;
      }
      lineStart = false;
      const void* lineFeed = std::memchr(base + scanned, '\n', held - scanned);
      const std::size_t stop = lineFeed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - base)
                                                   : held;
      lineLength += stop - scanned;
      scanned = stop;
      if (lineFeed == nullptr) break;
      const char before = stop > 0 ? base[stop - 1] : (header_.empty() ? '\0' : header_.back());
      if (before != '\r') {
        refusal_ = "bare LF in the header";
        stopped_ = true;
        return Status::kRefused;
      }
      lineStart = lineLength != 1;  // (a blank line would have ended the header)
      lineLength = 0;
      ++scanned;
    }
    if (scanned > checkedFrom && std::memchr(base + checkedFrom, '\0', scanned - checkedFrom) != nullptr) {
      refusal_ = "NUL in the header";
      stopped_ = true;
      return Status::kRefused;
    }
    const Status filled = Fill(socket, !header_.empty() || end_ > begin_);
    if (filled != Status::kOk) {
      stopped_ = true;
      return filled;
    }
  }
}

QALSysSHMessageReader::Status QALSysSHMessageReader::ReadBodyPiece(QALSockets& socket, std::string& piece,
                                                                     bool noRead) {
  piece.clear();
  if (!parser_ || !parser_->HeaderDone()) return Status::kFailed;
  parser_->out = &piece;
  parser_->chunkEnded = false;
  while (!parser_->Done()) {
    const std::size_t held = end_ - begin_;
    if (held > 0) {
      // Within a body, give the parser no more than the piece has room for.
      const std::size_t room = bufferSize_ - piece.size();
      const std::size_t offered = piece.empty() ? held : std::min(held, room);
      error_code ec;
      const std::size_t used = parser_->Put(buffer_.get() + begin_, offered, ec);
      begin_ += used;
      if (ec && ec != http::error::need_more) {
        refusal_ = parser_->refusal.empty() ? ec.message() : parser_->refusal;
        stopped_ = true;
        parser_->out = nullptr;
        return Status::kRefused;
      }
      if (parser_->Chunked() && parser_->chunkEnded && !piece.empty()) break;
      if (piece.size() >= bufferSize_) break;
      if (used > 0 && !ec) continue;
      if (held >= bufferSize_) {
        refusal_ = "chunk line longer than the buffer";
        stopped_ = true;
        parser_->out = nullptr;
        return Status::kRefused;
      }
    }
    if (noRead) break;
    const Status filled = Fill(socket, true);
    if (filled != Status::kOk) {
      if (parser_->NeedEof()) {
        // An answer whose body ends where the connection does.
        error_code ec;
        parser_->PutEof(ec);
        stopped_ = true;
        break;
      }
      stopped_ = true;
      parser_->out = nullptr;
      return Status::kFailed;
    }
  }
  parser_->out = nullptr;
  return Status::kOk;
}

QALSysSHMessageReader::Status QALSysSHMessageReader::ReadWholeBody(QALSockets& socket, char* data, std::size_t capacity,
                                                                     std::size_t& size) {
  size = 0;
  if (!parser_ || !parser_->HeaderDone() || parser_->Chunked()) return Status::kFailed;
  const std::optional<std::uint64_t> length = parser_->Length();
  if (!length || *length > capacity) return Status::kFailed;
  parser_->out = nullptr;
  parser_->data = data;
  parser_->size = &size;
  auto end = [&](Status status) {
    parser_->data = nullptr;
    parser_->size = nullptr;
    if (status != Status::kOk) stopped_ = true;
    return status;
  };
  // Hands `count` bytes at `from` to the parser; false when it refuses them.
  auto put = [&](const char* from, std::size_t count, std::size_t& used) {
    error_code ec;
    used = parser_->Put(from, count, ec);
    if ((ec && ec != http::error::need_more) || (used == 0 && !parser_->Done())) {
      refusal_ = !parser_->refusal.empty() ? parser_->refusal : ec ? ec.message() : std::string("body not taken");
      return false;
    }
    return true;
  };
  while (!parser_->Done()) {
    std::size_t used = 0;
    if (end_ > begin_) {
      // Body bytes that came with the header.
      const std::size_t count = std::min(end_ - begin_, static_cast<std::size_t>(*length) - size);
      if (!put(buffer_.get() + begin_, count, used)) return end(Status::kRefused);
      begin_ += used;
      continue;
    }
    // The rest goes straight from the socket into its place, no more than
    // the body's length, so a next message stays on the socket.
    std::size_t count = static_cast<std::size_t>(*length) - size;
    const unsigned result = socket.BasicReceive2(data + size, count, 0);
    if ((result != kQALSockOk && result != kQALSockShort) || count == 0) return end(Status::kFailed);
    for (const char* at = data + size; count > 0; at += used, count -= used) {
      if (!put(at, count, used)) return end(Status::kRefused);
    }
  }
  return end(Status::kOk);
}
