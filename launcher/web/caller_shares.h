// The share of the request workers that one local account (the owner of the
// client's socket) may hold, so that one account cannot shut the others
// out: at most `perCaller` of its requests are worked on at once, of them at
// most `waitsPerCaller` that may park their worker in a long wait (a
// getIdStat that waits for a helper, a function call that may wait on the
// user's helper or on a person); and at most `waits` such requests of all
// accounts together, so that quick requests always find a worker. Root and
// the daemon's own account, which could stop the daemon anyway, are held
// only to the overall cap on waits; an unknown owner counts as one account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class CallerShares {
 public:
  struct Limits {
    std::size_t perCaller = 24;
    std::size_t waitsPerCaller = 8;
    std::size_t waits = 32;
  };

  // `ownUid`: the daemon's own account.
  CallerShares(Limits limits, std::uint32_t ownUid);

  // Takes a share for one request of `uid`; false when none is left.
  bool TryTake(std::uint32_t uid, bool mayWait);
  // Gives back a share TryTake took.
  void Give(std::uint32_t uid, bool mayWait);

  // A taken share, given back by Release or at the end of the object.
  class Taken {
   public:
    Taken(CallerShares& shares, std::uint32_t uid, bool mayWait) : shares_(&shares), uid_(uid), mayWait_(mayWait) {}
    ~Taken() { Release(); }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    void Release();

   private:
    CallerShares* shares_;
    std::uint32_t uid_;
    bool mayWait_;
  };

 private:
  struct Held {
    std::size_t requests = 0;
    std::size_t waits = 0;
  };
  bool Exempt(std::uint32_t uid) const { return uid == 0 || uid == ownUid_; }

  const Limits limits_;
  const std::uint32_t ownUid_;
  std::mutex mutex_;  // guards the two fields below
  std::size_t waits_ = 0;
  // Only accounts that hold a share have an entry.
  std::unordered_map<std::uint32_t, Held> held_;
};
