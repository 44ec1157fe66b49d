/*
 * Runs FrameHttpAnswer over a table of header blocks and compares framing and length with what
 * each row expects. The rows cover agreeing lengths, broken or conflicting ones, transfer codings
 * against lengths, and answers without a body. Each row is independent, so a new case needs just a
 * new line in the table.
 */
#include "platform/http_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::HttpBodyFraming;

TEST(HttpFraming, OneRuleForEveryAnswerHead) {
  struct Case {
    const char* head;
    int status;
    // Matters in the row that repeats the 5 and 48 conflict: kInvalid for an ordinary answer,
    // kNone for one to HEAD.
    bool answersHead;
    HttpBodyFraming framing;
    // Stays 0 for every framing but kLength, so a length leaking out of a refused or ignored
    // header fails the row.
    std::uint64_t length;
  };
  // The two long numbers sit around the digit limit: 9999999999999999999 has 19 digits and passes,
  // 18446744073709551616 has 20 and is refused before any arithmetic.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 200, false, HttpBodyFraming::kLength, 5},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:5\r\n", 200, false, HttpBodyFraming::kLength, 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", 200, false, HttpBodyFraming::kLength, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n", 200, false, HttpBodyFraming::kLength, 5},
      {"HTTP/1.1 200 OK\nContent-Length: 9999999999999999999\n", 200, false, HttpBodyFraming::kLength,
       9999999999999999999ull},
      // Lengths that contradict each other or are no number.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 48\r\n", 200, false, HttpBodyFraming::kInvalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 48\r\nX: y\r\ncontent-length: 5\r\n", 200, false, HttpBodyFraming::kInvalid,
       0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 48\r\n", 200, false, HttpBodyFraming::kInvalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5,\r\n", 200, false, HttpBodyFraming::kInvalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n", 200, false, HttpBodyFraming::kInvalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n", 200, false, HttpBodyFraming::kInvalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n", 200, false, HttpBodyFraming::kInvalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n", 200, false, HttpBodyFraming::kInvalid, 0},
      // Chunked wins over any length; a value naming another header is no header.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 5\r\nContent-Length: 6\r\n", 200, false,
       HttpBodyFraming::kChunked, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n", 200, false, HttpBodyFraming::kToClose, 0},
      {"HTTP/1.1 200 OK\r\nX-Note: Content-Length: 7\r\n", 200, false, HttpBodyFraming::kToClose, 0},
      {"HTTP/1.1 200 OK\r\nX-Note: notchunked\r\n", 200, false, HttpBodyFraming::kToClose, 0},
      // No body whatever the lengths say.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 48\r\n", 200, true, HttpBodyFraming::kNone, 0},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n", 204, false, HttpBodyFraming::kNone, 0},
      {"HTTP/1.1 304 Not Modified\r\n", 304, false, HttpBodyFraming::kNone, 0},
      {"HTTP/1.1 100 Continue\r\n", 100, false, HttpBodyFraming::kNone, 0},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not end the loop, so several rows can fail in one run; the trace tells which
    // head each failure belongs to.
    SCOPED_TRACE(c.head);
    const platform::HttpAnswerFraming framing = platform::FrameHttpAnswer(c.head, c.status, c.answersHead);
    // Compared as int so that a failure prints a plain number, such as 2 for kLength or 4 for
    // kInvalid.
    EXPECT_EQ(static_cast<int>(framing.framing), static_cast<int>(c.framing));
    EXPECT_EQ(framing.length, c.length);
  }
}

}  // namespace
