#include "launcher/core/request_caller.h"

namespace RequestCaller {

namespace {

thread_local bool gHasCaller = false;
thread_local std::uint32_t gCaller = 0;

}  // namespace

Scope::Scope(std::uint32_t uid) : hadCaller_(gHasCaller), previous_(gCaller) {
  gHasCaller = true;
  gCaller = uid;
}

Scope::~Scope() {
  gHasCaller = hadCaller_;
  gCaller = previous_;
}

bool Current(std::uint32_t& uid) {
  if (!gHasCaller) return false;
  uid = gCaller;
  return true;
}

}  // namespace RequestCaller
