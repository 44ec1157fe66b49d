// The framework's character type and the mapping of characters to lower and
// upper case.
//
// Case follows the locale that the national-language set-up applied: a glibc
// "*.UTF-8" locale, whose towlower_l/towupper_l give the one-to-one (simple)
// case mapping of that language, so Turkish dotted and dotless i follow
// tr_TR.UTF-8. ASCII characters whose case stays ASCII in that locale take a
// fast path through two process-wide bit tables, rebuilt by
// ZYLStringCaseBuildTables after every set-up; until the first set-up both
// tables are clear and every character goes through the locale.
#pragma once

#include <cstdint>

// One character: a code point (0 stands for no character) and, when it was
// built from narrow text, the bytes it was read from (process code page, which
// is UTF-8 here) followed by a NUL.
class QALUnicodeChar {
 public:
  // Code 0, empty narrow form.
  QALUnicodeChar() = default;
  // A byte below 0x80 is that character; a larger byte is decoded as a
  // one-byte text (BuildFromChars), which in UTF-8 is never a whole
  // character and so gives '?'.
  QALUnicodeChar(char byte);
  // The given code; the narrow form stays empty.
  QALUnicodeChar(unsigned int code) : code_(code) {}

  // Decodes the first character of `length` bytes (-1: up to the NUL). 0 when
  // a character was decoded; 1 when the result is '?' (NULL or no bytes, a
  // sequence that is not strict UTF-8, or the text '?' itself).
  int BuildFromChars(const char* bytes, int length);

  bool operator==(const QALUnicodeChar& other) const { return code_ == other.code_; }

  unsigned int GetCode() const { return code_; }
  // The bytes the character was read from, NUL-terminated; "" for a
  // character built from a code point.
  const char* GetNarrow() const { return narrow_; }

 private:
  unsigned int code_ = 0;
  char narrow_[8] = {};
};

// True unless env ZYLStringCaseUnicode_NoCRTBugBypass is set (read once per
// process): the string operations then map every character through the
// applied locale; with it set, characters up to 0xFFFF take the standard
// library's towlower/towupper (the C library's global locale).
bool ZYLStringCaseUseOwnMapping();

// The applied locale's lower or upper case of one code point (unchanged when
// it has none). Sets the national language up on first use.
unsigned int ZYLStringCaseToLower(unsigned int code);
unsigned int ZYLStringCaseToUpper(unsigned int code);

// The mapping the string operations use for one code point: the two above
// when ZYLStringCaseUseOwnMapping() or the code is above 0xFFFF, else the
// standard library's towlower/towupper.
unsigned int ZYLStringCaseMapLower(unsigned int code);
unsigned int ZYLStringCaseMapUpper(unsigned int code);

// The national-language set-up's ready callback: makes the glibc locale of
// that name (for example "tr_TR.UTF-8") the locale of case mapping, then
// rebuilds both ASCII tables from it. A name glibc does not know applies
// "C.UTF-8", the locale every set-up falls back to. Returns false when that
// fallback was taken.
bool ZYLStringCaseBuildTables(const char* localeName);

// The name of the locale case mapping goes through ("" before any set-up).
const char* ZYLStringCaseLocaleName();

// Whether the ASCII character c (below 128) is mapped by the table and
// arithmetic, without asking the locale: its lower (or upper) case in the
// applied locale is ASCII.
bool ZYLStringCaseAsciiLowerByTable(unsigned int c);
bool ZYLStringCaseAsciiUpperByTable(unsigned int c);
