/*
 * Runs a proxy script in a forked child and turns its answer into a category. The child limits
 * itself, evaluates once and writes one line to a pipe; the parent polls that pipe until a
 * newline, the end of the pipe or the deadline, then kills and reaps the child before looking at
 * the answer. The newline marks a whole answer: without it the result is kFailed.
 */
#include "platform/proxy_script.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pacparser.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cerrno>
#include <cstring>

#include "platform/sanitizers.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr std::size_t kMaxAnswerBytes = 1024;

// The script's own errors go nowhere: the child has no console to speak to.
int Silent(const char*, va_list) { return 0; }

// The child's whole life: limits, one evaluation, one line, _exit.
[[noreturn]] void EvaluateInChild(int answerFd, const std::string& script, const std::string& url,
                                  const std::string& host, const ProxyScriptLimits& limits) {
  // The cast drops fractions, so 5000 ms gives 5 and 300 ms would give 0, which is raised to 1.
  // The hard limit is a second above the soft one: SIGXCPU comes first, then SIGKILL.
  const auto seconds = static_cast<rlim_t>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count()));
  const rlimit cpu{seconds, seconds + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
#if !defined(ORVALON_ADDRESS_SANITIZER) && !defined(ORVALON_THREAD_SANITIZER)
  const rlimit memory{limits.addressSpaceBytes, limits.addressSpaceBytes};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  pacparser_set_error_printer(Silent);
  std::string answer;
  if (pacparser_init() && pacparser_parse_pac_string(script.c_str())) {
    if (const char* result = pacparser_find_proxy(url.c_str(), host.c_str())) answer = result;
  }
  // Newlines inside the result are removed so that the one added here is the sole end mark. A
  // failed evaluation sends a bare newline, which the parent reads as kFailed.
  answer = answer.substr(0, kMaxAnswerBytes);
  answer.erase(std::remove(answer.begin(), answer.end(), '\n'), answer.end());
  answer += "\n";
  const ssize_t written = ::write(answerFd, answer.data(), answer.size());
  ::_exit(written == static_cast<ssize_t>(answer.size()) && answer.size() > 1 ? 0 : 1);
}

}  // namespace

ProxyScriptAnswer ClassifyProxyScriptResult(const std::string& result) {
  // For "PROXY a:1; DIRECT" the first choice is "PROXY a:1" and its keyword "PROXY". Keywords are
  // matched case-sensitively.
  std::string first = result.substr(0, result.find(';'));
  const std::size_t begin = first.find_first_not_of(" \t");
  if (begin == std::string::npos) return ProxyScriptAnswer::kOther;
  first = first.substr(begin);
  const std::string keyword = first.substr(0, first.find_first_of(" \t"));
  if (keyword == "DIRECT") return ProxyScriptAnswer::kDirect;
  for (const char* kind : {"PROXY", "HTTP", "HTTPS", "SOCKS", "SOCKS4", "SOCKS5"}) {
    // A proxy keyword needs something after it: "PROXY" alone is kOther.
    if (keyword == kind && keyword.size() < first.size()) return ProxyScriptAnswer::kProxy;
  }
  return ProxyScriptAnswer::kOther;
}

ProxyScriptAnswer EvaluateProxyScript(const std::string& script, const std::string& url, const std::string& host,
                                      const ProxyScriptLimits& limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ProxyScriptAnswer::kFailed;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  const pid_t child = ::fork();
  if (child < 0) return ProxyScriptAnswer::kFailed;
  if (child == 0) EvaluateInChild(writeEnd.Get(), script, url, host, limits);
  // The parent must drop its write end, or a child that dies without answering would not show as
  // the end of the pipe.
  writeEnd.Reset();

  std::string answer;
  char buffer[256];
  bool complete = false;
  // The longest line is 1024 bytes and a newline, so the loop must still read once more when it
  // holds exactly 1024.
  while (!complete && answer.size() <= kMaxAnswerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd poll{readEnd.Get(), POLLIN, 0};
    const int ready = ::poll(&poll, 1, static_cast<int>(left.count()));
    // An interrupted wait starts over with the time left computed afresh, so signals do not extend
    // the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    complete = answer.find('\n') != std::string::npos;
  }
  // Past the deadline (or done) the child goes, whatever it was doing.
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!complete) return ProxyScriptAnswer::kFailed;
  answer.resize(answer.find('\n'));
  if (answer.empty()) return ProxyScriptAnswer::kFailed;
  return ClassifyProxyScriptResult(answer);
}

}  // namespace platform
