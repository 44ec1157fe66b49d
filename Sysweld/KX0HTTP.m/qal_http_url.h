// QALHttpUrl: one URL split once into owned components, compared by
// resource.
//
// The split is QALSysCrackUrl's (qal_sys_url.h), without decoding, run in two
// passes: one that measures, one that copies each part into its own
// NUL-terminated buffer. Then the scheme text and the host are lower-cased
// (A-Z only), an explicit port 0 becomes 80 for http:// and 443 for https://,
// and the port text is set. Callers read the fields directly.
//
// The object lives on its caller's stack and is never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_sys_url.h"

class QALUnicodeString;

class QALHttpUrl {
 public:
  // Parses `length` bytes of `text` (no NUL needed) after trimming blanks,
  // form feeds, line feeds, carriage returns and tabs at both ends. Never
  // fails outright: see `status`.
  QALHttpUrl(const char* text, std::size_t length);
  // The same on the string's UTF-8 view.
  static QALHttpUrl QALHttpUrlFromString(const QALUnicodeString& text);
  ~QALHttpUrl();
  QALHttpUrl(const QALHttpUrl&) = delete;
  QALHttpUrl& operator=(const QALHttpUrl&) = delete;

  // Both parsed, same scheme number and port, and the scheme text, host,
  // path, extra, user name and password each absent on both sides or equal
  // byte for byte.
  bool IsSame(const QALHttpUrl& other) const;

  // 1 before parsing, 0 after a successful parse, else the crack's failure.
  std::int32_t status = 1;
  // Each part with a non-zero length points to a buffer of this object
  // holding length + 1 bytes; a part of length 0 has no buffer.
  QALSysUrlComponents components;
  // The port in decimal digits ("443").
  std::string portText;

 private:
  void Parse(const char* text, std::size_t length);
  // Owns every component buffer.
  std::unique_ptr<char[]> buffers_[6];
};
