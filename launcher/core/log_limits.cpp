#include "launcher/core/log_limits.h"

#include "launcher/core/logger.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "launcher/core/request_caller.h"
#include "platform/user.h"

namespace LogLimits {

std::string Excerpt(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...(" + std::to_string(text.size()) + " bytes)";
}

namespace {

struct Budget {
  double bytes = static_cast<double>(kCallerBurstBytes);
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
  long long droppedLines = 0;
  long long droppedBytes = 0;
};

std::mutex gBudgetsMutex;  // guards the two below
std::map<std::uint32_t, Budget> gBudgets;
std::chrono::steady_clock::time_point gLastPrune{};

void Refill(Budget& budget, std::chrono::steady_clock::time_point now) {
  budget.bytes = std::min(static_cast<double>(kCallerBurstBytes),
                          budget.bytes + std::chrono::duration<double>(now - budget.refilled).count() *
                                             static_cast<double>(kCallerBytesPerSecond));
  budget.refilled = now;
}

// Drops the budgets a fresh one would equal; gBudgetsMutex is held.
void PruneQuietBudgets(std::chrono::steady_clock::time_point now) {
  if (gBudgets.size() <= kKeptBudgets || now - gLastPrune < std::chrono::seconds(1)) return;
  gLastPrune = now;
  for (auto entry = gBudgets.begin(); entry != gBudgets.end();) {
    Refill(entry->second, now);
    const bool asFresh =
        entry->second.droppedLines == 0 && entry->second.bytes >= static_cast<double>(kCallerBurstBytes);
    entry = asFresh ? gBudgets.erase(entry) : std::next(entry);
  }
}

}  // namespace

bool ForCaller(const std::string& whole, std::string& cut, bool& admitted, std::string& leftOut) {
  // Root and the daemon's own account could write the log file themselves.
  std::uint32_t caller = 0;
  if (!RequestCaller::Current(caller) || caller == 0 || caller == platform::CurrentUserId()) return false;
  if (whole.size() > kCallerLineBytes) cut = Excerpt(whole, kCallerLineBytes - 32);
  const std::string& line = cut.empty() ? whole : cut;
  leftOut.clear();
  std::lock_guard<std::mutex> lock(gBudgetsMutex);
  const auto now = std::chrono::steady_clock::now();
  PruneQuietBudgets(now);
  Budget& budget = gBudgets[caller];
  Refill(budget, now);
  // A line costs what it adds to the file: its text and the time stamp, ids
  // and level the logger writes before it; the line that reports what was
  // left out is drawn from the same share, so a flood of short admissions
  // cannot grow the log through its reports.
  std::string report;
  if (budget.droppedLines > 0) {
    report = "[LogLimits] " + std::to_string(budget.droppedLines) + " lines (" +
             std::to_string(budget.droppedBytes) + " bytes) logged for the account [" + std::to_string(caller) +
             "] were left out: its share of the log was used up.";
  }
  const double cost = static_cast<double>(line.size() + kLinePrefixBytes +
                                          (report.empty() ? 0 : report.size() + kLinePrefixBytes));
  if (budget.bytes < cost) {
    ++budget.droppedLines;
    budget.droppedBytes += static_cast<long long>(line.size());
    admitted = false;
    return true;
  }
  budget.bytes -= cost;
  admitted = true;
  leftOut = std::move(report);
  budget.droppedLines = 0;
  budget.droppedBytes = 0;
  return true;
}

std::size_t KeptBudgets() {
  std::lock_guard<std::mutex> lock(gBudgetsMutex);
  return gBudgets.size();
}

}  // namespace LogLimits

RepeatedLineLimiter::RepeatedLineLimiter(int burst, std::chrono::milliseconds window)
    : burst_(burst), window_(window) {}

bool RepeatedLineLimiter::Log(int level, const std::string& message) {
  long long dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (inWindow_ == 0 || now - windowStart_ >= window_) {
      windowStart_ = now;
      inWindow_ = 0;
    }
    if (inWindow_ >= burst_) {
      ++dropped_;
      return false;
    }
    ++inWindow_;
    dropped = dropped_;
    dropped_ = 0;
  }
  Logger::PrintMsg(level, dropped == 0 ? message
                                       : message + " (" + std::to_string(dropped) + " such lines left out before)");
  return true;
}
