// Per-thread run-time locale: the numeric and monetary conventions of the
// calling thread's locale (decimal point, separators, grouping, currency
// texts), and the switch between a thread's own locale and the process's
// global one.
//
// On Linux a thread runs "in per-thread mode" when it has a locale of its
// own installed with uselocale; the locale is made with newlocale and freed
// when the thread leaves per-thread mode or ends. In per-thread mode a record
// only keeps the thread's locale and reads the decimal point on demand
// (nl_langinfo_l, which is safe on any thread). In global mode localeconv's
// shared answer is copied under the process-wide locale lock.
#pragma once

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <locale.h>

// One record of conventions, usually on the caller's stack. Texts are UTF-16,
// kept in the inline arena while they fit and on the heap otherwise.
class LConv {
 public:
  // The slots in use, in their order.
  enum Field : int {
    kDecimalPoint,
    kThousandsSeparator,
    kGrouping,
    kInternationalCurrencySymbol,
    kCurrencySymbol,
    kMonetaryDecimalPoint,
    kMonetaryThousandsSeparator,
    kMonetaryGrouping,
    kPositiveSign,
    kNegativeSign,
    kIntFracDigits,
    kFracDigits,
    kPositiveCurrencyPrecedes,
    kPositiveSeparatedBySpace,
    kNegativeCurrencyPrecedes,
    kNegativeSeparatedBySpace,
    kPositiveSignPosition,
    kNegativeSignPosition,
  };
  static constexpr std::size_t kSlots = 24;
  static constexpr std::size_t kArenaUnits = 260;

  LConv();
  ~LConv();
  LConv(const LConv&) = delete;
  LConv& operator=(const LConv&) = delete;

  // Frees the heap texts, clears every slot, empties the arena and forgets
  // the recorded locale.
  void Reset();

  // The decimal point; read from the recorded thread locale on first demand.
  // Null when there is none.
  const char16_t* GetDecimalPoint();
  // The text of a slot as stored (null when not filled).
  const char16_t* GetField(Field field) const { return slots_[field]; }

  // Copies the decimal point of `conventions`. When it has none, takes the
  // character printed between the two zeros of 0.0 in the thread's locale,
  // or "." when there is none.
  void _ReInitDecimalPoint(const struct lconv& conventions);

  // Units of the arena in use (for tests of where texts live).
  std::size_t ArenaUsed() const { return used_; }
  // True when the record holds a thread locale (per-thread mode).
  bool HasThreadLocale() const { return threadLocale_ != nullptr; }

 private:
  friend struct ZYLSysCLocale;

  // Stores `text` (UTF-8; invalid sequences become U+FFFD) in the slot.
  void StoreNarrow(Field field, std::string_view text);
  // Stores a one-unit text holding the byte's value.
  void StoreChar(Field field, char value);
  void StoreUnits(Field field, const char16_t* units, std::size_t count);
  void StoreDecimalPointOrFallback(const char* decimalPoint);

  char16_t arena_[kArenaUnits] = {};
  std::size_t used_ = 0;
  const char16_t* slots_[kSlots] = {};
  std::vector<std::unique_ptr<char16_t[]>> heap_;
  locale_t threadLocale_ = nullptr;  // not owned: the thread's own locale
};

struct ZYLSysCLocale {
  // Fills the record for the calling thread's current locale.
  static void ThreadLC(LConv& record);
};

// Switches the calling thread into (on) or out of (off) per-thread mode. On,
// the thread gets its own locale `locale` for all categories (null: a copy of
// the global locale). Returns 0 when the thread already is in that mode, the
// previous mode otherwise (1 per-thread, 2 global), -1 when the locale could
// not be made (nothing changes).
int ZYLSysSetThreadLocale(bool perThread, const char* locale);

// True when the calling thread runs with a locale of its own.
bool ZYLSysThreadLocaleIsPerThread();

// setlocale for the process's global locale.
const char* ZYLSysSetLocale(int category, const char* locale);
