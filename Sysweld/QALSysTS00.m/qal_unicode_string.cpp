/*
 * Implements a reference-counted string that holds its text either as code-page bytes or as UTF-16
 * units. Copies of a string share one representation, and a change is written in place when
 * IsWritable() allows it, else into a new block that replaces the old. The text in the other
 * encoding is built on first demand and cached in the representation, as is the hash. An in-place
 * change must therefore end with SetLength(), DropCopy() and MarkChanged(), or readers would get
 * the old conversion or hash. Empty strings can share one static representation, which also stands
 * for a failed allocation.
 */
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "Sysweld/QALSysTS00.m/zyl_sys_code_page.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_debug_switches.h"
#include "platform/environment.h"
#include "platform/utf8.h"

// Gives the static data below a constexpr way to build a representation. Its capacity of 0 leaves
// no room even for a terminator, and its other-encoding copy is preset, so no conversion is run
// for it.
struct QALInterUnicodeStringAccess {
  static constexpr QALInterUnicodeString MakeEmpty(QALInterUnicodeCopy* copy) {
    return QALInterUnicodeString(0, false, copy);
  }
};

namespace {

// The shared empty representation and its other-encoding copy: static data
// followed by zeros, so both read as an empty narrow and UTF-16 text. Their
// reference counts are never touched and nothing is ever written into them.
struct EmptyCopyBlock {
  QALInterUnicodeCopy copy;
  char16_t zeros[4];
};
// constinit makes the compiler reject run-time initialization, so a string built by a static
// constructor in another source file already finds the empty representation complete.
constinit EmptyCopyBlock g_emptyCopy{{0, 0}, {}};

struct EmptyBlock {
  QALInterUnicodeString rep;
  char16_t zeros[4];
};
constinit EmptyBlock g_empty{QALInterUnicodeStringAccess::MakeEmpty(&g_emptyCopy.copy), {}};

// Lengths stay well inside 32 bits so that sizes never overflow.
constexpr std::int32_t kMaxLength = (std::numeric_limits<std::int32_t>::max() - 64) / 4;

ZYLSysCodePage& CodePage() { return *ZYLSysCodePage::Get(); }

// When `value` is given it is overwritten whether or not the variable is set; the return value
// tells the two cases apart.
bool EnvironmentIsSet(const char* name, std::string* value = nullptr) {
  std::string text;
  const bool set = platform::GetEnvironmentVariable(name, text);
  if (value != nullptr) {
    *value = text;
  }
  return set;
}

bool WarningSuppressed() {
  // Read once, on the first failing check, so a later change of the environment has no effect.
  static const bool suppressed = EnvironmentIsSet("QALStringWarningSuppress");
  return suppressed;
}

// The check's warning. The text itself is never printed: it may be a
// secret, and its bytes are what made the check fail.
void PrintCheckWarning(unsigned char code, std::int32_t length) {
  const std::string stars(85, '*');
  std::printf("%s\n", stars.c_str());
  std::printf("* [QALString][Warning] The code '%d' does not map to a printable US ASCII character. *\n",
              static_cast<int>(code));
  std::printf("* String: (%d bytes, not shown).\n", static_cast<int>(length));
  // Padding to 84 columns puts the closing star in column 85, under the end of the star lines.
  std::printf("%-84s*\n", "* STACK TRACE:");
  std::printf("%s\n", stars.c_str());
  std::fflush(stdout);
}

void PrintCorruptionWarning() {
  const std::string stars(63, '*');
  std::printf("%s\n", stars.c_str());
  std::printf("* [QALString] Risk of data corruption detected:               *\n");
  std::printf("* Non-ASCII Unicode data is being converted to MBCS (char *). *\n");
  std::printf("* STACK TRACE:                                                *\n");
  std::printf("%s\n", stars.c_str());
  std::fflush(stdout);
}

// A block for an other-encoding copy; a heap that refuses it breaks into an
// attached debugger (kind 1), and the views then read as empty.
QALInterUnicodeCopy* AllocCopy(std::size_t payloadBytes) {
  // Header and payload share one malloc block, so a single std::free releases both. PublishCopy(),
  // DropCopy() and Release() rely on that.
  void* block = std::malloc(sizeof(QALInterUnicodeCopy) + payloadBytes);
  if (block == nullptr) {
    ZYLSysDebugBreak(1);
    return nullptr;
  }
  // Sets up the header alone. The payload is uninitialized until a conversion fills it, and the
  // caller then stores the count.
  return new (block) QALInterUnicodeCopy{0, 0};
}

std::int32_t UnitsOf(const char16_t* units) {
  const char16_t* end = units;
  while (*end != 0) {
    ++end;
  }
  // Clamped to one past the limit rather than to the limit: the value fits in 32 bits and still
  // counts as too long, so Allocate() answers with the empty representation instead of a cut text.
  return static_cast<std::int32_t>(std::min<std::ptrdiff_t>(end - units, kMaxLength + 1));
}

// The hash step over UTF-16 units.
inline std::uint32_t HashUnits(std::uint32_t h, const char16_t* units, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    // Unsigned arithmetic wraps at 32 bits by definition. For "ab" the steps from 0 are 97, then
    // 97 * 37 + 98 = 3687.
    h = h * 37u + units[i];
  }
  return h;
}

}  // namespace

// ---- Representation --------------------------------------------------------

QALInterUnicodeString* QALInterUnicodeString::Empty() { return &g_empty.rep; }

// Returns a block for `length` characters with room for at least `capacityRequest`, its terminator
// set and its text still uninitialized. It does not return null: a request for nothing, one above
// kMaxLength and a refused malloc all give Empty(), so callers must test IsEmptyRep() before they
// write. Callers keep the result without AddRef(), as they own its first reference.
QALInterUnicodeString* QALInterUnicodeString::Allocate(std::int32_t length, std::int32_t capacityRequest,
                                                       bool wide) {
  if (length <= 0 && capacityRequest <= 0) {
    return Empty();
  }
  const std::int32_t room = std::max(length, capacityRequest);
  if (room > kMaxLength) {
    return Empty();
  }
  const std::size_t width = wide ? sizeof(char16_t) : 1;
  // Blocks come in multiples of 8 bytes; the rounding is usable room.
  const std::size_t bytes = (sizeof(QALInterUnicodeString) + (static_cast<std::size_t>(room) + 1) * width + 7) & ~std::size_t{7};
  void* block = std::malloc(bytes);
  if (block == nullptr) {
    return Empty();
  }
  // Capacity counts the terminator and includes the rounding. If the header is a multiple of 8
  // bytes, a narrow length of 5 needs 6 bytes, gets 8 and can later hold 7 characters in place.
  // The upper clamp keeps a length of kMaxLength + 1 from ever passing IsWritable().
  const auto capacity = static_cast<std::int32_t>(
      std::min<std::size_t>((bytes - sizeof(QALInterUnicodeString)) / width, kMaxLength + 1));
  auto* rep = new (block) QALInterUnicodeString(capacity, wide, nullptr);
  rep->SetLength(std::max(length, 0));
  return rep;
}

QALInterUnicodeString* QALInterUnicodeString::AllocNarrow(std::int32_t length, std::int32_t capacityRequest) {
  return Allocate(length, capacityRequest, false);
}

QALInterUnicodeString* QALInterUnicodeString::AllocWide(std::int32_t length, std::int32_t capacityRequest) {
  return Allocate(length, capacityRequest, true);
}

// Writing in place needs a heap block, the same encoding, no other holder and room for `length`
// characters plus the terminator. Leaving out the holder test would change the text of every
// string that shares the block.
bool QALInterUnicodeString::IsWritable(bool wide, std::int32_t length) const {
  return !IsEmptyRep() && m_wide == wide && RefCount() <= 1 && m_capacity - 1 >= length;
}

// Writes the terminator at index `length`, so the length must be below the capacity and the
// representation must not be the static empty one. The cached copy and hash are left as they are;
// callers deal with them.
void QALInterUnicodeString::SetLength(std::int32_t length) {
  m_length = length;
  if (m_wide) {
    Units()[length] = 0;
  } else {
    Chars()[length] = '\0';
  }
}

void QALInterUnicodeString::AddRef() {
  if (!IsEmptyRep()) {
    // Relaxed is enough, because the caller already reaches the block through a live reference and
    // the new one publishes no data.
    m_refCount.fetch_add(1, std::memory_order_relaxed);
  }
}

// Returns the references left, 0 when the block was freed and -1 for the static empty
// representation. After a call the pointer may be dangling, so callers replace or drop it.
std::int32_t QALInterUnicodeString::Release() {
  if (IsEmptyRep()) {
    return -1;
  }
  // Acquire-release makes what other holders did before giving up their reference visible to the
  // thread that frees the block.
  const std::int32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left > 0) {
    return left;
  }
  // The copy goes first, because its pointer is stored in the block freed next. The block came
  // from malloc with placement new, hence the explicit destructor call and std::free instead of
  // delete.
  std::free(m_copy.load(std::memory_order_acquire));
  this->~QALInterUnicodeString();
  std::free(this);
  return 0;
}

// Takes ownership of `built`. The result belongs to the representation and stays valid until
// DropCopy() or the last Release().
const QALInterUnicodeCopy* QALInterUnicodeString::PublishCopy(QALInterUnicodeCopy* built) {
  QALInterUnicodeCopy* expected = nullptr;
  // On failure the exchange writes the pointer found there into `expected`, which is why that is
  // what the losing thread returns.
  if (m_copy.compare_exchange_strong(expected, built, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return built;
  }
  std::free(built);  // another thread published first: everyone uses that one
  return expected;
}

// Meant for narrow representations: a cached copy is returned before m_wide is looked at, so
// callers test IsWide() first. Null means that the copy could not be built.
const QALInterUnicodeCopy* QALInterUnicodeString::GetWideCopy() {
  if (QALInterUnicodeCopy* copy = m_copy.load(std::memory_order_acquire)) {
    return copy;
  }
  if (m_wide) {
    return nullptr;
  }
  // One unit per byte plus the terminator. The UTF-8 text "é" has 2 bytes, so 3 units are reserved
  // and the count becomes 1.
  const std::int32_t capacity = m_length + 1;
  QALInterUnicodeCopy* built = AllocCopy(static_cast<std::size_t>(capacity) * sizeof(char16_t));
  if (built == nullptr) {
    return nullptr;
  }
  std::int32_t units = 0;
  // A failed conversion is freed and not cached, so a later call tries again.
  if (CodePage().ToUTF16(Chars(), m_length, built->Units(), capacity, &units) != 0) {
    std::free(built);
    return nullptr;
  }
  built->count = units;
  return PublishCopy(built);
}

// The counterpart for wide representations, with the same rule that callers test IsWide() first.
const QALInterUnicodeCopy* QALInterUnicodeString::GetNarrowCopy() {
  if (QALInterUnicodeCopy* copy = m_copy.load(std::memory_order_acquire)) {
    return copy;
  }
  if (!m_wide) {
    return nullptr;
  }
  const ZYLSysCodePage& page = CodePage();
  // Four bytes per unit hold any page's characters; a stateful page's shift
  // sequences may need more, so one larger try follows a short one.
  const std::int64_t perUnit = std::max<std::int64_t>(page.MaxBytesPerChar(), 4);
  // For 10 units and a page of at most 4 bytes per character, the tries are 41 and then 96 bytes.
  // The products are computed in 64 bits; at 4 bytes per unit the first fits an int32 even at
  // kMaxLength, but the second may not and is then given up.
  for (std::int64_t capacity : {perUnit * m_length + 1, 2 * perUnit * m_length + 16}) {
    if (capacity > std::numeric_limits<std::int32_t>::max()) {
      return nullptr;
    }
    QALInterUnicodeCopy* built = AllocCopy(static_cast<std::size_t>(capacity));
    if (built == nullptr) {
      return nullptr;
    }
    std::int32_t bytes = 0;
    if (page.FromUTF16(Units(), m_length, built->Chars(), static_cast<std::int32_t>(capacity), &bytes) == 0) {
      built->count = bytes;
      return PublishCopy(built);
    }
    std::free(built);
  }
  return nullptr;
}

// Must follow each in-place change, or the views would keep returning the old text. Pointers that
// CharPtr() or WCharPtr() took from the copy end here. The empty representation is skipped because
// its copy is static and must not reach std::free.
void QALInterUnicodeString::DropCopy() {
  if (IsEmptyRep()) {
    return;
  }
  // Only a representation held alone is changed, so nobody else can be
  // reading its copy.
  std::free(m_copy.exchange(nullptr, std::memory_order_acq_rel));
}

void QALInterUnicodeString::MarkChanged() {
  if (!IsEmptyRep()) {
    // -1 stands for "not computed"; Hash() stores no negative value.
    m_hash.store(-1, std::memory_order_release);
  }
}

// Hashes UTF-16 units whichever encoding is held, so equal texts get equal hashes in both forms.
// Threads that race here compute the same value from the same text, so it does not matter whose
// store comes last.
std::int32_t QALInterUnicodeString::Hash() {
  const std::int32_t cached = m_hash.load(std::memory_order_acquire);
  if (cached >= 0) {
    return cached;
  }
  std::uint32_t h = 0;
  if (m_wide) {
    h = HashUnits(h, Units(), m_length);
  } else {
    // Bytes below 0x80 stand for themselves; from the first other byte on
    // the rest is decoded 256 units at a time, exactly as the UTF-16 copy is.
    const auto* bytes = reinterpret_cast<const unsigned char*>(Chars());
    std::int32_t i = 0;
    while (i < m_length && bytes[i] < 0x80) {
      // A byte below 0x80 is also its UTF-16 unit, so this is the step of HashUnits() without a
      // conversion.
      h = h * 37u + bytes[i++];
    }
    const char* rest = Chars() + i;
    std::int32_t left = m_length - i;
    const ZYLSysCodePage& page = CodePage();
    // Decoding through a stack buffer avoids allocating a UTF-16 copy just for the hash.
    char16_t units[256];
    while (rest != nullptr && left > 0) {
      // Moves `rest` and `left` past what it consumed, which is what ends the loop.
      const std::int32_t n = page.ToUTF16Chunk(&rest, &left, units, 256);
      if (n < 0) {
        break;
      }
      h = HashUnits(h, units, n);
    }
  }
  // Clearing the top bit keeps the value at 0 or above, apart from the -1 marker.
  const auto value = static_cast<std::int32_t>(h & 0x7FFFFFFFu);
  m_hash.store(value, std::memory_order_release);
  return value;
}

// Replaces the text and returns the representation to use from now on. `this` may have been freed,
// so the caller must store the result. If the new block cannot be allocated the result is the
// empty representation and the old text is gone.
QALInterUnicodeString* QALInterUnicodeString::SetText(const void* text, std::int32_t length, bool wide) {
  const std::size_t bytes = static_cast<std::size_t>(length) * (wide ? sizeof(char16_t) : 1);
  if (IsWritable(wide, length)) {
    // memmove, because the text may be a part of this very block, as when a string is assigned its
    // own tail.
    std::memmove(Chars(), text, bytes);
    SetLength(length);
    DropCopy();
    MarkChanged();
    return this;
  }
  QALInterUnicodeString* fresh = Allocate(length, 0, wide);
  if (!fresh->IsEmptyRep()) {
    std::memcpy(fresh->Chars(), text, bytes);
  }
  // Released after the copy, since `text` may point into this representation or its cached copy.
  Release();
  return fresh;
}

QALInterUnicodeString* QALInterUnicodeString::SetChars(const char* text, std::int32_t length) {
  if (text == nullptr) {
    Release();
    return Empty();
  }
  if (length < 0) {
    // A negative length means up to the NUL. The clamp to one past the limit makes an oversized
    // text come out empty, as in UnitsOf().
    length = static_cast<std::int32_t>(std::min<std::size_t>(std::strlen(text), kMaxLength + 1));
  }
  return SetText(text, length, false);
}

QALInterUnicodeString* QALInterUnicodeString::SetUnits(const char16_t* units, std::int32_t count) {
  if (units == nullptr) {
    Release();
    return Empty();
  }
  return SetText(units, count < 0 ? UnitsOf(units) : count, true);
}

// ---- The QALString check -----------------------------------------------------

bool QALStringCheckArmed() {
  static const bool armed = [] {
    std::string value;
    // Only the exact value FALSE disarms the check; an unset variable or "false" in lower case
    // leaves it armed.
    return !(EnvironmentIsSet("QALDevelopmentStage", &value) && value == "FALSE");
  }();
  return armed;
}

// Returns the index of the first failing byte, or -1 when all pass. Control characters fail except
// tab, line feed and carriage return, so "a\x01b" gives 1. Bytes from 0x7F up fail just on a page
// other than UTF-8; in UTF-8 they pass without a look at whether they form whole characters.
std::int32_t QALStringCheck(const char* text, std::int32_t length) {
  const bool utf8 = CodePage().IsUTF8();
  for (std::int32_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || (!utf8 && b >= 0x7F)) {
      return i;
    }
  }
  return -1;
}

// ---- Construction and assignment -------------------------------------------

QALUnicodeString::QALUnicodeString() noexcept : m_rep(QALInterUnicodeString::Empty()) {}

QALUnicodeString::QALUnicodeString(const char* text) : QALUnicodeString(text, -1) {}

QALUnicodeString::QALUnicodeString(const char* text, std::int32_t length)
    : m_rep(QALInterUnicodeString::Empty()) {
  if (text != nullptr) {
    // SetChars() works on an existing representation and releases it, which is why the member
    // starts as the static empty one, where Release() does nothing.
    m_rep = m_rep->SetChars(text, length);
  }
}

QALUnicodeString::QALUnicodeString(const char16_t* units, std::int32_t count, int* result)
    : m_rep(QALInterUnicodeString::Empty()) {
  if (units != nullptr) {
    m_rep = m_rep->SetUnits(units, count);
  }
  if (result != nullptr) {
    *result = 0;
  }
}

// Shares the representation and copies no text; the first change on either side then makes its own
// block, because IsWritable() sees two holders.
QALUnicodeString::QALUnicodeString(const QALUnicodeString& other) noexcept : m_rep(other.m_rep) {
  if (m_rep != nullptr) {
    m_rep->AddRef();
  }
}

QALUnicodeString::QALUnicodeString(QALUnicodeString&& other) noexcept : m_rep(other.m_rep) {
  if (other.m_rep != nullptr) {
    // The source gets the empty representation rather than null, so it can still be assigned and
    // appended to.
    other.m_rep = QALInterUnicodeString::Empty();
  }
}

// Leaves m_rep null. The reading methods treat null as an empty string, while +=, assignment from
// char* and SetFromUTF8() do nothing on it.
QALUnicodeString::~QALUnicodeString() {
  if (m_rep != nullptr) {
    m_rep->Release();
    m_rep = nullptr;
  }
}

// Constructs in raw storage. A string already living there would not be released, and the caller
// has to run the destructor later.
void QALUnicodeString::InitEmpty(void* storage) noexcept { new (storage) QALUnicodeString(); }

void QALUnicodeString::InitFromChars(void* storage, const char* text) { new (storage) QALUnicodeString(text); }

QALUnicodeString QALUnicodeString::FromUTF8(std::string_view utf8) {
  QALUnicodeString result;
  // Without the clamp a size of 2^32 + 3 would turn into 3 in the cast. One past the limit stays
  // too long and gives an empty string.
  result.SetFromUTF8(utf8.data(), static_cast<std::int32_t>(std::min<std::size_t>(utf8.size(), kMaxLength + 1)));
  return result;
}

QALUnicodeString QALUnicodeString::FromUTF16(std::u16string_view utf16) {
  if (utf16.empty()) {
    return QALUnicodeString();
  }
  return QALUnicodeString(utf16.data(), static_cast<std::int32_t>(std::min<std::size_t>(utf16.size(), kMaxLength + 1)));
}

QALUnicodeString QALUnicodeString::BuildFromCheckedChars(const char* text) {
  if (text == nullptr) {
    return QALUnicodeString();
  }
  // Clamped to the limit itself, unlike in SetChars(), so an oversized text is cut here instead of
  // becoming empty.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(std::strlen(text), kMaxLength));
  if (!QALStringCheckArmed()) {
    return QALUnicodeString(text, length);
  }
  const std::int32_t failing = QALStringCheck(text, length);
  if (failing < 0) {
    return QALUnicodeString(text, length);
  }
  if (!WarningSuppressed()) {
    PrintCheckWarning(static_cast<unsigned char>(text[failing]), length);
  }
  // The text is kept: only what is not text at all goes.
  if (CodePage().IsUTF8()) {
    const std::string repaired = Utf8::ReplaceInvalid(std::string_view(text, static_cast<std::size_t>(length)));
    return QALUnicodeString(repaired.data(), static_cast<std::int32_t>(repaired.size()));
  }
  return QALUnicodeString(text, length);
}

QALUnicodeString& QALUnicodeString::operator=(const QALUnicodeString& other) noexcept {
  // Covers self-assignment as well as two strings that already share a block; the counts are right
  // as they stand.
  if (m_rep == other.m_rep) {
    return *this;
  }
  if (other.m_rep != nullptr) {
    other.m_rep->AddRef();
  }
  if (m_rep != nullptr) {
    m_rep->Release();
  }
  m_rep = other.m_rep;
  return *this;
}

QALUnicodeString& QALUnicodeString::operator=(QALUnicodeString&& other) noexcept {
  // Tests the objects, not the representations: when two strings share a block, this one gives up
  // its reference and takes over the other's, which leaves the count correct.
  if (this == &other) {
    return *this;
  }
  if (m_rep != nullptr) {
    m_rep->Release();
  }
  m_rep = other.m_rep;
  if (other.m_rep != nullptr) {
    other.m_rep = QALInterUnicodeString::Empty();
  }
  return *this;
}

QALUnicodeString& QALUnicodeString::operator=(const char* text) {
  if (m_rep != nullptr) {
    // `text` may point into this string: assigning CharPtr() + 1 of "abc" gives "bc", because
    // SetText() moves or copies the bytes before it releases anything.
    m_rep = text == nullptr ? (m_rep->Release(), QALInterUnicodeString::Empty()) : m_rep->SetChars(text, -1);
  }
  return *this;
}

// ---- Comparison --------------------------------------------------------------

bool QALUnicodeString::operator==(const QALUnicodeString& other) const {
  if (this == &other || m_rep == other.m_rep) {
    return true;
  }
  if (m_rep == nullptr) {
    return false;
  }
  QALInterUnicodeString* a = m_rep;
  QALInterUnicodeString* b = other.m_rep != nullptr ? other.m_rep : QALInterUnicodeString::Empty();
  // Two narrow texts are in the same code page, so equal bytes settle it without a conversion.
  if (!a->IsWide() && !b->IsWide()) {
    return a->Length() == b->Length() &&
           std::memcmp(a->Chars(), b->Chars(), static_cast<std::size_t>(a->Length())) == 0;
  }
  // With a wide side involved, both are compared as UTF-16. A narrow side builds its copy here and
  // keeps it for later calls.
  const std::u16string_view left = UTF16View();
  const std::u16string_view right = other.UTF16View();
  return left == right;
}

// Compares with text in the process code page; null and "" both match an empty string.
bool QALUnicodeString::operator==(const char* text) const {
  if (text == nullptr || *text == '\0') {
    return IsEmpty();
  }
  if (m_rep == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(text);
  if (!m_rep->IsWide()) {
    return static_cast<std::size_t>(m_rep->Length()) == length &&
           std::memcmp(m_rep->Chars(), text, length) == 0;
  }
  // ASCII compares unit against byte; from the first other byte on, the
  // rest of the narrow copy against the rest of the text.
  const char16_t* units = m_rep->Units();
  const std::int32_t count = m_rep->Length();
  std::int32_t i = 0;
  while (i < count && static_cast<std::size_t>(i) < length && units[i] < 0x80 &&
         static_cast<unsigned char>(text[i]) < 0x80) {
    if (units[i] != static_cast<unsigned char>(text[i])) {
      return false;
    }
    ++i;
  }
  // One side ended within the ASCII part, so they are equal only if both did: "ab" against "abc"
  // stops at 2 with a length of 3 and gives false.
  if (i == count || static_cast<std::size_t>(i) == length) {
    return i == count && static_cast<std::size_t>(i) == length;
  }
  const QALInterUnicodeCopy* narrow = m_rep->GetNarrowCopy();
  if (narrow == nullptr) {
    return false;
  }
  // The first i characters are ASCII, one byte each, so index i is the same place in both texts.
  // Comparing the lengths first keeps memcmp inside both buffers. For "aé" in UTF-8, i is 1 and
  // the last 2 of 3 bytes are compared.
  return static_cast<std::size_t>(narrow->count) == length &&
         std::memcmp(narrow->Chars() + i, text + i, length - static_cast<std::size_t>(i)) == 0;
}

// ---- Concatenation -----------------------------------------------------------

QALUnicodeString& QALUnicodeString::operator+=(const QALUnicodeString& other) {
  if (m_rep == nullptr || other.m_rep == nullptr || other.IsEmpty()) {
    return *this;
  }
  // Holding a reference on the other side keeps its text alive while this
  // side is rebuilt, which is what makes s += s safe.
  const QALUnicodeString held(other);
  QALInterUnicodeString* b = held.m_rep;
  QALInterUnicodeString* a = m_rep;
  // One wide side makes the result wide, so a narrow string becomes UTF-16 when wide text is
  // appended.
  const bool wide = a->IsWide() || b->IsWide();

  const void* appended;
  std::int32_t appendedLength;
  if (wide) {
    const char16_t* units = nullptr;
    ToUTF16(&units, &appendedLength, held);
    appended = units;
  } else {
    appended = b->Chars();
    appendedLength = b->Length();
  }
  const void* kept;
  std::int32_t keptLength;
  if (wide && !a->IsWide()) {
    const char16_t* units = nullptr;
    ToUTF16(&units, &keptLength, *this);
    kept = units;
  } else {
    kept = wide ? static_cast<const void*>(a->Units()) : static_cast<const void*>(a->Chars());
    keptLength = a->Length();
  }
  if (appended == nullptr || kept == nullptr) {
    return *this;  // a copy that could not be built: nothing to append with
  }
  // Added in 64 bits, so the sum cannot overflow before the limit is tested; a result that is too
  // long leaves the string unchanged.
  const std::int64_t total = static_cast<std::int64_t>(keptLength) + appendedLength;
  if (total > kMaxLength) {
    return *this;
  }
  const auto n = static_cast<std::int32_t>(total);
  const std::size_t width = wide ? sizeof(char16_t) : 1;
  QALInterUnicodeString* target = a;
  // For s += s the held reference makes the count at least 2, so a new block is taken and the
  // copies below do not overlap.
  if (!a->IsWritable(wide, n)) {
    // A representation that is only shared is copied at the size needed; one
    // that ran out of room grows by half, so repeated appends stay linear.
    std::int32_t request = n;
    if (a->IsWide() == wide && a->RefCount() <= 1 && !a->IsEmptyRep()) {
      // A block with capacity 64 that must now hold 64 characters asks for 96; an append beyond
      // that half asks for exactly what it needs.
      request = static_cast<std::int32_t>(
          std::min<std::int64_t>(std::max<std::int64_t>(a->Capacity() * 3LL / 2, n), kMaxLength));
    }
    target = wide ? QALInterUnicodeString::AllocWide(n, request) : QALInterUnicodeString::AllocNarrow(n, request);
    if (target->IsEmptyRep()) {
      return *this;  // no memory: the text stays as it was
    }
    std::memcpy(target->Chars(), kept, static_cast<std::size_t>(keptLength) * width);
  }
  // Chars() counts in bytes, so the offset is scaled by the width for wide text too.
  std::memcpy(target->Chars() + static_cast<std::size_t>(keptLength) * width, appended,
              static_cast<std::size_t>(appendedLength) * width);
  target->SetLength(n);
  target->DropCopy();
  target->MarkChanged();
  if (target != a) {
    // The old block goes last, because `kept` points into it or into its cached copy.
    a->Release();
    m_rep = target;
  }
  return *this;
}

QALUnicodeString QALUnicodeString::operator+(const QALUnicodeString& other) const {
  // Shares this string's block, so the append below finds two holders and builds a new one; the
  // left operand keeps its text.
  QALUnicodeString result(*this);
  // += ignores a null left side, so it is replaced by an empty string first, or the right operand
  // would be lost.
  if (result.m_rep == nullptr) {
    result = QALUnicodeString();
  }
  result += other;
  return result;
}

QALUnicodeString QALUnicodeString::Concat(const char* text, const QALUnicodeString& string) {
  QALUnicodeString result(text);
  result += string;
  return result;
}

QALUnicodeString QALUnicodeString::Concat(const QALUnicodeString& string, const char* text) {
  QALUnicodeString result(string);
  if (result.m_rep == nullptr) {
    result = QALUnicodeString();
  }
  result += QALUnicodeString(text);
  return result;
}

// ---- Views -------------------------------------------------------------------

const char* QALUnicodeString::CharPtr() const {
  if (m_rep == nullptr) {
    return "";
  }
  if (!m_rep->IsWide()) {
    return m_rep->Chars();
  }
  // The pointer belongs to the representation, so it holds until the string is changed or
  // destroyed. A copy that cannot be built reads as "".
  const QALInterUnicodeCopy* narrow = m_rep->GetNarrowCopy();
  return narrow == nullptr ? "" : narrow->Chars();
}

const char16_t* QALUnicodeString::WCharPtr() const {
  if (m_rep == nullptr) {
    // Null here, where CharPtr() gives "".
    return nullptr;
  }
  if (m_rep->IsWide()) {
    return m_rep->Units();
  }
  const QALInterUnicodeCopy* wide = m_rep->GetWideCopy();
  return wide == nullptr ? u"" : wide->Units();
}

// Counts UTF-16 units, not bytes or characters: "é" is 1 and U+1F600 is 2. For narrow text this
// builds the UTF-16 copy, which can cost an allocation.
std::int32_t QALUnicodeString::GetLength() const {
  if (m_rep == nullptr) {
    return 0;
  }
  if (m_rep->IsWide()) {
    return m_rep->Length();
  }
  const QALInterUnicodeCopy* wide = m_rep->GetWideCopy();
  return wide == nullptr ? 0 : wide->count;
}

// Counts code-page bytes, so on a UTF-8 page a wide "é" gives 2.
std::int32_t QALUnicodeString::GetNarrowLength() const {
  if (m_rep == nullptr) {
    return 0;
  }
  if (!m_rep->IsWide()) {
    return m_rep->Length();
  }
  const QALInterUnicodeCopy* narrow = m_rep->GetNarrowCopy();
  return narrow == nullptr ? 0 : narrow->count;
}

// Tests the length rather than IsEmptyRep(), because a heap block set to an empty text in place
// keeps its room and has length 0.
bool QALUnicodeString::IsEmpty() const { return m_rep == nullptr || m_rep->Length() == 0; }

std::int32_t QALUnicodeString::GetHash() const { return m_rep == nullptr ? 0 : m_rep->Hash(); }

// The view points into the representation or its copy and ends with the next change of the string.
std::u16string_view QALUnicodeString::UTF16View() const {
  const char16_t* units = nullptr;
  std::int32_t count = 0;
  ToUTF16(&units, &count, *this);
  return {units, static_cast<std::size_t>(count)};
}

std::string QALUnicodeString::ToStdString() const {
  // The converted text may lie in this buffer, so it has to live until the std::string has copied
  // it.
  QALSysGrowableBuffer buffer;
  const char* text = nullptr;
  std::int32_t length = 0;
  ToUTF8(&text, &length, *this, buffer);
  return std::string(text, static_cast<std::size_t>(length));
}

// Turns the string itself narrow and returns its bytes. Other strings that shared the wide block
// keep it, as this one just releases its reference.
const char* QALUnicodeString::ToNarrowStorage() {
  if (m_rep == nullptr) {
    m_rep = QALInterUnicodeString::Empty();
  }
  if (!m_rep->IsWide()) {
    return m_rep->Chars();
  }
  const char16_t* units = m_rep->Units();
  const std::int32_t count = m_rep->Length();
  // ASCII units become bytes one for one, which needs neither the code page nor the cached copy.
  const bool ascii = std::all_of(units, units + count, [](char16_t u) { return u < 0x80; });
  QALInterUnicodeString* narrow;
  if (ascii) {
    narrow = QALInterUnicodeString::AllocNarrow(count);
    std::copy(units, units + count, narrow->Chars());
  } else {
    if (QALStringCheckArmed() && !CodePage().IsUTF8() && !WarningSuppressed()) {
      PrintCorruptionWarning();
    }
    // The text goes through the code page; what the page lacks becomes '?',
    // and the result is kept even when the check dislikes it.
    const QALInterUnicodeCopy* copy = m_rep->GetNarrowCopy();
    narrow = QALInterUnicodeString::AllocNarrow(copy == nullptr ? 0 : copy->count);
    if (!narrow->IsEmptyRep()) {
      std::memcpy(narrow->Chars(), copy->Chars(), static_cast<std::size_t>(copy->count));
    }
  }
  // Must come after the copying, because `units` and the narrow copy belong to the block released
  // here.
  m_rep->Release();
  m_rep = narrow;
  return m_rep->Chars();
}

// ---- UTF-8 and UTF-16 --------------------------------------------------------

void QALUnicodeString::ToUTF8(const char** text, std::int32_t* length, const QALUnicodeString& string,
                              QALSysGrowableBuffer& buffer) {
  *text = "";
  *length = 0;
  // The result points into the string when its bytes already are UTF-8, else into `buffer`, so the
  // caller must keep both alive and unchanged while using it.
  QALInterUnicodeString* rep = string.m_rep;
  if (rep == nullptr || rep->Length() == 0) {
    return;
  }
  if (CodePage().IsUTF8()) {
    if (!rep->IsWide()) {
      *text = rep->Chars();
      *length = rep->Length();
      return;
    }
    // A narrow copy already built is UTF-8 too: hand it out without copying.
    if (const QALInterUnicodeCopy* narrow = rep->GetCopyIfBuilt()) {
      *text = narrow->Chars();
      *length = narrow->count;
      return;
    }
  }
  const char16_t* units = nullptr;
  std::int32_t count = 0;
  ToUTF16(&units, &count, string);
  // Four bytes per unit is an upper bound: a single unit needs at most 3, and a surrogate pair
  // needs 4 for its two units. The extra byte is the NUL, so 10 units ask for 41 bytes.
  char* out = buffer.Request(4 * static_cast<std::size_t>(count) + 1);
  if (out == nullptr) {
    return;
  }
  char* end = ZYLSysUTF16ToUTF8(units, units + count, out);
  *end = '\0';
  *text = out;
  *length = static_cast<std::int32_t>(end - out);
}

// Used in two calls: a null destination asks for the size to reserve, a second call writes the
// bytes. No NUL is written, and the second call's `length` is the real count, which may be below
// the size reported before.
std::int32_t QALUnicodeString::CopyUTF8(char* destination, std::int32_t* length) const {
  *length = 0;
  if (m_rep == nullptr || m_rep->Length() == 0) {
    return 0;
  }
  // Stays null when no UTF-8 bytes are at hand; the code below then converts from UTF-16.
  const char* bytes = nullptr;
  std::int32_t byteCount = 0;
  if (CodePage().IsUTF8()) {
    if (!m_rep->IsWide()) {
      bytes = m_rep->Chars();
      byteCount = m_rep->Length();
    } else if (const QALInterUnicodeCopy* narrow = m_rep->GetCopyIfBuilt()) {
      bytes = narrow->Chars();
      byteCount = narrow->count;
    }
  }
  const char16_t* units = nullptr;
  std::int32_t count = 0;
  if (bytes == nullptr) {
    ToUTF16(&units, &count, *this);
  }
  if (destination == nullptr) {
    // The exact size is the base of the reported one: 5 bytes report 7, 8 report 8 and 9 report
    // 15.
    std::size_t exact = static_cast<std::size_t>(byteCount);
    if (bytes == nullptr) {
      ZYLSysUTF8LengthOfUTF16(units, units + count, &exact);
    }
    // The size a caller reserves: the next multiple of 8, less the NUL.
    const std::size_t reported = exact == 0 ? 0 : std::max(exact, ((exact + 7) & ~std::size_t{7}) - 1);
    *length = static_cast<std::int32_t>(std::min<std::size_t>(reported, std::numeric_limits<std::int32_t>::max()));
    return 0;
  }
  if (bytes != nullptr) {
    std::memcpy(destination, bytes, static_cast<std::size_t>(byteCount));
    *length = byteCount;
  } else {
    *length = static_cast<std::int32_t>(ZYLSysUTF16ToUTF8(units, units + count, destination) - destination);
  }
  return 0;
}

// `units` does not become null: a null representation or a failed conversion gives u"" with count
// 0.
void QALUnicodeString::ToUTF16(const char16_t** units, std::int32_t* count, const QALUnicodeString& string) {
  *units = u"";
  *count = 0;
  QALInterUnicodeString* rep = string.m_rep;
  if (rep == nullptr) {
    return;
  }
  if (rep->IsWide()) {
    *units = rep->Units();
    *count = rep->Length();
    return;
  }
  if (const QALInterUnicodeCopy* wide = rep->GetWideCopy()) {
    *units = wide->Units();
    *count = wide->count;
  }
}

std::int32_t QALUnicodeString::SetFromUTF8(const char* bytes, std::int32_t length) {
  if (m_rep == nullptr) {
    return 0;
  }
  if (bytes == nullptr || length <= 0) {
    m_rep->Release();
    m_rep = QALInterUnicodeString::Empty();
    return 0;
  }
  if (CodePage().IsUTF8()) {
    m_rep = m_rep->SetChars(bytes, length);
    return 0;
  }
  // Outside UTF-8 mode the text is kept as UTF-16: at most one unit per byte.
  QALInterUnicodeString* target = m_rep;
  // Room is reserved by byte count, which is enough: a 2-byte character gives 1 unit and a 4-byte
  // one gives 2. The true length is set after decoding.
  if (!target->IsWritable(true, length)) {
    target = QALInterUnicodeString::AllocWide(length);
    if (target->IsEmptyRep()) {
      m_rep->Release();
      m_rep = target;
      return 0;
    }
  }
  const char16_t* end = ZYLSysUTF8ToUTF16(bytes, bytes + length, target->Units());
  target->SetLength(static_cast<std::int32_t>(end - target->Units()));
  target->DropCopy();
  target->MarkChanged();
  if (target != m_rep) {
    // Released after decoding, since `bytes` may point into the old block.
    m_rep->Release();
    m_rep = target;
  }
  return 0;
}

// Converts on the first call and returns the same pointer afterwards. The string must outlive this
// object and stay unchanged, as a later change is not picked up.
const char* QALUnicodeStringToUTF8::Get() {
  if (m_text == nullptr) {
    QALUnicodeString::ToUTF8(&m_text, &m_length, *m_string, m_buffer);
  }
  return m_text;
}
