/*
 * Keeps one atomic flag that Start sets, Stop clears and IsStarted reads; Start and Stop return
 * true.
 */
#include "launcher/process/shared_data_standin.h"

#include <atomic>

namespace {
std::atomic<bool> started{false};
}  // namespace

bool SharedData::Start() {
  started.store(true);
  return true;
}

bool SharedData::Stop() {
  started.store(false);
  return true;
}

bool SharedData::IsStarted() { return started.load(); }
