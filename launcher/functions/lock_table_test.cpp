/*
 * These tests pin down the lock table: who may take or retake an id, which held ids count as busy,
 * and how the guards give ids back. Simple cases set entries directly with Lock and read them back
 * through IsLocked and DumpLocks; the later ones go through TryBegin, HeldLocks and ScopedLock.
 * All of them share one process-wide table, so each case depends on starting from an empty one.
 * The last test races threads against each other to show that test and take are a single step.
 */
#include "launcher/functions/lock_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace {

using namespace FunctionalCore;

// The table outlives a test object, so it is emptied on both sides: an entry left by a failed test
// would otherwise make the next one see a held id.
class LockTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearLocksForTests(); }
  void TearDown() override { ClearLocksForTests(); }
};

TEST_F(LockTableTest, EmptyIdIsNeverLocked) {
  EXPECT_FALSE(Lock("", ""));
  EXPECT_FALSE(Lock("", "owner"));
  EXPECT_FALSE(IsLocked("", ""));
  EXPECT_FALSE(Release(""));
  EXPECT_EQ(DumpLocks(), "");
}

TEST_F(LockTableTest, NamedOwnerIsReentrant) {
  EXPECT_TRUE(Lock("42", "ctx"));
  EXPECT_TRUE(Lock("42", "ctx"));
  EXPECT_FALSE(Lock("42", ""));
  EXPECT_FALSE(Lock("42", "other"));
  // IsLocked answers from the caller's side: the entry exists, yet it does not stand in the way of
  // "ctx".
  EXPECT_FALSE(IsLocked("42", "ctx"));
  EXPECT_TRUE(IsLocked("42", ""));
  EXPECT_TRUE(IsLocked("42", "other"));
  EXPECT_EQ(DumpLocks(), "42=ctx");
  // Locking again does not count up: two successful Lock calls by "ctx" are undone by one Release,
  // and the second finds nothing.
  EXPECT_TRUE(Release("42"));
  EXPECT_FALSE(Release("42"));
  EXPECT_FALSE(IsLocked("42", ""));
}

TEST_F(LockTableTest, AnonymousOwnerLocksEveryone) {
  EXPECT_TRUE(Lock("7", ""));
  EXPECT_FALSE(Lock("7", ""));
  EXPECT_FALSE(Lock("7", "ctx"));
  EXPECT_TRUE(IsLocked("7", ""));
  EXPECT_TRUE(IsLocked("7", "ctx"));
  EXPECT_EQ(DumpLocks(), "7=");
}

TEST_F(LockTableTest, OnlyInstallThreadAndSelfUpdateLocksBlock) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> held;
    bool blocking;
  };
  // The "named" row shows that the owner's name plays no part, and the "1234" row that
  // installation ids alone block nothing. The last row mixes both kinds: one blocking id is
  // enough.
  const Case cases[] = {
      {{}, false},
      {{{INSTALL_THREAD_LOCK, ""}}, true},
      {{{INSTALL_LOCK, "named"}}, true},
      {{{SELF_UPDATE_LOCK, ""}}, true},
      {{{UNINSTALL_LOCK_ID, ""}}, false},
      {{{"1234", ""}, {"5678", "ctx"}}, false},
      {{{UNINSTALL_LOCK_ID, ""}, {"1234", ""}, {INSTALL_THREAD_LOCK, ""}}, true},
  };
  for (const Case& c : cases) {
    ClearLocksForTests();
    for (const auto& [id, name] : c.held) ASSERT_TRUE(Lock(id, name));
    EXPECT_EQ(IsBlockingOperationsAreRunning(), c.blocking) << DumpLocks();
  }
}

TEST_F(LockTableTest, BusyRulesOfTheHandlers) {
  struct Case {
    BusyRule rule;
    std::vector<const char*> held;
    bool busy;
  };
  const Case cases[] = {
      {BusyRule::kSelfUpdateLocked, {INSTALL_LOCK, INSTALL_THREAD_LOCK, UNINSTALL_LOCK_ID, "9"}, false},
      {BusyRule::kSelfUpdateLocked, {SELF_UPDATE_LOCK}, true},
      {BusyRule::kBlocking, {UNINSTALL_LOCK_ID, "9"}, false},
      {BusyRule::kBlocking, {INSTALL_THREAD_LOCK}, true},
      {BusyRule::kBlockingOrUninstall, {"9"}, false},
      {BusyRule::kBlockingOrUninstall, {UNINSTALL_LOCK_ID}, true},
      {BusyRule::kUninstallLocked, {INSTALL_LOCK, SELF_UPDATE_LOCK}, false},
      {BusyRule::kUninstallLocked, {UNINSTALL_LOCK_ID}, true},
      {BusyRule::kAnyEntry, {}, false},
      {BusyRule::kAnyEntry, {"9"}, true},
      {BusyRule::kNever, {SELF_UPDATE_LOCK, INSTALL_LOCK, UNINSTALL_LOCK_ID}, false},
  };
  for (const Case& c : cases) {
    ClearLocksForTests();
    for (const char* id : c.held) ASSERT_TRUE(Lock(id, ""));
    HeldLocks held;
    // With no ids to take, the answer comes from the rule alone, and `held` has nothing to release
    // when it goes.
    EXPECT_EQ(TryBegin(c.rule, {}, held), !c.busy) << DumpLocks();
  }
}

TEST_F(LockTableTest, HeldLocksGoInOrderAndOnEveryPath) {
  {
    HeldLocks held;
    ASSERT_TRUE(TryBegin(BusyRule::kBlockingOrUninstall, {UNINSTALL_LOCK_ID, INSTALL_LOCK}, held));
    // The dump is ordered by id, not by the order of taking, which was UNINSTALL_LOCK_ID first.
    EXPECT_EQ(DumpLocks(), "INSTALL_LOCK=, UNINSTALL_LOCK_ID=");
    HeldLocks moved = std::move(held);
    held.ReleaseAll();  // the moved-from object holds nothing any more
    EXPECT_EQ(DumpLocks(), "INSTALL_LOCK=, UNINSTALL_LOCK_ID=");
  }
  EXPECT_EQ(DumpLocks(), "");
  try {
    HeldLocks held;
    ASSERT_TRUE(TryBegin(BusyRule::kBlocking, {INSTALL_LOCK}, held));
    throw std::runtime_error("worker failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(DumpLocks(), "");
  // An id held by someone else makes the whole step fail, taking nothing.
  ASSERT_TRUE(Lock("x", "ctx"));
  HeldLocks held;
  // kNever passes the busy test, so only the held "x" can cause the refusal. INSTALL_LOCK is free
  // and comes first in the list, yet must not stay behind.
  EXPECT_FALSE(TryBegin(BusyRule::kNever, {INSTALL_LOCK, "x"}, held));
  EXPECT_EQ(DumpLocks(), "x=ctx");
}

TEST_F(LockTableTest, ScopedLockReleasesOnlyWhatItTook) {
  {
    ScopedLock first("55");
    EXPECT_TRUE(first.Taken());
    {
      ScopedLock second("55");
      EXPECT_FALSE(second.Taken());
    }
    // The end of `second` must leave the entry alone, since it belongs to `first`.
    EXPECT_TRUE(IsLocked("55", ""));
  }
  EXPECT_FALSE(IsLocked("55", ""));
}

TEST_F(LockTableTest, ConcurrentBeginsLetExactlyOneThrough) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 20; ++round) {
    std::barrier start(kThreads);
    std::atomic<int> passed{0};
    // The holders outlive the threads, so the winner keeps INSTALL_LOCK until clear(); were it
    // released earlier, a late thread could also pass. The vector has its full size from the
    // start, so each thread writes only its own element.
    std::vector<HeldLocks> holders(kThreads);
    {
      // Leaving this block joins the jthreads, so `passed` is final when it is read.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          if (TryBegin(BusyRule::kBlocking, {INSTALL_LOCK}, holders[i])) ++passed;
        });
      }
    }
    EXPECT_EQ(passed.load(), 1);
    holders.clear();
    EXPECT_EQ(DumpLocks(), "");
  }
}

}  // namespace
