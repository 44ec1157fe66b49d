#include "Sysweld/QALSysTS00.m/qal_unicode_char.h"

#include <locale.h>
#include <wctype.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/qal_sys_utf.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_debug_switches.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_nls.h"
#include "platform/environment.h"

namespace {

// The locales case mapping has gone through. A set-up happens once or twice
// per process, so every locale built is kept for the process's life: a reader
// that loaded the current one may keep using it without a reference count.
struct CaseLocale {
  std::string name;
  locale_t handle;
};

std::mutex g_localesMutex;  // guards Locales()
// Never destroyed: a static destructor that maps case at exit still finds its
// locale.
std::vector<CaseLocale*>& Locales() {
  static auto* locales = new std::vector<CaseLocale*>;
  return *locales;
}
std::atomic<const CaseLocale*> g_current{nullptr};

// Bit c of word c / 64: the locale's upper (lower) case of ASCII c is ASCII.
std::atomic<std::uint64_t> g_upperTable[2];
std::atomic<std::uint64_t> g_lowerTable[2];

bool TableBit(const std::atomic<std::uint64_t>* table, unsigned int c) {
  return (table[c >> 6].load(std::memory_order_relaxed) >> (c & 63)) & 1;
}

const CaseLocale* FindOrBuildLocale(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_localesMutex);
  for (const CaseLocale* known : Locales()) {
    if (known->name == name) return known;
  }
  locale_t handle = newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (handle == static_cast<locale_t>(nullptr)) return nullptr;
  Locales().push_back(new CaseLocale{name, handle});
  return Locales().back();
}

// The locale of the current set-up, setting the national language up when
// nothing has applied one yet: its ready callback (ZYLStringCaseBuildTables)
// publishes the locale. While that set-up is still running on this thread,
// or when it applied none, its locale (or C.UTF-8) is used without
// publishing it, so the ready callback still builds the tables.
const CaseLocale* CurrentLocale() {
  const CaseLocale* current = g_current.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  const std::shared_ptr<ZYLSysNLSCore> nls = ZYLSysNLSCore::Get();
  current = g_current.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  if (nls && !nls->RuntimeLocale().empty()) {
    if (const CaseLocale* applied = FindOrBuildLocale(nls->RuntimeLocale())) return applied;
  }
  return FindOrBuildLocale("C.UTF-8");
}

// The test harness's trace of characters the fast paths do not cover; only
// inside the harness is there a print function.
void Track(int kind, unsigned int value) {
  if (const ZYLSysPrintfFunction print = ZYLSysPrintf()) {
    print("TrackQALUnicodeChar<%d>(%d)\n", kind, static_cast<int>(value));
  }
}

unsigned int MapThroughLocale(const CaseLocale* locale, unsigned int code, bool upper) {
  // towlower_l/towupper_l give the one-to-one mapping; code points that are
  // not characters (above U+10FFFF) have no case.
  if (locale == nullptr || code > 0x10FFFF) return code;
  const wint_t mapped = upper ? towupper_l(static_cast<wint_t>(code), locale->handle)
                              : towlower_l(static_cast<wint_t>(code), locale->handle);
  return mapped == 0 ? code : static_cast<unsigned int>(mapped);
}

}  // namespace

QALUnicodeChar::QALUnicodeChar(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  if (value < 0x80) {
    code_ = value;
    narrow_[0] = byte;
  } else {
    BuildFromChars(&byte, 1);
  }
}

int QALUnicodeChar::BuildFromChars(const char* bytes, int length) {
  std::memset(narrow_, 0, sizeof narrow_);
  if (length == -1 && bytes != nullptr && static_cast<unsigned char>(bytes[0]) >= 0x80) Track(0, 0);
  char32_t code = 0;
  std::size_t used = 0;
  if (bytes != nullptr && length != 0) {
    // Up to the NUL: at most the four bytes of the longest character; the
    // decoder checks each byte before it reads the next, so it stops at the NUL.
    const char* cursor = bytes;
    if (ZYLSysUTF8DecodeStrict(&cursor, bytes + (length < 0 ? 4 : length), &code) == ZYLSysUTF8DecodeOk) {
      used = static_cast<std::size_t>(cursor - bytes);
    }
  }
  if (used == 0 || code == '?') {
    code_ = '?';
    narrow_[0] = '?';
    return 1;
  }
  code_ = code;
  std::memcpy(narrow_, bytes, used);
  return 0;
}

bool ZYLStringCaseUseOwnMapping() {
  static const bool useOwn = [] {
    std::string value;
    return !platform::GetEnvironmentVariable("ZYLStringCaseUnicode_NoCRTBugBypass", value);
  }();
  return useOwn;
}

unsigned int ZYLStringCaseToLower(unsigned int code) {
  if (code < 128 && TableBit(g_lowerTable, code)) return (code >= 'A' && code <= 'Z') ? code + 32 : code;
  return MapThroughLocale(CurrentLocale(), code, false);
}

unsigned int ZYLStringCaseToUpper(unsigned int code) {
  if (code < 128 && TableBit(g_upperTable, code)) return (code >= 'a' && code <= 'z') ? code - 32 : code;
  return MapThroughLocale(CurrentLocale(), code, true);
}

unsigned int ZYLStringCaseMapLower(unsigned int code) {
  if (ZYLStringCaseUseOwnMapping() || code > 0xFFFF) return ZYLStringCaseToLower(code);
  return static_cast<unsigned int>(towlower(static_cast<wint_t>(code)));
}

unsigned int ZYLStringCaseMapUpper(unsigned int code) {
  if (ZYLStringCaseUseOwnMapping() || code > 0xFFFF) return ZYLStringCaseToUpper(code);
  return static_cast<unsigned int>(towupper(static_cast<wint_t>(code)));
}

bool ZYLStringCaseBuildTables(const char* localeName) {
  const std::string name = localeName != nullptr ? localeName : "";
  const CaseLocale* locale = name.empty() ? nullptr : FindOrBuildLocale(name);
  const bool applied = locale != nullptr;
  if (!applied) locale = FindOrBuildLocale("C.UTF-8");
  // The locale is published before the tables change: a character whose bit
  // is still clear asks the locale, which answers what the table would.
  g_current.store(locale, std::memory_order_release);
  for (auto* table : {g_upperTable, g_lowerTable}) {
    table[0].store(0, std::memory_order_relaxed);
    table[1].store(0, std::memory_order_relaxed);
  }
  for (bool upper : {true, false}) {
    std::atomic<std::uint64_t>* table = upper ? g_upperTable : g_lowerTable;
    for (unsigned int c = 0; c < 128; ++c) {
      const unsigned int mapped = MapThroughLocale(locale, c, upper);
      if (mapped < 0x80) {
        table[c >> 6].fetch_or(std::uint64_t{1} << (c & 63));
      } else {
        Track(30, mapped);
      }
    }
  }
  return applied;
}

const char* ZYLStringCaseLocaleName() {
  const CaseLocale* current = g_current.load(std::memory_order_acquire);
  return current != nullptr ? current->name.c_str() : "";
}

bool ZYLStringCaseAsciiLowerByTable(unsigned int c) { return c < 128 && TableBit(g_lowerTable, c); }

bool ZYLStringCaseAsciiUpperByTable(unsigned int c) { return c < 128 && TableBit(g_upperTable, c); }
