// Cutting a text into tokens at separator characters.
#pragma once

#include <cstdint>
#include <string>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"

// Hands out the tokens of one text, one call at a time; each call may name
// other separators. Separators are characters (code points; a surrogate pair
// of the text is one character). Belongs to one thread.
class ZYLSysTokenizer {
 public:
  // With keepEmpty, consecutive separators give empty tokens and a trailing
  // separator gives one last empty token; without it, runs of separators
  // (also at the start) are skipped.
  ZYLSysTokenizer(const QALUnicodeString& text, bool keepEmpty);

  // The next token up to any character of `separators` (UTF-8) or the end;
  // *found false (and an empty token) when the text is used up. When the
  // separator that ended the previous token is not one of this call's
  // separators, it starts this token.
  QALUnicodeString NextToken(const char* separators, bool* found);
  // The same with the separators as a string.
  QALUnicodeString NextTokenW(const QALUnicodeString& separators, bool* found);

 private:
  QALUnicodeString Next(const std::u32string& separators, bool* found);

  QALUnicodeString text_;
  // Next scan position, in UTF-16 units.
  std::int32_t position_ = 0;
  // Width in units (1 or 2) of the separator that ended the previous token;
  // 0 before the first.
  std::int32_t width_ = 0;
  bool keepEmpty_;
};
