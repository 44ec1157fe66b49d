/*
 * Exercises the settings look-up from the process environment through the override stores to the
 * install folder, then the pieces beneath it: entry matching, LifeCycle stores and the choice of
 * the current context. Process variables last for one scope, while overrides put into the main
 * context's store stay for later tests of the same process, so the tests use names of their own.
 * The context manager is shared by the process too: MainStore makes it on first use, and one test
 * can run only while there is none.
 */
#include "Sysweld/QALSysTS00.m/qal_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <thread>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_context.h"
#include "platform/environment.h"

namespace {

// Sets a process variable for one test and removes it after.
class ScopedVariable {
 public:
  // Reads name_ and not name, which has been moved from by then.
  ScopedVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    platform::SetEnvironmentVariable(name_, value);
  }
  // The empty text removes the variable; a value it had before the test is not put back.
  ~ScopedVariable() { platform::SetEnvironmentVariable(name_, ""); }

 private:
  std::string name_;
};

LifeCycle& MainStore() {
  ZYLSysContext* main = nullptr;
  // An EXPECT, because an ASSERT returns without a value and would not compile in this function.
  EXPECT_EQ(ZYLSysContextManager::Get()->GetMainContext(&main), 0);
  return *main->lifeCycle;
}

TEST(QALGetEnvU, ProcessEnvironmentThenOverridesThenNothing) {
  // One override behind a set variable, one behind an empty variable and one alone: the first must
  // lose, the other two must be found.
  MainStore().SetOverride("QAL_TEST_BOTH", "override");
  MainStore().SetOverride("QAL_TEST_EMPTY", "override-of-empty");
  MainStore().SetOverride("QAL_TEST_ONLY_OVERRIDE", "only");
  const ScopedVariable both("QAL_TEST_BOTH", "process");
  // The layer removes a variable set to empty; the C library keeps it, as a
  // parent process may hand it over. The look-up treats it as absent.
  ::setenv("QAL_TEST_EMPTY", "", 1);
  // 303 characters with an ending of their own, so a look-up that cut long values would fail the
  // comparison.
  const std::string longValue(300, 'v');
  const ScopedVariable longVariable("QAL_TEST_LONG", longValue + "end");

  const struct {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"QAL_TEST_BOTH", true, "process"},
      {"QAL_TEST_EMPTY", true, "override-of-empty"},
      {"QAL_TEST_ONLY_OVERRIDE", true, "only"},
      {"QAL_TEST_UNSET", false, "untouched"},
      {"qal_test_both", false, "untouched"},
      {"", false, "untouched"},
      {"QAL_TEST_BOTH=process", false, "untouched"},
  };
  for (const auto& c : cases) {
    std::string value = "untouched";
    EXPECT_EQ(QALGetEnvU(c.name, &value), c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(QALGetEnvU(c.name), c.found) << c.name;
    // A bare nullptr would be ambiguous between the two pointer overloads; the nullptr_t overload
    // settles it as a presence test.
    EXPECT_EQ(QALGetEnvU(c.name, nullptr), c.found) << c.name;
  }
  std::string value;
  ASSERT_TRUE(QALGetEnvU("QAL_TEST_LONG", &value));
  EXPECT_EQ(value, longValue + "end");
  // The framework's string receives the same text; a miss leaves it alone.
  QALUnicodeString string("untouched");
  ASSERT_TRUE(QALGetEnvU("QAL_TEST_LONG", &string));
  EXPECT_TRUE(string == (longValue + "end").c_str());
  EXPECT_FALSE(QALGetEnvU("QAL_TEST_UNSET", &string));
  EXPECT_TRUE(string == (longValue + "end").c_str());
  // Set through setenv above, so no ScopedVariable removes it.
  platform::SetEnvironmentVariable("QAL_TEST_EMPTY", "");
}

TEST(QALGetEnvU, ProcessEnvironmentStepAlone) {
  const ScopedVariable set("QAL_TEST_PROCESS_ONLY", "x");
  MainStore().SetOverride("QAL_TEST_OVERRIDE_ONLY", "y");
  std::string value;
  EXPECT_TRUE(ZYLSysGetProcessEnv("QAL_TEST_PROCESS_ONLY", &value));
  EXPECT_EQ(value, "x");
  EXPECT_FALSE(ZYLSysGetProcessEnv("QAL_TEST_OVERRIDE_ONLY", &value));
}

TEST(QALGetEnvU, InstallPathIsTheLastResortForItsOneName) {
  // A value inherited from the parent process would win before the install folder is asked.
  platform::SetEnvironmentVariable("QALInstallPath", "");
  std::string value = "untouched";
  // The framework is linked into this test program, not loaded as its shared
  // library: the install path is empty, and still found.
  EXPECT_TRUE(QALGetEnvU("QALInstallPath", &value));
  EXPECT_EQ(value, "");
  EXPECT_EQ(ZYLSysGetInstallPath(), "");
  value = "untouched";
  EXPECT_FALSE(QALGetEnvU("qalinstallpath", &value));
  EXPECT_EQ(value, "untouched");

  const ScopedVariable set("QALInstallPath", "/opt/qal");
  EXPECT_TRUE(QALGetEnvU("QALInstallPath", &value));
  EXPECT_EQ(value, "/opt/qal");
}

// The "code/bin" pair is matched by case and taken off once the file name is gone:
// "/code/bin/libQALSysTS.so" leaves nothing, while "Code/bin" stays. Any other file name gives the
// empty path, whatever its folder.
TEST(QALGetEnvU, InstallPathFromTheFrameworkLibrarysPath) {
  const struct {
    const char* module;
    const char* installPath;
  } cases[] = {
      {"/opt/Quorvane/code/bin/libQALSysTS.so", "/opt/Quorvane"},
      {"/opt/Quorvane/lib/libQALSysTS.so", "/opt/Quorvane/lib"},
      {"/code/bin/libQALSysTS.so", ""},
      {"/opt/x/Code/bin/libQALSysTS.so", "/opt/x/Code/bin"},
      {"/opt/x/code/bin/libqalsysts.so", ""},
      {"/usr/bin/Meridock", ""},
      {"libQALSysTS.so", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ZYLSysInstallPathFromModule(c.module), c.installPath) << c.module;
}

// PATHEXT stands before PATH, so a match on the beginning alone would return ".x" for "PATH". The
// value starts after the first '=' ("A=b=c" gives "b=c"), and an empty value is a found entry, not
// null.
TEST(ZYLSysFindEnvEntry, MatchesWholeNamesOnly) {
  const char* entries[] = {"PATHEXT=.x", "NOEQUALS", "PATH=/bin", "EMPTY=", "A=b=c", nullptr};
  const struct {
    const char* name;
    const char* value;
  } cases[] = {{"PATH", "/bin"}, {"PATHEXT", ".x"}, {"PAT", nullptr}, {"EMPTY", ""},
               {"A", "b=c"},     {"path", nullptr}, {"NOEQUALS", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    const char* found = ZYLSysFindEnvEntry(entries, c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_STREQ(found, c.value) << c.name;
    }
  }
  EXPECT_EQ(ZYLSysFindEnvEntry(nullptr, "PATH"), nullptr);
  EXPECT_EQ(ZYLSysFindEnvEntry(entries, nullptr), nullptr);
}

// "A" is in arrays 0, 1 and 2 and comes from 2; "B" and "C" show the search going on to 1 and then
// 0. An override then hides the entry for "C".
TEST(LifeCycle, TableBeforeEntryArraysThirdArrayFirst) {
  LifeCycle store;
  store.AddEntry(0, "A=first");
  store.AddEntry(1, "A=second");
  store.AddEntry(1, "B=second");
  store.AddEntry(2, "A=third");
  store.AddEntry(0, "C=first");
  EXPECT_EQ(store.GetEnv("A"), "third");
  EXPECT_EQ(store.GetEnv("B"), "second");
  EXPECT_EQ(store.GetEnv("C"), "first");
  store.SetOverride("C", "table");
  EXPECT_EQ(store.GetEnv("C"), "table");
  EXPECT_EQ(store.GetEnv("D"), std::nullopt);
}

TEST(ZYLSysContext, NoManagerMeansNoOverridesAndNoneIsMade) {
  // Needs a process in which nothing has called Get yet, for instance a run filtered to this test.
  if (ZYLSysContextManager::Existing() != nullptr) {
    GTEST_SKIP() << "another test of this process made the manager";
  }
  EXPECT_EQ(ZYLSysContextGetEnv("ANYTHING"), std::nullopt);
  EXPECT_FALSE(QALGetEnvU("QAL_TEST_NOT_SET_ANYWHERE"));
  EXPECT_EQ(ZYLSysContextManager::Existing(), nullptr);
}

TEST(ZYLSysContext, MainCurrentAndMostRecentRules) {
  ZYLSysContextManager* manager = ZYLSysContextManager::Get();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(ZYLSysContextManager::Get(), manager);
  ZYLSysContext* main = nullptr;
  ASSERT_EQ(manager->GetMainContext(&main), 0);
  EXPECT_EQ(main->name, "Main");
  EXPECT_EQ(main->description, "Main context.");
  EXPECT_EQ(main->second, 0);
  EXPECT_EQ(manager->GetMainContext(nullptr), -1);

  ZYLSysSetCurrentContext(main);
  EXPECT_EQ(ZYLSysGetCurrentContext(), main);

  // A thread without a context of its own has the main context.
  ZYLSysContext* seen = nullptr;
  std::thread([&] { seen = ZYLSysGetCurrentContext(); }).join();
  EXPECT_EQ(seen, main);

  // A thread that sets its own context sees it; while that context is the
  // one set last, a thread on the main context sees it too; once the thread
  // sets none, the main context is back.
  ZYLSysContext other;
  other.lifeCycle->SetOverride("QAL_TEST_CONTEXT_ONLY", "other");
  main->lifeCycle->SetOverride("QAL_TEST_MAIN_ONLY", "main");
  ZYLSysContext* seenOnMain = nullptr;
  std::string otherValue;
  std::string mainValue;
  std::thread([&] {
    ZYLSysSetCurrentContext(&other);
    EXPECT_EQ(ZYLSysGetCurrentContext(), &other);
    seenOnMain = nullptr;
    EXPECT_TRUE(QALGetEnvU("QAL_TEST_CONTEXT_ONLY", &otherValue));
    // The main context's store is searched after the current one's.
    EXPECT_TRUE(QALGetEnvU("QAL_TEST_MAIN_ONLY", &mainValue));
  }).join();
  // The thread has ended, yet its context still counts as the one set last.
  seenOnMain = ZYLSysGetCurrentContext();
  EXPECT_EQ(seenOnMain, &other);
  EXPECT_EQ(otherValue, "other");
  EXPECT_EQ(mainValue, "main");
  // Has to come before `other` is destroyed at the end of the test, since the context was handed
  // over by address.
  std::thread([] { ZYLSysSetCurrentContext(nullptr); }).join();
  EXPECT_EQ(ZYLSysGetCurrentContext(), main);
  EXPECT_FALSE(QALGetEnvU("QAL_TEST_CONTEXT_ONLY"));
}

}  // namespace
