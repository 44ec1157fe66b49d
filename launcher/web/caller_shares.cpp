/*
 * Counts the requests and waits held per account under one mutex: TryTake checks every limit
 * before raising a counter, and Give must get the same uid and mayWait to undo it.
 */
#include "launcher/web/caller_shares.h"

CallerShares::CallerShares(Limits limits, std::uint32_t ownUid) : limits_(limits), ownUid_(ownUid) {}

bool CallerShares::TryTake(std::uint32_t uid, bool mayWait) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mayWait && waits_ >= limits_.waits) return false;
  if (!Exempt(uid)) {
    Held& held = held_[uid];
    if (held.requests >= limits_.perCaller || (mayWait && held.waits >= limits_.waitsPerCaller)) {
      // The lookup above may have just created this entry, as when a limit is zero; a refusal must
      // not leave it behind.
      if (held.requests == 0) held_.erase(uid);
      return false;
    }
    ++held.requests;
    if (mayWait) ++held.waits;
  }
  if (mayWait) ++waits_;
  return true;
}

void CallerShares::Give(std::uint32_t uid, bool mayWait) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mayWait && waits_ > 0) --waits_;
  if (Exempt(uid)) return;
  const auto found = held_.find(uid);
  if (found == held_.end()) return;
  if (mayWait && found->second.waits > 0) --found->second.waits;
  if (--found->second.requests == 0) held_.erase(found);
}

void CallerShares::Taken::Release() {
  if (shares_ == nullptr) return;
  shares_->Give(uid_, mayWait_);
  // Makes a second Release, or the destructor after one, do nothing.
  shares_ = nullptr;
}
