// How the body of an HTTP/1.x answer is delimited (RFC 9112 section 6.3), as
// one rule for every reader of answers: the socket driver, the response
// analysis of the driver root and the libcurl layer.
//
// In order: an answer to HEAD, a 1xx, 204 or 304 answer has no body; a
// Transfer-Encoding whose list holds "chunked" makes it chunked, and any
// Content-Length beside it is ignored; otherwise every Content-Length line
// together (each a comma-separated list) must give one decimal number of at
// most 19 digits, repeated as often as it likes ("5, 5" is 5), and that is the
// body's length; without Content-Length the body runs to the connection's
// end. A Content-Length that is not a number, or two that differ, make the
// framing invalid: the reader cannot know where this answer ends and the next
// begins, so the answer fails and its connection is closed, never reused.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

enum class HttpBodyFraming { kNone, kChunked, kLength, kToClose, kInvalid };

struct HttpAnswerFraming {
  HttpBodyFraming framing = HttpBodyFraming::kInvalid;
  std::uint64_t length = 0;  // kLength only
};

// `head` is the answer's header block: lines separated by CRLF (or LF), the
// status line first or left out; header names are matched without regard to
// case.
HttpAnswerFraming FrameHttpAnswer(std::string_view head, int status, bool answersHead);

// The Content-Length part of the rule alone: true with *present false when the
// head has none, true with *present and *length when all its values agree,
// false when one is not a number or two differ.
bool HttpAnswerContentLength(std::string_view head, bool* present, std::uint64_t* length);

}  // namespace platform
