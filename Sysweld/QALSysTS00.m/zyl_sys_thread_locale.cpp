/*
 * Captures the calling thread's numeric and monetary conventions as UTF-16 texts, and switches a
 * thread between a locale of its own and the global one. ThreadLC chooses by mode: per-thread it
 * records just the locale handle and GetDecimalPoint reads the point later, while in global mode
 * it copies localeconv's answer at once. Both paths store through StoreUnits, which places a text
 * in the record's arena or on its heap. A thread_local holder owns the locale made by the switch,
 * so a record's first GetDecimalPoint call has to come before the thread leaves per-thread mode.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_thread_locale.h"

#include <langinfo.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_nls.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_rw_lock.h"
#include "platform/utf8.h"

namespace {

// Serialises the copies of localeconv's shared answer in global mode.
ZYLSysRWLock& LocaleLock() {
  // Built on the first call, so the lock is ready even for a caller that runs during static
  // initialisation.
  static ZYLSysRWLock lock;
  return lock;
}

// The locale this thread made for itself, freed when the thread leaves
// per-thread mode or ends.
struct OwnThreadLocale {
  locale_t locale = nullptr;
  ~OwnThreadLocale() {
    if (locale != nullptr) {
      // A locale still installed on the thread must not be freed, so the thread returns to the
      // global one first.
      if (uselocale(nullptr) == locale) uselocale(LC_GLOBAL_LOCALE);
      freelocale(locale);
    }
  }
};

thread_local OwnThreadLocale t_ownLocale;

}  // namespace

LConv::LConv() = default;
LConv::~LConv() = default;

void LConv::Reset() {
  // The slots point into the heap texts and the arena, so all three are cleared together.
  heap_.clear();
  for (auto& slot : slots_) slot = nullptr;
  used_ = 0;
  threadLocale_ = nullptr;
}

void LConv::StoreUnits(Field field, const char16_t* units, std::size_t count) {
  const std::size_t needed = count + 1;  // with the terminator
  char16_t* target = nullptr;
  // A text needs its length plus one: one unit takes 2, while 300 units need 301 and go to the
  // heap. The heap path leaves used_ alone, so later short texts can still use the arena.
  if (kArenaUnits - used_ >= needed) {
    target = arena_ + used_;
    used_ += needed;
  } else {
    // Growing the vector moves the owning pointers and not the arrays, so slots set earlier stay
    // valid.
    heap_.push_back(std::make_unique<char16_t[]>(needed));
    target = heap_.back().get();
  }
  std::memcpy(target, units, count * sizeof(char16_t));
  target[count] = u'\0';
  slots_[field] = target;
}

void LConv::StoreNarrow(Field field, std::string_view text) {
  const std::u16string units = Utf8::ToUtf16(text);
  StoreUnits(field, units.data(), units.size());
}

void LConv::StoreChar(Field field, char value) {
  // Going through unsigned char stops sign extension: a char of -1 becomes 0x00FF, not 0xFFFF.
  const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(value));
  StoreUnits(field, &unit, 1);
}

void LConv::StoreDecimalPointOrFallback(const char* decimalPoint) {
  if (decimalPoint != nullptr && decimalPoint[0] != '\0') {
    StoreNarrow(kDecimalPoint, decimalPoint);
    return;
  }
  ZYLSysNLSCore::Log(0, "[LConv::_ReInitDecimalPoint] Failed to retrieve the decimal point from localeconv!\n");
  // The point and its terminator need two arena units; with less room the slot stays as it was.
  if (kArenaUnits - used_ < 2) return;
  // What the thread's locale prints between the two zeros of 0.0.
  wchar_t printed[32] = {};
  const int length = std::swprintf(printed, 32, L"%3.1f", 0.0);
  char16_t point = u'.';
  if (length > 1 && printed[1] != L'\0') point = static_cast<char16_t>(printed[1]);
  StoreUnits(kDecimalPoint, &point, 1);
}

void LConv::_ReInitDecimalPoint(const struct lconv& conventions) {
  StoreDecimalPointOrFallback(conventions.decimal_point);
}

const char16_t* LConv::GetDecimalPoint() {
  if (slots_[kDecimalPoint] == nullptr && threadLocale_ != nullptr) {
    StoreDecimalPointOrFallback(nl_langinfo_l(RADIXCHAR, threadLocale_));
  }
  return slots_[kDecimalPoint];
}

void ZYLSysCLocale::ThreadLC(LConv& record) {
  // A record may be reused; a decimal point left from the last call would keep GetDecimalPoint
  // from reading the new locale.
  record.Reset();
  if (ZYLSysThreadLocaleIsPerThread()) {
    record.threadLocale_ = uselocale(nullptr);
    return;
  }
  ZYLSysNLSCore::Log(0,
                     "[ZYLSysCLocale::ThreadLC] MT-unsafe environment! GetLCConv is taking a global lock - Locale "
                     "per-thread: %s | MT-safe localeconv: %s\n",
                     "false", "false");
  // localeconv returns static storage that a later call may overwrite, so the lock is held until
  // the last field is copied.
  std::unique_lock<ZYLSysRWLock> lock(LocaleLock());
  const struct lconv* conventions = localeconv();
  record._ReInitDecimalPoint(*conventions);
  record.StoreNarrow(LConv::kGrouping, conventions->grouping);
  record.StoreNarrow(LConv::kMonetaryGrouping, conventions->mon_grouping);
  record.StoreNarrow(LConv::kThousandsSeparator, conventions->thousands_sep);
  record.StoreNarrow(LConv::kInternationalCurrencySymbol, conventions->int_curr_symbol);
  record.StoreNarrow(LConv::kCurrencySymbol, conventions->currency_symbol);
  record.StoreNarrow(LConv::kMonetaryDecimalPoint, conventions->mon_decimal_point);
  record.StoreNarrow(LConv::kMonetaryThousandsSeparator, conventions->mon_thousands_sep);
  record.StoreNarrow(LConv::kPositiveSign, conventions->positive_sign);
  record.StoreNarrow(LConv::kNegativeSign, conventions->negative_sign);
  record.StoreChar(LConv::kIntFracDigits, conventions->int_frac_digits);
  record.StoreChar(LConv::kFracDigits, conventions->frac_digits);
  record.StoreChar(LConv::kPositiveCurrencyPrecedes, conventions->p_cs_precedes);
  record.StoreChar(LConv::kPositiveSeparatedBySpace, conventions->p_sep_by_space);
  record.StoreChar(LConv::kNegativeCurrencyPrecedes, conventions->n_cs_precedes);
  record.StoreChar(LConv::kNegativeSeparatedBySpace, conventions->n_sep_by_space);
  record.StoreChar(LConv::kPositiveSignPosition, conventions->p_sign_posn);
  record.StoreChar(LConv::kNegativeSignPosition, conventions->n_sign_posn);
}

bool ZYLSysThreadLocaleIsPerThread() { return uselocale(nullptr) != LC_GLOBAL_LOCALE; }

int ZYLSysSetThreadLocale(bool perThread, const char* locale) {
  const bool wasPerThread = ZYLSysThreadLocaleIsPerThread();
  if (wasPerThread == perThread) return 0;
  if (perThread) {
    locale_t made = locale != nullptr ? newlocale(LC_ALL_MASK, locale, static_cast<locale_t>(nullptr))
                                      : duplocale(LC_GLOBAL_LOCALE);
    // Nothing has been changed yet, so a failure leaves the thread in its former mode.
    if (made == nullptr) return -1;
    if (t_ownLocale.locale != nullptr) freelocale(t_ownLocale.locale);
    t_ownLocale.locale = made;
    uselocale(made);
  } else {
    // Uninstalled before it is freed, for the reason given in the destructor above.
    uselocale(LC_GLOBAL_LOCALE);
    if (t_ownLocale.locale != nullptr) {
      freelocale(t_ownLocale.locale);
      t_ownLocale.locale = nullptr;
    }
  }
  return wasPerThread ? 1 : 2;
}

const char* ZYLSysSetLocale(int category, const char* locale) { return std::setlocale(category, locale); }
