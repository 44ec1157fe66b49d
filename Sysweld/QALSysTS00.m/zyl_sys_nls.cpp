/*
 * Works out the process's language settings once and shares them through one published object. Get
 * runs SetUpWith under a recursive mutex. That reads LANG or ZYL_LANG, picks a record from the
 * supported-language table, applies a glibc UTF-8 locale, publishes the object and then runs the
 * ready callbacks. While a set-up runs, nothing is published, so only its own thread can see the
 * half-built object. Environment and locale facts come through a ZYLSysNLSPlatform, so the same
 * steps run against a substitute system. The table stays in memory only while a TableUse is alive.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_nls.h"

#include "Sysweld/QALSysTS00.m/zyl_sys_code_page.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>
#include <thread>

#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_char.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_thread_locale.h"
#include "platform/module.h"
#include "platform/user.h"

namespace {

// ---- Process-wide state --------------------------------------------------------

// Serialises set-ups, the table's users and the ready callbacks; the thread
// running a set-up re-enters it for its own queries.
std::recursive_mutex& NlsMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The published set-up: a shared pointer guarded by its own small mutex
// (readers copy it out and keep their reference while they use it). Not
// std::atomic<std::shared_ptr>: libstdc++ 12 publishes it with a lock bit that
// ThreadSanitizer cannot see, so every reader looks like a race.
class CurrentSetUp {
 public:
  std::shared_ptr<ZYLSysNLSCore> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<ZYLSysNLSCore> value) {
    // Declared outside the locked block so that, if this was the last reference, the old set-up is
    // destroyed after the mutex is released.
    std::shared_ptr<ZYLSysNLSCore> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
  }
  std::shared_ptr<ZYLSysNLSCore> exchange(std::shared_ptr<ZYLSysNLSCore> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ZYLSysNLSCore> value_;
};

CurrentSetUp& Current() {
  static CurrentSetUp current;
  return current;
}

// The set-up in progress and its thread; the pointer is read only by that
// thread.
std::atomic<std::thread::id> s_InitializingThread;
std::shared_ptr<ZYLSysNLSCore> s_InProgress;

// Guarded by NlsMutex.
struct Table {
  std::vector<ZYLSysSuppLangRecord> records;
  // Set once a load has been tried, even if no file opened, so nested users do not search the disk
  // again.
  bool present = false;
  // Number of live TableUse objects; nesting is normal, since a set-up holds one while its Query
  // calls take their own.
  int users = 0;
};
Table& TheTable() {
  static Table table;
  return table;
}
// Case mapping follows every new set-up first.
void BuildCaseTables(const std::shared_ptr<ZYLSysNLSCore>& nls) {
  // The string is empty when no locale was accepted.
  ZYLStringCaseBuildTables(nls->RuntimeLocale().c_str());
}
// The built-in entry takes one of the four slots, so three remain for RegisterReadyCallback.
ZYLSysNLSCore::ReadyCallback s_Callbacks[4] = {BuildCaseTables};
int s_CallbackCount = 1;
bool s_ReportedMissingFile = false;
std::optional<ZYLSysNLSPlatform> s_TestPlatform;
// The platform of the set-up running now (or the real one).
const ZYLSysNLSPlatform* s_ActivePlatform = nullptr;

// -1 undecided, 0 off, 1 on; decided once.
std::atomic<int> s_TraceSwitch{-1};

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

// The sink runs with SinkMutex held, so it must not log or replace the sink itself: the mutex is
// not recursive and the thread would block on itself.
void Emit(const std::string& text) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(text);
    return;
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The platform of a running set-up wins over the test platform, which wins over the real one. The
// helpers that take no platform argument, such as ResolveLocaleName, thereby follow the set-up
// that calls them.
const ZYLSysNLSPlatform& ActivePlatform() {
  static const ZYLSysNLSPlatform real = ZYLSysNLSPlatform::Real();
  if (s_ActivePlatform != nullptr) return *s_ActivePlatform;
  if (s_TestPlatform) return *s_TestPlatform;
  return real;
}

std::string EnvOr(const ZYLSysNLSPlatform& platform, const std::string& name) {
  return platform.getEnv(name).value_or(std::string());
}

// When the character is absent the two Cut helpers return the whole text, while the two After
// helpers return an empty string. Callers rely on this: "fr_FR" has the base "fr_FR" and an empty
// code page.
std::string CutAtFirst(const std::string& text, char c) { return text.substr(0, text.find(c)); }
std::string CutAtLast(const std::string& text, char c) {
  const auto at = text.rfind(c);
  return at == std::string::npos ? text : text.substr(0, at);
}
std::string AfterFirst(const std::string& text, char c) {
  const auto at = text.find(c);
  return at == std::string::npos ? std::string() : text.substr(at + 1);
}
std::string AfterLast(const std::string& text, char c) {
  const auto at = text.rfind(c);
  return at == std::string::npos ? std::string() : text.substr(at + 1);
}

// ---- The Linux locale facts ------------------------------------------------------

struct KnownLocale {
  const char* name;  // language-COUNTRY
  const char* abbreviatedLanguage;
  const char* abbreviatedCountry;
  const char* ansiCodePage;
};

// The locales the platform's products ship in, with the Windows names and
// ANSI code pages that logs and the supported-language table speak of.
constexpr KnownLocale kKnownLocales[] = {
    {"en-US", "ENU", "USA", "1252"}, {"en-GB", "ENG", "GBR", "1252"}, {"de-DE", "DEU", "DEU", "1252"},
    {"fr-FR", "FRA", "FRA", "1252"}, {"it-IT", "ITA", "ITA", "1252"}, {"es-ES", "ESN", "ESP", "1252"},
    {"pt-BR", "PTB", "BRA", "1252"}, {"nl-NL", "NLD", "NLD", "1252"}, {"sv-SE", "SVE", "SWE", "1252"},
    {"da-DK", "DAN", "DNK", "1252"}, {"fi-FI", "FIN", "FIN", "1252"}, {"nb-NO", "NOR", "NOR", "1252"},
    {"tr-TR", "TRK", "TUR", "1254"}, {"pl-PL", "PLK", "POL", "1250"}, {"cs-CZ", "CSY", "CZE", "1250"},
    {"hu-HU", "HUN", "HUN", "1250"}, {"ru-RU", "RUS", "RUS", "1251"}, {"ja-JP", "JPN", "JPN", "932"},
    {"zh-CN", "CHS", "CHN", "936"},  {"zh-TW", "CHT", "TWN", "950"},  {"ko-KR", "KOR", "KOR", "949"},
};

// The match is exact and case-sensitive. The pointer refers to the constant table, so it stays
// valid.
const KnownLocale* FindKnown(const std::string& name) {
  for (const KnownLocale& known : kKnownLocales) {
    if (name == known.name) return &known;
  }
  return nullptr;
}

// "de_DE.UTF-8@euro" -> "de-DE"; C, POSIX and empty -> "".
std::string LocaleNameOfPosix(const std::string& posix) {
  std::string base = CutAtFirst(CutAtFirst(posix, '.'), '@');
  // The underscore test is what rejects "POSIX", which is long enough to pass the size test.
  if (base.size() < 4 || base.find('_') == std::string::npos) return {};
  for (char& c : base) {
    if (c == '_') c = '-';
  }
  return base;
}

// Probes by building a locale object, which leaves the process and thread locales untouched:
// "fr-FR" is tried as "fr_FR.UTF-8".
bool GlibcHas(const std::string& localeName) {
  std::string posix = localeName;
  for (char& c : posix) {
    if (c == '-') c = '_';
  }
  locale_t probe = newlocale(LC_ALL_MASK, (posix + ".UTF-8").c_str(), static_cast<locale_t>(nullptr));
  if (probe == nullptr) return false;
  freelocale(probe);
  return true;
}

// The glibc locale applied for a Lang string: its language and territory in
// UTF-8 ("fr_FR.1252" -> "fr_FR.UTF-8").
std::string GlibcLocaleFor(const std::string& langString) {
  const std::string base = CutAtFirst(CutAtFirst(langString, '.'), '@');
  // Empty stays empty rather than becoming ".UTF-8", so the set-up goes straight to its "C.UTF-8"
  // fallback.
  return base.empty() ? std::string() : base + ".UTF-8";
}

// ---- Supported-language table ------------------------------------------------------

constexpr std::size_t kMaxLine = 511;
constexpr std::size_t kMaxRecords = 4096;

std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Loads the table for its first user; NlsMutex is held.
ZYLSysResult LoadTable(const ZYLSysNLSPlatform& platform) {
  // Tries each variable in order and takes the first file that opens. The result tells only
  // whether a file opened; a file without usable records still gives S_OK, so callers test whether
  // the records are empty.
  Table& table = TheTable();
  if (table.present && !table.records.empty()) return S_OK;
  const std::pair<const char*, const char*> places[] = {
      {"QALReffilesPath", "/NLS/SUPPLANG_Cygnet"},
      {"QALInstallPath", "/reffiles/NLS/SUPPLANG_Cygnet"},
      {"QALInstallPath", "/../../reffiles/NLS/SUPPLANG_Cygnet"},
  };
  std::ifstream file;
  for (const auto& [variable, suffix] : places) {
    const std::string value = EnvOr(platform, variable);
    std::size_t begin = 0;
    // Each variable may hold several folders separated by semicolons. For "/a;;/b" the entries
    // span 0 to 2, 3 to 3 (skipped) and 4 to 6; then begin becomes 7, past the size of 6, and the
    // loop ends. A value without a semicolon is one entry, because npos is capped at the size.
    while (begin <= value.size() && !file.is_open()) {
      const std::size_t end = std::min(value.find(';', begin), value.size());
      // An empty entry is skipped: it would name a file at the root.
      if (end > begin) file.open(value.substr(begin, end - begin) + suffix);
      begin = end + 1;
    }
    if (file.is_open()) break;
  }
  // Without an install path (the framework linked into the program) the
  // table is the one shipped beside the program.
  if (!file.is_open() && EnvOr(platform, "QALInstallPath").empty() && platform.programFolder) {
    const std::string folder = platform.programFolder();
    if (!folder.empty()) file.open(folder + "/reffiles/NLS/SUPPLANG_Cygnet");
  }
  // Set before the check for failure, so a missing file counts as loaded-but-empty until the last
  // user leaves. The next first user then searches again.
  table.present = true;
  table.records.clear();
  if (!file.is_open()) {
    if (!s_ReportedMissingFile) {
      // Set even when the message is held back by the environment test or the trace switch;
      // ResetForTests clears it.
      s_ReportedMissingFile = true;
      if (EnvOr(platform, "QALDefaultEnvironment") != "VorbEnvironment") {
        ZYLSysNLSCore::Log(3,
                           "ZYLSysNLSCore failed to open SUPPLANG_Cygnet file. You may regenerate your runtime view to "
                           "fix this issue (vorb/vorbtv/reinstall).");
      }
    }
    return E_FAIL;
  }
  std::string line;
  bool begun = false;
  while (std::getline(file, line) && table.records.size() < kMaxRecords) {
    // Longer lines are cut, not rejected, and the rest of the line is dropped rather than read as
    // another record.
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    if (!begun) {
      // Text up to and including the *BEGIN* line is ignored, so an *END* before it has no effect.
      begun = line.find("*BEGIN*") != std::string::npos;
      continue;
    }
    if (line.find("*END*") != std::string::npos) break;
    std::vector<std::string> tokens = Tokens(line);
    // Pads a short line with empty strings and drops extra columns, so the four indexes below
    // exist. A blank line becomes a record of four empty strings, which is why searches must cope
    // with an empty Lang string.
    tokens.resize(4);
    table.records.push_back({tokens[0], tokens[1], tokens[2], tokens[3]});
  }
  if (!begun) ZYLSysNLSCore::Log(3, "*BEGIN* OS section not found");
  return S_OK;
}

// A user of the table for the scope: the first loads it, the last frees it.
class TableUse {
 public:
  // The lock is taken before the body runs, so the user count and the table are touched only under
  // NlsMutex. It is held for the whole scope, which keeps references to the records valid on this
  // thread and other threads out.
  explicit TableUse(const ZYLSysNLSPlatform& platform) : lock_(NlsMutex()) {
    // The count goes up even if loading fails, so it matches the destructor's decrement.
    if (TheTable().users++ == 0 || !TheTable().present) LoadTable(platform);
  }
  // The body runs before lock_ is destroyed, so the count and records are still guarded here.
  ~TableUse() {
    if (--TheTable().users == 0) {
      TheTable().records.clear();
      TheTable().present = false;
    }
  }
  TableUse(const TableUse&) = delete;
  TableUse& operator=(const TableUse&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// ---- Trace switch ---------------------------------------------------------------------

bool DecideTraceSwitch() {
  // The variable holds either a number, where non-zero switches the trace on, or the name of the
  // one program to trace. Unset means off.
  const ZYLSysNLSPlatform& platform = ActivePlatform();
  const std::optional<std::string> value = platform.getEnv("ZYLSysNLSCoreTrace");
  if (!value) return false;
  const std::string& text = *value;
  long long number = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto result = std::from_chars(first, last, number);
  // The whole text must be a number: "0" is off and "12" is on, but "12x" or a number too large
  // for long long is compared with the program name instead.
  if (!text.empty() && result.ec == std::errc() && result.ptr == last) return number != 0;
  std::string program = platform.programName ? platform.programName() : std::string();
  const auto slash = program.find_last_of("/\\");
  if (slash != std::string::npos) program = program.substr(slash + 1);
  // A program given as "/opt/bin/solver.exe" is compared as "solver". The name must be longer than
  // the suffix, so it cannot become empty here.
  if (program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0) program.resize(program.size() - 4);
  return text == program;
}

bool TraceOn() {
  int decided = s_TraceSwitch.load();
  if (decided < 0) {
    decided = DecideTraceSwitch() ? 1 : 0;
    int expected = -1;
    // Another thread decided first; its answer is taken so that all threads agree. A failed
    // exchange has put that answer in expected.
    if (!s_TraceSwitch.compare_exchange_strong(expected, decided)) decided = expected;
  }
  return decided == 1;
}

// The rule for the Windows runtime locale name of a Lang string, against
// the regional format `format`.
std::string RuntimeLocaleRule(const std::string& langString, const std::string& format) {
  // Only the parts before the last dot are compared, so a differing code page alone is no
  // mismatch. With "fr_FR.1252" against "fr_FR.UTF-8" the result is ".1252"; against "en_US.UTF-8"
  // it is "FRA_FRA.1252".
  const std::string a = CutAtLast(langString, '.');
  const std::string b = CutAtLast(format, '.');
  std::string result;
  if (a != b) {
    ZYLSysNLSCore::Log(1,
                       "[ZYLSysNLS] Regarding Windows \"Region and Language\": user settings (such as decimal point) "
                       "will be ignored since the Lang string (\"%s\") does not match the current Format (\"%s\")!",
                       a.c_str(), b.c_str());
    const ZYLSysNLSPlatform& platform = ActivePlatform();
    const std::string name = ZYLSysNLSCore::ResolveLocaleName(a);
    const std::string language = name.empty() ? std::string() : platform.abbreviatedLanguage(name).substr(0, 16);
    const std::string country = name.empty() ? std::string() : platform.abbreviatedCountry(name).substr(0, 16);
    // Both names are needed. If either is unknown, the result is just the code page part, as in
    // the matching case.
    if (!language.empty() && !country.empty()) result = language + "_" + country;
  }
  if (langString.find('.') != std::string::npos) result += "." + AfterFirst(langString, '.').substr(0, 16);
  if (result.size() > 85) result.resize(85);
  return result;
}

// Numeric punctuation for a locale glibc does not know: the decimal
// separator given, no thousands separator.
template <typename Char>
class Punctuation : public std::numpunct<Char> {
 public:
  explicit Punctuation(Char point) : point_(point) {}

 protected:
  Char do_decimal_point() const override { return point_; }
  // The inherited grouping is empty, so this character is not inserted into numbers.
  Char do_thousands_sep() const override { return Char(); }

 private:
  Char point_;
};

}  // namespace

// ---- Real platform ---------------------------------------------------------------------

ZYLSysNLSPlatform ZYLSysNLSPlatform::Real(
    std::function<std::optional<std::string>(const std::string& name)> getEnv) {
  ZYLSysNLSPlatform platform;
  // A false return is passed on as nullopt, which callers keep apart from a variable set to an
  // empty string.
  platform.getEnv = getEnv ? std::move(getEnv) : [](const std::string& name) -> std::optional<std::string> {
    std::string value;
    if (!QALGetEnvU(name, &value)) return std::nullopt;
    return value;
  };
  // Captures a copy of the getter, not the platform, so the function stays valid after the
  // platform is returned and also follows a substituted environment.
  platform.userDefaultLocaleName = [getEnv = platform.getEnv]() {
    // The first non-empty variable decides, even if it names no territory: with LC_ALL "C" and
    // LANG "de_DE.UTF-8" the answer is "en-US", not "de-DE".
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
      const std::string value = getEnv(variable).value_or(std::string());
      if (value.empty()) continue;
      const std::string name = LocaleNameOfPosix(value);
      return name.empty() ? std::string("en-US") : name;
    }
    return std::string("en-US");
  };
  platform.activeCodePage = [] { return 65001u; };
  platform.isoLanguage = [](const std::string& name) { return CutAtFirst(name, '-'); };
  platform.isoCountry = [](const std::string& name) { return AfterFirst(name, '-'); };
  platform.abbreviatedLanguage = [](const std::string& name) {
    const KnownLocale* known = FindKnown(name);
    return known != nullptr ? std::string(known->abbreviatedLanguage) : std::string();
  };
  platform.abbreviatedCountry = [](const std::string& name) {
    const KnownLocale* known = FindKnown(name);
    return known != nullptr ? std::string(known->abbreviatedCountry) : std::string();
  };
  platform.defaultAnsiCodePage = [](const std::string& name) {
    if (const KnownLocale* known = FindKnown(name)) return std::string(known->ansiCodePage);
    // Another territory of a known language has that language's page.
    const std::string language = CutAtFirst(name, '-');
    // The first entry of the language wins, so table order matters where a language has several
    // pages. "de-AT" is not listed and takes "1252" from "de-DE".
    for (const KnownLocale& known : kKnownLocales) {
      if (language == CutAtFirst(known.name, '-')) return std::string(known.ansiCodePage);
    }
    return std::string();
  };
  platform.isKnownLocale = [](const std::string& name) {
    // The dash test keeps bare names such as "C" or "de" from reaching the glibc probe.
    return FindKnown(name) != nullptr || (name.find('-') != std::string::npos && GlibcHas(name));
  };
  platform.programName = [] { return std::string(program_invocation_short_name); };
  platform.programFolder = [] {
    std::string path;
    // Before "::" the name means the namespace, not the local variable. A non-zero return is taken
    // as no path, and the empty folder then stops the table search from trying it.
    if (platform::ExecutablePath(path)) return std::string();
    return CutAtLast(path, '/');
  };
  return platform;
}

// ---- Interfaces ----------------------------------------------------------------------

ZYLSysNLSCore::ZYLSysNLSCore() = default;

void ZYLSysNLSCore::Log(int level, const char* format, ...) {
  // The switch is checked before formatting, so a silent trace costs little. The arguments have
  // been evaluated by then all the same.
  if (!TraceOn()) return;
  char message[2048];
  va_list arguments;
  va_start(arguments, format);
  // Text beyond 2047 characters is cut off; the buffer is terminated either way.
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  std::string line = "[PID:" + std::to_string(platform::CurrentProcessId()) + "]";
  if (level == 1) line += "[INFO]";
  if (level == 2) line += "[WARN]";
  if (level == 3) line += "[ERRO]";
  line += message;
  line += "\n";
  Emit(line);
}

std::string ZYLSysNLSCore::ResolveLocaleName(const std::string& langString) {
  std::string name = langString.substr(0, 85);
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  name = CutAtFirst(name, '.');
  // Runs after the underscores became dashes and the code page was cut: "en_US.1252" is looked up
  // as "en-US".
  if (name.empty() || !ActivePlatform().isKnownLocale(name)) {
    Log(3, "Invalid locale name: %s | hr: 0x%x", langString.c_str(), 87u);
    return {};
  }
  return name;
}

std::string ZYLSysNLSCore::GetDefaultAnsiCodePage(const std::string& localeName) {
  const std::string page = localeName.empty() ? std::string() : ActivePlatform().defaultAnsiCodePage(localeName);
  if (page.empty()) {
    Log(3, "GetLocaleInfoEx(LOCALE_IDEFAULTANSICODEPAGE) failed with error: %d", 87);
    return {};
  }
  return page.substr(0, 5);
}

std::string ZYLSysNLSCore::RuntimeLocaleName(const std::string& langString) {
  const std::shared_ptr<ZYLSysNLSCore> current = GetCurrent();
  // During a set-up this is the object being built, whose format is already filled in. Without any
  // set-up the format is empty, so a normal Lang string counts as a mismatch and gets the long
  // form.
  return RuntimeLocaleRule(langString, current ? current->windowsFormat_ : std::string());
}

ZYLSysResult ZYLSysNLSCore::RegisterReadyCallback(ReadyCallback callback) {
  if (callback == nullptr) return E_INVALIDARG;
  // The callback is only stored, not called for a set-up that already exists. One registered after
  // the first Get waits for the next SetUpWith.
  std::lock_guard<std::recursive_mutex> lock(NlsMutex());
  for (int i = 0; i < s_CallbackCount; ++i) {
    if (s_Callbacks[i] == callback) return S_FALSE;
  }
  if (s_CallbackCount == 4) return E_FAIL;
  s_Callbacks[s_CallbackCount++] = callback;
  return S_OK;
}

ZYLSysResult ZYLSysNLSCore::Query(const std::function<bool(const ZYLSysSuppLangRecord&)>* predicate,
                                  const ZYLSysSuppLangRecord* query, int kind, std::size_t& count,
                                  std::vector<ZYLSysSuppLangRecord>& list) {
  if (kind > 1 || kind < 0) return E_INVALIDARG;
  if (kind == 0 && query == nullptr) return E_FAIL;
  TableUse use(ActivePlatform());
  const std::vector<ZYLSysSuppLangRecord>& records = TheTable().records;
  // Returns before count and list are touched, so the caller's values survive this failure.
  if (records.empty()) return E_UNEXPECTED;
  // The incoming count is the room in the list. The outgoing one counts all matches, so it can
  // exceed the list size: with room 1 and three matches, the list holds one record and count is 3.
  const std::size_t room = count;
  count = 0;
  list.clear();
  for (const ZYLSysSuppLangRecord& record : records) {
    bool keep = false;
    if (kind == 1) {
      keep = predicate != nullptr && *predicate && (*predicate)(record);
    } else {
      // Language and code page must be equal, but the Lang string test asks whether the query
      // contains the record's text. A query for "en_US.1252" thus also accepts a record that says
      // just "en_US".
      keep = (query->languageName.empty() || query->languageName == record.languageName) &&
             (query->langString.empty() || query->langString.find(record.langString) != std::string::npos) &&
             (query->codePage.empty() || query->codePage == record.codePage);
    }
    if (!keep) continue;
    if (count < room) list.push_back(record);
    ++count;
  }
  return S_OK;
}

std::shared_ptr<ZYLSysNLSCore> ZYLSysNLSCore::GetCurrent() {
  std::shared_ptr<ZYLSysNLSCore> current = Current().load();
  // The thread test must come first: s_InProgress is a plain pointer that another thread may be
  // changing. Other threads get null until the set-up is published.
  if (!current && s_InitializingThread.load() == std::this_thread::get_id()) return s_InProgress;
  return current;
}

std::shared_ptr<ZYLSysNLSCore> ZYLSysNLSCore::Get(int* result) {
  int code = kExisted;
  // Once a set-up is published, callers leave by this path without taking NlsMutex.
  std::shared_ptr<ZYLSysNLSCore> current = Current().load();
  if (!current) {
    std::lock_guard<std::recursive_mutex> lock(NlsMutex());
    // Looked up again under the lock, because another thread may have finished a set-up while this
    // one waited.
    current = Current().load();
    if (current) {
      code = kAppearedWhileWaiting;
    } else if (s_InitializingThread.load() == std::this_thread::get_id()) {
      // A re-entry from the set-up itself (a ready callback or the string
      // machinery asking again) sees the object being built.
      current = s_InProgress;
      code = kAppearedWhileWaiting;
    } else {
      bool succeeded = false;
      // On failure the caller still receives the object, but it is not published, so the next Get
      // tries again.
      current = SetUpWith(ActivePlatform(), succeeded);
      code = succeeded ? kSetUpNow : kFailed;
    }
  }
  if (result != nullptr) *result = code;
  return current;
}

std::shared_ptr<ZYLSysNLSCore> ZYLSysNLSCore::SetUpWith(const ZYLSysNLSPlatform& platform, bool& succeeded) {
  // The same mutex guards the table and callback list. It must be recursive, because queries and
  // ready callbacks run on this thread while it is held.
  std::lock_guard<std::recursive_mutex> lock(NlsMutex());
  auto made = std::make_shared<ZYLSysNLSCore>();
  const std::thread::id none{};
  if (s_InitializingThread.load() != none) {
    // Only a ready callback can get here (the mutex keeps other threads out):
    // a set-up never starts while another runs.
    succeeded = false;
    return made;
  }
  const ZYLSysNLSPlatform* previousPlatform = s_ActivePlatform;
  s_ActivePlatform = &platform;
  s_InitializingThread.store(std::this_thread::get_id());
  // The old set-up is withdrawn first, so that lookups on this thread find the object being built.
  // Meanwhile Get on other threads falls through to the mutex and waits.
  std::shared_ptr<ZYLSysNLSCore> setAside = Current().exchange(nullptr);
  s_InProgress = made;
  succeeded = made->InitBasicFromEnvironment(platform);
  if (succeeded) {
    // Published before the callbacks run, so code they reach through GetCurrent finds the finished
    // object.
    Current().store(made);
    // The process code-page object follows every set-up before any callback
    // converts text: the process stays in UTF-8 mode, the Lang string names
    // its runtime locale.
    ZYLSysCodePage::OnNLSReady(ZYLSysCodePageSetup{"UTF-8", made->LangString(), 4});
    // The count is read again on each round, so a callback registered by another callback is still
    // called for this set-up.
    for (int i = 0; i < s_CallbackCount; ++i) s_Callbacks[i](made);
  }
  // Cleared before the pointer is reset, so no later lookup takes the path that returns
  // s_InProgress.
  s_InitializingThread.store(none);
  s_InProgress.reset();
  // Puts the earlier set-up back, or null if there was none.
  if (!succeeded) Current().store(setAside);
  // The pointer refers to the caller's platform, which may not outlive this call, so it must not
  // stay behind.
  s_ActivePlatform = previousPlatform;
  return made;
}

// Settles the wanted Lang string, matches it to a table record, then applies the record's locale.
// A missing table, an unknown language or a refused locale leads to a fallback, not to a false
// result.
bool ZYLSysNLSCore::InitBasicFromEnvironment(const ZYLSysNLSPlatform& platform) {
  Log(1, "[ZYLSysNLS] InitBasicFromEnvironment...");

  // Reading LANG.
  std::optional<std::string> value = platform.getEnv("LANG");
  if (!value || value->empty()) value = platform.getEnv("ZYL_LANG");
  // From here a present value is never empty, which the test of its first character below relies
  // on.
  if (value && value->empty()) value.reset();
  const std::string userLocale = platform.userDefaultLocaleName().substr(0, 85);
  std::string userDefault;
  if (!userLocale.empty()) {
    userDefault = platform.isoLanguage(userLocale).substr(0, 9) + "_" + platform.isoCountry(userLocale).substr(0, 9);
  } else {
    userDefault = "_";
  }
  userDefault += ".";
  // Only the variable's presence counts: setting it, even to an empty string, turns the UTF-8
  // choice off. For "de-DE" the format is then "de_DE.1252" instead of "de_DE.UTF-8".
  const bool utf8Switch = !platform.getEnv("ZYLSysNLSCoreWinBetaUtf8_Disable").has_value();
  userDefault += utf8Switch && platform.activeCodePage() == 65001 ? std::string("UTF-8")
                                                                  : GetDefaultAnsiCodePage(userLocale);
  windowsFormat_ = userDefault;
  if (!value) {
    langValue_ = userDefault;
  } else if ((*value)[0] == '.') {
    // A value that starts with a dot gives only the code page: ".1252" with the format
    // "de_DE.UTF-8" becomes "de_DE.1252".
    langValue_ = CutAtFirst(userDefault, '.') + *value;
  } else {
    langValue_ = *value;
  }
  std::string codePage = AfterFirst(langValue_, '.');
  // With "fr_FR" there is no page in the text, so the locale's own page, "1252", is used. A name
  // that does not resolve, such as "C", ends up with "UTF-8".
  if (codePage.empty()) codePage = GetDefaultAnsiCodePage(ResolveLocaleName(langValue_));
  if (codePage.empty()) codePage = "UTF-8";
  codePage_ = codePage;
  // These two members are provisional and are overwritten from the chosen record below.
  langString_ = langValue_;
  Log(1, "[ZYLSysNLS] LANG variable: \"%s\"", langValue_.c_str());

  // Lives to the end of the function, so the Query calls reuse the loaded table and the records
  // are still there for the final loop.
  TableUse use(platform);
  ZYLSysSuppLangRecord record;
  if (TheTable().records.empty()) {
    Emit("[ZYLSysNLS] Missing or invalid 'SUPPLANG_Cygnet' file => Falling back to default locale settings\n");
    // The built-in record knows two pages only: any page other than "UTF-8" becomes "1252".
    const std::string page = codePage == "UTF-8" ? "UTF-8" : "1252";
    record = {"English", "United_States", "en_US." + page, page};
  } else {
    const std::string v = langValue_;
    const std::function<bool(const ZYLSysSuppLangRecord&)> contains = [&v](const ZYLSysSuppLangRecord& r) {
      // The record must contain the value, so "fr_FR" finds "fr_FR.1252". The emptiness test keeps
      // blank records out.
      return !r.langString.empty() && r.langString.find(v) != std::string::npos;
    };
    const std::function<bool(const ZYLSysSuppLangRecord&)> sameBase = [&v](const ZYLSysSuppLangRecord& r) {
      // Ignores the code page: "fr_FR.UTF-8" accepts a record "fr_FR.1252" whose text starts with
      // "fr_FR".
      return r.langString.rfind(CutAtLast(v, '.'), 0) == 0;
    };
    std::vector<ZYLSysSuppLangRecord> found;
    // Room for one record: the first match in file order wins.
    std::size_t count = 1;
    Query(&contains, nullptr, 1, count, found);
    // Without a dot the base is the whole value, and the first search has already covered that
    // case.
    if (found.empty() && v.find('.') != std::string::npos) {
      count = 1;
      Query(&sameBase, nullptr, 1, count, found);
    }
    if (!found.empty()) {
      record = found.front();
    } else {
      Log(2, "[ZYLSysNLS] Failed to validate environment settings => Falling back to default locale settings");
      ZYLSysSuppLangRecord english;
      english.languageName = "English";
      // Room for the whole table, since the loop below has to see each English record to find the
      // wanted page. For "xx_XX.1252" that is the first English record with page "1252".
      count = TheTable().records.size();
      Query(nullptr, &english, 0, count, found);
      const std::string wanted = AfterLast(v, '.');
      for (const ZYLSysSuppLangRecord& candidate : found) {
        if (candidate.codePage == wanted) {
          record = candidate;
          break;
        }
      }
      // No page matched, so the first English record serves. If the table has none, the record
      // stays empty and the locale falls back to "C.UTF-8".
      if (record.languageName.empty() && !found.empty()) record = found.front();
    }
  }
  Log(1, "[ZYLSysNLS] Lang string (in config file format): \"%s\"", record.langString.c_str());

  // The Windows runtime name is composed for the log; the locale applied is
  // the glibc UTF-8 one of the same language and territory.
  runtimeLocaleString_ = record.langString.empty() ? std::string() : RuntimeLocaleRule(record.langString, windowsFormat_);
  std::optional<std::string> accepted;
  const std::string wanted = GlibcLocaleFor(record.langString);
  if (!wanted.empty() && ZYLSysSetLocale(LC_ALL, wanted.c_str()) != nullptr) {
    accepted = wanted;
  } else if (ZYLSysSetLocale(LC_ALL, "C.UTF-8") != nullptr) {
    accepted = "C.UTF-8";
  }
  if (accepted && !record.codePage.empty()) {
    std::uint32_t number = 0;
    const char* first = record.codePage.data();
    const char* last = first + record.codePage.size();
    const auto parsed = std::from_chars(first, last, number);
    // The page must be numeric throughout. "UTF-8" counts as 65001, and other text gives 0, which
    // skips the log line.
    if (parsed.ec != std::errc() || parsed.ptr != last) number = record.codePage == "UTF-8" ? 65001 : 0;
    // The process stays in UTF-8 mode: another page is noted, never set.
    if (number != 0 && number != ProcessCodePage()) {
      Log(1, "[ZYLSysNLS] CRT Multibyte code page current: %u", ProcessCodePage());
    }
  }
  Log(1, "[ZYLSysNLS] Locale string (translated): \"%s\"", runtimeLocaleString_.c_str());
  if (accepted) Log(1, "[ZYLSysNLS] libC setlocale success: \"%s\"", accepted->c_str());

  languageName_ = record.languageName;
  territoryName_ = record.territoryName;
  langString_ = record.langString;
  codePage_ = record.codePage;
  windowsLocaleName_ = record.langString.empty() ? std::string() : ResolveLocaleName(record.langString);
  // Has to follow the assignment of codePage_, which Apply reads to settle the character length.
  Apply(accepted);
  // The set merges languages listed for several territories or pages into one entry.
  for (const ZYLSysSuppLangRecord& r : TheTable().records) supportedLanguages_.insert(r.languageName);
  return true;
}

void ZYLSysNLSCore::Apply(const std::optional<std::string>& runtimeLocale) {
  runtimeLocale_ = runtimeLocale.value_or(std::string());
  if (runtimeLocale) {
    // The thread's locale is switched before the conventions and MB_CUR_MAX are read, since
    // MB_CUR_MAX depends on the locale in force.
    ZYLSysSetThreadLocale(true, runtimeLocale->c_str());
    LConv conventions;
    ZYLSysCLocale::ThreadLC(conventions);
    // A null pointer leaves the default "." in place.
    if (const char16_t* point = conventions.GetDecimalPoint()) decimalSeparator_ = point;
    maxBytesPerCharacter_ = static_cast<std::int64_t>(MB_CUR_MAX);
    try {
      locale_ = std::locale(runtimeLocale->c_str());
    } catch (const std::runtime_error&) {
      const char16_t unit = decimalSeparator_.empty() ? u'.' : decimalSeparator_[0];
      // A narrow character can hold only an ASCII separator here: a comma passes through, while
      // U+066B becomes '?' in the char facet and stays intact in the wchar_t one.
      const char narrow = unit < 0x80 ? static_cast<char>(unit) : '?';
      // The locale takes ownership of both facets and deletes them with its last copy. Everything
      // but the punctuation comes from the global locale.
      locale_ = std::locale(std::locale(std::locale(), new Punctuation<char>(narrow)),
                            new Punctuation<wchar_t>(static_cast<wchar_t>(unit)));
    }
  }
  // Overrides MB_CUR_MAX, for which glibc reports 6 in UTF-8 locales, and applies even when no
  // locale was accepted.
  if (codePage_ == "UTF-8" || codePage_ == "65001") maxBytesPerCharacter_ = 4;
}

void ZYLSysNLSCore::SetLogSinkForTests(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void ZYLSysNLSCore::SetPlatformForTests(std::optional<ZYLSysNLSPlatform> platform) {
  std::lock_guard<std::recursive_mutex> lock(NlsMutex());
  // Takes effect at the next set-up; one already published stays until ResetForTests drops it.
  s_TestPlatform = std::move(platform);
}

// Leaves the test platform and the log sink as they are, so a test must clear those separately.
void ZYLSysNLSCore::ResetForTests() {
  std::lock_guard<std::recursive_mutex> lock(NlsMutex());
  Current().store(nullptr);
  s_TraceSwitch.store(-1);
  s_Callbacks[0] = BuildCaseTables;
  // Hides the other slots without clearing them; later registrations overwrite them.
  s_CallbackCount = 1;
  s_ReportedMissingFile = false;
}

int InitNLSCore() {
  int result = 0;
  // The first successful call yields kSetUpNow; later ones yield kExisted.
  ZYLSysNLSCore::Get(&result);
  ZYLSysNLSCore::Log(1, "[ZYLSysNLS] InitNLSCore rc: %d", result);
  return result;
}
