/*
 * Counts held places per foreign uid under one mutex; each successful TryTake needs one matching
 * Give.
 */
#include "Sysweld/KX0MT.m/qal_sys_sh_connection_shares.h"

QALSysSHConnectionShares::QALSysSHConnectionShares(std::uint32_t ownUid, std::size_t perAccount)
    : ownUid_(ownUid), perAccount_(perAccount) {}

bool QALSysSHConnectionShares::TryTake(std::uint32_t uid) {
  if (uid == ownUid_) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t& held = held_[uid];
  if (held >= perAccount_) {
    // With a share of 0, this drops the entry operator[] just inserted.
    if (held == 0) held_.erase(uid);
    return false;
  }
  ++held;
  return true;
}

void QALSysSHConnectionShares::Give(std::uint32_t uid) {
  if (uid == ownUid_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = held_.find(uid);
  if (found == held_.end()) return;
  // Erasing at zero means a surplus Give finds no entry and cannot wrap the count.
  if (--found->second == 0) held_.erase(found);
}
