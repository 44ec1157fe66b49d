/*
 * Keeps the caller in thread-local variables that a Scope overwrites and its destructor puts back,
 * so scopes nest like a stack and a new thread starts with no caller.
 */
#include "launcher/core/request_caller.h"

namespace RequestCaller {

namespace {

thread_local bool gHasCaller = false;
thread_local std::uint32_t gCaller = 0;
thread_local std::shared_ptr<const platform::StopEvent> gLeaving;

}  // namespace

Scope::Scope(std::uint32_t uid, std::shared_ptr<const platform::StopEvent> leaving)
    : hadCaller_(gHasCaller), previous_(gCaller), previousLeaving_(gLeaving) {
  gHasCaller = true;
  gCaller = uid;
  // A scope for the same caller inside the request's own keeps its signal.
  if (leaving || !hadCaller_ || previous_ != uid) gLeaving = std::move(leaving);
}

// Must run on the constructing thread, innermost scope first, or the wrong caller is restored.
Scope::~Scope() {
  gHasCaller = hadCaller_;
  gCaller = previous_;
  gLeaving = std::move(previousLeaving_);
}

std::shared_ptr<const platform::StopEvent> Leaving() { return gLeaving; }

bool Current(std::uint32_t& uid) {
  // Leaves uid unwritten; the separate flag is needed because 0 is a real uid.
  if (!gHasCaller) return false;
  uid = gCaller;
  return true;
}

}  // namespace RequestCaller
