/*
 * Runs a launcher function's worker behind a fixed series of gates and turns each outcome into one
 * return code. RunGated takes the locks, asks the optional probe, starts the tray if the rules
 * want it, checks the protocol version and only then calls the worker. The locks stay held from
 * the first gate until the code is known, so the probe and the worker both run under them.
 */
#include "launcher/functions/function_gate.h"

#include <exception>
#include <utility>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/functions/tray_start.h"

namespace FunctionalCore {

namespace {

// Parentheses matter here: braces would build a two-character string from 19 and '#'.
const std::string kBannerEdge(19, '#');

// Written once by a test program before any request arrives, then only read.
WorkerFault workerFault;

std::string BoolText(bool flag) { return flag ? "true" : "false"; }

}  // namespace

// A major of -1 switches its bound off, and the minor beside it is then ignored. A minimum minor
// of -1 means 0, while a maximum minor of -1 admits the whole major version.
bool CheckVersion(const RosetteRequestInfo& request, std::int32_t minMajor, std::int32_t maxMajor,
                  std::int32_t minMinor, std::int32_t maxMinor) {
  const DaemonVersion version = request.GetDaemonVersion();
  const std::string bounds = "min[" + std::to_string(minMajor) + "/" + std::to_string(minMinor) + "] max[" +
                             std::to_string(maxMajor) + "/" + std::to_string(maxMinor) + "]";
  Logger::Deep("[CheckVersion] Checking this version [" + version.ToString() + "] with these indexes: " + bounds);
  bool ok = true;
  if (minMajor != -1) {
    const std::int32_t minor = minMinor == -1 ? 0 : minMinor;
    ok = version.Compare(minMajor, minor) >= 0;
    Logger::Deep("[CheckVersion] We have a lower bound version! [compareTo:[" + std::to_string(minMajor) + "|" +
                 std::to_string(minor) + "]/stat:" + BoolText(ok) + "]");
  }
  if (maxMajor != -1) {
    if (maxMinor == -1) {
      // With maximum 3 and no minor, the test is "below 4.0", so 3.9 passes and 4.0 fails.
      ok = ok && version.Compare(maxMajor + 1, 0) < 0;
      Logger::Deep("[CheckVersion] We have a high bound version! [compareTo:[" + std::to_string(maxMajor + 1) +
                   "|0]/stat:" + BoolText(ok) + "]");
    } else {
      ok = ok && version.Compare(maxMajor, maxMinor) <= 0;
      Logger::Deep("[CheckVersion] We have a high bound version! [compareTo:[" + std::to_string(maxMajor) + "|" +
                   std::to_string(maxMinor) + "]/stat:" + BoolText(ok) + "]");
    }
  }
  if (!ok) {
    Logger::Warn("The current version [" + version.ToString() + "] does not pass the check: " + bounds);
  } else {
    Logger::Deep("[CheckVersion] This version [" + version.ToString() + "] is OK !");
  }
  return ok;
}

int RunGated(const GateRules& rules, const RosetteRequestInfo& request, const std::function<int()>& worker,
             const GateProbe& probe) {
  ToolBox::Timer timer(true);
  Logger::Debug(kBannerEdge + " " + rules.bannerWord + " #FUNCTION STARTED# " + kBannerEdge);

  HeldLocks held;
  // A refused start returns 100 at once, without the closing banner.
  if (!TryBegin(rules.busy, rules.locks, held)) return 100;

  // A nonzero probe code becomes the answer, and tray, version check and worker are all skipped.
  int code = probe ? probe() : 0;
  if (code != 0) {
    held.ReleaseAll();
  } else {
    // The tray starts before the version check, so a call answered with 104 may still have started
    // it.
    if (rules.startTray) StartTrayForRequest(request);
    if (!CheckVersion(request, rules.minMajor, -1, rules.minMinor, -1)) {
      code = 104;
    } else {
      // A worker that throws must not leave the daemon busy until restart:
      // the locks go with `held`, and the call answers as an internal fault.
      try {
        // Called inside the try, so a fault that throws takes the same path to code 13 as a
        // throwing worker.
        if (workerFault) workerFault(rules.bannerWord);
        code = worker();
      } catch (const std::exception& error) {
        Logger::Error("[FunctionalCore] " + rules.bannerWord + " ended by an exception: " + error.what());
        code = 13;
      } catch (...) {
        Logger::Error("[FunctionalCore] " + rules.bannerWord + " ended by an exception of unknown type");
        code = 13;
      }
    }
    held.ReleaseAll();
  }

  timer.Stop();
  Logger::Debug(kBannerEdge + " " + rules.bannerWord + " #FUNCTION ENDED# " + timer.ToString() + " " + kBannerEdge);
  return code;
}

void SetWorkerFaultForTests(WorkerFault fault) { workerFault = std::move(fault); }

}  // namespace FunctionalCore
