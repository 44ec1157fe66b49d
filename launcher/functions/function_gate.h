// The gate every launcher-function handler puts in front of its worker: the
// start banner, the busy test and the locks (one atomic step), the tray
// start, the protocol-version check, the worker, the release of the locks
// and the end banner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/functions/lock_table.h"
#include "launcher/web/rosette_request_info.h"

namespace FunctionalCore {

// What distinguishes one handler's gate from another's.
struct GateRules {
  // Word of the start and end banners ("INSTALL", "SELF UPDATE", ...).
  std::string bannerWord;
  BusyRule busy = BusyRule::kNever;
  // Taken anonymously, in this order, before the version check; released in
  // the same order after the worker, however it ends.
  std::vector<std::string> locks;
  bool startTray = false;
  // Lowest protocol version the function accepts.
  std::int32_t minMajor = 0;
  std::int32_t minMinor = -1;
};

// Runs after the locks are taken and before the tray start: 0 to go on, any
// other code ends the call with that code (the locks are released and the end
// banner is logged).
using GateProbe = std::function<int()>;

// The whole gate around `worker`. Busy: 100 at once, with no end banner. An
// exception from the worker is logged and answered with 13; the locks are
// released on every path.
int RunGated(const GateRules& rules, const RosetteRequestInfo& request, const std::function<int()>& worker,
             const GateProbe& probe = nullptr);

// Checks the request's protocol version against the bounds (-1: no bound).
bool CheckVersion(const RosetteRequestInfo& request, std::int32_t minMajor, std::int32_t maxMajor,
                  std::int32_t minMinor, std::int32_t maxMinor);

// Tests only: `fault` is called with the banner word just before every
// worker, inside the worker's exception guard, so a test program can make a
// worker end by an exception. Set it before the daemon serves requests;
// nothing else ever sets it.
using WorkerFault = std::function<void(const std::string& bannerWord)>;
void SetWorkerFaultForTests(WorkerFault fault);

}  // namespace FunctionalCore
