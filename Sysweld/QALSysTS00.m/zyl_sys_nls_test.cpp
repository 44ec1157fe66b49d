/*
 * Checks how the national-language set-up chooses language, locale and code page from an
 * environment, a user locale and a table of supported languages. A test describes a machine in
 * FakeSystem, turns it into a platform, and then either runs one set-up directly through SetUpOn
 * or goes through the shared Get. The current set-up, its platform, its log sink and its ready
 * callbacks belong to the process, so the fixture clears them before and after each test. Log
 * lines are collected in the fixture, because some results, such as a fallback to English, can be
 * told apart only by what was logged.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_nls.h"

#include "Sysweld/QALSysTS00.m/zyl_sys_code_page.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "Sysweld/QALSysTS00.m/qal_unicode_char.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_thread_locale.h"
#include "platform/temp_dir.h"

namespace {

// Columns are language, country, Lang string and code page. The title above *BEGIN* and the line
// after *END* must be skipped. French is listed only with 1252 and Japanese only with 932, so
// cases that ask for fr_FR.UTF-8 have to find the record by its base name.
const char* const kTable =
    "Supported languages of the installation\n"
    "*BEGIN*\n"
    "English United_States en_US.1252 1252\n"
    "English United_States en_US.UTF-8 UTF-8\n"
    "German Germany de_DE.1252 1252\n"
    "German Germany de_DE.UTF-8 UTF-8\n"
    "French France fr_FR.1252 1252\n"
    "Japanese Japan ja_JP.932 932\n"
    "*END*\n"
    "Ignored Ignored xx_XX.1 1\n";

// A fake system: the user's locale and code page, and an environment.
struct FakeSystem {
  std::map<std::string, std::string> environment;
  // With the code page below this yields the format en_US.1252, which tests that set neither field
  // rely on.
  std::string userLocale = "en-US";
  std::uint32_t activeCodePage = 1252;
  std::string program = "tool";
  // Stays empty unless a test puts a table beside the program.
  std::string programFolder;

  // Starts from the real platform and replaces only what a test controls. The lambdas capture
  // copies, so the platform may outlive this object, and changing a field after the call has no
  // effect on it.
  ZYLSysNLSPlatform Platform() const {
    ZYLSysNLSPlatform platform = ZYLSysNLSPlatform::Real([env = environment](const std::string& name) {
      const auto found = env.find(name);
      return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    platform.userDefaultLocaleName = [locale = userLocale] { return locale; };
    platform.activeCodePage = [page = activeCodePage] { return page; };
    platform.programName = [name = program] { return name; };
    platform.programFolder = [folder = programFolder] { return folder; };
    return platform;
  }
};

// Gives each test a private folder with two tables: "with" holds a valid one, "nobegin" one that
// lacks the *BEGIN* line.
class ZYLSysNLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because a later setlocale call may overwrite the text that the
    // returned pointer refers to.
    savedLocale_ = std::setlocale(LC_ALL, nullptr);
    ASSERT_FALSE(platform::MakePrivateTemporaryFolder("zyl-nls-", folder_));
    std::filesystem::create_directories(std::filesystem::path(folder_) / "with" / "NLS");
    // The temporary stream is closed at the end of the statement, so the table is fully written
    // before a set-up reads it.
    std::ofstream(std::filesystem::path(folder_) / "with" / "NLS" / "SUPPLANG_Cygnet") << kTable;
    std::filesystem::create_directories(std::filesystem::path(folder_) / "nobegin" / "NLS");
    std::ofstream(std::filesystem::path(folder_) / "nobegin" / "NLS" / "SUPPLANG_Cygnet") << "English a b c\n";
    ZYLSysNLSCore::ResetForTests();
    // The sink refers to this fixture, so TearDown has to remove it before the fixture goes. It
    // stays in place across the ResetForTests calls that tests make between their cases.
    ZYLSysNLSCore::SetLogSinkForTests([this](const std::string& line) {
      // Set-ups also run on threads that a test starts, so lines can arrive from outside the main
      // thread.
      std::lock_guard<std::mutex> lock(mutex_);
      log_ += line;
    });
  }
  // The sink goes first, so the calls after it cannot write to this fixture's log, and the
  // platform goes before the reset, so no later test meets a fake system.
  void TearDown() override {
    ZYLSysNLSCore::SetLogSinkForTests(nullptr);
    ZYLSysNLSCore::SetPlatformForTests(std::nullopt);
    ZYLSysNLSCore::ResetForTests();
    ZYLSysSetThreadLocale(false, nullptr);
    std::setlocale(LC_ALL, savedLocale_.c_str());
    std::filesystem::remove_all(folder_);
  }
  std::string Table() const { return folder_ + "/with"; }
  // One set-up against the fake system, as Get would run it, leaving the
  // thread's locale as it was; `succeeded` tells whether it succeeded.
  static std::shared_ptr<ZYLSysNLSCore> SetUpOn(const FakeSystem& system, bool& succeeded) {
    const ZYLSysNLSPlatform platform = system.Platform();
    // The platform is installed as well as passed on, because Log takes its trace switch from the
    // installed one, as TraceSwitch shows.
    ZYLSysNLSCore::SetPlatformForTests(platform);
    // Cleared first, so a true seen by the caller can only come from SetUpWith.
    succeeded = false;
    const auto nls = ZYLSysNLSCore::SetUpWith(platform, succeeded);
    ZYLSysSetThreadLocale(false, nullptr);
    return nls;
  }
  // Returns a copy made under the lock, so the caller can search it while lines still arrive.
  std::string Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  std::string savedLocale_;
  std::string folder_;
  std::mutex mutex_;
  std::string log_;
};

// Each row is one complete set-up from scratch. The rows cover where the wanted language comes
// from (LANG, then ZYL_LANG, then the user's format), how it is matched to the table, and what is
// used when nothing matches or there is no table.
TEST_F(ZYLSysNLS, SetUpFromLangUserFormatAndTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;  // besides the trace switch and the table
    std::string userLocale;
    std::uint32_t activeCodePage;
    bool withTable;
    // Expected:
    std::string windowsFormat;
    // What was asked for, kept even if the table has no such record.
    std::string langValue;
    // The Lang string of the record in use. With fr_FR.UTF-8 asked and only fr_FR.1252 listed,
    // langValue stays fr_FR.UTF-8 while this one is fr_FR.1252.
    std::string langString;
    std::string codePage;
    // Begins with the dot when the chosen language is that of the user's format, as in ".1252";
    // for another language a name comes before it, as in "FRA_FRA.1252".
    std::string runtimeLocaleString;
    // UTF-8 in every row, even where the code page reported is 1252 or 932.
    std::string runtimeLocale;
    std::u16string decimalSeparator;
    std::string logged;  // a line that must be in the log
  };
  // Two rows traced: xx_YY.UTF-8 matches no record by name or base, so the English record with the
  // same code page, en_US.UTF-8, is taken and a warning logged. With LANG ".UTF-8" and the user
  // locale de-DE, the missing language is filled in from the user and de_DE.UTF-8 results.
  const std::vector<Case> cases = {
      {"user default, found by containment", {}, "en-US", 1252, true, "en_US.1252", "en_US.1252", "en_US.1252",
       "1252", ".1252", "en_US.UTF-8", u".", "[ZYLSysNLS] LANG variable: \"en_US.1252\""},
      {"LANG of only a code page takes the user's language", {{"LANG", ".UTF-8"}}, "de-DE", 65001, true,
       "de_DE.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8", "UTF-8", ".UTF-8", "de_DE.UTF-8", u",", ""},
      {"another language than the user's format", {{"LANG", "fr_FR.1252"}}, "en-US", 1252, true, "en_US.1252",
       "fr_FR.1252", "fr_FR.1252", "1252", "FRA_FRA.1252", "fr_FR.UTF-8", u",",
       "user settings (such as decimal point) will be ignored since the Lang string (\"fr_FR\") does not match the "
       "current Format (\"en_US\")!"},
      {"ZYL_LANG when LANG is unset", {{"ZYL_LANG", "de_DE.1252"}}, "en-US", 1252, true, "en_US.1252",
       "de_DE.1252", "de_DE.1252", "1252", "DEU_DEU.1252", "de_DE.UTF-8", u",", ""},
      {"same language, other code page: found by its base", {{"LANG", "fr_FR.UTF-8"}}, "fr-FR", 65001, true,
       "fr_FR.UTF-8", "fr_FR.UTF-8", "fr_FR.1252", "1252", ".1252", "fr_FR.UTF-8", u",", ""},
      {"unknown language falls back to English of that code page", {{"LANG", "xx_YY.UTF-8"}}, "en-US", 65001, true,
       "en_US.UTF-8", "xx_YY.UTF-8", "en_US.UTF-8", "UTF-8", ".UTF-8", "en_US.UTF-8", u".",
       "[WARN][ZYLSysNLS] Failed to validate environment settings"},
      {"UTF-8 process with the switch off reports the ANSI page", {{"ZYLSysNLSCoreWinBetaUtf8_Disable", "1"}},
       "en-US", 65001, true, "en_US.1252", "en_US.1252", "en_US.1252", "1252", ".1252", "en_US.UTF-8", u".", ""},
      {"no table: built-in English record", {{"LANG", "en_US.1252"}}, "en-US", 1252, false, "en_US.1252",
       "en_US.1252", "en_US.1252", "1252", ".1252", "en_US.UTF-8", u".",
       "[ZYLSysNLS] Missing or invalid 'SUPPLANG_Cygnet' file => Falling back to default locale settings\n"},
      {"no table, UTF-8 asked: built-in English UTF-8", {{"LANG", "de_DE.UTF-8"}}, "en-US", 1252, false,
       "en_US.1252", "de_DE.UTF-8", "en_US.UTF-8", "UTF-8", ".UTF-8", "en_US.UTF-8", u".",
       "ZYLSysNLSCore failed to open SUPPLANG_Cygnet file"},
      {"a code page the process does not run in is kept as text only", {{"LANG", "ja_JP.932"}}, "en-US", 65001, true,
       "en_US.UTF-8", "ja_JP.932", "ja_JP.932", "932", "JPN_JPN.932", "ja_JP.UTF-8", u".",
       "[ZYLSysNLS] CRT Multibyte code page current: 65001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the set-up of the row before, so no row depends on another.
    ZYLSysNLSCore::ResetForTests();
    FakeSystem system;
    system.environment = c.environment;
    // Without the trace switch nothing would reach the sink, and the check of the logged line
    // would fail.
    system.environment["ZYLSysNLSCoreTrace"] = "1";
    // Empty entries and an empty install path are skipped.
    if (c.withTable) system.environment["QALReffilesPath"] = ";;" + Table();
    system.environment["QALInstallPath"] = "";
    system.userLocale = c.userLocale;
    system.activeCodePage = c.activeCodePage;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.clear();
    }
    bool succeeded = false;
    const auto nls = SetUpOn(system, succeeded);
    // The fallback rows must succeed too: a missing table or an unknown language is not a failed
    // set-up.
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(nls->WindowsFormat(), c.windowsFormat);
    EXPECT_EQ(nls->LangValue(), c.langValue);
    EXPECT_EQ(nls->LangString(), c.langString);
    EXPECT_EQ(nls->CodePage(), c.codePage);
    EXPECT_EQ(nls->RuntimeLocaleString(), c.runtimeLocaleString);
    EXPECT_EQ(nls->RuntimeLocale(), c.runtimeLocale);
    EXPECT_EQ(nls->DecimalSeparator(), c.decimalSeparator);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    // Whatever the table lists, the process stays in UTF-8.
    EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8");
    EXPECT_EQ(ZYLSysNLSCore::ProcessCodePage(), 65001u);
    if (c.codePage == "UTF-8") {
      EXPECT_EQ(nls->MaxBytesPerCharacter(), 4);
    }
    if (c.withTable) {
      // A set, so English and German appear once although the table lists each of them twice.
      EXPECT_EQ(nls->SupportedLanguages(), (std::set<std::string>{"English", "German", "French", "Japanese"}));
    }
  }
}

// The framework is linked into the programs, so the install path is empty and
// the table beside the program is read; an install path keeps the search to
// its own places.
TEST_F(ZYLSysNLS, WithoutAnInstallPathTheTableBesideTheProgramIsRead) {
  // The table goes into reffiles/NLS below the program's folder, while the fixture's own table is
  // not named in the environment, so German can be found only beside the program.
  const std::filesystem::path programs = std::filesystem::path(folder_) / "programs";
  std::filesystem::create_directories(programs / "reffiles" / "NLS");
  std::ofstream(programs / "reffiles" / "NLS" / "SUPPLANG_Cygnet") << kTable;
  const struct {
    const char* label;
    std::map<std::string, std::string> environment;
    std::string langString;
  } cases[] = {
      {"no install path", {{"LANG", "de_DE.1252"}}, "de_DE.1252"},
      {"an empty install path", {{"LANG", "de_DE.1252"}, {"QALInstallPath", ""}}, "de_DE.1252"},
      {"an install path without the table", {{"LANG", "de_DE.1252"}, {"QALInstallPath", folder_ + "/none"}},
       "en_US.1252"},
  };
  // In the last case the install path leads nowhere. The set-up must not go on to the program's
  // folder, so the result is en_US.1252 although German is listed there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ZYLSysNLSCore::ResetForTests();
    FakeSystem system;
    system.environment = c.environment;
    system.programFolder = programs.string();
    bool succeeded = false;
    const auto nls = SetUpOn(system, succeeded);
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(nls->LangString(), c.langString);
  }
}

// The file can be opened, but without *BEGIN* its lines do not count. The set-up then acts as if
// there were no table: it logs both problems, uses built-in English and reports no supported
// languages.
TEST_F(ZYLSysNLS, TableWithoutBeginLineIsEmpty) {
  FakeSystem system;
  system.environment = {{"ZYLSysNLSCoreTrace", "1"}, {"QALReffilesPath", folder_ + "/nobegin"}};
  bool succeeded = false;
  const auto nls = SetUpOn(system, succeeded);
  EXPECT_TRUE(succeeded);
  EXPECT_NE(Log().find("[ERRO]*BEGIN* OS section not found"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Missing or invalid 'SUPPLANG_Cygnet' file"), std::string::npos);
  EXPECT_EQ(nls->LangString(), "en_US.1252");
  EXPECT_TRUE(nls->SupportedLanguages().empty());
}

TEST_F(ZYLSysNLS, QueryKindsAndErrors) {
  FakeSystem system;
  system.environment = {{"QALReffilesPath", Table()}};
  ZYLSysNLSCore::SetPlatformForTests(system.Platform());
  std::vector<ZYLSysSuppLangRecord> list;
  // Count goes in as the room in the list and comes back as the number of matches, so it has to be
  // set again before a query that should copy records.
  std::size_t count = 10;
  ZYLSysSuppLangRecord query;
  // Query kind 0 compares with a sample record. Only the language is filled in here, so both
  // German records match, whatever their code page.
  query.languageName = "German";
  ASSERT_EQ(ZYLSysNLSCore::Query(nullptr, &query, 0, count, list), S_OK);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].langString, "de_DE.UTF-8");
  // Only as many as there is room for are copied; all are counted.
  count = 1;
  // Query kind 1 asks a predicate. It accepts en_US.UTF-8 and de_DE.UTF-8, so with room for one
  // the count is 2 and the list holds the English record, which comes first in the table.
  const std::function<bool(const ZYLSysSuppLangRecord&)> utf8 = [](const ZYLSysSuppLangRecord& r) {
    return r.codePage == "UTF-8";
  };
  ASSERT_EQ(ZYLSysNLSCore::Query(&utf8, nullptr, 1, count, list), S_OK);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].langString, "en_US.UTF-8");
  // Kind 2 does not exist, and on the next line kind 0 lacks its sample record; the two mistakes
  // have different codes.
  EXPECT_EQ(ZYLSysNLSCore::Query(&utf8, nullptr, 2, count, list), E_INVALIDARG);
  EXPECT_EQ(ZYLSysNLSCore::Query(nullptr, nullptr, 0, count, list), E_FAIL);
  FakeSystem without;
  // The platform is swapped without a reset, so Query has to follow the one now installed, which
  // offers no table.
  ZYLSysNLSCore::SetPlatformForTests(without.Platform());
  EXPECT_EQ(ZYLSysNLSCore::Query(&utf8, nullptr, 1, count, list), E_UNEXPECTED);
}

// The switch is on for a non-zero number, also a negative one, or for the name of the running
// program with or without ".exe". Zero, another program's name and a number too large to hold
// leave it off.
TEST_F(ZYLSysNLS, TraceSwitch) {
  struct Case {
    std::optional<std::string> value;
    std::string program;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, "tool", false}, {"1", "tool", true},         {"0", "tool", false},
      {"-3", "tool", true},          {"hubprog", "hubprog", true}, {"hubprog", "hubprog.exe", true},
      {"hubprog", "other", false},   {"99999999999999999999", "tool", false},
  };
  for (const Case& c : cases) {
    ZYLSysNLSCore::ResetForTests();
    FakeSystem system;
    if (c.value) system.environment["ZYLSysNLSCoreTrace"] = *c.value;
    system.program = c.program;
    ZYLSysNLSCore::SetPlatformForTests(system.Platform());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.clear();
    }
    ZYLSysNLSCore::Log(2, "probe %d", 7);
    const std::string expected = c.on ? "[WARN]probe 7\n" : "";
    const std::string log = Log();
    // A line starts with a bracketed process prefix that differs from run to run, so the
    // comparison begins after the first closing bracket.
    EXPECT_EQ(log.empty() ? std::string() : log.substr(log.find(']') + 1), expected)
        << c.value.value_or("(unset)") << " " << c.program;
    if (c.on) {
      // A search from the end limited to position 0 is a test for the beginning of the line.
      EXPECT_EQ(log.rfind("[PID:", 0), 0u);
    }
  }
}

// Four different functions, because registering the same one twice takes no second place and
// returns S_FALSE.
void First(const std::shared_ptr<ZYLSysNLSCore>&) {}
void Second(const std::shared_ptr<ZYLSysNLSCore>&) {}
void Third(const std::shared_ptr<ZYLSysNLSCore>&) {}
void Fourth(const std::shared_ptr<ZYLSysNLSCore>&) {}

// Atomic and global, because CountReady is a plain function with no object to keep its results in.
std::atomic<int> g_readyCalls{0};
std::atomic<ZYLSysNLSCore*> g_readyWith{nullptr};
void CountReady(const std::shared_ptr<ZYLSysNLSCore>& nls) {
  ++g_readyCalls;
  g_readyWith = nls.get();
  // The finished set-up is published before the callbacks run.
  EXPECT_EQ(ZYLSysNLSCore::GetCurrent().get(), nls.get());
}

TEST_F(ZYLSysNLS, ReadyCallbacks) {
  EXPECT_EQ(ZYLSysNLSCore::RegisterReadyCallback(nullptr), E_INVALIDARG);
  EXPECT_EQ(ZYLSysNLSCore::RegisterReadyCallback(First), S_OK);
  EXPECT_EQ(ZYLSysNLSCore::RegisterReadyCallback(First), S_FALSE);
  EXPECT_EQ(ZYLSysNLSCore::RegisterReadyCallback(Second), S_OK);
  EXPECT_EQ(ZYLSysNLSCore::RegisterReadyCallback(Third), S_OK);
  // The case tables' callback holds the first of the four places.
  EXPECT_EQ(ZYLSysNLSCore::RegisterReadyCallback(Fourth), E_FAIL);
  // The reset also empties the callback places; otherwise CountReady would be turned away as
  // Fourth was.
  ZYLSysNLSCore::ResetForTests();
  EXPECT_EQ(ZYLSysNLSCore::RegisterReadyCallback(CountReady), S_OK);
  FakeSystem system;
  system.environment = {{"QALReffilesPath", Table()}};
  ZYLSysNLSCore::SetPlatformForTests(system.Platform());
  g_readyCalls = 0;
  // Starts at a value that Get is not expected to report, so a result left unwritten would show.
  int result = -1;
  const auto nls = ZYLSysNLSCore::Get(&result);
  ZYLSysSetThreadLocale(false, nullptr);
  EXPECT_EQ(result, ZYLSysNLSCore::kSetUpNow);
  EXPECT_EQ(g_readyCalls.load(), 1);
  EXPECT_EQ(g_readyWith.load(), nls.get());
  // A second Get hands out the same object, reports it as existing and does not run the callbacks
  // again.
  EXPECT_EQ(ZYLSysNLSCore::Get(&result), nls);
  EXPECT_EQ(result, ZYLSysNLSCore::kExisted);
  EXPECT_EQ(g_readyCalls.load(), 1);
}

TEST_F(ZYLSysNLS, TwoThreadsSettingUpAtOnceGetOneObject) {
  FakeSystem system;
  system.environment = {{"QALReffilesPath", Table()}, {"LANG", "de_DE.UTF-8"}};
  ZYLSysNLSPlatform platform = system.Platform();
  // The set-up waits until both threads have asked, so that the second one
  // asks while the first is still setting up (most of the time; either way
  // exactly one sets up).
  std::atomic<int> asked{0};
  const auto userLocale = platform.userDefaultLocaleName;
  platform.userDefaultLocaleName = [&asked, userLocale] {
    // The wait is bounded at about two seconds, so a thread that never starts slows the test but
    // cannot hang it.
    for (int i = 0; i < 2000 && asked.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A thread counts itself before it calls Get, so a little more time is given for the second
    // call to get inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return userLocale();
  };
  ZYLSysNLSCore::SetPlatformForTests(platform);
  std::shared_ptr<ZYLSysNLSCore> got[2];
  int results[2] = {-1, -1};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      ++asked;
      got[i] = ZYLSysNLSCore::Get(&results[i]);
      ZYLSysSetThreadLocale(false, nullptr);
    });
  }
  // Both threads are joined before got and results are read, as these are written without a lock.
  for (auto& thread : threads) thread.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0]->LangString(), "de_DE.UTF-8");
  const int setUps = (results[0] == ZYLSysNLSCore::kSetUpNow) + (results[1] == ZYLSysNLSCore::kSetUpNow);
  EXPECT_EQ(setUps, 1);
  const int other = results[0] == ZYLSysNLSCore::kSetUpNow ? results[1] : results[0];
  // The thread that did not set up either waited for the other or came after it had finished;
  // which one depends on timing.
  EXPECT_TRUE(other == ZYLSysNLSCore::kAppearedWhileWaiting || other == ZYLSysNLSCore::kExisted) << other;
}

// The real Linux platform: a German regional setting gives the decimal comma.
TEST_F(ZYLSysNLS, RealPlatformGermanGivesDecimalComma) {
  // A null result means the machine lacks this locale, and then the test is skipped rather than
  // failed.
  locale_t probe = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  if (probe == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not generated";
  freelocale(probe);
  // Only LC_ALL names a language here, so German has to come from the real platform's own reading
  // of the environment.
  const std::map<std::string, std::string> environment = {{"LC_ALL", "de_DE.UTF-8"}, {"QALReffilesPath", Table()}};
  ZYLSysNLSCore::SetPlatformForTests(ZYLSysNLSPlatform::Real([environment](const std::string& name) {
    const auto found = environment.find(name);
    return found == environment.end() ? std::nullopt : std::optional<std::string>(found->second);
  }));
  int result = -1;
  std::shared_ptr<ZYLSysNLSCore> nls;
  // Runs in a thread of its own, so the locale that Get sets for its caller does not touch the
  // test thread. It is joined at once, which keeps the captured references valid.
  std::thread([&] {
    nls = ZYLSysNLSCore::Get(&result);
    ZYLSysSetThreadLocale(false, nullptr);
  }).join();
  EXPECT_EQ(result, ZYLSysNLSCore::kSetUpNow);
  EXPECT_EQ(nls->LangValue(), "de_DE.UTF-8");
  EXPECT_EQ(nls->RuntimeLocale(), "de_DE.UTF-8");
  EXPECT_EQ(nls->DecimalSeparator(), u",");
  EXPECT_EQ(std::use_facet<std::numpunct<char>>(nls->Locale()).decimal_point(), ',');
  EXPECT_EQ(nls->WindowsLocaleName(), "de-DE");
  EXPECT_STREQ(ZYLStringCaseLocaleName(), "de_DE.UTF-8");  // the first ready callback ran
  // The process code page follows the set-up: still UTF-8, with its runtime
  // locale named after the set-up's Lang string.
  EXPECT_TRUE(ZYLSysCodePage::Get()->IsUTF8());
  EXPECT_STREQ(ZYLSysCodePage::Get()->RuntimeLocaleName(), "de_DE.UTF-8");
  // Puts the bootstrap code page back, so tests that run later do not see the German name.
  ZYLSysCodePage::OnNLSReady(ZYLSysCodePageBootstrap());
}

}  // namespace
