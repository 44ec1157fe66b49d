// The local account a thread works for while it handles one request of the
// loopback server or one message of the global pipe: the owner of the
// client's socket, as the kernel reports it. The log share (log_limits.h)
// and the choice of a user's session read it; a thread that works for no
// caller (the daemon's own work) has none.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/pipe.h"

namespace RequestCaller {

// Marks the calling thread as working for `uid` while the object lives;
// `leaving`, when given, is signalled once that caller has left (hung up
// before its answer).
class Scope {
 public:
  explicit Scope(std::uint32_t uid, std::shared_ptr<const platform::StopEvent> leaving = nullptr);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  bool hadCaller_;
  std::uint32_t previous_;
  std::shared_ptr<const platform::StopEvent> previousLeaving_;
};

// False when the thread works for no caller; else true with its uid.
bool Current(std::uint32_t& uid);

// The signal of the thread's caller leaving, for a wait that should end
// then; none when the thread works for no caller that can leave.
std::shared_ptr<const platform::StopEvent> Leaving();

}  // namespace RequestCaller
