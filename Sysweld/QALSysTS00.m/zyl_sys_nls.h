// National-language set-up of the process: from LANG (or ZYL_LANG), the
// user's regional format and the installation's table of supported languages
// (SUPPLANG_Cygnet) it decides the language, territory and Lang string, and
// applies the matching glibc locale.
//
// Linux form:
//  - the locale applied is "<language>_<TERRITORY>.UTF-8" of the Lang string
//    (glibc, from the locales package), falling back to "C.UTF-8"; the
//    Windows runtime names (".1252", "FRA_FRA.1252") are only composed as
//    the text that is logged;
//  - the process stays in UTF-8 mode whatever the table lists: the code page
//    of the record is kept as text, the process code page stays 65001;
//  - the user's regional format comes from LC_ALL, else LC_NUMERIC, else
//    LANG, else en_US; its ANSI code page from a fixed table by language.
//
// The set-up runs once, on first use (Get); other threads wait for it and
// get the same object.
#pragma once

#include <cstdint>
#include <functional>
#include <locale>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

// One record of the supported-language table.
struct ZYLSysSuppLangRecord {
  std::string languageName;   // English
  std::string territoryName;  // United_States
  std::string langString;     // en_US.1252
  std::string codePage;       // 1252 or UTF-8
  bool operator==(const ZYLSysSuppLangRecord&) const = default;
};

// What the set-up reads from the system. The real one reads the process's
// environment and the Linux locale settings; tests give a fake one.
struct ZYLSysNLSPlatform {
  // An environment variable; none when unset.
  std::function<std::optional<std::string>(const std::string& name)> getEnv;
  // The user's locale name in the "en-US" form; empty when unknown.
  std::function<std::string()> userDefaultLocaleName;
  // The process's ANSI code page (65001 on Linux).
  std::function<std::uint32_t()> activeCodePage;
  // ISO 639 language and ISO 3166 country of a locale name ("de-DE").
  std::function<std::string(const std::string& localeName)> isoLanguage;
  std::function<std::string(const std::string& localeName)> isoCountry;
  // The Windows abbreviated language and country names (ENU, USA); empty
  // when the locale is unknown.
  std::function<std::string(const std::string& localeName)> abbreviatedLanguage;
  std::function<std::string(const std::string& localeName)> abbreviatedCountry;
  // The ANSI code page of a locale as text ("1252"); empty when unknown.
  std::function<std::string(const std::string& localeName)> defaultAnsiCodePage;
  // True when the locale name is one this system knows ("fr-FR").
  std::function<bool(const std::string& localeName)> isKnownLocale;
  // The program's name (first argument, without folder).
  std::function<std::string()> programName;
  // The folder of the running program; empty when unknown. The framework is
  // linked into each program, so the install path is empty and the
  // supported-language table ships beside the programs instead:
  // <folder>/reffiles/NLS/SUPPLANG_Cygnet.
  std::function<std::string()> programFolder;

  // The Linux one; `getEnv` replaces the process's environment (tests).
  static ZYLSysNLSPlatform Real(std::function<std::optional<std::string>(const std::string& name)> getEnv = {});
};

class ZYLSysNLSCore {
 public:
  using ReadyCallback = void (*)(const std::shared_ptr<ZYLSysNLSCore>&);

  // Result codes of Get.
  static constexpr int kFailed = 0;
  static constexpr int kExisted = 1;
  static constexpr int kAppearedWhileWaiting = 3;
  static constexpr int kSetUpNow = 4;

  // The current set-up, made now when there is none.
  static std::shared_ptr<ZYLSysNLSCore> Get(int* result = nullptr);
  // The current set-up without making one; on the thread running the
  // set-up, the one being built.
  static std::shared_ptr<ZYLSysNLSCore> GetCurrent();
  // Adds a function called with every new set-up (at most 4). 0, 1 when
  // already registered, E_INVALIDARG for none, E_FAIL when full.
  static ZYLSysResult RegisterReadyCallback(ReadyCallback callback);
  // Searches the supported-language table: kind 1 keeps the records for
  // which `predicate` holds, kind 0 those matching every non-empty field of
  // `query`. `count` in: room in `list`; out: records kept. 0, E_INVALIDARG
  // for a kind above 1, E_UNEXPECTED when the table is missing or empty,
  // E_FAIL for kind 0 without query.
  static ZYLSysResult Query(const std::function<bool(const ZYLSysSuppLangRecord&)>* predicate,
                            const ZYLSysSuppLangRecord* query, int kind, std::size_t& count,
                            std::vector<ZYLSysSuppLangRecord>& list);
  // The system's name for a Lang string ("en_US.1252" -> "en-US"); empty
  // when unknown.
  static std::string ResolveLocaleName(const std::string& langString);
  // The ANSI code page of a locale name as text, at most 5 digits.
  static std::string GetDefaultAnsiCodePage(const std::string& localeName);
  // The Windows runtime name for a Lang string, against the current
  // set-up's regional format (".1252" when they match, "FRA_FRA.1252" when
  // not). Text only: the locale applied is the glibc one.
  static std::string RuntimeLocaleName(const std::string& langString);
  // The NLS diagnostic line: on standard error, only when the NLS trace is
  // switched on (ZYLSysNLSCoreTrace). Level 1 INFO, 2 WARN, 3 ERRO.
  static void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Runs one set-up against `platform`, apart from the process's current
  // one: what Get does on first use, for tests and diagnostics.
  static std::shared_ptr<ZYLSysNLSCore> SetUpWith(const ZYLSysNLSPlatform& platform, bool& succeeded);
  // Test seams: where log lines go (by default standard error), the platform
  // Get uses, and forgetting the current set-up, the trace switch and the
  // callbacks so that a test starts as a new process would.
  static void SetLogSinkForTests(std::function<void(const std::string&)> sink);
  static void SetPlatformForTests(std::optional<ZYLSysNLSPlatform> platform);
  static void ResetForTests();

  ZYLSysNLSCore();

  const std::string& LanguageName() const { return languageName_; }
  const std::string& TerritoryName() const { return territoryName_; }
  const std::string& WindowsFormat() const { return windowsFormat_; }
  const std::string& WindowsLocaleName() const { return windowsLocaleName_; }
  const std::string& LangValue() const { return langValue_; }
  const std::string& LangString() const { return langString_; }
  const std::string& CodePage() const { return codePage_; }
  // The Windows runtime name composed for the Lang string (logged text).
  const std::string& RuntimeLocaleString() const { return runtimeLocaleString_; }
  // The glibc locale applied ("de_DE.UTF-8"); empty when none was accepted.
  const std::string& RuntimeLocale() const { return runtimeLocale_; }
  const std::u16string& DecimalSeparator() const { return decimalSeparator_; }
  const std::set<std::string>& SupportedLanguages() const { return supportedLanguages_; }
  std::int64_t MaxBytesPerCharacter() const { return maxBytesPerCharacter_; }
  const std::locale& Locale() const { return locale_; }
  // The process code page: always UTF-8 (65001) on Linux.
  static constexpr std::uint32_t ProcessCodePage() { return 65001; }

 private:
  bool InitBasicFromEnvironment(const ZYLSysNLSPlatform& platform);
  void Apply(const std::optional<std::string>& runtimeLocale);

  std::locale locale_;
  std::string languageName_ = "English";
  std::string territoryName_;
  std::string windowsFormat_;
  std::string windowsLocaleName_;
  std::string langValue_;
  std::string langString_;
  std::string codePage_ = "UTF-8";
  std::string runtimeLocaleString_;
  std::string runtimeLocale_;
  std::u16string decimalSeparator_ = u".";
  std::set<std::string> supportedLanguages_;
  std::int64_t maxBytesPerCharacter_ = 5;
};

// The initialisation callback registered under key 0xA00A: sets up and logs
// the result code.
int InitNLSCore();
