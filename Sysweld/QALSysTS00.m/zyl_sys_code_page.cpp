/*
 * Converts text between UTF-16 and the process's code page, which is UTF-8, a page iconv knows, or
 * an identity mapping of bytes to U+0000 to U+00FF. Init picks the page and a matching decoder and
 * encoder; ToUTF16, ToUTF16Chunk and FromUTF16 call through these pointers, while DecodeChar
 * chooses its own path. One object is shared by the process: Get builds it on first use and
 * OnNLSReady replaces it. Conversions of a whole text need room for a terminating zero and fail
 * with -1 rather than cut the text.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_code_page.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Sysweld/QALSysTS00.m/qal_sys_utf.h"

namespace {

// The byte order is named because iconv's plain "UTF-16" may write a byte order mark, which would
// land in the caller's buffer as an extra unit.
constexpr const char* kUTF16Name = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// One iconv conversion descriptor. A descriptor keeps shift state, so each
// conversion opens its own instead of sharing one between threads.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (Valid()) {
      iconv_close(m_cd);
    }
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return m_cd; }

 private:
  iconv_t m_cd;
};

// The iconv name of a Windows code page number; empty when iconv lacks it.
std::string IconvNameOf(std::uint32_t number) {
  std::string name;
  if (number >= 28591 && number <= 28606) {
    name = "ISO-8859-" + std::to_string(number - 28590);
  } else if (number == 20127) {
    name = "ASCII";
  } else if (number == 20866) {
    name = "KOI8-R";
  } else if (number == 21866) {
    name = "KOI8-U";
  } else if (number == 54936) {
    name = "GB18030";
  } else if (number == 51932 || number == 20932) {
    name = "EUC-JP";
  } else if (number > 0 && number < 65536) {
    name = "CP" + std::to_string(number);
  }
  // Only an attempt to open the page tells whether this iconv has it. Init takes an empty name as
  // the sign to fall back to identity.
  if (!name.empty() && !IconvHandle(kUTF16Name, name.c_str()).Valid()) {
    name.clear();
  }
  return name;
}

void PutUnit(char*& out, char16_t unit) {
  std::memcpy(out, &unit, sizeof unit);
  out += sizeof unit;
}

// Decodes [source, source + count) through iconv into at most `capacity`
// units. Bytes the page cannot read, and a character cut by the end, become
// U+FFFD. With `partial`, stops before the first character that does not fit
// and reports what was consumed; without, a short capacity fails (-1).
std::int32_t IconvDecode(const ZYLSysCodePage& page, const char* source, std::size_t count, char16_t* destination,
                         std::size_t capacity, bool partial, std::size_t* consumed) {
  IconvHandle cd(kUTF16Name, page.IconvName().c_str());
  if (!cd.Valid()) {
    return -1;
  }
  char* in = const_cast<char*>(source);
  std::size_t inLeft = count;
  char* out = reinterpret_cast<char*>(destination);
  std::size_t outLeft = capacity * sizeof(char16_t);
  while (inLeft > 0) {
    // Success means all input was read. On failure iconv has already moved the pointers past what
    // it converted, so the loop goes on from the offending byte.
    if (iconv(cd.Get(), &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1)) {
      break;
    }
    const int error = errno;
    // A bad byte with no room left for its U+FFFD counts as a full buffer too, so a partial
    // conversion leaves that byte for the next chunk.
    if (error == E2BIG || ((error == EILSEQ || error == EINVAL) && outLeft < sizeof(char16_t))) {
      if (!partial) {
        return -1;
      }
      break;
    }
    if (error != EILSEQ && error != EINVAL) {
      return -1;
    }
    PutUnit(out, 0xFFFD);
    outLeft -= sizeof(char16_t);
    // Skipping a single unreadable byte lets decoding resume at the very next one. A cut character
    // ends the input, so all that is left goes for one U+FFFD.
    const std::size_t skip = error == EILSEQ ? 1 : inLeft;  // EINVAL: the end cuts a character
    in += skip;
    inLeft -= skip;
  }
  *consumed = static_cast<std::size_t>(in - source);
  return static_cast<std::int32_t>((out - reinterpret_cast<char*>(destination)) / sizeof(char16_t));
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The process object and the objects it replaced. Replaced objects are kept
// until the process ends: readers load the pointer without a lock and may
// still be converting through an older object.
std::atomic<ZYLSysCodePage*> g_current{nullptr};

std::vector<std::unique_ptr<ZYLSysCodePage>>& Replaced() {
  static std::vector<std::unique_ptr<ZYLSysCodePage>> replaced;
  return replaced;
}
std::mutex& ReplacedMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

ZYLSysCodePage::ZYLSysCodePage() : m_decoder(&IdentityToUC2), m_encoder(&IdentityFromUC2) {}

ZYLSysCodePage::~ZYLSysCodePage() = default;

std::unique_ptr<ZYLSysCodePage> ZYLSysCodePage::Build(const ZYLSysCodePageSetup& setup) {
  auto page = std::make_unique<ZYLSysCodePage>();
  // Set before Init, which replaces it with 4 when the page is UTF-8.
  page->SetMaxBytesPerChar(setup.maxBytesPerChar);
  page->Init(setup.codePage.c_str(), setup.lang.empty() ? nullptr : setup.lang.c_str());
  return page;
}

// Threads that arrive together at first use may each build an object; the exchange lets a single
// one through and the others drop theirs. The caller does not own the result, which stays usable
// after a later OnNLSReady because that call only sets the old object aside.
ZYLSysCodePage* ZYLSysCodePage::Get() {
  ZYLSysCodePage* current = g_current.load(std::memory_order_acquire);
  if (current != nullptr) {
    return current;
  }
  std::unique_ptr<ZYLSysCodePage> fresh = Build(ZYLSysCodePageBootstrap());
  if (g_current.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) {
    return fresh.release();
  }
  return current;  // another thread published first; ours goes
}

// If a first Get races with this call, the setup still wins: either Get's exchange finds a pointer
// already there, or the exchange here replaces Get's object. Threads holding the earlier pointer
// go on with the earlier page until they call Get again.
void ZYLSysCodePage::OnNLSReady(const ZYLSysCodePageSetup& setup) {
  std::unique_ptr<ZYLSysCodePage> fresh = Build(setup);
  ZYLSysCodePage* old = g_current.exchange(fresh.release(), std::memory_order_acq_rel);
  if (old != nullptr) {
    std::lock_guard<std::mutex> lock(ReplacedMutex());
    Replaced().emplace_back(old);
  }
}

// Null, text that is not a number and pages iconv lacks all end as identity, with number 0 and
// locale name "C", whatever lang says. For example, "1252" gives number 1252 and, if iconv has it,
// the iconv name CP1252.
void ZYLSysCodePage::Init(const char* codePage, const char* lang) {
  m_runtimeLocaleName = "C";
  m_utf8 = false;
  std::uint32_t number = 0;
  std::string iconvName;
  if (codePage != nullptr) {
    number = std::strcmp(codePage, "UTF-8") == 0
                 ? static_cast<std::uint32_t>(kUTF8CodePage)
                 : static_cast<std::uint32_t>(std::strtoul(codePage, nullptr, 10));
    if (number != static_cast<std::uint32_t>(kUTF8CodePage)) {
      iconvName = IconvNameOf(number);
    }
  }
  const bool accepted = number == static_cast<std::uint32_t>(kUTF8CodePage) || !iconvName.empty();
  if (!accepted) {
    m_name = "Identity";
    m_number = 0;
    m_iconvName.clear();
    m_decoder = &IdentityToUC2;
    m_encoder = &IdentityFromUC2;
    return;
  }
  m_number = static_cast<std::int32_t>(number);
  m_utf8 = number == static_cast<std::uint32_t>(kUTF8CodePage);
  if (m_utf8) {
    m_maxBytesPerChar = 4;
    m_iconvName.clear();
    m_decoder = &UTF8toUC2;
    m_encoder = &UC2toUTF8;
  } else {
    m_iconvName = iconvName;
    m_decoder = &CPtoUC2;
    m_encoder = &UC2toCP;
  }
  if (lang != nullptr) {
    m_runtimeLocaleName = ZYLSysCodePageRuntimeLocaleName(lang).substr(0, kRuntimeLocaleNameSize - 1);
  }
  // The name keeps the spelling given, so "1252" and not "CP1252". codePage is not null here,
  // since null leaves number 0 and returned above.
  m_name = codePage;
}

// ---- UTF-8 ---------------------------------------------------------------

std::int32_t ZYLSysCodePage::UTF8toUC2(const ZYLSysCodePage&, const char** source, std::int32_t* sourceBytes,
                                       char16_t* destination, std::int32_t capacity, bool chunk) {
  if (source == nullptr || sourceBytes == nullptr || destination == nullptr) {
    return -1;
  }
  if (chunk) {
    if (*source == nullptr || *sourceBytes < 0) {
      return -1;
    }
    const std::int32_t written = ZYLSysUTF8ToUTF16Bounded(source, sourceBytes, destination, capacity);
    // Nothing written while source still points at bytes means no progress, reported as failure so
    // that a caller's loop cannot spin.
    return written == 0 && *source != nullptr ? -1 : written;
  }
  if (capacity < 1) {
    return -1;
  }
  const char* bytes = *source;
  const std::int32_t count = bytes == nullptr || *sourceBytes < 0 ? 0 : *sourceBytes;
  if (count >= capacity) {
    // The bytes could need more units than there is room for: count first.
    const char* cursor = bytes;
    std::int32_t left = count;
    // Six bytes holding two three-byte characters need 2 units and so fit a capacity of 3,
    // terminator included.
    if (ZYLSysUTF8ToUTF16Bounded(&cursor, &left, nullptr, 0) >= capacity) {
      return -1;
    }
  }
  char16_t* end = ZYLSysUTF8ToUTF16(bytes, bytes + count, destination);
  *end = 0;
  return static_cast<std::int32_t>(end - destination);
}

std::int32_t ZYLSysCodePage::UC2toUTF8(const ZYLSysCodePage&, const char16_t* units, std::int32_t count,
                                       char* destination, std::int32_t capacity, std::int32_t* byteCount) {
  if (destination == nullptr || capacity < 1) {
    return -1;
  }
  if (units == nullptr || count < 0) {
    count = 0;
  }
  // One unit takes at most 3 bytes, since a surrogate pair spends 2 units on 4. Ten units thus fit
  // capacity 31 without measuring, while capacity 30 needs the exact length. The product is formed
  // in 64 bits because count * 3 can overflow 32.
  if (static_cast<std::int64_t>(count) * 3 >= capacity) {
    std::size_t needed = 0;
    ZYLSysUTF8LengthOfUTF16(units, units + count, &needed);
    if (needed >= static_cast<std::size_t>(capacity)) {
      return -1;
    }
  }
  char* end = ZYLSysUTF16ToUTF8(units, units + count, destination);
  *end = '\0';
  *byteCount = static_cast<std::int32_t>(end - destination);
  return 0;
}

// ---- Pages through iconv ---------------------------------------------------

std::int32_t ZYLSysCodePage::CPtoUC2(const ZYLSysCodePage& page, const char** source, std::int32_t* sourceBytes,
                                     char16_t* destination, std::int32_t capacity, bool chunk) {
  if (source == nullptr || sourceBytes == nullptr || destination == nullptr) {
    return -1;
  }
  const char* bytes = *source;
  if (!chunk) {
    if (capacity < 1) {
      return -1;
    }
    std::size_t consumed = 0;
    const std::size_t count = bytes == nullptr || *sourceBytes < 0 ? 0 : static_cast<std::size_t>(*sourceBytes);
    const std::int32_t units =
        count == 0 ? 0 : IconvDecode(page, bytes, count, destination, static_cast<std::size_t>(capacity - 1), false,
                                     &consumed);
    if (units < 0) {
      return -1;
    }
    destination[units] = 0;
    return units;
  }
  if (bytes == nullptr || *sourceBytes < 0 || capacity < 0) {
    if (capacity > 0) {
      destination[0] = 0;
    }
    return -1;
  }
  // A chunk ends at a NUL byte: the caller's byte count is then wrong.
  const std::size_t count = static_cast<std::size_t>(*sourceBytes);
  const void* nul = std::memchr(bytes, 0, count);
  const std::size_t span = nul == nullptr ? count : static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
  // A NUL that is the last counted byte passes silently: "ab" with count 3 has span 2, and 3 < 3
  // is false. Count 5 with a NUL at index 2 gives 3 < 5 and the warning.
  if (nul != nullptr && span + 1 < count) {
    std::fputs(
        "WARNING: ZYLSysCodePage::_CPtoUC2 SrcSize parameter is invalid (a null character has been encountered in "
        "between the string).\n",
        stdout);
    std::fflush(stdout);
  }
  std::size_t consumed = 0;
  const std::int32_t units =
      span == 0 ? 0 : IconvDecode(page, bytes, span, destination, static_cast<std::size_t>(capacity), true, &consumed);
  if (units < 0) {
    return -1;
  }
  *sourceBytes -= static_cast<std::int32_t>(consumed);
  *source = *sourceBytes == 0 ? nullptr : bytes + consumed;
  // With room for one unit and a character that needs two, nothing can be written; -1 keeps this
  // apart from the end of the text.
  if (*source != nullptr && units == 0) {
    return -1;
  }
  return units;
}

std::int32_t ZYLSysCodePage::UC2toCP(const ZYLSysCodePage& page, const char16_t* units, std::int32_t count,
                                     char* destination, std::int32_t capacity, std::int32_t* byteCount) {
  if (destination == nullptr || capacity < 1) {
    return -1;
  }
  if (units == nullptr || count <= 0) {
    destination[0] = '\0';
    *byteCount = 0;
    return 0;
  }
  IconvHandle cd(page.IconvName().c_str(), kUTF16Name);
  if (!cd.Valid()) {
    return -1;
  }
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(units));
  std::size_t inLeft = static_cast<std::size_t>(count) * sizeof(char16_t);
  char* out = destination;
  std::size_t outLeft = static_cast<std::size_t>(capacity - 1);
  while (inLeft > 0) {
    if (iconv(cd.Get(), &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1)) {
      break;
    }
    const int error = errno;
    // Having no room for the replacement '?' fails just like a full buffer, so the output is never
    // cut short.
    if (error == E2BIG || outLeft == 0) {
      return -1;
    }
    if (error != EILSEQ && error != EINVAL) {
      return -1;
    }
    // A character the page lacks (or a lone surrogate) becomes '?'; never a
    // look-alike.
    *out++ = '?';
    --outLeft;
    char16_t unit;
    std::memcpy(&unit, in, sizeof unit);
    std::size_t skip = sizeof(char16_t);
    // Both halves of a pair are skipped together, so U+1F600 on a page without it gives one '?'
    // and not two.
    if (IsHigh(unit) && inLeft >= 2 * sizeof(char16_t)) {
      char16_t next;
      std::memcpy(&next, in + sizeof unit, sizeof next);
      if (IsLow(next)) {
        skip = 2 * sizeof(char16_t);
      }
    }
    in += std::min(skip, inLeft);
    inLeft -= std::min(skip, inLeft);
  }
  // Stateful pages end in their initial shift state.
  if (iconv(cd.Get(), nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1)) {
    // The null input asked iconv for its reset sequence, which needs room too; without that room
    // the whole conversion fails.
    return -1;
  }
  *out = '\0';
  *byteCount = static_cast<std::int32_t>(out - destination);
  return 0;
}

// ---- Identity --------------------------------------------------------------

std::int32_t ZYLSysCodePage::IdentityToUC2(const ZYLSysCodePage&, const char** source, std::int32_t* sourceBytes,
                                           char16_t* destination, std::int32_t capacity, bool chunk) {
  if (source == nullptr || sourceBytes == nullptr || destination == nullptr) {
    return -1;
  }
  // Unsigned, so byte 0xE9 becomes U+00E9; a signed char would be widened to 0xFFE9.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(*source);
  const std::int32_t count = bytes == nullptr || *sourceBytes < 0 ? 0 : *sourceBytes;
  if (!chunk) {
    if (capacity < 1 || count >= capacity) {
      return -1;
    }
    std::copy(bytes, bytes + count, destination);
    destination[count] = 0;
    return count;
  }
  if (bytes == nullptr || capacity < 0) {
    return -1;
  }
  const std::int32_t taken = std::min(count, capacity);
  std::copy(bytes, bytes + taken, destination);
  *sourceBytes -= taken;
  *source = *sourceBytes == 0 ? nullptr : *source + taken;
  return taken == 0 && *source != nullptr ? -1 : taken;
}

std::int32_t ZYLSysCodePage::IdentityFromUC2(const ZYLSysCodePage&, const char16_t* units, std::int32_t count,
                                             char* destination, std::int32_t capacity, std::int32_t* byteCount) {
  if (destination == nullptr || capacity < 1) {
    return -1;
  }
  if (units == nullptr || count < 0) {
    count = 0;
  }
  if (count >= capacity) {
    return -1;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    // The page holds U+0000 to U+00FF; anything else it lacks.
    destination[i] = units[i] <= 0xFF ? static_cast<char>(units[i]) : '?';
  }
  destination[count] = '\0';
  *byteCount = count;
  return 0;
}

// ---- Single characters and the object's conversions ------------------------

std::int32_t ZYLSysCodePage::DecodeChar(char32_t* codePoint, const char** source, std::int32_t* byteCount) const {
  // The result is the number of UTF-16 units the character needs, 1 or 2. 0 means that no
  // character came out, because the input was empty or unreadable bytes were dropped, so 0 alone
  // does not mark the end of the text.
  const char* p = *source;
  if (p == nullptr || *byteCount == 0) {
    return 0;
  }
  const std::size_t available =
      *byteCount < 0 ? std::strlen(p) : static_cast<std::size_t>(*byteCount);  // -1: up to the NUL
  const auto consume = [&](std::size_t n) {
    *source = p + n;
    // A count of -1 stays -1, so the next call measures up to the NUL again.
    if (*byteCount > 0) {
      *byteCount -= static_cast<std::int32_t>(n);
    }
  };
  if (available == 0 || *p == '\0') {
    *codePoint = 0;
    // The NUL itself is consumed, so with a count of -1 source now points past the terminator; the
    // caller has to stop at code point 0.
    consume(1);
    return 1;
  }
  if (m_utf8) {
    const char* cursor = p;
    const char32_t code = ZYLSysUTF8NextChar(&cursor, p + available);
    consume(static_cast<std::size_t>(cursor - p));
    if (code == 0) {
      return 0;  // ill-formed bytes at the end, dropped
    }
    *codePoint = code;
    return code < 0x10000 ? 1 : 2;
  }
  if (m_iconvName.empty()) {
    *codePoint = static_cast<unsigned char>(*p);
    consume(1);
    return 1;
  }
  // Widen the window until iconv sees one whole character.
  for (std::size_t length = 1; length <= std::min<std::size_t>(available, 4); ++length) {
    // A fresh descriptor for each length, since a failed try may leave shift state behind. On page
    // 932 the bytes 83 41 fail with EINVAL at length 1 and give U+30A2 at length 2.
    IconvHandle cd(kUTF16Name, m_iconvName.c_str());
    char16_t units[2];
    char* in = const_cast<char*>(p);
    std::size_t inLeft = length;
    char* out = reinterpret_cast<char*>(units);
    std::size_t outLeft = sizeof units;
    if (!cd.Valid()) {
      break;
    }
    if (iconv(cd.Get(), &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0) {
      const char16_t* u = units;
      const char16_t* end = reinterpret_cast<char16_t*>(out);
      if (u == end) {
        continue;  // a shift sequence: the character is further on
      }
      *codePoint = ZYLSysUTF16NextCodePoint(&u, end);
      consume(length);
      return *codePoint < 0x10000 ? 1 : 2;
    }
    // EINVAL asks for more bytes; any other error ends the search, as a wider window starts with
    // the same bytes.
    if (errno != EINVAL) {
      break;
    }
  }
  // One byte is passed over so that a caller's loop moves on; codePoint keeps its old value.
  consume(1);
  return 0;
}

std::int32_t ZYLSysCodePage::DecodeCharToUTF16(char16_t destination[2], const char** source,
                                               std::int32_t* byteCount) const {
  char32_t code = 0;
  const std::int32_t units = DecodeChar(&code, source, byteCount);
  if (units == 1) {
    destination[0] = static_cast<char16_t>(code);
  } else if (units == 2) {
    ZYLSysUTF32ToUTF16(&code, &code + 1, destination);
  }
  return units;
}

// bytes and byteCount are the method's own copies, so the decoder may move them without the caller
// noticing. The unit count comes back through unitCount, which is written on success only; the
// result is just 0 or -1.
std::int32_t ZYLSysCodePage::ToUTF16(const char* bytes, std::int32_t byteCount, char16_t* destination,
                                     std::int32_t capacity, std::int32_t* unitCount) const {
  if (bytes != nullptr && byteCount < 0) {
    byteCount = static_cast<std::int32_t>(std::strlen(bytes));
  }
  const std::int32_t units = m_decoder(*this, &bytes, &byteCount, destination, capacity, false);
  if (units < 0) {
    return -1;
  }
  *unitCount = units;
  return 0;
}

// Unlike ToUTF16, this returns the unit count itself, moves the caller's source and byteCount on
// for the next call, and does not replace a negative byteCount by the string's length.
std::int32_t ZYLSysCodePage::ToUTF16Chunk(const char** source, std::int32_t* byteCount, char16_t* destination,
                                          std::int32_t capacity) const {
  const std::int32_t units = m_decoder(*this, source, byteCount, destination, capacity, true);
  // Null is the sign that the input is used up, set here whichever decoder ran.
  if (*byteCount == 0) {
    *source = nullptr;
  }
  return units;
}

// All three encoders take null units as empty text, return 0 or -1, and write byteCount only on
// success.
std::int32_t ZYLSysCodePage::FromUTF16(const char16_t* units, std::int32_t count, char* destination,
                                       std::int32_t capacity, std::int32_t* byteCount) const {
  return m_encoder(*this, units, count, destination, capacity, byteCount);
}

// Looks the page up on each call, so a page set by OnNLSReady takes effect with the next
// conversion.
std::int32_t ZYLSysUTF16ToCodePage(const char16_t* units, std::int32_t count, char* destination,
                                   std::int32_t capacity, std::int32_t* length) {
  return ZYLSysCodePage::Get()->FromUTF16(units, count, destination, capacity, length);
}
