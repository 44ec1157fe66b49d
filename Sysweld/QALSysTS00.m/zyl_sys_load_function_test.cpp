/*
 * Drives the loader with small functions whose return values tell which one was bound. Tests
 * register functions under library names, look them up and either call the pointer that comes back
 * or compare it. The static table, the two caches and the open count last from test to test, so a
 * pair can be registered once per process and counts are compared with an earlier reading, not
 * with fixed numbers.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The loader's tables live for the process; every test uses library names of
// its own.
namespace {

int Forty() { return 40; }
int FortyOne() { return 41; }
int FortyTwo() { return 42; }

// The loader stores plain void pointers, so functions go in through this cast and Call casts back
// to the same type before calling.
void* AsPointer(int (*function)()) { return reinterpret_cast<void*>(function); }

int Call(void* function) { return reinterpret_cast<int (*)()>(function)(); }

}  // namespace

TEST(ZYLSysLoadFunction, BindsRegisteredFunctionsAndAnswersNullForTheRest) {
  ASSERT_EQ(ZYLSysRegisterLoadableFunction("LoadTestA", "Answer", AsPointer(FortyTwo)), 0);
  ASSERT_EQ(ZYLSysRegisterLoadableFunction("LoadTestA", "Other", AsPointer(Forty)), 0);
  // The module column holds for a first look-up of a pair. A row repeating a bound pair would be
  // answered from the function cache with a null module, so each row needs a pair of its own.
  struct Case {
    const char* library;
    const char* function;
    bool module;
    int answer;  // 0: no function
  } cases[] = {
      {"LoadTestA", "Answer", true, 42}, {"LoadTestA", "Other", true, 40},
      {"LoadTestA", "Missing", true, 0}, {"LoadTestA", nullptr, true, 0},
      {"LoadTestNone", "Answer", false, 0}, {"loadtesta", "Answer", false, 0},  // names are exact
  };
  for (const auto& c : cases) {
    ZYLSysLoadResult result;
    // Both fields start non-null, so a null afterwards shows that the loader cleared them rather
    // than left them alone.
    result.function = result.module = &result;  // filled afresh
    ZYLSysLoadResult& same = ZYLSysLoadFunction(result, c.library, c.function);
    EXPECT_EQ(&same, &result);
    EXPECT_EQ(result.module != nullptr, c.module) << c.library << "/" << (c.function ? c.function : "-");
    if (c.answer == 0) {
      EXPECT_EQ(result.function, nullptr) << c.library << "/" << (c.function ? c.function : "-");
    } else {
      ASSERT_NE(result.function, nullptr);
      EXPECT_EQ(Call(result.function), c.answer);
    }
  }
}

TEST(ZYLSysLoadFunction, AMissingLibraryIsLookedForOnceAndStaysMissing) {
  const std::uint64_t before = ZYLSysLoadOpenCount();
  ZYLSysLoadResult result;
  ZYLSysLoadFunction(result, "LoadTestLate", "Answer");
  EXPECT_EQ(result.function, nullptr);
  EXPECT_EQ(result.module, nullptr);
  EXPECT_EQ(ZYLSysLoadOpenCount(), before + 1);
  // Registered after the failed look-up: the cached answer holds.
  ASSERT_EQ(ZYLSysRegisterLoadableFunction("LoadTestLate", "Answer", AsPointer(FortyTwo)), 0);
  // The cast gives the list a single element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* function : {"Answer", "Other", static_cast<const char*>(nullptr)}) {
    ZYLSysLoadFunction(result, "LoadTestLate", function);
    EXPECT_EQ(result.function, nullptr);
    EXPECT_EQ(result.module, nullptr);
  }
  // The null handle in the module cache answered all three calls, so the count still shows one
  // open.
  EXPECT_EQ(ZYLSysLoadOpenCount(), before + 1);
}

TEST(ZYLSysLoadFunction, ABoundFunctionAnswersFromTheCacheWithoutAModule) {
  ASSERT_EQ(ZYLSysRegisterLoadableFunction("LoadTestB", "Answer", AsPointer(FortyOne)), 0);
  ZYLSysLoadResult result;
  ZYLSysLoadFunction(result, "LoadTestB", "Answer");
  ASSERT_NE(result.function, nullptr);
  EXPECT_NE(result.module, nullptr);
  const std::uint64_t opened = ZYLSysLoadOpenCount();
  // The pair is now in the function cache, which is searched before the module is, hence the null
  // module below.
  ZYLSysLoadFunction(result, "LoadTestB", "Answer");
  EXPECT_EQ(Call(result.function), 41);
  EXPECT_EQ(result.module, nullptr);
  // The library-only look-up gives the module and leaves the functions alone.
  ZYLSysLoadFunction(result, "LoadTestB", nullptr);
  EXPECT_EQ(result.function, nullptr);
  EXPECT_NE(result.module, nullptr);
  EXPECT_EQ(ZYLSysLoadOpenCount(), opened);
}

// The function cache is keyed by both names. Were it keyed by function alone, the first look-up in
// LoadTestD would find the entry just made for LoadTestC and return 40 instead of 42.
TEST(ZYLSysLoadFunction, SameFunctionNameInTwoLibrariesIsTwoEntries) {
  ASSERT_EQ(ZYLSysRegisterLoadableFunction("LoadTestD", "Shared", AsPointer(FortyTwo)), 0);
  ASSERT_EQ(ZYLSysRegisterLoadableFunction("LoadTestC", "Shared", AsPointer(Forty)), 0);
  // Round 0 binds through the static table, round 1 reads the cached entries.
  for (int round = 0; round < 2; ++round) {
    ZYLSysLoadResult c, d;
    ZYLSysLoadFunction(c, "LoadTestC", "Shared");
    ZYLSysLoadFunction(d, "LoadTestD", "Shared");
    ASSERT_NE(c.function, nullptr);
    ASSERT_NE(d.function, nullptr);
    EXPECT_EQ(Call(c.function), 40) << round;
    EXPECT_EQ(Call(d.function), 42) << round;
  }
}

TEST(ZYLSysLoadFunction, RegistrationRefusesIncompleteOrRepeatedEntries) {
  struct Case {
    const char* library;
    const char* function;
    void* pointer;
    int expected;
  } cases[] = {
      {"LoadTestE", "F", AsPointer(Forty), 0},   {"LoadTestE", "F", AsPointer(FortyOne), -1},
      {"LoadTestE", "G", nullptr, -1},           {nullptr, "F", AsPointer(Forty), -1},
      {"", "F", AsPointer(Forty), -1},           {"LoadTestE", "", AsPointer(Forty), -1},
      {"LoadTestE", nullptr, AsPointer(Forty), -1},
  };
  // Order matters: the second row is refused because the first has already entered the same pair.
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLSysRegisterLoadableFunction(c.library, c.function, c.pointer), c.expected)
        << (c.library ? c.library : "(null)") << "/" << (c.function ? c.function : "(null)");
  }
  // The refused duplicate must not have replaced the first pointer.
  EXPECT_EQ(ZYLSysFindRegisteredFunction("LoadTestE", "F"), AsPointer(Forty));
}

TEST(ZYLSysLoadFunction, ConcurrentLookUpsAllBindTheSameFunction) {
  ASSERT_EQ(ZYLSysRegisterLoadableFunction("LoadTestF", "Answer", AsPointer(FortyTwo)), 0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ZYLSysLoadResult result;
        ZYLSysLoadFunction(result, "LoadTestF", "Answer");
        // Threads count successes in an atomic, and the total is checked once they are joined.
        // Each round can add two, one for the bound function and one for the missing library, so 8
        // threads of 300 rounds give 4800.
        if (result.function != nullptr && Call(result.function) == 42) ++right;
        ZYLSysLoadFunction(result, "LoadTestFMissing", "Answer");
        if (result.function == nullptr && result.module == nullptr) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 2 * kThreads * kRounds);
}
