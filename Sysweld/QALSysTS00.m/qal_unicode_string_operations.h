// The text algorithms behind the string operations of QALUnicodeString, on
// plain UTF-16 units and UTF-8 bytes. Indexes and counts are ints in UTF-16
// units (or bytes for the narrow forms), as the string class counts them.
//
// Reading code points: a high surrogate pairs only with a low surrogate right
// after it; any other surrogate stands for itself, so text that is not
// well-formed UTF-16 is read, mapped and written back unit for unit and never
// merged into a different character.
#pragma once

#include <string>
#include <string_view>

namespace QALUnicodeText {

// The code point that starts at units[index] and the number of units it uses
// (1 or 2); 0 and 0 past the end.
unsigned int CodePointAt(std::u16string_view units, std::size_t index, int* unitCount = nullptr);

// Index of the first match of `pattern`: forward (direction 1) from `start`;
// any other direction searches backward, `start` counting the positions
// skipped at the end (0 finds the last match). -1 for start < 0, start >= n,
// an empty pattern, a pattern longer than the text, or no match.
int Search(std::u16string_view text, std::u16string_view pattern, int start, int direction);
// The forward search on UTF-8 text itself, answering in UTF-16 units as
// Search does on the text's UTF-16 form: true with `found` set when the
// bytes decide it (the pattern is whole characters other than U+FFFD and
// the text is strict UTF-8 where it matters), false when only the UTF-16
// form can.
bool SearchNarrow(std::string_view text, std::string_view pattern, int start, int& found);

// Every non-overlapping occurrence of `pattern`, left to right, replaced. False
// (and `out` untouched) when the pattern is empty or absent.
bool SubstituteAll(std::u16string_view text, std::u16string_view pattern, std::u16string_view replacement,
                   std::u16string& out);
bool SubstituteAll(std::string_view text, std::string_view pattern, std::string_view replacement, std::string& out);

// Range checks done in 64 bits, so no start + count wraps past INT_MAX.
// Splice: 0 <= start, 0 <= count, start + count <= length.
bool SpliceRangeValid(int length, int start, int count);
// Slice: length > 0, start >= 0, count > 0, start + count <= length. A
// negative count selects nothing.
bool SliceRangeValid(int length, int start, int count);

// Trim: mode bit 1 cuts the leading run of `code`, bit 2 the trailing run;
// mode exactly 4 removes every occurrence. False (and `out` untouched) when
// nothing is removed. The byte form works on single bytes (code 1..126).
bool Trim(std::u16string_view text, int mode, unsigned int code, std::u16string& out);
bool Trim(std::string_view text, int mode, unsigned char code, std::string& out);

// Lower or upper case of the whole text through the string operations'
// character mapping, one character to one. `firstChange` receives the index
// where the first character changes; false (and `out` untouched) when none
// does. UTF-16: a mapped character that would need more units than the
// original keeps the original units. UTF-8: a mapped character may take more
// bytes than the original; bytes that are not strict UTF-8 are kept as they
// are.
bool MapCase(std::u16string_view text, bool upper, std::u16string& out);
bool MapCase(std::string_view text, bool upper, std::string& out);

// 2 when the texts are identical, 1 when they are equal once case is ignored
// (the lower-case mapping of the string operations), 0 otherwise. The UTF-8
// form compares characters; a byte that is not strict UTF-8 equals only the
// same byte.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
int CompareNoCase(std::string_view a, std::string_view b);

// Whether a scanf format is safe with one output pointer: at most one
// assigning conversion, which is numeric (d i u o x X a e f g A E F G, with
// the usual size modifiers) or a character conversion (c s [) with an explicit
// width; %n, %p and the allocating 'm' modifier are refused. The caller's
// buffer size is its own promise: the width bounds what is written.
bool ScanFormatIsSafe(const char* format);

// UTF-16 units of one code point (one above U+FFFF is a pair); nothing for 0
// or for a value above U+10FFFF.
std::u16string UnitsOf(unsigned int code);

}  // namespace QALUnicodeText
