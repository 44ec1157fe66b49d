// The framing reader of one connection of the hub: where an HTTP/1.x message
// ends is decided by Boost.Beast's parser, fed with what the socket delivers.
//
// - The header may arrive over several reads; it must fit in the buffer
//   (the SH protocol's buffer size), else the message is refused.
// - Content-Length is digits only and at most 2^62; two different lengths,
//   Content-Length beside Transfer-Encoding, a Transfer-Encoding whose last
//   coding is not "chunked", a folded header line (obs-fold) and a NUL in the
//   header are refused: a proxy and its upstream would read different messages.
// - The body comes out in pieces of at most the buffer size, never across a
//   chunk boundary; a chunk longer than the buffer comes out in pieces.
// - Bytes that follow a message in the same read stay for the next message.
// - A message whose body was not read to its end, or a reader told to stop,
//   refuses to read another one: the connection must close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QALSockets;
struct QALSysHTTPFieldList;

class QALSysSHMessageReader {
 public:
  enum class Status {
    kOk,
    kClosed,  // the peer closed (or went silent) before a byte of the message
    kFailed,  // the peer closed or went silent within the message
    kRefused, // the message is malformed or its framing is ambiguous
  };

  // A reader for one connection, with room for the parser of every message it
  // reads (no allocation per message).
  static std::shared_ptr<QALSysSHMessageReader> Make(std::size_t bufferSize);
  ~QALSysSHMessageReader();
  QALSysSHMessageReader(const QALSysSHMessageReader&) = delete;
  QALSysSHMessageReader& operator=(const QALSysSHMessageReader&) = delete;

  // Reads the header of the next message. `headAnswer`: an answer to HEAD,
  // whose length announces no body.
  Status ReadHeader(QALSockets& socket, bool headAnswer);
  // The header text (first line to the blank line included).
  const std::string& Header() const { return header_; }
  // Hands the header text over (Header() is empty afterwards).
  std::string TakeHeader() { return std::exchange(header_, std::string()); }
  // Where the fields a message reads lie in the header text (null before a
  // header is read).
  const QALSysHTTPFieldList* Fields() const;
  bool IsChunked() const;
  // The announced length; none for a chunked body or one that ends at close.
  std::optional<std::uint64_t> ContentLength() const;
  // True when the message's body has been read to its end.
  bool BodyDone() const;
  // The next piece of the body into `piece` (emptied first; empty at the
  // body's end). `noRead`: only what has already arrived.
  Status ReadBodyPiece(QALSockets& socket, std::string& piece, bool noRead = false);
  // Reads a body of announced length (at most `capacity`) to its end
  // straight into `data`; `size` is the count written. Bytes beyond it stay
  // for the next message.
  Status ReadWholeBody(QALSockets& socket, char* data, std::size_t capacity, std::size_t& size);
  // True when bytes of a next message have already been read from the
  // connection (the peer sent several messages at once).
  bool HasBufferedBytes() const { return end_ > begin_; }
  // How many bytes read from the connection the reader holds beyond what it
  // has handed out (after ReadHeader: the body bytes that came with the header).
  std::size_t BufferedBytes() const { return end_ - begin_; }
  // The connection is not read any further.
  void Stop() { stopped_ = true; }
  std::size_t BufferSize() const { return bufferSize_; }
  // Why the last message was refused (for traces).
  const std::string& RefusalReason() const { return refusal_; }

  // The framing state over Beast's request or answer parser.
  struct Parser;

 private:
  struct Parsers;
  struct Held;
  explicit QALSysSHMessageReader(std::size_t bufferSize);
  Status Fill(QALSockets& socket, bool withinMessage);

  std::size_t bufferSize_;
  // Grows as the messages need, up to the buffer size: most messages are
  // far smaller, and a connection should not pay for the largest at once.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // end of the valid bytes
  Parsers* parsers_ = nullptr;  // the room Make gave for a parser
  Parser* parser_ = nullptr;     // the current message's parser (null before a header)
  std::string header_;
  std::string refusal_;
  bool stopped_ = false;
};
