#include "launcher/core/log_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/core/request_caller.h"

namespace {

// Asks the caller's budget for one line of `bytes` bytes; whether it was
// admitted, with the report line written before it.
bool LogAs(std::uint32_t uid, std::size_t bytes, std::string* leftOut = nullptr) {
  const RequestCaller::Scope caller(uid);
  const std::string line(bytes, 'l');
  std::string cut;
  bool admitted = false;
  std::string report;
  EXPECT_TRUE(LogLimits::ForCaller(line, cut, admitted, report));
  EXPECT_EQ(cut.empty(), bytes <= LogLimits::kCallerLineBytes);
  if (leftOut != nullptr) *leftOut = report;
  return admitted;
}

// 1000 accounts log a line each, one floods: once they are quiet, only a
// few budgets are kept, and the flooding one still owes its report.
TEST(LogLimits, BudgetsOfQuietAccountsAreNotKept) {
  constexpr std::uint32_t kFirst = 3000000;
  constexpr std::uint32_t kFlooder = 2999999;
  for (std::uint32_t uid = kFirst; uid < kFirst + 1000; ++uid) ASSERT_TRUE(LogAs(uid, 100));
  // The lines left out since the last one let through: those are what the
  // next report names (on a slow machine the share refills during the flood
  // and lets a line through now and then, which reports the drops before it).
  int dropped = 0;
  for (int i = 0; i < 400 || dropped == 0; ++i) {
    ASSERT_LT(i, 100000);
    if (LogAs(kFlooder, LogLimits::kCallerLineBytes)) {
      dropped = 0;
    } else {
      ++dropped;
    }
  }
  ASSERT_GT(LogLimits::KeptBudgets(), LogLimits::kKeptBudgets);
  // Another account's lines now and then: its first one after a second
  // sweeps the quiet budgets.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (LogLimits::KeptBudgets() > LogLimits::kKeptBudgets && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LogAs(kFirst - 5, 10);
  }
  EXPECT_LE(LogLimits::KeptBudgets(), 3u);
  std::string report;
  EXPECT_TRUE(LogAs(kFlooder, 10, &report));
  EXPECT_NE(report.find(std::to_string(dropped) + " lines ("), std::string::npos) << report;
  EXPECT_NE(report.find("[" + std::to_string(kFlooder) + "] were left out"), std::string::npos) << report;
}

}  // namespace
