// QALUnicodeString: the framework's shared, copy-on-write text.
//
// A string holds one of three values: a representation's text, the shared
// empty text (every empty string), or null (a destroyed string, or one made
// with QALUnicodeString::NullTag). A null string reads as empty, and an
// operation that would change it leaves it null.
//
// A representation stores its text either narrow (bytes in the process code
// page: UTF-8, since the process always runs in UTF-8 mode) or as UTF-16
// (char16_t), and builds the text in the other encoding only when asked,
// publishing that copy once. Copies share the representation (one atomic
// increment); a change writes in place only into a representation that its
// string holds alone and that has the right storage and room, otherwise into
// a new one, so other holders never see their text change. Reading one
// representation from several threads at once is safe, including the first
// build of its other-encoding copy and of its hash; one string object must not
// be changed by one thread while another uses it.
//
// Lengths: GetLength counts UTF-16 units, GetNarrowLength bytes of the narrow
// view. Text may hold NUL characters; the views are NUL-terminated as well.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/qal_sys_utf.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_char.h"
#include "platform/bstr.h"

// The other-encoding copy of a representation: the number of characters
// produced, then the characters and a NUL of the character width.
struct QALInterUnicodeCopy {
  std::int32_t count;
  std::int32_t reserved;

  const char* Chars() const { return reinterpret_cast<const char*>(this + 1); }
  const char16_t* Units() const { return reinterpret_cast<const char16_t*>(this + 1); }
  char* Chars() { return reinterpret_cast<char*>(this + 1); }
  char16_t* Units() { return reinterpret_cast<char16_t*>(this + 1); }
};

// One shared representation: a header followed by the characters and a NUL.
// Its storage kind is fixed when it is made.
class QALInterUnicodeString {
 public:
  // A new representation (reference count 1, the NUL placed, hash stale, no
  // copy); the shared empty one for a length of 0 or less and when the
  // allocation fails. `capacityRequest`, when larger, reserves room for that
  // many characters (the NUL not counted).
  static QALInterUnicodeString* AllocNarrow(std::int32_t length, std::int32_t capacityRequest = 0);
  static QALInterUnicodeString* AllocWide(std::int32_t length, std::int32_t capacityRequest = 0);
  static QALInterUnicodeString* Empty();

  bool IsEmptyRep() const { return this == Empty(); }
  bool IsWide() const { return m_wide; }
  std::int32_t Length() const { return m_length; }
  // Characters the block can hold, the NUL included (0 for the empty one).
  std::int32_t Capacity() const { return m_capacity; }
  std::int32_t RefCount() const { return m_refCount.load(std::memory_order_acquire); }

  char* Chars() { return reinterpret_cast<char*>(this + 1); }
  const char* Chars() const { return reinterpret_cast<const char*>(this + 1); }
  char16_t* Units() { return reinterpret_cast<char16_t*>(this + 1); }
  const char16_t* Units() const { return reinterpret_cast<const char16_t*>(this + 1); }

  // True when the text may be changed in place to `length` characters of the
  // given storage: held alone, that storage, and room for the NUL.
  bool IsWritable(bool wide, std::int32_t length) const;
  // Sets the length and its NUL (the caller has checked IsWritable).
  void SetLength(std::int32_t length);

  void AddRef();
  // Drops one reference and answers the new count (-1 for the empty one).
  std::int32_t Release();

  // The other-encoding copy, built on first use and published once: the
  // narrow copy of UTF-16 storage, the UTF-16 copy of narrow storage (for the
  // storage's own encoding they answer null). Null when it cannot be built.
  const QALInterUnicodeCopy* GetNarrowCopy();
  const QALInterUnicodeCopy* GetWideCopy();
  // The copy when one is already published, else null; never builds one.
  const QALInterUnicodeCopy* GetCopyIfBuilt() const { return m_copy.load(std::memory_order_acquire); }
  // Forgets the other-encoding copy before a change.
  void DropCopy();
  // Marks the hash stale after a change.
  void MarkChanged();
  // The hash of the text, over its UTF-16 units (computed when stale).
  std::int32_t Hash();

  // Sets narrow (SetChars) or UTF-16 (SetUnits) text: in place when
  // writable, else into a new representation, releasing this one. A length
  // of -1 reads up to the NUL; null text releases this one and gives the
  // empty representation. Answers the representation to use from now on.
  // The text may point into this representation.
  QALInterUnicodeString* SetChars(const char* text, std::int32_t length);
  QALInterUnicodeString* SetUnits(const char16_t* units, std::int32_t count);

 private:
  friend struct QALInterUnicodeStringAccess;
  constexpr QALInterUnicodeString(std::int32_t capacity, bool wide, QALInterUnicodeCopy* copy)
      : m_copy(copy), m_capacity(capacity), m_hash(copy != nullptr ? 0 : -1), m_wide(wide) {}
  static QALInterUnicodeString* Allocate(std::int32_t length, std::int32_t capacityRequest, bool wide);
  const QALInterUnicodeCopy* PublishCopy(QALInterUnicodeCopy* built);
  QALInterUnicodeString* SetText(const void* text, std::int32_t length, bool wide);

  std::atomic<QALInterUnicodeCopy*> m_copy;  // other-encoding copy, published by compare-and-swap
  std::int32_t m_length = 0;
  std::int32_t m_capacity;
  std::atomic<std::int32_t> m_hash;  // -1 while stale (a valid hash has bit 31 clear)
  std::atomic<std::int32_t> m_refCount{1};
  bool m_wide;
};

class QALUnicodeString {
 public:
  enum class NullTag { Null };

  // The empty string.
  QALUnicodeString() noexcept;
  // A null string.
  explicit QALUnicodeString(NullTag) noexcept : m_rep(nullptr) {}
  // Narrow storage holding a copy of the NUL-terminated text (process code
  // page, UTF-8); NULL or "" give the empty string.
  QALUnicodeString(const char* text);
  // Narrow storage holding `length` bytes (-1: up to the NUL).
  QALUnicodeString(const char* text, std::int32_t length);
  // UTF-16 storage holding `count` units (-1: up to the NUL unit); NULL gives
  // the empty string. The out int, when given, is set to 0.
  QALUnicodeString(const char16_t* units, std::int32_t count = -1, int* result = nullptr);
  QALUnicodeString(const QALUnicodeString& other) noexcept;
  QALUnicodeString(QALUnicodeString&& other) noexcept;
  ~QALUnicodeString();

  // The same into uninitialised storage for a string object.
  static void InitEmpty(void* storage) noexcept;
  static void InitFromChars(void* storage, const char* text);

  // UTF-8 text in, for callers holding std::string or string_view.
  static QALUnicodeString FromUTF8(std::string_view utf8);
  static QALUnicodeString FromUTF16(std::u16string_view utf16);

  // Like the narrow constructor. When the QALString check is armed and the
  // text fails it, the warning is printed (never the text itself) and the
  // text is kept, with only ill-formed UTF-8 replaced by U+FFFD.
  static QALUnicodeString BuildFromCheckedChars(const char* text);

  QALUnicodeString& operator=(const QALUnicodeString& other) noexcept;
  QALUnicodeString& operator=(QALUnicodeString&& other) noexcept;
  // Narrow text; NULL gives the empty string; a null string stays null.
  QALUnicodeString& operator=(const char* text);

  // Equal texts, whatever their storage; false when this string is null.
  bool operator==(const QALUnicodeString& other) const;
  // NULL and "" equal exactly the empty and the null string.
  bool operator==(const char* text) const;
  bool operator!=(const QALUnicodeString& other) const { return !(*this == other); }
  bool operator!=(const char* text) const { return !(*this == text); }

  // Appends; nothing when either string is null. The result is UTF-16 when
  // either side is.
  QALUnicodeString& operator+=(const QALUnicodeString& other);
  QALUnicodeString operator+(const QALUnicodeString& other) const;
  static QALUnicodeString Concat(const char* text, const QALUnicodeString& string);
  static QALUnicodeString Concat(const QALUnicodeString& string, const char* text);

  // The narrow (UTF-8) text; "" for null and empty strings.
  const char* CharPtr() const;
  // The UTF-16 text; NULL for a null string.
  const char16_t* WCharPtr() const;
  // Length in UTF-16 units / in bytes of the narrow view (0 for null).
  std::int32_t GetLength() const;
  std::int32_t GetNarrowLength() const;
  bool IsEmpty() const;
  bool IsNull() const { return m_rep == nullptr; }
  // True for UTF-16 storage.
  bool IsWideStorage() const { return m_rep != nullptr && m_rep->IsWide(); }
  // Equal texts hash alike whatever their storage (0 for null).
  std::int32_t GetHash() const;
  // Makes the storage narrow and answers the narrow text.
  const char* ToNarrowStorage();

  // Views as standard types (empty for null).
  std::string_view NarrowView() const { return {CharPtr(), static_cast<std::size_t>(GetNarrowLength())}; }
  std::u16string_view UTF16View() const;
  // A UTF-8 copy of the text.
  std::string ToStdString() const;

  // UTF-8 out: the string's own bytes when it has a UTF-8 narrow text, else
  // a conversion into the caller's buffer. NUL-terminated.
  static void ToUTF8(const char** text, std::int32_t* length, const QALUnicodeString& string,
                     QALSysGrowableBuffer& buffer);
  // Writes the UTF-8 bytes (no NUL) and their number; with no destination,
  // reports the size a destination needs. Answers 0.
  std::int32_t CopyUTF8(char* destination, std::int32_t* length) const;
  // The UTF-16 text and its unit count (own data or the cached copy).
  static void ToUTF16(const char16_t** units, std::int32_t* count, const QALUnicodeString& string);
  // Sets the string from UTF-8; NULL or length 0 make it empty; a null
  // string stays null. Answers 0.
  std::int32_t SetFromUTF8(const char* bytes, std::int32_t length);

  // ---- Operations (string operations and case mapping) ----
  // Indexes and counts are in UTF-16 units whatever the storage; a narrow
  // string is searched and cut through its UTF-16 copy. A null string is not
  // changed by any of them. Implemented in qal_unicode_string_operations.cpp.

  // UTF-16 storage holding the character `count` times (two units each above
  // U+FFFF); a count of 0 or less, code 0 or a code above U+10FFFF give the
  // empty string.
  QALUnicodeString(const QALUnicodeChar& character, std::int32_t count);

  // Index of the pattern: direction 1 searches forward from `start`; any
  // other direction searches backward, `start` counting the positions skipped
  // at the end (0 finds the last match). -1 when none, for a null string,
  // start < 0, start >= length, or an empty pattern or one longer than the text.
  std::int32_t Search(const QALUnicodeString& pattern, std::int32_t start, std::int32_t direction) const;
  // Search forward.
  std::int32_t Find(const QALUnicodeString& pattern, std::int32_t start = 0) const;
  // Replaces the first occurrence (through Splice, so the result is UTF-16)
  // and answers its index, or -1 and leaves the string unchanged.
  std::int32_t SubstituteFirst(const QALUnicodeString& pattern, const QALUnicodeString& replacement);
  // Replaces every occurrence, left to right, without overlaps; unchanged
  // when the pattern is empty or absent. Stays narrow only when the string,
  // the pattern and the replacement are all narrow.
  void SubstituteAll(const QALUnicodeString& pattern, const QALUnicodeString& replacement);
  // Replaces the units [start, start + count); unchanged when start < 0,
  // count < 0 or start + count > length. The result is UTF-16.
  void Splice(std::int32_t start, std::int32_t count, const QALUnicodeString& replacement);
  // Inserts before the unit at index (0 <= index <= length; length appends);
  // unchanged otherwise or when the other string is null. UTF-16 result.
  void Insert(std::int32_t index, const QALUnicodeString& other);
  // A new UTF-16 string of the units [start, start + count), for length > 0,
  // start >= 0, count > 0 and start + count <= length; else the empty string.
  QALUnicodeString Slice(std::int32_t start, std::int32_t count) const;
  // A new string: mode bit 1 cuts the leading run of the character, bit 2 the
  // trailing run; mode exactly 4 removes every occurrence. Code 0 gives an
  // unchanged copy. A narrow string trimmed of a character 1..126 stays
  // narrow; otherwise a changed result is UTF-16, and the empty string when
  // nothing is left.
  QALUnicodeString Trim(std::int32_t mode, const QALUnicodeChar& character) const;
  // Trim of the blank (code 32).
  QALUnicodeString TrimSpaces(std::int32_t mode) const;
  // Makes the string the empty string.
  void Clear();

  // Case mapping in place, one character to one, through the applied locale
  // (qal_unicode_char.h). A string already in that case is neither copied
  // nor marked changed. Narrow text may grow (a mapped character may need
  // more bytes); bytes that are not UTF-8 are kept as they are.
  void MakeLower();
  void MakeUpper();
  // 2 identical (also the same text, or both null), 1 equal when case is
  // ignored, 0 different (and when exactly one is null).
  std::int32_t CompareNoCase(const QALUnicodeString& other) const;

  // The character that begins at that UTF-16 index (a surrogate pair is one
  // code point; at the low half, that unit alone); code 0 out of range or
  // for a null string. Its narrow form is left empty.
  QALUnicodeChar operator[](std::int32_t index) const;
  // Appends the character (two units above U+FFFF); the result is UTF-16.
  // Code 0 and codes above U+10FFFF are no characters: nothing is appended.
  void AppendChar(const QALUnicodeChar& character);

  // Formats the value with the printf format and stores the text narrow;
  // answer the formatted length (0 for a null string, which stays null; a
  // failed formatting leaves the text unchanged and is answered as is).
  std::int32_t SetFromInt(std::int32_t value, const char* format);
  std::int32_t SetFromInt64(std::int64_t value, const char* format);
  std::int32_t SetFromDouble(double value, const char* format);
  // sscanf over the narrow view with one output pointer; sscanf's answer.
  // Only formats with at most one assigning conversion that is numeric or
  // has a width are run (a bare "%s" would overflow the caller's buffer);
  // any other format reads nothing and answers 0.
  std::int32_t Scan(void* output, const char* format) const;

  // UTF-16 storage holding a copy of the NUL-terminated text (in place when
  // the string holds its UTF-16 representation alone and it has room). 1
  // when the text was written into a representation; -1 for a null string
  // or when the string ends up as the shared empty one (an empty text that
  // needed a new representation, a NULL text, a failed allocation).
  std::int32_t SetFromUTF16(const char16_t* text);
  // The same with a count (-1: up to the NUL unit); a count below -1 changes
  // nothing and answers -1.
  std::int32_t SetFromUTF16Units(const char16_t* units, std::int32_t count);
  // -1 for a null string; a NULL BSTR empties the string and answers -1;
  // else its units are set as by SetFromUTF16Units: 0, or -1 when a
  // non-empty BSTR left the string empty.
  std::int32_t SetFromBSTR(platform::BSTR text);
  // ---- end of Operations ----

 private:
  explicit QALUnicodeString(QALInterUnicodeString* rep) noexcept : m_rep(rep) {}

  // Null, the shared empty representation, or a representation this string
  // holds a reference on.
  QALInterUnicodeString* m_rep;
};

// The QALString check of a narrow text: the index of the first byte that is
// a control character other than TAB, LF and CR (outside UTF-8 mode also any
// byte of 0x7F or above), or -1 when every byte passes.
std::int32_t QALStringCheck(const char* text, std::int32_t length);
// Whether the check is armed (env QALDevelopmentStage is not "FALSE"; read once).
bool QALStringCheckArmed();

// A read-only UTF-8 view of one string, converted on the first Get.
class QALUnicodeStringToUTF8 {
 public:
  explicit QALUnicodeStringToUTF8(const QALUnicodeString& string) : m_string(&string) {}
  QALUnicodeStringToUTF8(const QALUnicodeStringToUTF8&) = delete;
  QALUnicodeStringToUTF8& operator=(const QALUnicodeStringToUTF8&) = delete;

  const char* Get();
  std::int32_t Length() {
    Get();
    return m_length;
  }

 private:
  const QALUnicodeString* m_string;
  const char* m_text = nullptr;
  std::int32_t m_length = 0;
  QALSysGrowableBuffer m_buffer;
};
