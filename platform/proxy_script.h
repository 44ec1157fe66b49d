// Evaluating a proxy auto-configuration script (its FindProxyForURL) with
// libpacparser, which brings the standard PAC helper functions.
//
// The script is downloaded code: it never runs in the caller's process. A
// child process made for one evaluation runs it under a CPU-time limit and
// (outside sanitizer builds, whose shadow memory fills any address-space
// limit) an address-space limit, and hands back one line of at most 1 KiB;
// the caller kills it at the deadline. The child does nothing but evaluate:
// it touches no descriptor of the caller but its answer pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace platform {

enum class ProxyScriptAnswer {
  kDirect,  // the first choice is DIRECT
  kProxy,   // the first choice is a proxy (PROXY, HTTP, HTTPS, SOCKS...)
  kOther,   // an answer that is neither
  kFailed,  // no answer: the script did not parse or run, or ran out of time or memory
};

struct ProxyScriptLimits {
  std::chrono::milliseconds deadline{5000};
  std::size_t addressSpaceBytes = 512u * 1024 * 1024;
};

// FindProxyForURL(url, host) of the script (its text, at most a few MiB:
// the caller caps what it downloads).
ProxyScriptAnswer EvaluateProxyScript(const std::string& script, const std::string& url, const std::string& host,
                                      const ProxyScriptLimits& limits = {});

// The answer a FindProxyForURL result stands for (its first choice).
ProxyScriptAnswer ClassifyProxyScriptResult(const std::string& result);

}  // namespace platform
