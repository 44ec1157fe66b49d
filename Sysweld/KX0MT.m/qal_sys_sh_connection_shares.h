// The share of the hub server's connections that one local account (the
// owner of the client's socket) may hold at once, so that another account
// cannot shut the hub's own user out by opening connections it never uses:
// every account but the server's own holds at most `perAccount` of them.
// The server's own account is held only to the server's overall cap; an
// owner the kernel no longer knows counts as one more foreign account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

// The account of a connection whose owner could not be read.
inline constexpr std::uint32_t kQALSysSHUnknownAccount = 0xFFFFFFFFu;

class QALSysSHConnectionShares {
 public:
  QALSysSHConnectionShares(std::uint32_t ownUid, std::size_t perAccount);

  // Takes a place for one connection of `uid`; false when its share is used.
  bool TryTake(std::uint32_t uid);
  // Gives back a place TryTake took.
  void Give(std::uint32_t uid);

 private:
  const std::uint32_t ownUid_;
  const std::size_t perAccount_;
  std::mutex mutex_;  // guards held_
  // Only foreign accounts that hold a place have an entry.
  std::unordered_map<std::uint32_t, std::size_t> held_;
};
